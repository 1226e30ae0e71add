#pragma once

// The host_exec tool: one shell command an agent asks to run on the host itself, outside its
// sandbox. The most guarded tool of the system: the command policy refuses what belongs in the
// container or reads secrets, a reason is demanded, the user approves each call (a host-only
// toolchain once per session, never auto-approval), similar commands of chats sharing a
// checkout take turns through the conflict arbiter, and the running command is capped, timed
// and watched for hangs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostCredentials.h"
#include "MorvaneCore/Commands/HostCommandConflicts.h"
#include "MorvaneCore/Process/ProcessStallConfig.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ApprovalCoordinator;
class ConflictCoordinator;
class LineStream;
class ProcessHandle;
class ProcessHost;
class SettingsStore;

// What a host command needs of the backend actor. The getters are read when they matter, on the
// actor's strand, which is the executor of the coroutine that runs `ClaudeHostCommands`' calls.
struct ClaudeHostExecContext {
    std::shared_ptr<ApprovalCoordinator> approvals;
    ProcessHost* processHost = nullptr;
    const SettingsStore* settings = nullptr;
    // Empty: the command runs at once, without the gate.
    std::shared_ptr<ConflictCoordinator> conflictCoordinator;

    std::function<std::optional<SessionID>()> sessionID;
    // Publishes one event kind with an optional native type (the backend's `emit`).
    std::function<void(AgentEvent::Kind, std::optional<std::string>)> emit;
    std::function<bool()> interruptRequested;
    std::function<void()> markInterruptRequested;
    std::function<void(std::int32_t signal)> signalRunningCLI;
    // The GitHub credentials of the moment; empty or answering no variables when GitHub access
    // is off.
    ClaudeHostCredentialProvider gitHubCredentials;
    // The backend's register of running host commands, which an interrupt and the shutdown end.
    std::function<std::uint64_t(std::shared_ptr<ProcessHandle>)> trackInFlight;
    std::function<void(std::uint64_t seq)> untrackInFlight;

    std::uint64_t timeoutNanos = 1'800'000'000'000ULL;
    ProcessStallConfig stallConfig = ProcessStallConfig::defaults();
    std::function<Date()> now = &Date::now;
};

// One per backend: the session's host-command grant and the commands reported hung. Lives on
// the backend's strand: every call is made there, and the stall monitor's callbacks hop there.
class ClaudeHostCommands : public std::enable_shared_from_this<ClaudeHostCommands> {
public:
    using HostExecCall = MCPToolRecords::HostExecCall;
    using HostExecReply = MCPToolRecords::HostExecReply;

    static constexpr std::uint64_t treeGraceNanos = 3'000'000'000ULL;
    static constexpr std::size_t captureCapBytes = 65'536;
    // How long the pipes are still read after the command exited, for what its descendants
    // write; then the tree is killed so that a leftover holding a pipe cannot hang the call.
    static constexpr std::uint64_t drainAfterExitNanos = 2'000'000'000ULL;
    static constexpr std::uint64_t queuePollNanos = 1'000'000'000ULL;
    static constexpr std::string_view toolName = "mcp__morvane__host_exec";

    explicit ClaudeHostCommands(boost::asio::any_io_executor strand);

    // The tool's body; never throws.
    boost::asio::awaitable<HostExecReply> handleHostExecCall(ClaudeHostExecContext context, HostExecCall call,
                                                             std::string workdir);
    // Runs the command now; always a `ran` reply.
    boost::asio::awaitable<HostExecReply> runOnHost(ClaudeHostExecContext context, std::string command,
                                                    std::string workdir, std::optional<std::string> shell);
    // The user's answer to a hang note; unknown identifiers are ignored.
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill);

    bool sessionGranted() const { return sessionGranted_; }

    // Pure helpers.
    static std::string oneLineCommand(std::string_view command);
    static std::string hostCommandLabel(std::string_view command);
    static bool terminalStageBuffersOutput(std::string_view command);
    static std::string conflictSessionNames(const std::vector<HostCommandConflict>& conflicts);
    static std::string hostConflictDenial(const std::vector<HostCommandConflict>& conflicts);
    static std::string timeoutText(std::uint64_t timeoutNanos);
    // A host_exec tool-call event's input gains "cwd" when it has none.
    static AgentEvent::Kind recordingHostExecCwd(AgentEvent::Kind kind, const std::string& workdir);
    // Lines joined with line feeds until `cap` bytes are reached, then a truncation mark;
    // invalid UTF-8 is replaced. A failing stream ends the text quietly.
    static boost::asio::awaitable<std::string> collect(LineStream& lines, std::size_t cap);

private:
    enum class ConflictResolution { runNow, wait, skip };
    struct Stalled {
        std::shared_ptr<ProcessHandle> handle;
        std::function<void(AgentEvent::Kind, std::optional<std::string>)> emit;
    };

    boost::asio::awaitable<HostExecReply> passGate(ClaudeHostExecContext context, SessionID sessionID,
                                                   std::string command, std::string workdir,
                                                   std::optional<std::string> shell);
    boost::asio::awaitable<ConflictResolution>
    surfaceHostCommandConflict(const ClaudeHostExecContext& context, const std::string& command,
                               const std::vector<HostCommandConflict>& conflicts);
    boost::asio::awaitable<std::optional<HostExecReply>>
    waitForHostCommandSlot(ClaudeHostExecContext context, SessionID sessionID, std::string command,
                           std::string workdir, std::optional<std::string> shell,
                           std::vector<HostCommandConflict> conflicts);

    boost::asio::awaitable<HostExecReply> runGated(ClaudeHostExecContext context, SessionID sessionID,
                                                   std::string command, std::string workdir,
                                                   std::optional<std::string> shell);

    static boost::asio::awaitable<void> reportStallOnStrand(std::weak_ptr<ClaudeHostCommands> weak,
                                                            std::string stallID, std::string label,
                                                            std::weak_ptr<ProcessHandle> process,
                                                            std::int64_t idleSeconds,
                                                            ClaudeHostExecContext context);
    static boost::asio::awaitable<void> resolveStallOnStrand(std::weak_ptr<ClaudeHostCommands> weak,
                                                             std::string stallID, std::string resolution);
    void reportHostStall(const std::string& stallID, const std::string& label,
                         std::shared_ptr<ProcessHandle> handle, std::int64_t idleSeconds,
                         const ClaudeHostExecContext& context);
    void resolveHostStallInternal(const std::string& stallID, const std::string& resolution);

    boost::asio::any_io_executor strand_;
    bool sessionGranted_ = false;
    int gatedRunning_ = 0;
    std::map<std::string, Stalled> stalled_;
};

} // namespace morvane
