// A new chat placed on the best host of the mesh instead of here: hosts are asked one at a time,
// best first, and a host that declines or stays silent gives way to the next. A chat nobody
// takes is parked in the metadata store and, while the cloud fleet is below its cap, another
// runner is provisioned to take it.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/MeshDispatchScorer.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr auto meshDispatchAckTimeout = std::chrono::seconds(10);
constexpr auto meshDispatchResendTimeout = std::chrono::seconds(5);
constexpr auto meshDispatchCloneTimeout = std::chrono::seconds(180);

std::uint64_t meshDispatchNanos(Runners::Duration timeout) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

} // namespace

struct RunnersMeshDispatchBodies {
    using Weak = std::weak_ptr<AppStoreState>;

    // The wait for one host's reply: the waiter kept in the store's table and what it hands on.
    template <class Reply> struct ReplyWait {
        std::shared_ptr<std::optional<Reply>> answer = std::make_shared<std::optional<Reply>>();
        std::shared_ptr<OneShotEvent> answered = std::make_shared<OneShotEvent>();

        Continuation<std::optional<Reply>> waiter() const {
            return Continuation<std::optional<Reply>>(
                [answer = answer, answered = answered](std::optional<Reply> reply) {
                    *answer = std::move(reply);
                    answered->set();
                });
        }
    };

    static void record(AppStoreState& store, MeshDiagnosticsLevel level, std::string message,
                       std::optional<std::string> detail = std::nullopt) {
        store.meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, level, std::move(message),
                                        std::move(detail), store.now()());
    }

    // The label the user knows the host by in the mesh's list, else a generic one.
    static std::string peerLabel(const AppStoreState& store, const std::string& hostID) {
        for (const PeerPresence& peer : store.meshPeers())
            if (peer.deviceID == hostID) return peer.label;
        return "Mesh host";
    }

    static std::vector<MeshDispatchScorer::Candidate> candidates(const Runners& runners) {
        const AppStoreState& store = runners.state_;
        const std::string self = runners.localMeshHostID();
        std::vector<MeshDispatchScorer::Candidate> all;
        for (const auto& [hostID, presence] : store.runnerPresenceByHost()) {
            if (hostID == self) continue;
            MeshDispatchScorer::Candidate candidate{.hostID = hostID, .presence = presence};
            auto peer = std::find_if(store.meshPeers().begin(), store.meshPeers().end(),
                                     [&](const PeerPresence& p) { return p.deviceID == hostID; });
            if (peer != store.meshPeers().end()) {
                candidate.live = peer->connected;
                candidate.canAcknowledgeDispatch = peer->canAcknowledgeDispatch;
            }
            all.push_back(std::move(candidate));
        }
        return all;
    }

    // Ends the wait for `requestID` with nothing once the time-out has passed, unless the reply
    // came first: whoever takes the entry out of its table resumes it.
    static asio::awaitable<void> expire(Weak weak, std::shared_ptr<MonotonicClock> clock, std::uint64_t nanos,
                                        std::string requestID, bool chatStart) {
        co_await sleepFor(*clock, nanos);
        auto store = weak.lock();
        if (!store) co_return;
        if (chatStart) {
            auto found = store->chatStartedWaiters().find(requestID);
            if (found == store->chatStartedWaiters().end()) co_return;
            Continuation<std::optional<WireChatStarted>> waiter = found->second;
            store->modifyChatStartedWaiters([&](auto& waiters) { waiters.erase(requestID); });
            waiter.resume(std::optional<WireChatStarted>());
        } else {
            auto found = store->projectCreatedWaiters().find(requestID);
            if (found == store->projectCreatedWaiters().end()) co_return;
            Continuation<std::optional<WireProjectCreated>> waiter = found->second;
            store->modifyProjectCreatedWaiters([&](auto& waiters) { waiters.erase(requestID); });
            waiter.resume(std::optional<WireProjectCreated>());
        }
    }

    static asio::awaitable<void> provision(Weak weak, Runners* runners, std::optional<std::string> parkedID) {
        auto store = weak.lock();
        if (!store) co_return;
        auto provisioning = runners->provisionAndJoinRunner();
        const bool joined = co_await std::move(provisioning);
        store = weak.lock();
        if (!store) co_return;
        if (joined) {
            co_await runners->retryQueuedMeshDispatches();
            co_return;
        }
        const AppStoreState::RunnerProvisionPhase& phase = runners->table_.runnerProvisionPhase();
        const auto* failed = phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>();
        if (!failed) co_return;
        const std::string reason = failed->message;
        if (parkedID) failPendingSpanfield(*store, *parkedID, reason);
        record(*store, MeshDiagnosticsLevel::error, "cloud runner auto-provision failed", reason);
    }
};

