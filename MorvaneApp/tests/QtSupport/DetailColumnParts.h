#pragma once

// A chat's detail column over the rig's engine: the window cases make one the way the main
// window does, from the store's domains.

#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/SessionDetailView.h"

namespace morvane::testing {

inline SessionDetailParts detailColumnParts(ShellTestRig& rig) {
    AppStore& store = rig.store();
    return SessionDetailParts{rig.sharedStore(), store.openChat(),       store.fileLocks(), store.shipping(),
                              store.chats(),     store.composerTyping(), store.dashboards()};
}

} // namespace morvane::testing
