#pragma once

// What the backend's source files share: the run's event channel, the per-run state and the
// small thread-safe helpers of the run loop. Internal to the backend.

#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "MorvaneCore/Backends/AgentStderrTail.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandLine.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// What the transcript says when the CLI's session of the chat could not be resumed.
inline constexpr std::string_view lostClaudeSessionNote =
    "The agent's earlier session could not be found; this turn starts a new one, and the agent no "
    "longer knows the earlier turns of this chat.";

// A raw copy of one run's standard output, one line per output line.
class ClaudeCaptureFile {
public:
    static constexpr std::string_view fileName = "native.ndjson";

    // Replaces any earlier file; throws std::system_error when it cannot be opened.
    explicit ClaudeCaptureFile(const std::filesystem::path& path);
    ~ClaudeCaptureFile();
    ClaudeCaptureFile(const ClaudeCaptureFile&) = delete;
    ClaudeCaptureFile& operator=(const ClaudeCaptureFile&) = delete;

    // Write and close errors are ignored: the capture is a debugging aid, never the run's concern.
    void append(std::string_view line);
    void close();

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// The silence watchdog of a container run. Lives on the backend's strand.
struct ClaudeSpawnWatchdog {
    explicit ClaudeSpawnWatchdog(boost::asio::any_io_executor strand) : timer(std::move(strand)) {}
    // A cancelled watchdog never runs its check: at the end of output a silent run is explained
    // by its exit, not by a silence it did not have.
    void cancel() {
        cancelled = true;
        timer.cancel();
    }

    boost::asio::steady_timer timer;
    bool cancelled = false;
};

// Everything one run holds, made afresh for each run, so that nothing of one run (a flag, a
// token, a process) is seen by the next and no field is reset by hand. Touched only on the
// backend's strand; tasks that may outlive the run hold it weakly.
struct ClaudeCodeBackend::RunState : std::enable_shared_from_this<ClaudeCodeBackend::RunState> {
    struct HostControlEndpoint {
        std::string host;
        std::uint16_t port = 0;
        std::string token;
    };

    RunState(std::shared_ptr<EventChannel> channel, const RunSpec& run,
             std::optional<std::string> resumedSessionID)
        : channel(std::move(channel)), sessionID(run.sessionID),
          resumedSessionID(std::move(resumedSessionID)), autoApprove(run.autoApprove),
          blockNativeSubagentSpawns(ClaudeCommandLine::blocksNativeSubagents(run.tools)),
          signInWait(run.tools.signInWait) {}

    // Where the run's events go.
    std::shared_ptr<EventChannel> channel;
    SessionID sessionID;
    // The CLI session the run resumes, when it resumes one.
    std::optional<std::string> resumedSessionID;
    bool autoApprove = false;
    bool blockNativeSubagentSpawns = false;
    // Hears of a token of the run that waits for a sign-in, and of that wait's end.
    SignInWaitNews signInWait;
    MonitorEventSink monitorEventSink;
    // The system's tools registered under the run's token.
    MCPToolSet offeredTools;

    // The run's approval server: a shared control container's own, else the backend's.
    std::shared_ptr<MCPApprovalServer> server;
    // The run's bearer token on `server`; taken back when the run is torn down.
    std::optional<std::string> serverToken;
    std::optional<HostControlEndpoint> hostControlEndpoint;
    std::optional<std::string> hostShellSocketPath;
    std::optional<std::string> activeContainerName;

    // The CLI while the run is attached to it (what `send`, `interrupt` and `shutdown` reach);
    // `launched` keeps it for the run's own end.
    std::shared_ptr<ProcessHandle> handle;
    std::shared_ptr<ProcessHandle> launched;

    bool interruptRequested = false;
    // Set with `interruptRequested` by a Stop: ends a wait of the run before its CLI started.
    std::shared_ptr<OneShotEvent> interruption = std::make_shared<OneShotEvent>();
    bool sawRunFinished = false;
    bool sawFirstOutput = false;
    bool spawnStalled = false;
    bool reportedBackgroundWaitCutoff = false;
    // A line of the CLI's output was longer than the output limit and dropped, and no result
    // line came after it: the dropped line may have been the run's result.
    bool resultMayBeLost = false;

    // The GitHub credentials' clean-up; runs exactly once when the run ends.
    std::function<void()> cleanup;
    bool cleanedUp = false;
    // The CLI's tool-server configuration with the run's token; removed when the run ends.
    std::optional<ClaudeMCPConfigFile> mcpConfig;

    std::shared_ptr<AgentStderrTail> tail;
    std::optional<LineStream> stderrLines;
    // Set once the standard-error reader has ended.
    std::shared_ptr<OneShotEvent> stderrDone;
    std::shared_ptr<ClaudeCaptureFile> capture;
    std::shared_ptr<ClaudeSpawnWatchdog> watchdog;

    void runCleanup() {
        if (cleanedUp) return;
        cleanedUp = true;
        if (cleanup) cleanup();
    }
};

} // namespace morvane
