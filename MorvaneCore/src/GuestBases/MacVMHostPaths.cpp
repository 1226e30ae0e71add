#include "MorvaneCore/GuestBases/MacVMHostPaths.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t hostPathsTimeoutNanos = 90'000'000'000ULL;

std::string hostPathsQuoted(std::string_view text) {
    return MacVMHostEngine::shellQuoted(text);
}

std::string hostPathsTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string macOSHostPathLine(const MacVMSpec::Mount& mount, std::size_t index) {
    const std::string target = hostPathTarget(GuestOS::macOS, mount);
    const std::string p = hostPathsQuoted(target);
    const std::string source = hostPathsQuoted(std::string(macOSShareRoot) + "/" + mount.name);
    const std::string tag = hostPathsQuoted("morvane-mount-" + std::to_string(index));
    const std::string note = hostPathsQuoted(" on " + target + " (");
    return "if /sbin/mount | /usr/bin/grep -Fq " + note + "; then :; else " + "if [ -L " + p + " ]; then " +
           "[ \"$(/usr/bin/readlink " + p + ")\" = " + source + " ] || " + "{ echo " +
           hostPathsQuoted("refusing to replace unrelated symlink at " + target) + " >&2; exit 1; }; " +
           "sudo /bin/rm " + p + "; " + "elif [ -e " + p + " ]; then " + "[ -d " + p +
           " ] && [ -z \"$(/bin/ls -A " + p + " 2>/dev/null)\" ] || " + "{ echo " +
           hostPathsQuoted("refusing to hide existing path at " + target) + " >&2; exit 1; }; fi; " +
           "sudo /bin/mkdir -p " + p + " && sudo /sbin/mount_virtiofs " + tag + " " + p + "; fi";
}

// Each share arrives on a 9p device of its own, tagged "morvane-" and its name, which the
// guest's start-up mounts under the share root; the first line mounts it when that did not
// happen. The agent's account may not mount: the guest's root-owned helper binds the share for
// it through sudo, and checks the name and the target itself, since the account could call it
// with anything.
std::vector<std::string> linuxHostPathLines(const MacVMSpec::Mount& mount, std::string_view root) {
    const std::string h = hostPathsQuoted(mount.host);
    const std::string s = hostPathsQuoted(std::string(root) + "/" + mount.name);
    const std::string tag = hostPathsQuoted("morvane-" + mount.name);
    return {
        "mountpoint -q " + s + " 2>/dev/null || { mkdir -p " + s +
            " && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=none " + tag + " " + s +
            "; } 2>/dev/null || true",
        "mountpoint -q " + h + " 2>/dev/null || sudo -n " + std::string(linuxBindShareHelper) + " " +
            hostPathsQuoted(mount.name) + " " + h + " || failed=1",
    };
}

std::string hostPathsJoined(const std::vector<std::string>& lines) {
    std::string script;
    for (const std::string& line : lines)
        script += (script.empty() ? "" : "\n") + line;
    return script;
}

// The exit code, or nothing when the script outlived its time: its guest process is then killed
// and the channel ended, which ends both collectors.
asio::awaitable<std::optional<std::int32_t>> awaitHostPathExit(std::shared_ptr<MacVMExecChannel> channel) {
    auto waiting = waitForExit(channel, hostPathsTimeoutNanos);
    if (co_await std::move(waiting)) {
        auto code = channel->wait();
        co_return co_await std::move(code);
    }
    channel->sendSignal(9);
    channel->forceCloseStreams();
    co_return std::nullopt;
}

asio::awaitable<void> runHostPathScript(std::shared_ptr<MacVMExecChannel> channel, std::string label,
                                        GuestOS os) {
    using namespace asio::experimental::awaitable_operators;
    auto out = drainLines(channel->stdoutLines(), baseGuestOutputCapBytes);
    auto err = drainLines(channel->stderrLines(), baseGuestOutputCapBytes);
    auto all = awaitHostPathExit(channel) && std::move(out) && std::move(err);
    auto [exit, stdoutText, stderrText] = co_await std::move(all);
    (void)stdoutText;
    const bool timedOut = !exit.has_value();
    const std::int32_t code = exit.value_or(-1);
    if (code == 0) co_return;
    if (timedOut) {
        const std::string note = MacVMHostEngine::timeoutNote(hostPathsTimeoutNanos);
        stderrText = stderrText.empty() ? note : stderrText + "\n" + note;
    }
    const std::string detail = hostPathsTrimmed(stderrText);
    if (os == GuestOS::linux) {
        logError(LogCategory::platform, "macvm.hostpaths: host-path re-creation for " + label + " exited " +
                                            std::to_string(code) + ": " + detail);
        co_return;
    }
    std::string message =
        "mounting the shared workdir at its original path exited " + std::to_string(code) + ": " + detail;
    if (code == -1)
        message +=
            " The usual cause is the guest's un-granted network-volume consent "
            "(kTCCServiceSystemPolicyNetworkVolumes) blocking the first share access — reprovision the "
            "base (recipe v6 pre-answers it) or click Allow once on the VM screen.";
    throw MacVMError(MacVMError::Kind::startFailed, message);
}

