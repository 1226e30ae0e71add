#pragma once

// The shipping over the domains it declares, remote access, the locks and the chats (whose
// controllers are `plainChatHooks'`), each registered as the store registers it; and chats the
// test installs in the state by hand, as a load of the stored chats would, on the rig's loop.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../Session/ScriptedBackend.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"

namespace morvane::testing {

// The locks' arbitration turned on starts the merge queue's shipping, as the store has it.
inline void registerShippingWithItsDomains(DomainRig& rig) {
    rig.addRemoteAccess();
    rig.addFileLocks();
    rig.addChats(DomainRig::plainChatHooks(rig.state()));
    rig.addShipping();
    rig.state().events().conflictArbitrationOn.subscribe(
        [&rig] { return rig.get<Shipping>().activateMergeQueue(); });
}

// A controller for `session` of `project` on the rig's loop over an idle agent, writing a fresh
// transcript in `transcriptsDir`, installed among the state's controllers (and its row among the
// rows when `listed`).
inline std::shared_ptr<SessionController> installIdleChat(DomainRig& rig,
                                                          const std::filesystem::path& transcriptsDir,
                                                          const Session& session, const Project& project,
                                                          bool listed = false) {
    SessionHeader header;
    header.sessionID = session.id;
    header.createdAt = session.createdAt;
    SessionController::Arguments arguments{
        .session = session, .backend = std::make_shared<IdleBackend>(), .project = project};
    arguments.transcript =
        std::make_shared<TranscriptWriter>(transcriptLocation(transcriptsDir, session.id), header);
    auto executor = rig.loop.context.get_executor();
    auto controller = SessionController::create(executor, executor, rig.loop.settings, std::move(arguments));
    rig.loop.onMainValue([&] {
        rig.state().modifyControllers([&](auto& all) { all[session.id] = controller; });
        if (listed)
            rig.state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(session, std::vector<ApprovalRequest>{})); });
        return true;
    });
    return controller;
}

// Shuts down every controller the state holds and lets what that set off run, as a rig does at its
// end.
inline void shutDownControllers(DomainRig& rig) {
    std::vector<std::shared_ptr<SessionController>> all = rig.loop.onMainValue([&] {
        std::vector<std::shared_ptr<SessionController>> held;
        for (const auto& [id, controller] : rig.state().controllers())
            held.push_back(controller);
        return held;
    });
    for (auto& controller : all)
        rig.loop.run(controller->shutdown());
    rig.loop.settle();
}

} // namespace morvane::testing
