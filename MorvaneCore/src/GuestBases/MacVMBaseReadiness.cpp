/*
 * Checks that a base can serve clones by running one script in the guest and looking for markers
 * in its output. verifyBaseReadiness mounts a probe share, lists it, tests for the tolm binary and
 * echoes a last marker, while the exit wait and both output collectors run side by side. When the
 * script overruns its time the process is killed and the channel closed, so the collectors end
 * too. Findings go into the report as failures rather than being thrown.
 */
#include "MorvaneCore/GuestBases/MacVMBaseReadiness.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string readinessTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    // Text that is all blanks returns here; otherwise the end position found below always exists.
    // "  a b\n" becomes "a b".
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// The last `count` characters (code points) of valid UTF-8 text.
std::string readinessTail(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        --start;
        // Continuation bytes have the form 10xxxxxx and are not counted, so the cut never falls
        // inside a character. For "aéb" and a count of 2, the walk takes b, skips the second byte
        // of é and stops at its first, giving "éb". Text shorter than the count comes back whole.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(start);
}

// Whether the script exited within its time; when not, its guest process is killed and the
// channel ended, which ends both collectors.
asio::awaitable<bool> readinessAwaitExit(std::shared_ptr<MacVMExecChannel> channel, double seconds) {
    // Seconds become nanoseconds, so 1.5 gives 1500000000. The value must be finite and not
    // negative, because the cast to an unsigned integer is undefined otherwise.
    auto waiting = waitForExit(channel, static_cast<std::uint64_t>(seconds * 1e9));
    if (co_await std::move(waiting)) {
        // Only the markers count; the status is read to see the channel through.
        auto code = channel->wait();
        co_await std::move(code);
        co_return true;
    }
    // Signal 9 is SIGKILL. It is sent before the streams are closed, while the channel can still
    // carry it.
    channel->sendSignal(9);
    channel->forceCloseStreams();
    co_return false;
}

} // namespace

std::string BaseReadinessReport::summary() const {
    char elapsed[64];
    // One decimal is kept, so 1.26 seconds reads "rtt=1.3s".
    std::snprintf(elapsed, sizeof elapsed, "rtt=%.1fs", rtt);
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("workspace=") + flag(workspace) + " tolm=" + flag(tolm) + " exec=" + flag(exec) + " " +
           elapsed;
}

// For an account "u" the share appears at /Users/u/morvane-readiness-probe, the path that the
// script later lists.
MacVMSpec::Mount baseReadinessProbeMount(std::string hostDirectory, std::string_view accountName) {
    MacVMSpec::Mount probe;
    probe.host = std::move(hostDirectory);
    probe.name = "morvane-consent";
    probe.readOnly = false;
    probe.recreateHostPath = false;
    probe.guestPath = "/Users/" + std::string(accountName) + "/morvane-readiness-probe";
    return probe;
}

// The workspace and tolm markers are each printed only when their own test succeeds, and neither
// test stops the script. The last echo has no condition, so its marker shows that the shell ran to
// the end. The marker texts must match those searched for in verifyBaseReadiness.
std::string baseReadinessScript(std::string_view mountPoint, std::string_view mountScript) {
    const std::string point = MacVMHostEngine::shellQuoted(mountPoint);
    return std::string(mountScript) + "\n" + "/bin/ls " + point +
           " >/dev/null 2>&1 && echo MORVANE_READY_WORKSPACE\n" +
           "[ -x '/usr/local/bin/tolm' ] && echo MORVANE_READY_TOLM\n" + "echo MORVANE_READY_EXEC";
}

asio::awaitable<BaseReadinessReport> verifyBaseReadiness(std::shared_ptr<const MacVMGuestChannel> channel,
                                                         MacVMSpec::Mount probe, double timeoutSeconds) {
    using namespace asio::experimental::awaitable_operators;
    const std::string mountPoint = probe.guestPath.value_or(probe.host);
    const std::string mountScript = hostPathRecreationScript(GuestOS::macOS, {probe}).value_or("");
    const std::string script = baseReadinessScript(mountPoint, mountScript);

    // Started before the channel opens, so the reported rtt covers connecting, mounting, the
    // script and the draining of its output.
    const auto started = std::chrono::steady_clock::now();
    auto opening = MacVMExecChannel::open(std::move(channel), "base-consent",
                                          MacVMHostEngine::remoteScript(std::nullopt, {}, script),
                                          co_await asio::this_coro::executor);
    std::shared_ptr<MacVMExecChannel> exec = co_await std::move(opening);
    auto out = drainLines(exec->stdoutLines(), baseGuestOutputCapBytes);
    auto err = drainLines(exec->stderrLines(), baseGuestOutputCapBytes);
    // Awaitables start only when awaited, so the collectors begin together with the exit wait
    // here. All three must finish, which is why the timeout path has to close the streams. The
    // results come back in operand order.
    auto all = readinessAwaitExit(exec, timeoutSeconds) && std::move(out) && std::move(err);
    auto [exited, stdoutText, stderrText] = co_await std::move(all);

    BaseReadinessReport report;
    report.rtt = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // On a timeout the markers are not looked at, so a script that printed some of them and then
    // hung still reports all three as false.
    if (!exited) {
        report.failures.push_back("the base never answered a command within 60s — the classic symptom of an "
                                  "unanswered network-volume consent prompt blocking the first share access");
        co_return report;
    }
    report.workspace = stdoutText.find("MORVANE_READY_WORKSPACE") != std::string::npos;
    report.tolm = stdoutText.find("MORVANE_READY_TOLM") != std::string::npos;
    report.exec = stdoutText.find("MORVANE_READY_EXEC") != std::string::npos;
    // The three checks are independent, so one report may hold several failures. Stderr is quoted
    // only for this one, cut to its last 300 characters.
    if (!report.exec) {
        std::string failure = "the exec surface produced no output";
        if (const std::string trimmed = readinessTrimmed(stderrText); !trimmed.empty())
            failure += " (stderr: " + readinessTail(trimmed, 300) + ")";
        report.failures.push_back(std::move(failure));
    }
    if (!report.tolm)
        report.failures.push_back(
            "tolm is missing at /usr/local/bin/tolm — the guest exec surface is tolm-only "
            "(docs/TOLM.md §7.5), so every command in a clone would be refused");
    if (!report.workspace)
        report.failures.push_back("the workspace share could not be mounted/read at " + mountPoint +
                                  " — clones would fail or hang on their first repo access");
    logError(LogCategory::platform, "macvm.readiness: base readiness: " + report.summary());
    co_return report;
}

} // namespace morvane
