#pragma once

// Driving the bare guest machines of the Linux base build: boot one and wait for it to power
// itself off, wait for a booting guest's agent, run one command in it, and explain a failure
// with the tail of the guest's console and a debug report.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMGuestChannel;
class MacVMInstance;
class SettingsStore;

// A continuation resumed exactly once with the first value fired; a waiter that attaches after
// the value gets it at once. Any thread may fire, any number of times. The continuation runs
// outside the lock, in the thread that fires (or attaches).
class OnceResumer {
public:
    using Continuation = std::function<void(bool)>;
    void attach(Continuation cont);
    void fire(bool value);

private:
    std::mutex lock_;
    Continuation cont_;
    std::optional<bool> pending_;
};

// Starts `instance` (its start error is raised unchanged) and returns once the guest has
// stopped; when `timeoutSeconds` pass first, stops it and throws MacVMError installFailed with
// `onTimeout`.
boost::asio::awaitable<void> bootAndAwaitPowerOff(std::shared_ptr<MacVMInstance> instance,
                                                  double timeoutSeconds, std::string onTimeout);

// Tries the guest agent's handshake (connect within 5 s, "ping" answered with version 2 within
// 5 s, the connection closed again) every 2 s until it succeeds or `timeoutSeconds` have
// passed (checked between attempts; none at all for a limit of 0 or less). Throws MacVMError
// agentUnavailable "the Linux guest agent never answered within the boot deadline".
boost::asio::awaitable<void> awaitAgentReadyOnInstance(std::shared_ptr<const MacVMGuestChannel> channel,
                                                       double timeoutSeconds);

// Runs the shell command through the agent: its exit code and standard output (each line with
// a line feed). Never throws: a failed connection gives -1 and no output.
boost::asio::awaitable<std::pair<std::int32_t, std::string>>
runOnInstance(std::shared_ptr<const MacVMGuestChannel> channel, std::string command);

// Text with terminal control sequences, other control characters and blank lines removed, each
// line trimmed of horizontal space.
std::string sanitizeConsoleLog(std::string_view text);
// The last `lines` non-empty lines of the cleaned console log; empty when it cannot be read.
std::string consoleTail(const std::filesystem::path& log, std::size_t lines);

// What the failed build used, for the debug report.
struct LinuxBuildRecipe {
    std::string kernel;
    std::string initrd;
    std::string rootfs;
};
// The recipe the settings give for the next build.
LinuxBuildRecipe linuxBuildRecipe(const SettingsStore& settings);

// The text of "debug-report.txt" at `generated` (ISO 8601, UTC).
std::string linuxDebugReportText(const SettingsStore& settings, const MacVMBundle& bundle,
                                 std::string_view phase, std::string_view underlying,
                                 std::string_view generated);
// Replaces the bundle's "debug-report.txt"; none when it cannot be written.
std::optional<std::filesystem::path> writeLinuxDebugReport(const SettingsStore& settings,
                                                           const MacVMBundle& bundle, std::string_view phase,
                                                           std::string_view underlying);
// The error to raise for a failed provisioning boot: MacVMError provisionFailed with the phase,
// the underlying error, the console tail of "provision.log" and the report's path.
MacVMError linuxProvisionFailure(const SettingsStore& settings, const MacVMBundle& bundle,
                                 std::string_view phase, std::string_view underlying);

} // namespace morvane
