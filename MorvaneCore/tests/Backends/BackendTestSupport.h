#pragma once

#include <optional>

#include "MorvaneCore/Backends/RunToolAccess.h"

namespace morvane::testing {

// A run that may reach nothing beyond its sandbox and offers no orchestration, mesh or monitor
// tool; tests grant what they exercise on top of it.
inline RunToolAccess noTools() {
    return RunToolAccess{.allowHostExec = false,
                         .allowMacVMExec = false,
                         .allowMacVMComputer = false,
                         .allowLinuxVMExec = false,
                         .allowLinuxVMComputer = false,
                         .allowAgentContainers = false,
                         .orchestraActive = false,
                         .orchestraSubagentSpawner = {},
                         .blockingSubagentSpawner = {},
                         .orchestraSuperviseHandler = {},
                         .orchestraReplyToWorkerHandler = {},
                         .orchestraAskSupervisorHandler = {},
                         .meshMessaging = std::nullopt,
                         .monitorEventSink = {}};
}

} // namespace morvane::testing
