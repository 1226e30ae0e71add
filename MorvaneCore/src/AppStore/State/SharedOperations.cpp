/*
 * Operations on the store's state that several of its parts need: finding and naming projects here
 * and on peers, locating chats, building the rows sent to other devices, and keeping ship states
 * and pending dispatches in step. The lookups read the state and answer with copies, trying this
 * computer before its connected peers. The changing functions go through the state's setters and
 * modify calls, so its rules for writes apply. Coroutines that wait on a peer or the database read
 * the state again afterwards instead of relying on what they saw before.
 */
#include "MorvaneCore/AppStore/State/SharedOperations.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::string_view sharedAnotherComputer = "another computer";

// A project row for a project that lives on a peer; a peer without a label is shown as "another
// computer".
ProjectSummary sharedRemoteProjectRow(const ProjectID& id, const std::string& name, bool controlled,
                                      const PeerPresence& peer) {
    return ProjectSummary(id, name, controlled, false, false, peer.deviceID,
                          peer.label.empty() ? std::string(sharedAnotherComputer) : peer.label);
}

// A local project's own descriptor: the cached one, else what the project itself knows.
ProjectDescriptor sharedLocalDescriptor(const AppStoreState& state, const Project& project) {
    // The cache is preferred because a descriptor built from the project alone holds no more than
    // the project's own fields.
    if (auto cached = state.projectDescriptorCache().find(project.id);
        cached != state.projectDescriptorCache().end())
        return cached->second;
    return RepositoryIdentity{}.describing(project);
}

// The label of a paired device, or "another computer" when none is paired under that name.
std::string sharedPairedLabel(const std::vector<PairedDevice>& paired, const std::string& deviceID) {
    for (const auto& device : paired)
        if (device.deviceID == deviceID) return device.label;
    return std::string(sharedAnotherComputer);
}

// An unknown transport counts as no, just like the relay.
bool sharedPullsOver(const std::optional<SyncTransportHint>& transport) {
    return transport && *transport != SyncTransportHint::relay;
}

} // namespace

// Built anew on each call and not looked up in the project list, so createdAt is the time of the
// call and differs between calls. The root is the scratch directory beside the transcripts.
Project ephemeralProject(const AppStoreState& state) {
    Project project;
    project.id = ProjectID(std::string(AppStoreState::ephemeralProjectID));
    project.name = "Scratch";
    project.rootPath = scratchDirectory(state.transcriptsDir()).string();
    project.defaultBranch = "main";
    project.createdAt = state.now()();
    return project;
}

// The scratch project's id is tested first because that project is made on demand and need not be
// in the map. Archived projects are returned like any other.
std::optional<Project> resolvedProject(const AppStoreState& state, const ProjectID& id) {
    if (id.rawValue() == AppStoreState::ephemeralProjectID) return ephemeralProject(state);
    if (auto it = state.projectsByID().find(id); it != state.projectsByID().end()) return it->second;
    return std::nullopt;
}

// A local project wins over a peer's. After that the peers are tried in list order, each one's
// dashboard before its chats, and the first match is returned. A row taken from a chat is marked
// as not controlled, whereas one from the dashboard carries the peer's own flag.
std::optional<ProjectSummary> projectSummary(const AppStoreState& state, const ProjectID& id) {
    if (auto found = state.projectsByID().find(id); found != state.projectsByID().end())
        return ProjectSummary(found->second, isMorvaneControlled(found->second));
    for (const PeerPresence& peer : state.meshPeers()) {
        if (!peer.connected) continue;
        if (peer.dashboard)
            for (const WireProject& project : peer.dashboard->projects)
                if (project.id == id)
                    return sharedRemoteProjectRow(id, project.name, project.isMorvaneControlled, peer);
        // Archived chats count here: an open chat's project is named even when the sidebar
        // shows no row for it.
        for (const wire::SessionSummary& chat : peer.sessions)
            if (ProjectID(chat.projectID) == id)
                return sharedRemoteProjectRow(id, chat.projectName, false, peer);
    }
    return std::nullopt;
}

