/*
 * Runs a shell command in the trunk folder and reduces its exit and output to a pass flag and a
 * redacted message. Once the child is launched, two coroutines work side by side: supervise
 * enforces the time limits, and boundedCollect reads both pipes into shared captures. They are
 * tied by a one-shot event that supervise sets when the hook has ended, which starts the countdown
 * for whatever output is still to come. Host credentials are fetched first and released when the
 * run is over, and their values are masked in the message.
 */
#include "MorvaneCore/Trunk/SkerrowPreLandHook.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Timing = SkerrowPreLandHook::Timing;

enum class HookEnd { exited, timedOut };
// After a timeout the termination is left unknown, so read it only when end is exited.
struct HookOutcome {
    HookEnd end = HookEnd::exited;
    ProcessTermination termination;
};

struct Capture {
    std::string text;
    bool cut = false;
};
// Shared by the two readers, each writing its own half. It is held by shared_ptr so the text
// survives a reader that is cancelled.
struct Captures {
    Capture out;
    Capture err;
};

// Host values this short are counts and switches ("1", "ssh"), not secrets; masking them
// would only garble the hook's message.
constexpr std::size_t shortestMaskedHostValue = 8;

asio::awaitable<void> collect(std::shared_ptr<ChildProcess> child, bool standardError,
                              std::shared_ptr<Captures> captures) {
    LineStream& lines = standardError ? child->stderrLines() : child->stdoutLines();
    Capture& into = standardError ? captures->err : captures->out;
    for (;;) {
        std::optional<std::string> line;
        try {
            line = co_await lines.next();
        } catch (const std::exception&) {
            // The drain bound cancelled the read, or the read failed: what came before is all.
            co_return;
        }
        if (!line) co_return;
        // Everything is read to the end, so the hook never waits in a write; only the head is kept.
        const std::size_t room = SkerrowPreLandHook::outputCapBytes -
                                 std::min(SkerrowPreLandHook::outputCapBytes, into.text.size());
        // The extra byte is the newline. With room for 10, a line of 9 fits exactly, while a line
        // of 10 fills the rest without its newline and sets the cut mark. Later lines then find
        // room 0 and add nothing.
        if (line->size() + 1 > room) {
            into.cut = true;
            into.text.append(*line, 0, room);
            continue;
        }
        into.text += *line;
        into.text += '\n';
    }
}

asio::awaitable<void> collectBoth(std::shared_ptr<ChildProcess> child, std::shared_ptr<Captures> captures) {
    using namespace asio::experimental::awaitable_operators;
    auto out = collect(child, false, captures);
    auto err = collect(child, true, captures);
    // Waits for both pipes. As collect swallows read errors, a failure on one pipe does not cancel
    // the reading of the other.
    co_await (std::move(out) && std::move(err));
}

// The countdown begins when the hook ends, not when reading starts, so a slow hook loses no output
// to it.
asio::awaitable<void> drainDeadline(std::shared_ptr<OneShotEvent> ended, std::chrono::milliseconds drain) {
    co_await ended->wait();
    asio::steady_timer timer(co_await asio::this_coro::executor, drain);
    co_await timer.async_wait(asio::use_awaitable);
}

// The output as long as the pipes stay open, but no longer than the drain time once the hook
// has ended: a child it left behind holding stdout cannot hold the landing.
asio::awaitable<void> boundedCollect(std::shared_ptr<ChildProcess> child, std::shared_ptr<Captures> captures,
                                     std::shared_ptr<OneShotEvent> ended, std::chrono::milliseconds drain) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = collectBoth(std::move(child), std::move(captures));
    auto deadline = drainDeadline(std::move(ended), drain);
    // Whichever finishes first cancels the other. A cancelled read ends collect quietly, and the
    // lines gathered so far stay in the captures.
    std::variant<std::monostate, std::monostate> first = co_await (std::move(reading) || std::move(deadline));
    (void)first;
}

// Waits for the child's end for at most the limit. On expiry only the wait is given up: the child
// runs on, inTime is false and the result is unknown. Since inTime is a reference, the caller must
// await this before leaving its scope.
asio::awaitable<ProcessTermination> raceTermination(std::shared_ptr<ChildProcess> child,
                                                    std::chrono::milliseconds limit, bool& inTime) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto ending = child->termination();
    auto expiring = timer.async_wait(asio::use_awaitable);
    std::variant<ProcessTermination, std::monostate> first =
        co_await (std::move(ending) || std::move(expiring));
    inTime = first.index() == 0;
    co_return inTime ? std::get<0>(first) : ProcessTermination::unknown();
}

// Escalates in steps: the timeout, then SIGTERM and the grace time, then SIGKILL. With a timeout
// of 60 s and a grace of 5 s, SIGKILL would go out after about 65 s. Both returns set the event
// first, because boundedCollect has no deadline until then.
asio::awaitable<HookOutcome> supervise(std::shared_ptr<ChildProcess> child, Timing timing,
                                       std::shared_ptr<OneShotEvent> ended) {
    bool inTime = false;
    const ProcessTermination finished = co_await raceTermination(child, timing.timeout, inTime);
    if (inTime) {
        ended->set();
        co_return HookOutcome{HookEnd::exited, finished};
    }
    // The whole group: a hook's own children go with it.
    child->signalGroup(SIGTERM);
    bool terminated = false;
    const ProcessTermination afterTerm = co_await raceTermination(child, timing.grace, terminated);
    (void)afterTerm;
    if (!terminated) {
        child->signalGroup(SIGKILL);
        // No limit here, because a process cannot catch or ignore SIGKILL.
        const ProcessTermination killed = co_await child->termination();
        (void)killed;
    }
    ended->set();
    // A hook that exits after SIGTERM still counts as timed out, even with status 0.
    co_return HookOutcome{HookEnd::timedOut, ProcessTermination::unknown()};
}

