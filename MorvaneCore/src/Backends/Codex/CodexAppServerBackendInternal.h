#pragma once

// What the backend's source files share: the state of one run. Internal to the backend.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// Everything one run holds, made afresh for each run, so that no flag, process or connection
// of one run is seen by the next. Touched only on the backend's strand; tasks that may outlive
// the run hold it weakly.
struct CodexAppServerBackend::RunState : std::enable_shared_from_this<CodexAppServerBackend::RunState> {
    RunState(std::shared_ptr<AgentEventChannel> channel, const RunSpec& run)
        : channel(std::move(channel)), sessionID(run.sessionID), autoApprove(run.autoApprove) {}

    std::shared_ptr<AgentEventChannel> channel;
    SessionID sessionID;
    bool autoApprove = false;

    std::shared_ptr<ProcessHandle> handle;
    std::shared_ptr<JSONRPCConnection> rpc;
    std::optional<std::string> currentTurnID;
    // The paths each file-change item of the turn touches, from its item notifications: what an
    // approval of that item arbitrates.
    std::map<std::string, std::vector<std::string>> fileChangePathsByItem;
    // Notifications the turn loop has handled, and the event it sets after each one: what an
    // approval that arrived with notifications still unread waits on.
    std::uint64_t notificationsHandled = 0;
    std::shared_ptr<OneShotEvent> notificationHandled = std::make_shared<OneShotEvent>();

    bool interruptRequested = false;
    bool sawRunFinished = false;

    std::shared_ptr<AgentStderrTail> tail = std::make_shared<AgentStderrTail>();
    std::optional<LineStream> stderrLines;
    // Set once the standard-error reader has ended.
    std::shared_ptr<OneShotEvent> stderrDone;

    // A container run's hold on its container and on the container's approval server.
    bool containerised = false;
    std::optional<std::string> activeContainerName;
    std::shared_ptr<MCPApprovalServer> interceptorServer;
    std::optional<std::string> interceptorToken;

    // The GitHub credentials' clean-up; runs exactly once when the run ends.
    std::function<void()> cleanup;
    bool cleanedUp = false;

    void runCleanup() {
        if (cleanedUp) return;
        cleanedUp = true;
        if (cleanup) cleanup();
    }
};

} // namespace morvane
