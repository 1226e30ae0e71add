// Computer use of the session's guest: one action, or an ordered batch of them.

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeGuestToolsInternal.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::guesttools {

namespace asio = boost::asio;
using BatchReply = Records::MacVMComputerBatchReply;
using SingleReply = Records::MacVMComputerReply;

namespace {

// The strings are moved out of the call while the numbers are copied, so the caller's record must
// not be read for its text afterwards. Single calls and batch steps both pass through here, which
// gives them the same field mapping.
MacVMComputerAction actionOf(Records::MacVMComputerCall call) {
    return MacVMComputerAction{.action = std::move(call.action),
                               .x = call.x,
                               .y = call.y,
                               .text = std::move(call.text),
                               .ref = std::move(call.ref),
                               .value = std::move(call.value),
                               .scrollDirection = std::move(call.scrollDirection),
                               .scrollAmount = call.scrollAmount,
                               .durationMs = call.durationMs};
}

// A pause that would not fit the timer is the longest one that does; a cancelled pause just
// ends early.
asio::awaitable<void> pause(const asio::any_io_executor& executor, std::int64_t milliseconds) {
    // The timer counts in nanoseconds, a million to the millisecond, so the cap is
    // 9,223,372,036,854 ms; a larger value would overflow in the conversion.
    constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    asio::steady_timer timer(executor);
    timer.expires_after(std::chrono::milliseconds(std::min(milliseconds, longest)));
    // `as_tuple` hands the timer's error code back as a value instead of throwing it, and the
    // value is dropped here.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Only the last screenshot is worth its size unless every step's was asked for.
void keepScreenshots(std::vector<BatchReply::StepOutcome>& outcomes, bool eachStep) {
    if (eachStep) return;
    bool keptLast = false;
    // Walking backwards makes the first image met the last one taken. With images at steps 0 and 2
    // and a failed step 3, step 2 keeps its image and step 0 loses it.
    for (auto outcome = outcomes.rbegin(); outcome != outcomes.rend(); ++outcome) {
        if (!outcome->imageBase64) continue;
        if (keptLast) outcome->imageBase64.reset();
        keptLast = true;
    }
}

} // namespace

asio::awaitable<std::optional<SingleReply>> computerOnStrand(Host host, GuestOS os, std::string worktree,
                                                             Records::MacVMComputerCall call) {
    auto prepared = co_await prepareGuest(host, os, std::move(worktree));
    if (const Denial* denial = std::get_if<Denial>(&prepared)) co_return SingleReply::denied(denial->message);
    const std::string& name = std::get<std::string>(prepared);
    // The hold starts only after `prepareGuest` has succeeded, and its destructor gives the guest
    // back on both the reply and the error path.
    const GuestHold hold(host, name, GuestHold::Release::finished);
    MacVMComputerAction action = actionOf(std::move(call));
    try {
        MacVMComputerResult result = co_await host->manager->performComputerAction(name, std::move(action));
        co_return SingleReply::ok(text::repairedUTF8(result.summary), std::move(result.imageBase64));
    } catch (...) {
        co_return SingleReply::denied(vmBootErrorMessage(std::current_exception(), twin(os).label));
    }
}

asio::awaitable<std::optional<BatchReply>> computerBatchOnStrand(Host host, GuestOS os, std::string worktree,
                                                                 Records::MacVMComputerBatchCall batch) {
    auto prepared = co_await prepareGuest(host, os, std::move(worktree));
    if (const Denial* denial = std::get_if<Denial>(&prepared)) co_return BatchReply::denied(denial->message);
    const std::string& name = std::get<std::string>(prepared);
    // One hold spans the whole batch, so the guest is not given back between steps or during the
    // pauses.
    const GuestHold hold(host, name, GuestHold::Release::finished);

    std::vector<BatchReply::StepOutcome> outcomes;
    bool stopped = false;
    for (std::size_t i = 0; i < batch.steps.size() && !stopped; ++i) {
        // The name is copied before `actionOf` moves the step's strings away, because the outcome
        // still needs it.
        const std::string action = batch.steps[i].action;
        std::optional<MacVMComputerResult> result;
        std::exception_ptr failure;
        try {
            MacVMComputerAction step = actionOf(std::move(batch.steps[i]));
            result = co_await host->manager->performComputerAction(name, std::move(step));
        } catch (...) {
            failure = std::current_exception();
        }
        const auto index = std::int64_t(i);
        if (result) {
            outcomes.push_back(
                {index, action, text::repairedUTF8(result->summary), std::move(result->imageBase64), false});
        } else {
            // A failed step is an outcome, not a denial: it carries the error text, no image and a
            // true flag. With `stopOnError`, a failure at step 1 of four leaves outcomes 0 and 1
            // and nothing for the other two; without it the loop goes on and `stopped` stays
            // false.
            outcomes.push_back(
                {index, action, vmBootErrorMessage(failure, twin(os).label), std::nullopt, true});
            stopped = batch.stopOnError;
        }
        // A failed step that does not stop the batch is followed by the delay too. An absent, zero
        // or negative delay means no pause.
        if (!stopped && batch.stepDelayMs && *batch.stepDelayMs > 0)
            co_await pause(host->strand, *batch.stepDelayMs);
    }
    keepScreenshots(outcomes, batch.screenshotEachStep);
    co_return BatchReply::ran(std::move(outcomes), stopped);
}

} // namespace morvane::guesttools
