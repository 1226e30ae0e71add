#pragma once

#include <vector>

#include "MorvaneCore/AppStore/State/AutoshipEntry.h"
#include "MorvaneCore/AppStore/State/ControlContainerInfo.h"
#include "MorvaneCore/AppStore/State/ControlVMEntry.h"
#include "MorvaneCore/Backends/LockQueueSnapshot.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// What the engine's oversight knows at one moment, as the control panel shows it in one pane.
// A plain value compared field by field (lists element by element, times exactly), so a poller
// can tell an unchanged picture from a new one.
struct ControlSnapshot {
    ControlContainerInfo container;
    std::vector<AutoshipEntry> autoship;
    LockQueueSnapshot locks;
    std::vector<GitInterceptorEvent> activity;     // newest first
    std::vector<CommandInterceptorEvent> commands; // newest first
    std::vector<ControlVMEntry> vms;
};
BOOST_DESCRIBE_STRUCT(ControlSnapshot, (), (container, autoship, locks, activity, commands, vms))

} // namespace morvane
