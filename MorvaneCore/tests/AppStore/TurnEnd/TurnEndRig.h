#pragma once

// The turn end over the domains it declares, each registered as the store registers it: the
// projects' registry and what is below it (`registerProjectRegistryWithTheirDomains`), the open
// chat with no other computer's chat to follow, and the orchestrator. What the store takes up of
// the events these domains raise is taken up as the store does: a changed row announces the chat's
// cue once it is kept, the locks' arbitration starts the merge queue, a finished turn found
// unshipped or an agent's merge goes to the turn end, released sandboxes to the registry and a feed
// moment to the open chat's feed.

#include <memory>
#include <optional>
#include <utility>

#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "../Projects/ProjectsRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"

namespace morvane::testing {

// A feed moment a domain raises goes to the open chat's activity feed, as the store has it.
inline void takeUpFeedMoments(DomainRig& rig) {
    rig.state().events().feedMoment.subscribe([&rig](FeedMoment moment) {
        rig.get<OpenChat>().recordFeedEvent(std::move(moment.kind), moment.session, std::move(moment.detail),
                                            std::nullopt, std::move(moment.counterpartHostID),
                                            std::move(moment.counterpartHostName));
    });
}

inline void registerTurnEndWithItsDomains(DomainRig& rig) {
    registerProjectRegistryWithTheirDomains(rig);
    addOpenChat(rig);
    rig.addOrchestrator();
    rig.add<TurnEnd, Chats, OpenChat, FileLocks, ProjectRegistry, Shipping, Orchestrator>(
        "TurnEnd", [&rig](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<TurnEnd>(rig.state(), TurnEnd::Services{
                                                              .chats = deps.get<Chats>(),
                                                              .openChat = deps.get<OpenChat>(),
                                                              .fileLocks = deps.get<FileLocks>(),
                                                              .projectRegistry = deps.get<ProjectRegistry>(),
                                                              .shipping = deps.get<Shipping>(),
                                                              .orchestrator = deps.get<Orchestrator>(),
                                                          });
        });
    StoreEvents& raised = rig.state().events();
    raised.rowChanged.subscribe([&rig](SessionSummary row) { rig.get<Chats>().announceChatCue(row); });
    takeUpFeedMoments(rig);
    raised.conflictArbitrationOn.subscribe([&rig] { return rig.get<Shipping>().activateMergeQueue(); });
    raised.unshippedTurnFound.subscribe(
        [&rig](SessionID id) { return rig.get<TurnEnd>().shipIfCompleted(std::move(id)); });
    raised.agentMerged.subscribe(
        [&rig](SessionID id) { return rig.get<TurnEnd>().markShippedIfLanded(std::move(id)); });
    raised.sandboxesReleased.subscribe(
        [&rig] { return rig.get<ProjectRegistry>().reapSharedControlContainerIfUnused(); });
}

} // namespace morvane::testing
