#pragma once

// The domains below the dashboards that the shared rig does not register yet: the to-do list over
// the chats, and the dashboards over it, each registered as the store registers it.

#include <memory>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"

namespace morvane::testing {

// The dashboards over the to-do list, and what is below it: remote access, the locks and the
// chats, whose controllers are `plainChatHooks`'.
inline void registerDashboardsWithTheirDomains(DomainRig& rig) {
    rig.addRemoteAccess();
    rig.addFileLocks();
    rig.addChats(DomainRig::plainChatHooks(rig.state()));
    rig.addTodoList();
    rig.addDashboards();
}

} // namespace morvane::testing
