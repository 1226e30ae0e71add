// The rebalancing of chats other devices handed to this host: a sweep over the local chats moves
// each one that sits idle between turns to a linked host whose load is clearly lower. Each chat
// waits a while between attempts, a chat never goes back to the device it came from, and every
// decision and outcome goes to the mesh diagnostics log.

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneProtocol/MeshDispatchScorer.h"
#include "SpanfieldRebalancePolicy.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreRebalanceBodies {
    static std::string quoted(const Session& session) { return "\"" + session.title + "\""; }

    static void note(AppStore& store, MeshDiagnosticsLevel level, std::string message,
                     std::optional<std::string> detail = std::nullopt) {
        store.meshDiagnostics()->record(MeshDiagnosticsCategory::rebalance, level, std::move(message),
                                        std::move(detail), store.now()());
    }

    // Only a chat waiting for its user moves: a turn in flight, an approval asked for, a draft
    // being typed elsewhere or a ship to come would be cut off by the move.
    static bool eligible(const AppStore& store, const Session& session) {
        return session.spanfieldOriginDeviceID &&
               !store.spanfieldRebalancingSessions().contains(session.id) &&
               !store.transferringSessions().contains(session.id) && !session.archived &&
               session.status == SessionStatus::awaitingInput &&
               !store.composerTypingBySession().contains(session.id) && !session.autoShip;
    }

    static bool coolingDown(const AppStore& store, const Session& session) {
        const auto attempt = store.spanfieldRebalanceLastAttempt().find(session.id);
        if (attempt == store.spanfieldRebalanceLastAttempt().end()) return false;
        return store.now()().secondsSince(attempt->second) < spanfield_rebalance::cooldownSeconds;
    }

    // The linked hosts with a card, other than this one and the chat's origin.
    static std::vector<MeshDispatchScorer::Candidate> candidates(const AppStore& store,
                                                                 const Session& session) {
        const std::string own = store.localMeshHostID();
        std::vector<MeshDispatchScorer::Candidate> found;
        for (const auto& [hostID, presence] : store.runnerPresenceByHost()) {
            if ((!own.empty() && hostID == own) || hostID == *session.spanfieldOriginDeviceID) continue;
            const PeerPresence* peer = nullptr;
            for (const PeerPresence& p : store.meshPeers())
                if (p.deviceID == hostID) {
                    peer = &p;
                    break;
                }
            if (!peer) continue;
            found.push_back({.hostID = hostID,
                             .presence = presence,
                             .live = peer->connected,
                             .canAcknowledgeDispatch = peer->canAcknowledgeDispatch,
                             .canReceiveSessionTransfer = peer->canReceiveSessionTransfer});
        }
        return found;
    }

    static std::string loadDetail(const RunnerPresence& current, std::size_t candidates) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f", MeshDispatchScorer::loadRatio(current));
        return "local load " + std::string(ratio) + " \u00b7 " + std::to_string(candidates) + " candidate(s)";
    }

    // The commit went out but its confirmation did not come: the transfer recovery finishes
    // the move, so it is no failure of the rebalancing.
    static bool awaitsConfirmation(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SessionTransferError& error) {
            return std::holds_alternative<SessionTransferError::CommittedButUnconfirmed>(error.which());
        } catch (...) {
            return false;
        }
    }

    static void noteOutcome(AppStore& store, const Session& session, const std::string& label,
                            const std::exception_ptr& failure) {
        const std::string moved = quoted(session) + " moved to " + label;
        if (!failure) {
            note(store, MeshDiagnosticsLevel::info, moved);
        } else if (awaitsConfirmation(failure)) {
            note(store, MeshDiagnosticsLevel::info, moved + " (ack pending)");
        } else {
            note(store, MeshDiagnosticsLevel::warning,
                 "rebalance of " + quoted(session) + " failed \u2014 staying here",
                 AppStore::transferErrorMessage(failure, label));
        }
    }
};

using RebalanceBodies = AppStoreRebalanceBodies;

asio::awaitable<void> AppStore::sweepSpanfieldRebalance() {
    auto self = shared_from_this();
    // A copy: the moves below take chats out of the map while the pass goes on.
    const std::map<SessionID, std::shared_ptr<SessionController>> live = controllers();
    for (const auto& [id, controller] : live) {
        if (transferringSessions().contains(id) || !controllers().contains(id)) continue;
        std::exception_ptr failure;
        try {
            auto reading = controller->snapshot();
            const SessionController::Snapshot snapshot = co_await std::move(reading);
            if (!snapshot.session.spanfieldOriginDeviceID) continue;
            auto attempt = rebalanceSpanfieldSession(snapshot.session);
            co_await std::move(attempt);
        } catch (...) {
            failure = std::current_exception();
        }
        // One chat that cannot be read does not stop the pass over the others.
        if (failure) logDroppedError(LogCategory::mesh, "Could not consider a chat for rebalancing", failure);
    }
}

asio::awaitable<void> AppStore::rebalanceSpanfieldSession(Session session) {
    auto self = shared_from_this();
    if (!RebalanceBodies::eligible(*this, session) || RebalanceBodies::coolingDown(*this, session)) co_return;
    const auto project = projectsByID().find(session.projectID);
    if (project == projectsByID().end()) co_return;
    const ProjectID projectID = project->second.id;

    std::optional<ProjectDescriptor> descriptor;
    std::optional<RunnerPresence> current;
    std::exception_ptr unread;
    try {
        auto describing = projectDescriptors();
        const std::vector<ProjectDescriptor> descriptors = co_await std::move(describing);
        for (const ProjectDescriptor& d : descriptors)
            if (d.projectID == projectID) {
                descriptor = d;
                break;
            }
        if (descriptor) {
            auto presenting = localRunnerPresence();
            current = co_await std::move(presenting);
        }
    } catch (...) {
        unread = std::current_exception();
    }
    if (unread) {
        logDroppedError(LogCategory::mesh, "Could not read this host's load for rebalancing", unread);
        co_return;
    }
    if (!descriptor || !current) co_return;

    const std::vector<MeshDispatchScorer::Candidate> candidates = RebalanceBodies::candidates(*this, session);
    const std::optional<MeshDispatchScorer::Pick> target =
        MeshDispatchScorer::rebalanceTarget(*current, candidates, *descriptor, std::nullopt, {});
    if (!target) {
        RebalanceBodies::note(*this, MeshDiagnosticsLevel::info,
                              RebalanceBodies::quoted(session) + " stays here (no better host)",
                              RebalanceBodies::loadDetail(*current, candidates.size()));
        co_return;
    }

    const std::string label = remoteAccess_->meshHostLabel(target->hostID);
    RebalanceBodies::note(*this, MeshDiagnosticsLevel::info,
                          "rebalancing " + RebalanceBodies::quoted(session) + " \u2192 " + label);
    modifySpanfieldRebalanceLastAttempt(
        [&](auto& attempts) { attempts.insert_or_assign(session.id, now()()); });
    modifySpanfieldRebalancingSessions([&](auto& ids) { ids.insert(session.id); });
    std::exception_ptr failure;
    try {
        auto moving = moveSession(session.id, target->hostID);
        co_await std::move(moving);
    } catch (...) {
        failure = std::current_exception();
    }
    RebalanceBodies::noteOutcome(*this, session, label, failure);
    modifySpanfieldRebalancingSessions([&](auto& ids) { ids.erase(session.id); });
}

} // namespace morvane