void logHostPathOpenFailure(const std::string& label) {
    logError(LogCategory::platform, "macvm.hostpaths: host-path re-creation for " + label +
                                        " failed: " + describe(std::current_exception()));
}

} // namespace

std::string hostPathTarget(GuestOS os, const MacVMSpec::Mount& mount) {
    if (os == GuestOS::macOS && mount.guestPath) return *mount.guestPath;
    return mount.host;
}

bool recreatesHostPath(GuestOS os, const MacVMSpec::Mount& mount) {
    if (mount.host.empty()) return false;
    if (os == GuestOS::linux)
        return mount.recreateHostPath && mount.host != std::string(linuxShareRoot) + "/" + mount.name;
    const std::string target = hostPathTarget(os, mount);
    return (mount.guestPath || mount.recreateHostPath) && !target.empty() &&
           target != std::string(macOSShareRoot) + "/" + mount.name;
}

std::optional<std::string> hostPathRecreationScript(GuestOS os, const std::vector<MacVMSpec::Mount>& mounts,
                                                    std::string_view linuxRoot) {
    std::vector<std::string> lines;
    if (os == GuestOS::macOS) {
        for (std::size_t i = 0; i < mounts.size(); ++i)
            if (recreatesHostPath(os, mounts[i])) lines.push_back(macOSHostPathLine(mounts[i], i));
        if (lines.empty()) return std::nullopt;
        return hostPathsJoined(lines);
    }
    for (const MacVMSpec::Mount& mount : mounts) {
        if (!mount.recreateHostPath || mount.host.empty() ||
            mount.host == std::string(linuxRoot) + "/" + mount.name)
            continue;
        for (std::string& line : linuxHostPathLines(mount, linuxRoot))
            lines.push_back(std::move(line));
    }
    if (lines.empty()) return std::nullopt;
    lines.insert(lines.begin(), {"failed=", "mkdir -p " + hostPathsQuoted(linuxRoot)});
    // Every mount is tried; the script fails when one of them did.
    lines.push_back("[ -z \"$failed\" ]");
    return hostPathsJoined(lines);
}

asio::awaitable<void> recreateHostPaths(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                                        GuestOS os, std::vector<MacVMSpec::Mount> mounts) {
    const std::optional<std::string> script = hostPathRecreationScript(os, mounts);
    if (!script) co_return;
    std::shared_ptr<MacVMExecChannel> exec;
    try {
        auto opening = MacVMExecChannel::open(std::move(channel), label,
                                              MacVMHostEngine::remoteScript(std::nullopt, {}, *script),
                                              co_await asio::this_coro::executor);
        exec = co_await std::move(opening);
    } catch (const std::exception&) {
        if (os == GuestOS::macOS) throw;
        logHostPathOpenFailure(label);
        co_return;
    }
    auto running = runHostPathScript(std::move(exec), std::move(label), os);
    co_await std::move(running);
}

asio::awaitable<void> recreateHostPathsOfSpec(std::shared_ptr<const MacVMGuestChannel> channel,
                                              MacVMSpec spec) {
    auto recreating = recreateHostPaths(std::move(channel), spec.name, spec.os, std::move(spec.mounts));
    co_await std::move(recreating);
}

asio::awaitable<void> recreateHostPaths(MacVMHostEngine& engine, MacVMSpec spec) {
    const std::optional<std::string> script = hostPathRecreationScript(spec.os, spec.mounts);
    if (!script) co_return;
    std::shared_ptr<MacVMExecChannel> exec;
    try {
        auto opening = engine.openExecChannel(spec.name, std::nullopt, {}, *script);
        exec = co_await std::move(opening);
    } catch (const std::exception&) {
        if (spec.os == GuestOS::macOS) throw;
        logHostPathOpenFailure(spec.name);
        co_return;
    }
    auto running = runHostPathScript(std::move(exec), spec.name, spec.os);
    co_await std::move(running);
}

} // namespace morvane
