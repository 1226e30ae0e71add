#pragma once

// What the backend's source files share: the state of one run. Internal to the backend.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    bool interruptRequested = false;
    bool sawRunFinished = false;

    std::shared_ptr<CodexStderrTail> tail = std::make_shared<CodexStderrTail>();
    std::optional<LineStream> stderrLines;
    // Set once the standard-error reader has ended.
    std::shared_ptr<OneShotEvent> stderrDone;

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
