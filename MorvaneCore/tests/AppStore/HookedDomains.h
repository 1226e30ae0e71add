#pragma once

// The domain rig's registrations of the domains a test gives hooks of its own besides the chats:
// the transfers, the open chat and the projects. They are apart from the rig so that the tests of
// the domains below them compile none of their headers.

#include "DomainRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane::testing {

// The transfers over remote access, the runners and the chats, which the caller registers first,
// with `hooks` in place of the store's controllers and event pipeline.
void addTransfers(DomainRig& rig, Transfers::Hooks hooks);
// The open chat over the locks, the chats, shipping, the runners and remote access, which the
// caller registers first, with `mesh`; it follows the state's open chat as the store's does.
void addOpenChat(DomainRig& rig, OpenChat::Mesh mesh = {});
// The projects over the locks, the to-do list, the chats, the runners and the shipping, which the
// caller registers first; `hooks` stand for the store's start-up loads, none by default.
void addProjectRegistry(DomainRig& rig, ProjectCloner::Credentials gitCredentials = {},
                        ProjectRegistry::Hooks hooks = {});

} // namespace morvane::testing
