#pragma once

// The projects' registry over the domains it declares, each registered as the store registers it:
// remote access, the locks, the chats (whose controllers are `plainChatHooks'`), the to-do list,
// the runners and the shipping.

#include <utility>

#include "../Dashboards/DashboardsRig.h"
#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane::testing {

inline void registerProjectRegistryWithTheirDomains(DomainRig& rig,
                                                    ProjectCloner::Credentials gitCredentials = {},
                                                    ProjectRegistry::Hooks hooks = {}) {
    rig.addRemoteAccess();
    rig.addFileLocks();
    rig.addChats(DomainRig::plainChatHooks(rig.state()));
    rig.addTodoList();
    rig.addRunners();
    rig.addShipping();
    addProjectRegistry(rig, std::move(gitCredentials), std::move(hooks));
}

} // namespace morvane::testing