using MeshDispatchBodies = RunnersMeshDispatchBodies;

asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
Runners::dispatchChatToMesh(Project project, std::string message, std::optional<std::string> model,
                            std::optional<std::string> effort, bool autoApprove) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<ProjectDescriptor> descriptors = co_await projectDescriptors();
    auto described = std::find_if(descriptors.begin(), descriptors.end(),
                                  [&](const ProjectDescriptor& d) { return d.projectID == project.id; });
    if (described == descriptors.end()) {
        state_.setLastError("Spanfield dispatch: couldn't identify this project's repository.");
        MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::error,
                                   "dispatch failed: repository unidentifiable", project.name);
        co_return std::nullopt;
    }
    MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::info,
                               "Spanfield dispatch: new chat in " + project.name);
    auto attempt = attemptMeshDispatch(project, *described, message, model, effort, autoApprove, true);
    std::optional<std::pair<std::string, SessionID>> placed = co_await std::move(attempt);
    if (placed) co_return placed;

    // Nobody took it: the chat waits in the metadata store for a host that will.
    std::optional<std::string> parkedID;
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database())) {
        MeshDispatchRecord record{.id = makeUUIDString(),
                                  .projectID = project.id,
                                  .message = message,
                                  .model = model,
                                  .effort = effort,
                                  .auto_ = autoApprove,
                                  .createdAt = state_.now()()};
        parkedID = record.id;
        try {
            auto keep = [parked, record] { parked->enqueueMeshDispatch(record); };
            co_await callOn(state_.blockingExecutor(), std::move(keep));
        } catch (...) {
            // Shown as parked all the same; it is lost at the next launch.
            logDroppedError(LogCategory::mesh, "Could not park a mesh dispatch");
        }
        co_await refreshQueuedDispatchCount(state_);
    }
    const bool mayProvision = RunnerSettings::serviceEnabled(state_.userDefaults()) &&
                              liveCloudRunnerCount() < RunnerSettings::maxRunners(state_.userDefaults());
    if (parkedID)
        openPendingSpanfieldDispatch(state_, PendingSpanfieldDispatch{.id = *parkedID,
                                                                      .projectID = project.id,
                                                                      .message = message,
                                                                      .createdAt = state_.now()(),
                                                                      .waitingForRunner = !mayProvision,
                                                                      .failure = std::nullopt});
    if (mayProvision) {
        MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::info,
                                   "Spanfield fleet below cap \u2014 auto-provisioning another cloud runner",
                                   project.name);
        state_.startMainTask([weak = state_.weakState(), runners = this, parkedID](TaskHandle) {
            return MeshDispatchBodies::provision(weak, runners, parkedID);
        });
    } else {
        MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::warning,
                                   "no Spanfield host free \u2014 chat parked durably", project.name);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
Runners::attemptMeshDispatch(Project project, ProjectDescriptor descriptor, std::string message,
                             std::optional<std::string> model, std::optional<std::string> effort,
                             std::optional<bool> autoApprove, bool reveal) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::vector<MeshDispatchScorer::Candidate> candidates = MeshDispatchBodies::candidates(*this);
    const std::optional<std::string> cloneURL = co_await projectCloneURL(project);
    std::set<std::string> excluded;
    std::vector<MeshDispatchScorer::Pick> picks =
        MeshDispatchScorer::rank(candidates, descriptor, std::nullopt, excluded, cloneURL);
    const std::string origin = localMeshHostID();
    while (!picks.empty()) {
        const std::string host = picks.front().hostID;
        std::optional<ProjectID> projectThere = picks.front().projectID;
        const std::string hostLabel = remoteAccess_.meshHostLabel(host);
        MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::info,
                                   "dispatch \u2192 " + hostLabel + (projectThere ? "" : " (clone-first)"));
        auto next = [&] {
            excluded.insert(host);
            picks = MeshDispatchScorer::rank(candidates, descriptor, std::nullopt, excluded, cloneURL);
        };
        if (!projectThere) {
            if (cloneURL) {
                auto cloning =
                    sendCreateProject(host, *cloneURL, project.defaultBranch.value, meshDispatchCloneTimeout);
                projectThere = co_await std::move(cloning);
            }
            if (!projectThere) {
                MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::warning,
                                           "clone on " + hostLabel + " failed \u2014 trying next candidate");
                next();
                continue;
            }
        }
        StartChatRequest request{.projectID = *projectThere,
                                 .message = message,
                                 .model = model,
                                 .effort = effort,
                                 .baseBranch = std::nullopt,
                                 .useWorktree = true,
                                 .auto_ = autoApprove,
                                 .attachments = {},
                                 .requestID = makeUUIDString(),
                                 .spanfieldOriginDeviceID = origin};
        auto first = sendDispatch(request, host, meshDispatchAckTimeout);
        std::optional<WireChatStarted> reply = co_await std::move(first);
        // The same request identifier again: a host that started the chat answers with it.
        if (!reply) {
            auto resend = sendDispatch(request, host, meshDispatchResendTimeout);
            reply = co_await std::move(resend);
        }
        if (reply && reply->sessionID) {
            const SessionID started = *reply->sessionID;
            if (std::shared_ptr<PeerClient> client = state_.peerClient()) {
                ClientMsg sessions = ClientMsg::listSessions();
                co_await client->sendCommand(std::move(sessions), host);
            }
            if (std::shared_ptr<PeerClient> client = state_.peerClient()) {
                ClientMsg dashboard = ClientMsg::listDashboard();
                co_await client->sendCommand(std::move(dashboard), host);
            }
            if (isCloudRunnerHost(host)) recordSpanfieldDispatch(started, host, project.id);
            MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::info, "chat started on " + hostLabel,
                                       "session " + started.shortForm());
            if (reveal) state_.setOpenSessionID(started);
            co_return std::make_pair(host, started);
        }
        if (reply && reply->error) {
            state_.setLastError(MeshDispatchBodies::peerLabel(state_, host) + ": " + *reply->error);
            MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::warning,
                                       hostLabel + " declined dispatch \u2014 trying next candidate",
                                       *reply->error);
        } else {
            MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::warning,
                                       "no ack from " + hostLabel + " \u2014 trying next candidate");
        }
        next();
    }
    std::string detail = std::to_string(candidates.size()) + " candidate(s) known";
    if (!excluded.empty()) detail += ", " + std::to_string(excluded.size()) + " declined";
    MeshDispatchBodies::record(state_, MeshDiagnosticsLevel::warning, "dispatch unplaced: no eligible host",
                               std::move(detail));
    co_return std::nullopt;
}