std::string captured(const Capture& capture) {
    std::string text = capture.text;
    if (capture.cut)
        text += "\n[output cut at " + std::to_string(SkerrowPreLandHook::outputCapBytes) + " bytes]\n";
    return text;
}

// What the hook printed, made fit for a note or a log line: no credential the engine handed it
// and no word that looks like a secret survives.
std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), CommandLineRedaction::redactedValue);
            // Continues behind the mask, so a secret that also occurs in the mask text is not
            // replaced over and over. Secrets must not be empty, as an empty one would match at
            // every position; secretValues filters those out.
            at += CommandLineRedaction::redactedValue.size();
        }
    }
    return CommandLineRedaction::word(text);
}

// Host values are masked when they are long enough or their name is secret: "ssh" under an
// ordinary name stays readable, but is masked under a secret one. Values of the prepared
// environment need a secret name, whatever their length.
std::vector<std::string> secretValues(const GitRunner::Environment& host, const Environment& prepared) {
    std::vector<std::string> values;
    for (const auto& [name, value] : host)
        if (!value.empty() &&
            (value.size() >= shortestMaskedHostValue || CommandLineRedaction::isSecretName(name)))
            values.push_back(value);
    for (const auto& [name, value] : prepared)
        if (!value.empty() && CommandLineRedaction::isSecretName(name)) values.push_back(value);
    // The longest first, so a value holding another is masked whole.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Runs the cleanup on every way out of the scope, early returns and exceptions included. An
// exception leaving a destructor would end the process, so it is logged instead. A copy would run
// the cleanup a second time, so build it in place.
struct HostCleanup {
    std::function<void()> cleanup;
    ~HostCleanup() {
        if (!cleanup) return;
        try {
            cleanup();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow, "skerrow could not remove the pre-land hook's credentials");
        }
    }
};

// Static, so the reference stays valid while the caller is suspended.
const SettingsStore& defaultSettings() {
    static const InMemorySettingsStore settings;
    return settings;
}

// Wraps a plain call as a coroutine, so that runOn can carry it out on an executor where blocking
// is acceptable.
template <class Work> asio::awaitable<std::invoke_result_t<Work&>> blockingCall(Work work) {
    co_return work();
}

} // namespace

asio::awaitable<SkerrowPreLandHook::Run>
SkerrowPreLandHook::run(std::string command, fs::path trunkPath, std::vector<std::string> paths,
                        ProjectCloner::Credentials credentials, std::shared_ptr<const SettingsStore> settings,
                        asio::any_io_executor executor, asio::any_io_executor launcher, Timing timing) {
    ProjectCloner::HostCredentials host;
    if (credentials.host) {
        try {
            host = credentials.host();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow, "skerrow pre-land hook runs without host credentials");
            host = ProjectCloner::HostCredentials{};
        }
    }
    // Declared before the launch, so the credentials are also removed when the hook cannot start,
    // and otherwise stay until its output has been read.
    HostCleanup cleanup{std::move(host.cleanup)};
    // gh's configuration folder is the engine's own business, not the project's.
    host.env.erase("GH_CONFIG_DIR");

    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.args = {"-c", std::move(command)};
    spec.cwd = trunkPath.string();
    spec.env = host.env;
    // Replaces a value of the same name from the host environment.
    spec.env.insert_or_assign("MORVANE_SKR_PATHS", text::joined(paths, " "));
    spec.outputLimits.maxLineBytes = outputCapBytes;
    spec.outputLimits.maxUnreadBytes = 4 * outputCapBytes;
    // The settings parameter lives in this coroutine's frame, which keeps the reference valid
    // across the launch.
    const SettingsStore& chosen = settings ? *settings : defaultSettings();
    const std::vector<std::string> secrets =
        secretValues(host.env, ChildProcess::preparedEnvironment(spec, engineEnvironment(), chosen));

    std::shared_ptr<ChildProcess> child;
    try {
        // Capturing by reference works because this frame, which owns spec, stays suspended until
        // the launch has returned.
        auto start = [&spec, executor, &chosen] { return ChildProcess::launch(spec, executor, chosen); };
        child = co_await runOn(launcher ? launcher : executor, blockingCall(std::move(start)));
    } catch (const std::exception&) {
        logDroppedError(LogCategory::skerrow,
                        "skerrow could not start the pre-land hook in " + trunkPath.string());
        // The caller gets a fixed text, not the exception's own message.
        co_return Run{false, "could not start pre-land hook"};
    }

    using namespace asio::experimental::awaitable_operators;
    auto captures = std::make_shared<Captures>();
    auto ended = std::make_shared<OneShotEvent>();
    auto watching = supervise(child, timing, ended);
    auto reading = boundedCollect(child, captures, ended, timing.drain);
    // Both must finish. If the pipes close early, supervise still waits for the exit; if they stay
    // open, reading stops once the drain time after the end has passed.
    const HookOutcome outcome = co_await (std::move(watching) && std::move(reading));

    // Standard error comes first. The repair is needed because the cap counts bytes and can split
    // a multibyte character.
    const std::string output = redacted(
        text::trimmed(text::repairedUTF8(captured(captures->err) + captured(captures->out))), secrets);
    if (outcome.end == HookEnd::timedOut) {
        // Whole seconds, rounded down: 1500 ms reads as "1s".
        std::string message =
            "pre-land hook timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing.timeout).count()) + "s";
        if (!output.empty()) message += "\n" + output;
        co_return Run{false, std::move(message)};
    }
    // A hook killed by a signal does not pass, whatever its status field holds.
    const bool passed = outcome.termination.exitedNormally() && outcome.termination.status == 0;
    co_return Run{passed, output};
}

} // namespace morvane
