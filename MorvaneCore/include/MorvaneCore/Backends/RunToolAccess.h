#pragma once

#include <optional>

#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Backends/SignInWaitNews.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"

namespace morvane {

// What a run may reach beyond its sandbox, and the handlers of the orchestration, mesh and
// monitor tools: the same for a new run and a resumed one, so a backend registers its tools
// from either in one way. No field has a default of its own: the builder names every one, so a
// grant is never given by omission.
struct RunToolAccess {
    bool allowHostExec;
    bool allowMacVMExec;
    bool allowMacVMComputer;
    bool allowLinuxVMExec;
    bool allowLinuxVMComputer;
    bool allowAgentContainers;
    // This run supervises an orchestration.
    bool orchestraActive;
    // Spawns a worker without waiting for it.
    OrchestraSubagentSpawner orchestraSubagentSpawner;
    // Spawns a worker and returns once the worker has completed.
    OrchestraSubagentSpawner blockingSubagentSpawner;
    OrchestraSuperviseHandler orchestraSuperviseHandler;
    OrchestraReplyToWorkerHandler orchestraReplyToWorkerHandler;
    OrchestraAskSupervisorHandler orchestraAskSupervisorHandler;
    std::optional<MeshMessagingHandlers> meshMessaging;
    MonitorEventSink monitorEventSink;
    // Hears that a token of the run waits for a sign-in under way, and that the wait is over.
    SignInWaitNews signInWait;
};

} // namespace morvane