asio::awaitable<std::optional<WireChatStarted>> Runners::sendDispatch(StartChatRequest request,
                                                                      std::string hostID, Duration timeout) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<PeerClient> client = state_.peerClient();
    if (!client || !request.requestID) co_return std::nullopt;
    const std::string requestID = *request.requestID;
    const MeshDispatchBodies::ReplyWait<WireChatStarted> wait;
    // Kept before the request leaves, so that even an immediate reply finds its waiter.
    state_.modifyChatStartedWaiters(
        [&](auto& waiters) { waiters.insert_or_assign(requestID, wait.waiter()); });
    ClientMsg start = ClientMsg::startChat(std::move(request));
    const bool sent = co_await client->sendCommand(std::move(start), hostID);
    if (!sent) {
        state_.modifyChatStartedWaiters([&](auto& waiters) { waiters.erase(requestID); });
        co_return std::nullopt;
    }
    state_.startMainTask(
        [weak = state_.weakState(), clock = state_.sharedMonotonicClock(), nanos = meshDispatchNanos(timeout),
         requestID](TaskHandle) { return MeshDispatchBodies::expire(weak, clock, nanos, requestID, true); });
    co_await wait.answered->wait();
    co_return *wait.answer;
}

asio::awaitable<std::optional<ProjectID>> Runners::sendCreateProject(std::string hostID, std::string gitURL,
                                                                     std::optional<std::string> branch,
                                                                     Duration timeout) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<PeerClient> client = state_.peerClient();
    if (!client) co_return std::nullopt;
    const std::string requestID = makeUUIDString();
    const MeshDispatchBodies::ReplyWait<WireProjectCreated> wait;
    state_.modifyProjectCreatedWaiters(
        [&](auto& waiters) { waiters.insert_or_assign(requestID, wait.waiter()); });
    ClientMsg create = ClientMsg::createProject(WireCreateProjectRequest{.gitURL = std::move(gitURL),
                                                                         .branch = std::move(branch),
                                                                         .name = std::nullopt,
                                                                         .requestID = requestID});
    const bool sent = co_await client->sendCommand(std::move(create), hostID);
    if (!sent) {
        state_.modifyProjectCreatedWaiters([&](auto& waiters) { waiters.erase(requestID); });
        co_return std::nullopt;
    }
    state_.startMainTask(
        [weak = state_.weakState(), clock = state_.sharedMonotonicClock(), nanos = meshDispatchNanos(timeout),
         requestID](TaskHandle) { return MeshDispatchBodies::expire(weak, clock, nanos, requestID, false); });
    co_await wait.answered->wait();
    const std::optional<WireProjectCreated>& reply = *wait.answer;
    if (!reply) co_return std::nullopt;
    if (reply->error)
        state_.setLastError(MeshDispatchBodies::peerLabel(state_, hostID) + ": " + *reply->error);
    co_return reply->projectID;
}

} // namespace morvane