// Finds the local counterpart of a peer's project in three steps, from the surest to the weakest:
// the same id, then a matching repository description from the runner, then the same name. If the
// runner is unknown, does not describe the project, or describes one that matches nothing here,
// the search falls through to the name.
std::optional<ProjectID> localProjectID(const AppStoreState& state, const ProjectID& peerProject,
                                        const std::string& hostID, const std::string& name) {
    if (state.projectsByID().contains(peerProject)) return peerProject;
    // The runner's description of the project may name the same repository under another id.
    if (auto presence = state.runnerPresenceByHost().find(hostID);
        presence != state.runnerPresenceByHost().end()) {
        const std::vector<ProjectDescriptor>& described = presence->second.projects;
        auto descriptor = std::find_if(described.begin(), described.end(), [&](const ProjectDescriptor& d) {
            return d.projectID == peerProject;
        });
        if (descriptor != described.end())
            for (const Project& project : state.projects())
                if (sharedLocalDescriptor(state, project).matches(*descriptor)) return project.id;
    }
    // Case is ignored, so a peer's "Website" finds a local "website". With several projects of
    // that name, the first in the list is taken.
    const std::string wanted = text::lowercased(name);
    for (const Project& project : state.projects())
        if (text::lowercased(project.name) == wanted) return project.id;
    return std::nullopt;
}

// Empty only when the chat has not moved. A destination that is no longer paired still gives a
// result, with its device id and the label "another computer".
std::optional<MovedDestination> movedDestination(const std::vector<PairedDevice>& paired,
                                                 const Session& session) {
    if (!session.movedToDeviceID) return std::nullopt;
    return MovedDestination{*session.movedToDeviceID, sharedPairedLabel(paired, *session.movedToDeviceID)};
}

std::optional<ArrivedFrom> arrivedSource(const std::vector<PairedDevice>& paired, const Session& session) {
    if (!session.arrivedFromDeviceID) return std::nullopt;
    return ArrivedFrom{*session.arrivedFromDeviceID, sharedPairedLabel(paired, *session.arrivedFromDeviceID)};
}

// Builds the row that describes a local chat to other devices. The device list supplies the labels
// for where the chat moved to or came from, and the caller supplies the approvals, whose order
// decides which one is named as first.
wire::SessionSummary wireSummary(const AppStoreState& state, const std::vector<PairedDevice>& paired,
                                 const Session& session,
                                 const std::vector<ApprovalRequest>& pendingApprovals) {
    wire::SessionSummary row;
    row.sessionID = session.id;
    row.projectID = session.projectID.rawValue();
    // A chat whose project is not known here keeps the row's default project name.
    if (auto it = state.projectsByID().find(session.projectID); it != state.projectsByID().end())
        row.projectName = it->second.name;
    row.backend = session.backend;
    row.status = session.status;
    row.disposition = session.lastTurnDisposition;
    row.title = session.title;
    row.branch = session.branch.value_or("");
    row.lastSeq = session.lastSeq;
    row.revertEpoch = session.revertEpoch;
    row.diffStat = session.diffStat;
    // Counts the whole list, questions included: with three pending entries of which one is a
    // question, this is 3 and the question count is 1.
    row.pendingApprovalCount = static_cast<std::int64_t>(pendingApprovals.size());
    row.pendingQuestionCount = SessionSummary::pendingQuestionCountOf(pendingApprovals);
    // front() on an empty list is undefined, so the two fields about the first approval keep their
    // defaults when nothing is pending.
    if (!pendingApprovals.empty()) {
        row.firstApprovalID = pendingApprovals.front().id;
        row.firstApprovalIsHighRisk = isHigh(pendingApprovals.front().risk);
    }
    row.favorite = session.favorite;
    row.archived = session.archived;
    row.queuedMessage = session.queuedMessage;
    row.queuedMessages = session.queuedMessages;
    row.model = session.model;
    row.effort = session.effort;
    row.auto_ = session.auto_;
    row.autoShip = session.autoShip;
    row.shipBranch = session.shipBranch;
    row.contextInputTokens = std::nullopt;
    row.updatedAt = session.updatedAt;
    row.lastUserMessageAt = session.lastUserMessageAt;
    row.movedTo = movedDestination(paired, session);
    row.arrivedFrom = arrivedSource(paired, session);
    return row;
}

