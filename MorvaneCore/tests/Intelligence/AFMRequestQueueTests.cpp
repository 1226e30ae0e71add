/*
 * Checks the order in which the model request queue admits, replaces, cancels and records calls.
 * Most tests run on one thread: a coroutine per caller enters the queue, its body blocks on a
 * gate, and the test opens gates or emits cancellations one at a time, draining the io_context
 * after each so that the order is fixed. Bodies and callers write to a shared log, which is
 * compared together with the queue's snapshot. The last test gives up that control and runs many
 * callers on two threads, checking just the limit and that the queue ends empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::afm_queue_tests {
namespace {

namespace asio = boost::asio;
using Priority = AFMRequestQueue::Priority;

// One queued call as a test drives it: its body waits for `release`, and the call's outcome is
// recorded once it returns.
struct Call {
    std::string name;
    // Opened by `finish`; until then the body holds its slot in the queue.
    OneShotEvent release;
    OneShotEvent go; // never set: a caller to be cancelled before it enqueues waits here until then
    asio::cancellation_signal cancel;
    // Set on entry to the body, so it tells a call that was admitted from one that ended while
    // waiting.
    bool started = false;
    // Read after `release` opens, as is `result`, so a test may set either one after `start` has
    // returned.
    bool bodyFails = false;
    std::string result = "done";
    // "ran", "none" (runCoalescing gave nothing), "aborted" (the call threw operation_aborted),
    // "failed" (the body's own error reached the caller); empty while the call is under way.
    std::string outcome;
};

using Log = std::vector<std::string>;

// The shared pointers are taken by value so that the coroutine keeps the call and the log alive
// even after the fixture has dropped or replaced its own reference.
asio::awaitable<std::string> gatedBody(std::shared_ptr<Call> call, std::shared_ptr<Log> log) {
    call->started = true;
    log->push_back(call->name + ">");
    bool released = true;
    try {
        // A cancellation of the running call surfaces here as a thrown system_error, which is how
        // the body tells "!" from "<" in the log.
        co_await call->release.wait();
    } catch (const boost::system::system_error&) {
        released = false;
    }
    // Logged before the release: what the queue does next comes after it.
    log->push_back(call->name + (released ? "<" : "!"));
    // Passes the cancellation on to the queue; returning normally instead would make a cancelled
    // body look like a finished one.
    if (!released) throw boost::system::system_error(asio::error::operation_aborted);
    if (call->bodyFails) throw std::runtime_error("model failed");
    co_return call->result;
}

// Plays one caller from before it enqueues until its call ends, turning each way the call can end
// into a word in `outcome`. The flags choose whether it ignores its own cancellation and whether
// it first waits to be cancelled.
asio::awaitable<void> callQueue(std::shared_ptr<AFMRequestQueue> queue, std::shared_ptr<Call> call,
                                std::shared_ptr<Log> log, Priority priority, std::optional<std::string> key,
                                bool carriesOn, bool waitForGo) {
    // A caller that carries on after its cancellation: by default its next await would throw.
    if (carriesOn) co_await asio::this_coro::throw_if_cancelled(false);
    // Returns instead of throwing when cancelled, so the caller goes on to enter the queue with
    // its cancellation already requested.
    if (waitForGo) co_await call->go.waitUnlessCancelled();
    std::function<std::optional<std::string>(const std::string&)> resultText = [](const std::string& value) {
        return std::optional<std::string>(value);
    };
    // A plain lambda that calls a coroutine: the pointers are copied into gatedBody's own frame,
    // so the body does not depend on how long this closure lives.
    std::function<asio::awaitable<std::string>()> body = [call, log] { return gatedBody(call, log); };
    try {
        // The two forms report a cancelled wait differently: runCoalescing returns an empty
        // optional, run throws operation_aborted.
        if (key) {
            auto value = co_await queue->runCoalescing<std::string>(
                priority, *key, call->name, "detail of " + call->name, std::nullopt, resultText, body);
            call->outcome = value ? "ran" : "none";
        } else {
            co_await queue->run<std::string>(priority, call->name, "detail of " + call->name, std::nullopt,
                                             resultText, body);
            call->outcome = "ran";
        }
    } catch (const boost::system::system_error& error) {
        // Another code is kept apart as "error", so an unexpected failure cannot pass for a
        // cancellation.
        call->outcome = error.code() == asio::error::operation_aborted ? "aborted" : "error";
    } catch (const std::runtime_error&) {
        call->outcome = "failed";
    }
    // When the call ends is incidental once its body ran (the body's end is logged); a call that
    // ends without running its body is logged as it ends.
    if (!call->started) log->push_back(call->name + "=" + call->outcome);
}

// Reduces requests to their labels, which callQueue sets to the call's name, and keeps the queue's
// order so that order can be compared.
std::vector<std::string> names(const std::vector<AFMRequestQueue::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests)
        out.push_back(request.label);
    return out;
}

// Owns the context, a clock set by hand and the calls by name. Every helper that acts on the queue
// drains before it returns, so the next step starts from a settled state.
class AFMRequestQueueTest : public ::testing::Test {
protected:
    void drain() {
        // A poll that runs out of work leaves the context stopped, and a stopped context runs
        // nothing; without the restart, the second and later drains would do nothing.
        io.restart();
        // Runs what is ready and returns without blocking, so bodies waiting at their gates stay
        // suspended.
        io.poll();
    }

    void makeQueue(std::int64_t limit, bool cloud = false) {
        // The queue reads the fixture's clock through this callback, so a test moves time by
        // assigning `clock`.
        queue = AFMRequestQueue::create(io.get_executor(), limit, cloud, [this] { return clock; });
    }

    // Enters one call and returns once it can get no further: its body is at the gate, it waits in
    // the queue, it waits on `go`, or it has already ended.
    std::shared_ptr<Call> start(const std::string& name, Priority priority = Priority::background,
                                std::optional<std::string> key = std::nullopt, bool carriesOn = false,
                                bool waitForGo = false) {
        auto call = std::make_shared<Call>();
        call->name = name;
        // A reused name replaces the earlier entry, so `finish` and `cancel` act on the latest
        // call of that name.
        calls[name] = call;
        // An exception that callQueue does not catch is rethrown from the completion handler and
        // so comes out of `drain`; a detached coroutine would swallow it.
        asio::co_spawn(io, callQueue(queue, call, log, priority, std::move(key), carriesOn, waitForGo),
                       asio::bind_cancellation_slot(call->cancel.slot(), [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       }));
        drain();
        return call;
    }

    void finish(const std::string& name) {
        // `at` throws for a name that was never started, so a misspelt step fails instead of doing
        // nothing.
        calls.at(name)->release.set();
        drain();
    }

    void cancel(const std::string& name) {
        // Terminal is the kind of cancellation that a coroutine started with co_spawn reacts to by
        // default.
        calls.at(name)->cancel.emit(asio::cancellation_type::terminal);
        drain();
    }

    void freeze(bool frozen) {
        asio::co_spawn(io, queue->setFrozen(frozen), asio::detached);
        // Drained at once so that the new state is in force before the next step of a test.
        drain();
    }

    AFMRequestQueue::Snapshot snapshot() {
        std::optional<AFMRequestQueue::Snapshot> out;
        // The handler writes to a local by reference, which relies on the snapshot completing
        // within the drain below.
        asio::co_spawn(io, queue->snapshot(),
                       [&](std::exception_ptr, AFMRequestQueue::Snapshot s) { out = s; });
        drain();
        EXPECT_TRUE(out.has_value());
        return out.value_or(AFMRequestQueue::Snapshot{});
    }

    // Declared first and therefore destroyed last, so the fixture lets go of its queue and calls
    // while the context still exists.
    asio::io_context io;
    Date clock = Date::fromReferenceSeconds(1000);
    std::shared_ptr<AFMRequestQueue> queue;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::map<std::string, std::shared_ptr<Call>> calls;
};

TEST(AFMRequestQueuePriority, RawValuesAndLabels) {
    // -1 and 5 lie just outside the valid range 0 to 4, and must give no priority at all.
    const std::vector<std::pair<int, std::optional<std::string>>> cases = {
        {-1, std::nullopt}, {0, "Background"},  {1, "Completion"}, {2, "Bash"},
        {3, "Turn status"}, {4, "Interactive"}, {5, std::nullopt},
    };
    for (const auto& [raw, label] : cases) {
        const auto priority = AFMRequestQueue::priority(raw);
        ASSERT_EQ(priority.has_value(), label.has_value()) << raw;
        if (!priority) continue;
        EXPECT_EQ(static_cast<int>(*priority), raw);
        EXPECT_EQ(AFMRequestQueue::label(*priority), *label);
    }
}

TEST(AFMRequestQueueRequest, DurationsNeverGoNegativeAndNeedTheirDates) {
    AFMRequestQueue::Request request;
    request.enqueuedAt = Date::fromReferenceSeconds(100);
    // Asked one second before it was enqueued, the request reports 0 and not -1; at 102.5 it
    // reports 2.5.
    EXPECT_EQ(request.queuedFor(Date::fromReferenceSeconds(99)), 0.0);
    EXPECT_EQ(request.queuedFor(Date::fromReferenceSeconds(102.5)), 2.5);
    EXPECT_EQ(request.runningFor(Date::fromReferenceSeconds(200)), std::nullopt);
    request.startedAt = Date::fromReferenceSeconds(101);
    EXPECT_EQ(request.runningFor(Date::fromReferenceSeconds(100)), 0.0);
    EXPECT_EQ(request.runningFor(Date::fromReferenceSeconds(104)), 3.0);
    EXPECT_EQ(request.ranFor(), std::nullopt);
    // A finish half a second before the start at 101 also gives 0, while 106 gives 5.
    request.finishedAt = Date::fromReferenceSeconds(100.5);
    EXPECT_EQ(request.ranFor(), 0.0);
    request.finishedAt = Date::fromReferenceSeconds(106);
    EXPECT_EQ(request.ranFor(), 5.0);
}

TEST_F(AFMRequestQueueTest, LimitsBelowTwoMeanOneAtATime) {
    // Each limit meets four calls: 3 leaves three running and one waiting, the largest limit lets
    // all four run, and anything below 2 behaves as 1.
    const std::vector<std::pair<std::int64_t, std::size_t>> cases = {
        {-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {std::numeric_limits<std::int64_t>::max(), 4},
    };
    for (const auto& [limit, running] : cases) {
        makeQueue(limit);
        EXPECT_EQ(queue->maxConcurrent(), limit < 2 ? 1 : limit);
        for (int i = 0; i < 4; ++i)
            start(std::to_string(limit) + "/" + std::to_string(i));
        const auto state = snapshot();
        EXPECT_EQ(state.running.size(), running) << limit;
        EXPECT_EQ(state.waiting.size(), 4 - running) << limit;
        // Opening all gates together lets a waiting call finish as soon as it is admitted, so one
        // drain empties the queue even at a limit of one.
        for (auto& [name, call] : calls)
            call->release.set();
        drain();
        EXPECT_TRUE(snapshot().isEmpty()) << limit;
        calls.clear();
    }
}

TEST_F(AFMRequestQueueTest, TraceIDsStartAtZeroAndNameTheirQueue) {
    const std::vector<std::pair<bool, std::string>> cases = {{false, "afm:0"}, {true, "pcc:0"}};
    for (const auto& [cloud, first] : cases) {
        // The cloud flag changes the trace prefix but not the limit: with a limit of 1, the second
        // call waits in both queues.
        makeQueue(1, cloud);
        EXPECT_EQ(queue->isCloud(), cloud);
        start("a");
        start("b");
        const auto state = snapshot();
        ASSERT_EQ(state.running.size(), 1u);
        ASSERT_EQ(state.waiting.size(), 1u);
        EXPECT_EQ(state.running[0].traceID(), first);
        // Ids are counted per queue and given on enqueueing, so the waiting call already has id 1
        // and a new queue begins at 0 again.
        EXPECT_EQ(state.running[0].id, 0u);
        EXPECT_EQ(state.waiting[0].id, 1u);
        EXPECT_EQ(state.waiting[0].isCloud, cloud);
        finish("a");
        finish("b");
    }
}

// A script of what callers and the user do to a queue, and what must follow.
struct Step {
    // Says which fixture helper the step turns into; `key` matters just for `coalesce`, and
    // `priority` is not used by the last four kinds.
    enum Kind { run, runCarryingOn, coalesce, finish, cancel, freeze, unfreeze } kind;
    std::string name;
    Priority priority = Priority::background;
    std::string key;
};

// One case of the table. The last three lists describe the snapshot right after the final step,
// before the gates are opened for clean-up.
struct Interleaving {
    std::string what;
    std::int64_t limit;
    std::vector<Step> steps;
    // Bodies starting ("a>"), ending ("a<") or ended by a cancellation ("a!"), and calls ending
    // without running their bodies ("a=none", "a=aborted").
    Log log;
    std::vector<std::string> running;
    // In the order of admission, so the first name is the next to run.
    std::vector<std::string> waiting;
    std::vector<std::string> history; // newest first
};

Step runs(std::string name, Priority priority = Priority::background) {
    return {Step::run, std::move(name), priority};
}
Step runsCarryingOn(std::string name) {
    return {Step::runCarryingOn, std::move(name)};
}
Step coalesces(std::string name, std::string key, Priority priority = Priority::background) {
    return {Step::coalesce, std::move(name), priority, std::move(key)};
}
Step finishes(std::string name) {
    return {Step::finish, std::move(name)};
}
Step cancels(std::string name) {
    return {Step::cancel, std::move(name)};
}
Step freezes() {
    return {Step::freeze, ""};
}
Step unfreezes() {
    return {Step::unfreeze, ""};
}

TEST_F(AFMRequestQueueTest, Interleavings) {
    const auto bash = Priority::bashSummary;
    const auto top = Priority::interactive;
    // In the second case a holds the single slot while b (background), c (bash) and d
    // (interactive) wait: finishing a admits d, finishing d admits c, and b is left. In the third,
    // c's arrival ends b at once, because both carry the key "k", so "b=none" is logged before
    // "a<".
    const std::vector<Interleaving> cases = {
        {"equal priorities go in enqueue order",
         1,
         {runs("a"), runs("b"), runs("c"), finishes("a"), finishes("b"), finishes("c")},
         {"a>", "a<", "b>", "b<", "c>", "c<"},
         {},
         {},
         {"c", "b", "a"}},
        {"a later, higher priority goes first",
         1,
         {runs("a"), runs("b"), runs("c", bash), runs("d", top), finishes("a"), finishes("d")},
         {"a>", "a<", "d>", "d<", "c>"},
         {"c"},
         {"b"},
         {"d", "a"}},
        {"a newer keyed request replaces an older waiting one",
         1,
         {runs("a"), coalesces("b", "k"), coalesces("c", "k"), finishes("a"), finishes("c")},
         {"a>", "b=none", "a<", "c>", "c<"},
         {},
         {},
         {"c", "a"}},
        {"a running keyed request is not replaced",
         1,
         {coalesces("a", "k"), coalesces("b", "k"), finishes("a"), finishes("b")},
         {"a>", "a<", "b>", "b<"},
         {},
         {},
         {"b", "a"}},
        {"other keys and unkeyed waiters keep their places",
         1,
         {runs("a"), coalesces("b", "k"), runs("c"), coalesces("d", "j"), coalesces("e", "k"), finishes("a"),
          finishes("c")},
         {"a>", "b=none", "a<", "c>", "c<", "d>"},
         {"d"},
         {"e"},
         {"c", "a"}},
        {"a cancelled waiter in run leaves without running its body",
         1,
         {runs("a"), runs("b"), cancels("b"), finishes("a")},
         {"a>", "b=aborted", "a<"},
         {},
         {},
         {"a"}},
        {"a cancelled waiter whose caller carries on still never runs outside the queue",
         1,
         {runs("a"), runsCarryingOn("b"), cancels("b"), runs("c"), finishes("a")},
         {"a>", "b=aborted", "a<", "c>"},
         {"c"},
         {},
         {"a"}},
        {"a cancelled keyed waiter gives nothing",
         1,
         {runs("a"), coalesces("b", "k"), cancels("b"), runs("c"), finishes("a")},
         {"a>", "b=none", "a<", "c>"},
         {"c"},
         {},
         {"a"}},
        {"cancelling a running request frees its slot once its body ends",
         1,
         {runs("a"), runs("b"), cancels("a")},
         {"a>", "a!", "b>"},
         {"b"},
         {},
         {"a"}},
        {"a frozen queue admits nobody, even with free slots",
         2,
         {freezes(), runs("a"), runs("b", top)},
         {},
         {},
         {"b", "a"},
         {}},
        {"running requests finish while frozen without admitting anyone",
         1,
         {runs("a"), runs("b"), freezes(), finishes("a")},
         {"a>", "a<"},
         {},
         {"b"},
         {"a"}},
        {"unfreezing admits by priority up to the limit",
         2,
         {freezes(), runs("a"), runs("b", top), runs("c", bash), runs("d", top), unfreezes(), finishes("b")},
         {"b>", "d>", "b<", "c>"},
         {"d", "c"},
         {"a"},
         {"b"}},
        {"freezing twice and unfreezing once admits",
         1,
         {freezes(), freezes(), runs("a"), unfreezes(), unfreezes()},
         {"a>"},
         {"a"},
         {},
         {}},
        {"a waiter in a frozen queue leaves at once when cancelled",
         1,
         {freezes(), runs("a"), coalesces("b", "k"), cancels("a"), cancels("b"), unfreezes(), runs("c")},
         {"a=aborted", "b=none", "c>"},
         {"c"},
         {},
         {}},
        {"the cloud queue waits only while frozen and unfreezing admits everyone",
         std::numeric_limits<std::int64_t>::max(),
         {runs("a"), freezes(), runs("b"), runs("c", top), finishes("a"), unfreezes()},
         {"a>", "a<", "c>", "b>"},
         {"c", "b"},
         {},
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a fresh queue, so frozen state, ids and history do not carry over; the
        // log is shared by the whole fixture and has to be cleared by hand.
        makeQueue(c.limit);
        log->clear();
        calls.clear();
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::run:
                start(step.name, step.priority);
                break;
            case Step::runCarryingOn:
                start(step.name, step.priority, std::nullopt, true);
                break;
            case Step::coalesce:
                start(step.name, step.priority, step.key);
                break;
            case Step::finish:
                finish(step.name);
                break;
            case Step::cancel:
                cancel(step.name);
                break;
            case Step::freeze:
                freeze(true);
                break;
            case Step::unfreeze:
                freeze(false);
                break;
            }
        }
        // Compared before the clean-up below, which makes the remaining bodies run and log more.
        EXPECT_EQ(*log, c.log);
        const auto state = snapshot();
        EXPECT_EQ(names(state.running), c.running);
        EXPECT_EQ(names(state.waiting), c.waiting);
        EXPECT_EQ(names(state.history), c.history);
        // Lets every coroutine of this case end before the next begins; one left behind would
        // write to the same log later.
        for (auto& [name, call] : calls)
            call->release.set();
        // Some cases end frozen with calls still waiting, and those can be admitted, and so end,
        // only once the queue is unfrozen.
        freeze(false);
        drain();
    }
}

TEST_F(AFMRequestQueueTest, ACallerCancelledBeforeItEnqueuesIsAdmittedOnlyToAFreeSlot) {
    makeQueue(1);
    // Into a free slot: admitted like any other.
    auto first = start("a", Priority::background, std::nullopt, true, true);
    // Wakes the caller from its wait on `go`; because it carries on, it now enters the queue
    // already cancelled and finds the slot free.
    cancel("a");
    EXPECT_TRUE(first->started);
    EXPECT_EQ(names(snapshot().running), std::vector<std::string>{"a"});
    // The earlier cancellation does not reach into the body: it waits at its gate like any other
    // and ends normally.
    finish("a");
    EXPECT_EQ(first->outcome, "ran");

    // Into a full queue: never listed, and neither call form runs its body.
    start("busy");
    for (auto key : {std::optional<std::string>(), std::optional<std::string>("k")}) {
        const std::string name = key ? "keyed" : "plain";
        // The highest priority gains nothing here, since the one slot is taken and a cancelled
        // caller does not wait.
        auto call = start(name, Priority::interactive, key, true, true);
        cancel(name);
        EXPECT_FALSE(call->started) << name;
        EXPECT_EQ(call->outcome, key ? "none" : "aborted") << name;
        EXPECT_TRUE(snapshot().waiting.empty()) << name;
    }
    finish("busy");
    // The two turned away leave no trace in the history either, which lists requests that were
    // admitted.
    EXPECT_EQ(names(snapshot().history), (std::vector<std::string>{"busy", "a"}));
}

TEST_F(AFMRequestQueueTest, ABodyThatThrowsFreesItsSlotAndItsErrorReachesTheCaller) {
    makeQueue(1);
    auto failing = start("a");
    // Set while the body is already waiting at its gate, in time for the check it makes after the
    // release.
    failing->bodyFails = true;
    start("b");
    finish("a");
    EXPECT_EQ(failing->outcome, "failed");
    const auto state = snapshot();
    EXPECT_EQ(names(state.running), std::vector<std::string>{"b"});
    ASSERT_EQ(state.history.size(), 1u);
    // A failed request is still recorded, with a finish time but no result text.
    EXPECT_EQ(state.history[0].result, std::nullopt);
    EXPECT_TRUE(state.history[0].finishedAt.has_value());
}

TEST_F(AFMRequestQueueTest, ResultTextIsStoredUnlessBlank) {
    // Blankness decides whether the text is stored, but the text itself is not trimmed: the fifth
    // case keeps its spaces and line break. White space goes beyond ASCII, as the fourth case
    // shows.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
        {"\u3000\u00a0\u2028", std::nullopt}, // ideographic space, no-break space, line separator
        {"  kept as is \n", "  kept as is \n"},
        {"\u200b", "\u200b"}, // a zero-width space is not white space
    };
    makeQueue(1);
    for (const auto& [text, stored] : cases) {
        // The same name is used in every round, so the result is set on the call just started, and
        // the newest history entry is its own.
        auto call = start("r");
        call->result = text;
        finish("r");
        const auto state = snapshot();
        ASSERT_FALSE(state.history.empty());
        EXPECT_EQ(state.history[0].result, stored) << '"' << text << '"';
    }
}

TEST_F(AFMRequestQueueTest, HistoryKeepsTheLastFiftyNewestFirst) {
    makeQueue(1);
    // The 51 requests get ids 0 to 50; one more than the history holds, so id 0 is dropped and ids
    // 50 down to 1 remain.
    for (int i = 0; i < 51; ++i) {
        start("r" + std::to_string(i));
        finish("r" + std::to_string(i));
    }
    const auto state = snapshot();
    // History does not count towards emptiness, which covers running and waiting requests.
    EXPECT_TRUE(state.isEmpty());
    ASSERT_EQ(state.history.size(), 50u);
    EXPECT_EQ(state.history.front().id, 50u);
    EXPECT_EQ(state.history.back().id, 1u);
}

TEST_F(AFMRequestQueueTest, SnapshotsCarryTimesSessionAndWaitingOrder) {
    makeQueue(1);
    const AFMSessionRef chat{SessionID("chat-1"), "Fix the build"};
    // A coroutine lambda reads its captures through the closure, so `tagged` must outlive the
    // coroutine; it is a local of the test, and the request ends before the test does.
    auto tagged = [&]() -> asio::awaitable<void> {
        std::function<asio::awaitable<int>()> body = []() -> asio::awaitable<int> { co_return 3; };
        // The empty function stands for "no result text", which is why the history entry has none
        // although the body returns 3.
        co_await queue->run<int>(Priority::completion, "tagged", "", chat, {}, body);
    };
    start("a");
    // Request a was enqueued and started at 1000; the three that follow are enqueued at 1002.
    clock = clock.addingSeconds(2);
    asio::co_spawn(io, tagged(), asio::detached);
    start("b", Priority::background);
    start("c", Priority::interactive);
    auto state = snapshot();
    // Enqueued as tagged, b, c, but listed by priority: interactive, completion, background.
    EXPECT_EQ(names(state.waiting), (std::vector<std::string>{"c", "tagged", "b"}));
    ASSERT_EQ(state.running.size(), 1u);
    EXPECT_EQ(state.running[0].startedAt, state.running[0].enqueuedAt);
    EXPECT_EQ(state.waiting[1].session, chat);
    EXPECT_EQ(state.waiting[1].startedAt, std::nullopt);
    EXPECT_EQ(state.waiting[1].detail, "");
    EXPECT_EQ(state.waiting[0].detail, "detail of c");

    // Now 1005: a has run for 5 seconds, and the tagged request, enqueued at 1002, will have
    // waited 3.
    clock = clock.addingSeconds(3);
    finish("a");
    // Frees the slot for the tagged request, whose body has no gate and ends within the same
    // drain; the slot then passes to b.
    finish("c");
    state = snapshot();
    ASSERT_EQ(state.history.size(), 3u); // the tagged request ran at once after c
    const auto& taggedDone = state.history[0];
    EXPECT_EQ(taggedDone.label, "tagged");
    EXPECT_EQ(taggedDone.session, chat);
    EXPECT_EQ(taggedDone.result, std::nullopt); // no result text given
    EXPECT_EQ(taggedDone.queuedFor(clock), 3.0);
    EXPECT_EQ(taggedDone.ranFor(), 0.0);
    EXPECT_EQ(state.history[2].ranFor(), 5.0);
    EXPECT_EQ(names(state.running), std::vector<std::string>{"b"});
}

TEST(AFMRequestQueues, TheSharedPairIsOneAtATimeAndUnboundedCloud) {
    // The queues need an executor to be created, but the context is not run, as the test reads
    // just their fixed settings.
    asio::io_context io;
    const auto queues = ModelRequestQueues::create(io.get_executor());
    EXPECT_EQ(queues.shared->maxConcurrent(), 1);
    EXPECT_FALSE(queues.shared->isCloud());
    EXPECT_EQ(queues.sharedCloud->maxConcurrent(), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(queues.sharedCloud->isCloud());
}

// Bodies on several threads at once, as the threaded test counts them.
struct Overlap {
    std::atomic<int> inside{0};
    // The highest value `inside` has reached, which is how an overlap is still visible after the
    // run.
    std::atomic<int> most{0};
    std::atomic<int> ended{0};
};

asio::awaitable<int> countedBody(std::shared_ptr<Overlap> overlap) {
    // Uses the value returned by the increment; a separate load could already include another
    // thread's change.
    const int now = ++overlap->inside;
    int seen = overlap->most.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop tries again
    // or ends when another thread has recorded at least as much: with now 2 and seen 1, it stores
    // 2 unless someone else already did.
    while (now > seen && !overlap->most.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads the time to break in while the slot is held.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --overlap->inside;
    co_return 1;
}

// Every third caller coalesces on one of seven keys, so waiting ones replace each other; the rest
// spread over the five priorities, 0 to 4. All run at once with the cancellations.
asio::awaitable<void> countedCall(std::shared_ptr<AFMRequestQueue> queue, std::shared_ptr<Overlap> overlap,
                                  int i) {
    std::function<asio::awaitable<int>()> body = [overlap] { return countedBody(overlap); };
    // A cancelled `run` throws; catching it here lets the caller still count as ended.
    try {
        if (i % 3 == 0)
            co_await queue->runCoalescing<int>(Priority::background, "k" + std::to_string(i % 7), "c", "",
                                               std::nullopt, {}, body);
        else
            co_await queue->run<int>(static_cast<Priority>(i % 5), "c", "", std::nullopt, {}, body);
    } catch (const boost::system::system_error&) {
    }
    ++overlap->ended;
}

// Callers on several threads, some cancelled at random points: the local queue never runs two
// bodies at once and ends with no slot taken.
TEST(AFMRequestQueueThreads, CancellationsNeverBreakTheLimitOrLeakASlot) {
    asio::io_context io;
    auto queue = AFMRequestQueue::create(io.get_executor(), 1, false);
    auto overlap = std::make_shared<Overlap>();
    constexpr int callers = 200;
    // Each caller has its own strand, so its coroutine and its cancellation cannot run at the same
    // time on two threads.
    struct Caller {
        explicit Caller(asio::io_context& io) : strand(asio::make_strand(io)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal signal;
    };
    std::vector<std::unique_ptr<Caller>> all;
    for (int i = 0; i < callers; ++i) {
        // Held by pointer because a cancellation signal can be neither copied nor moved, and
        // because the posted handlers keep the caller's address while the vector grows.
        all.push_back(std::make_unique<Caller>(io));
        asio::co_spawn(all.back()->strand, countedCall(queue, overlap, i),
                       asio::bind_cancellation_slot(all.back()->signal.slot(), asio::detached));
    }
    // A cancellation is emitted on its caller's strand, as Asio's signals require.
    for (int i = 0; i < callers; i += 4) {
        Caller* caller = all[i].get();
        asio::post(caller->strand, [caller] { caller->signal.emit(asio::cancellation_type::terminal); });
    }
    std::thread second([&] { io.run(); });
    // Both threads return when no work is left, so a call that never completed would show in the
    // count of ended callers.
    io.run();
    second.join();
    EXPECT_EQ(overlap->ended.load(), callers);
    // Exactly 1 says two things: some body did run, and no two ever overlapped.
    EXPECT_EQ(overlap->most.load(), 1);
    std::optional<AFMRequestQueue::Snapshot> state;
    // The context stopped when it ran out of work and must be restarted before it can deliver the
    // snapshot.
    io.restart();
    asio::co_spawn(io, queue->snapshot(),
                   [&](std::exception_ptr, AFMRequestQueue::Snapshot s) { state = s; });
    io.run();
    ASSERT_TRUE(state.has_value());
    // A slot lost to a cancellation would leave a request listed as running or waiting here.
    EXPECT_TRUE(state->isEmpty());
}

} // namespace
} // namespace morvane::afm_queue_tests