// Finds the peer that holds a chat, together with its row. Empty when the chat is local, either
// running or listed here, or when no connected peer lists it. A peer that still lists the chat but
// marks it as moved is used only if no other peer has it unmoved: if A says it moved and B lists
// it plainly, B is returned whatever their order; with A alone, A is.
std::optional<std::pair<std::string, wire::SessionSummary>> remoteSessionLocation(const AppStoreState& state,
                                                                                  const SessionID& id) {
    if (state.controllers().contains(id)) return std::nullopt;
    for (const SessionSummary& row : state.summaries())
        if (row.id == id) return std::nullopt;
    std::optional<std::pair<std::string, wire::SessionSummary>> moved;
    for (const PeerPresence& peer : state.meshPeers()) {
        if (!peer.connected) continue;
        for (const wire::SessionSummary& summary : peer.sessions) {
            if (summary.sessionID != id) continue;
            if (!summary.movedTo) return std::make_pair(peer.deviceID, summary);
            // Only the first moved row is kept as the fallback; the search goes on with the next
            // peer.
            if (!moved) moved.emplace(peer.deviceID, summary);
            break;
        }
    }
    return moved;
}

// Waiting for an approval counts as running, since the turn is not over. Archived chats are
// ignored whatever their status.
bool isAnySessionRunning(const AppStoreState& state, const ProjectID& project) {
    for (const SessionSummary& row : state.summaries()) {
        if (row.projectID != project || row.archived) continue;
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            return true;
    }
    return false;
}

// Connected peers reached by something other than the relay, in list order. Comparing a string
// with an empty optional yields "different", so without an exception no peer is left out.
std::vector<std::string> directPullCandidates(const std::vector<PeerPresence>& peers,
                                              const std::optional<std::string>& except) {
    std::vector<std::string> candidates;
    for (const PeerPresence& peer : peers)
        if (peer.connected && sharedPullsOver(peer.transport) && peer.deviceID != except)
            candidates.push_back(peer.deviceID);
    return candidates;
}

// Sends a command about a chat to the computer that owns it. A missing client and a failed send
// end the same way, with the message as the store's last error. The arguments are taken by value
// because the coroutine outlives the call that started it.
boost::asio::awaitable<void> sendToPeer(AppStoreState& state, ClientMsg message, std::string host,
                                        std::string title) {
    // The owner applies the command by its own rules and publishes the result; nothing here
    // changes locally, whether the command went or not.
    std::string unreachable =
        "\u201C" + title +
        "\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.";
    std::shared_ptr<PeerClient> client = state.peerClient();
    bool sent = false;
    if (client) sent = co_await client->sendCommand(std::move(message), host);
    if (!sent) {
        state.setLastError(std::move(unreachable));
        co_return;
    }
    // The client is fetched again because it may have been replaced or removed during the send.
    // The request for a fresh list is best effort: its result is ignored, as the command itself
    // has already gone through.
    if (std::shared_ptr<PeerClient> still = state.peerClient()) {
        ClientMsg list = ClientMsg::listSessions();
        co_await still->sendCommand(std::move(list), host);
    }
}

boost::asio::awaitable<std::vector<CastTip>> storedCastTips(AppStoreState& state) {
    // Holds the state across the wait, because the coroutine's parameter is only a reference.
    const std::shared_ptr<AppStoreState> alive = state.sharedState();
    // The cast gives null both for a missing database and for one that does not keep casts; either
    // way the answer is an empty list.
    auto kept = std::dynamic_pointer_cast<CastPersisting>(state.database());
    if (!kept) co_return std::vector<CastTip>{};
    std::vector<CastTip> tips;
    try {
        auto read = [kept] { return kept->castTips(); };
        tips = co_await callOn(state.blockingExecutor(), std::move(read));
    } catch (...) {
        // A peer then gets no catch-up from this computer, and the feed starts without the
        // stored casts; live casts still flow.
        logDroppedError(LogCategory::mesh, "Could not read the stored cast tips");
        co_return std::vector<CastTip>{};
    }
    co_return tips;
}

// Brings the shown count in line with the database. A database that does not park dispatches, a
// missing one and a failed read all give 0.
boost::asio::awaitable<void> refreshQueuedDispatchCount(AppStoreState& state) {
    const std::shared_ptr<AppStoreState> alive = state.sharedState();
    std::int64_t count = 0;
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state.database())) {
        try {
            auto read = [parked] { return parked->queuedMeshDispatches().size(); };
            count = static_cast<std::int64_t>(co_await callOn(state.blockingExecutor(), std::move(read)));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not count the parked mesh dispatches");
        }
    }
    // Compared with the value as it stands after the read, so that an unchanged count causes no
    // write.
    if (count != state.queuedMeshDispatchCount()) state.setQueuedMeshDispatchCount(count);
}

// Erases the status and the time together but leaves the record of agent merges alone;
// forgetShipState removes that as well.
void clearShipStatus(AppStoreState& state, const SessionID& id) {
    state.modifyShipStatuses([&](auto& all) { all.erase(id); });
    state.modifyShippedAt([&](auto& all) { all.erase(id); });
}

// Checks each collection before touching it, so forgetting a chat that never shipped mutates
// nothing.
void forgetShipState(AppStoreState& state, const SessionID& id) {
    if (state.shipStatuses().contains(id)) state.modifyShipStatuses([&](auto& all) { all.erase(id); });
    if (state.shippedAt().contains(id)) state.modifyShippedAt([&](auto& all) { all.erase(id); });
    if (state.agentMergeShippedSessions().contains(id))
        state.modifyAgentMergeShippedSessions([&](auto& all) { all.erase(id); });
}

// Puts the dispatch at the end of the list and shows its card. An entry with the same id is
// removed first, so opening "a" in a list of "a", "b" gives "b", "a" and no duplicate.
void openPendingSpanfieldDispatch(AppStoreState& state, PendingSpanfieldDispatch dispatch) {
    state.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == dispatch.id; });
        list.push_back(dispatch);
    });
    // The open chat is cleared before the card is set, so the two are not open together. The
    // dispatch is moved only in the last step, because the list above needed its own copy.
    state.setOpenSessionID(std::nullopt);
    state.setOpenPendingSpanfield(std::move(dispatch));
}

// Marks the dispatch as failed in the list and on the open card, each only if it holds that
// record.
void failPendingSpanfield(AppStoreState& state, const std::string& recordID, std::string reason) {
    const auto& listed = state.pendingSpanfieldDispatches();
    const auto named = [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; };
    // The any_of above ensures that find_if reaches an element before it is dereferenced, and that
    // nothing is mutated for an unknown id. The reason is copied here because the card may still
    // need it.
    if (std::any_of(listed.begin(), listed.end(), named))
        state.modifyPendingSpanfieldDispatches(
            [&](auto& list) { std::find_if(list.begin(), list.end(), named)->failure = reason; });
    // The card may show a chat the list no longer holds, and the other way round.
    if (state.openPendingSpanfield() && state.openPendingSpanfield()->id == recordID) {
        // Changed on a copy and handed back through the setter, so the card's change goes through
        // the state's own write path.
        PendingSpanfieldDispatch shown = *state.openPendingSpanfield();
        shown.failure = std::move(reason);
        state.setOpenPendingSpanfield(std::move(shown));
    }
}

// Closes the card only if it shows this record; another open card stays.
void removePendingSpanfield(AppStoreState& state, const std::string& recordID) {
    state.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; });
    });
    if (state.openPendingSpanfield() && state.openPendingSpanfield()->id == recordID)
        state.setOpenPendingSpanfield(std::nullopt);
}

// An empty list returns early and leaves the last error as it is. Otherwise one message covers all
// the containers, with the names joined by spaces: "a" and "b" become "a b".
void reportSandboxCleanupFailures(AppStoreState& state, const std::vector<std::string>& containerNames) {
    if (containerNames.empty()) return;
    std::string joined;
    for (const auto& name : containerNames) {
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    state.setLastError("Couldn't remove sandbox container(s): " + joined + ". " +
                       "Remove manually with: " + RuncContainerRuntime::manualRemovalCommand(containerNames));
}

} // namespace morvane
