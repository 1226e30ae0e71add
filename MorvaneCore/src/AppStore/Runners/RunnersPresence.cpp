// What this computer tells the mesh it can run, what it learns of the others' cards, and the
// parked chats the mesh could not take yet. The cards decide where a new chat can go and which
// hosts rebalancing may move chats to; a card stays until its host publishes a newer one.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t presenceNanosPerSecond = 1'000'000'000;
// A burst of presence requests publishes once, this long after the last of them.
constexpr std::uint64_t presenceDebounceNanos = 2 * presenceNanosPerSecond;

std::optional<RunnerPresence> runnerPresenceDecoded(const WireCast& cast) {
    if (cast.channel != MeshCastChannel::runnerPresence || !cast.key || cast.typeID != RunnerPresence::typeID)
        return std::nullopt;
    try {
        return CBORDecoder().decode<RunnerPresence>(cast.payload);
    } catch (const CBORParseError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

std::string runnerPresenceLimit(const RunnerPresence& card) {
    return card.maxConcurrent ? std::to_string(*card.maxConcurrent) : std::string("\u221e");
}

} // namespace

struct RunnersPresenceBodies {
    static void logCard(Runners& runners, const std::string& hostID, const RunnerPresence& card) {
        AppStoreState& store = runners.state_;
        std::string message = "presence: " + runners.remoteAccess_.meshHostLabel(hostID) + " " +
                              std::to_string(card.activeSessionCount) + "/" + runnerPresenceLimit(card) +
                              " active";
        std::string detail = std::string("dispatch ") + (card.acceptsMeshDispatch ? "on" : "off") +
                             " \u00b7 " + std::to_string(card.projects.size()) + " project(s)";
        if (card.canCreateProjects) detail += " \u00b7 can clone";
        store.meshDiagnostics()->record(MeshDiagnosticsCategory::presence, MeshDiagnosticsLevel::info,
                                        std::move(message), std::move(detail), store.now()());
    }

    static asio::awaitable<void> retryParked(std::weak_ptr<AppStoreState> weak, Runners* runners) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await runners->retryQueuedMeshDispatches();
    }

    // The task holds the store weakly and its clock strongly: the clock must outlive a sleep that
    // the store's end does not cut short.
    static asio::awaitable<void> publishAfterDebounce(std::weak_ptr<AppStoreState> weak, Runners* runners,
                                                      std::shared_ptr<MonotonicClock> clock,
                                                      TaskHandle task) {
        co_await sleepFor(*clock, presenceDebounceNanos);
        if (task.isCancelled()) co_return;
        const auto store = weak.lock();
        if (!store) co_return;
        co_await runners->publishRunnerPresenceNow();
    }
};

using RunnerPresenceBodies = RunnersPresenceBodies;

// ---------------------------------------------------------------------------------------------
// This computer's card

void Runners::publishRunnerPresence() {
    if (const auto& pending = table_.presencePublishTask()) pending->cancel();
    auto body = [weak = state_.weakState(), runners = this,
                 clock = state_.sharedMonotonicClock()](TaskHandle task) {
        return RunnerPresenceBodies::publishAfterDebounce(weak, runners, clock, std::move(task));
    };
    table_.setPresencePublishTask(state_.startMainTask(std::move(body)));
}

asio::awaitable<void> Runners::publishRunnerPresenceNow() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!std::dynamic_pointer_cast<CastPersisting>(state_.database())) co_return;
    std::optional<RunnerPresence> card = co_await localRunnerPresence();
    if (!card) co_return;
    std::vector<std::uint8_t> payload;
    try {
        payload = CBOREncoder().encode(*card);
    } catch (const CodingError&) {
        co_return;
    }
    const std::string key = localMeshHostID();
    // Without an identity there is no host the card could stand for.
    if (key.empty()) co_return;
    std::string channel(MeshCastChannel::runnerPresence);
    std::string typeID(RunnerPresence::typeID);
    CastToPublish cast{std::move(channel), std::move(typeID), key, std::move(payload), false};
    auto publishing = state_.events().castToPublish(std::move(cast));
    co_await std::move(publishing);
}

asio::awaitable<std::optional<RunnerPresence>> Runners::localRunnerPresence() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    RunnerPresence card;
    card.hostName = remoteAccess_.syncHostName();
    card.kind = state_.meshSelfKind();
    card.canRunAgents = true;
    card.acceptsMeshDispatch = MeshDispatchSettings::acceptsDispatch(state_.userDefaults());
    card.activeSessionCount =
        std::count_if(state_.summaries().begin(), state_.summaries().end(),
                      [](const SessionSummary& s) { return s.status == SessionStatus::running; });
    card.canCreateProjects = true;
    card.projects = co_await projectDescriptors();
    card.updatedAt = state_.now()();
    co_return card;
}

asio::awaitable<std::vector<ProjectDescriptor>> Runners::projectDescriptors() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<ProjectDescriptor> descriptors;
    // The list may change while a probe runs; the projects of this call are those it began with.
    const std::vector<Project> listed = state_.projects();
    for (const Project& project : listed) {
        if (project.archivedAt) continue;
        if (auto cached = state_.projectDescriptorCache().find(project.id);
            cached != state_.projectDescriptorCache().end()) {
            descriptors.push_back(cached->second);
            continue;
        }
        RepositoryIdentity identity;
        try {
            auto probe = [root = project.rootPath] { return GitRepositoryProbe{}.identity(root); };
            identity = co_await callOn(state_.blockingExecutor(), std::move(probe));
        } catch (...) {
            // The project can still be matched by its identifier; the failure is not retried
            // while the project stays listed.
            logDroppedError(LogCategory::mesh, "Could not read the identity of project " + project.name);
        }
        ProjectDescriptor descriptor = identity.describing(project);
        state_.modifyProjectDescriptorCache(
            [&](auto& cache) { cache.insert_or_assign(project.id, descriptor); });
        descriptors.push_back(std::move(descriptor));
    }
    co_return descriptors;
}

// ---------------------------------------------------------------------------------------------
// The others' cards

void Runners::updateRunnerPresence(const std::vector<WireCast>& casts) {
    bool taken = false;
    for (const WireCast& cast : casts) {
        std::optional<RunnerPresence> card = runnerPresenceDecoded(cast);
        if (!card) continue;
        taken = true;
        const std::string& hostID = *cast.key;
        std::optional<RunnerPresence> before;
        if (auto found = state_.runnerPresenceByHost().find(hostID);
            found != state_.runnerPresenceByHost().end())
            before = found->second;
        state_.modifyRunnerPresenceByHost([&](auto& cards) { cards.insert_or_assign(hostID, *card); });
        if (!before || !valueEquals(*before, *card)) RunnerPresenceBodies::logCard(*this, hostID, *card);
    }
    if (!taken) return;
    if (state_.queuedMeshDispatchCount() > 0)
        state_.startMainTask([weak = state_.weakState(), runners = this](TaskHandle) {
            return RunnerPresenceBodies::retryParked(weak, runners);
        });
    refreshSpanfieldMirrors();
    scheduleSpanfieldRebalanceSweep();
}

bool Runners::meshDispatchAvailable(const Project& project) const {
    ProjectDescriptor descriptor = RepositoryIdentity{}.describing(project);
    if (auto cached = state_.projectDescriptorCache().find(project.id);
        cached != state_.projectDescriptorCache().end())
        descriptor = cached->second;
    const std::string self = localMeshHostID();
    const std::vector<PeerPresence>& peers = state_.meshPeers();
    for (const auto& [hostID, card] : state_.runnerPresenceByHost()) {
        if (hostID == self) continue;
        if (!card.acceptsMeshDispatch || !card.canRunAgents || !card.kind.canOwnSessions()) continue;
        auto peer = std::find_if(peers.begin(), peers.end(),
                                 [&](const PeerPresence& p) { return p.deviceID == hostID; });
        if (peer == peers.end() || !peer->connected || !peer->canAcknowledgeDispatch) continue;
        if (std::any_of(card.projects.begin(), card.projects.end(),
                        [&](const ProjectDescriptor& theirs) { return theirs.matches(descriptor); }))
            return true;
    }
    return false;
}

bool Runners::meshDispatchPossible(const Project& project) const {
    if (meshDispatchAvailable(project)) return true;
    return RunnerSettings::serviceEnabled(state_.userDefaults());
}

// ---------------------------------------------------------------------------------------------
// Parked chats, as the mesh viewer lists them

asio::awaitable<std::vector<MeshDispatchRecord>> Runners::queuedMeshDispatchRecords() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database());
    if (!parked) co_return std::vector<MeshDispatchRecord>{};
    try {
        auto read = [parked] { return parked->queuedMeshDispatches(); };
        co_return co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not read the parked mesh dispatches");
    }
    co_return std::vector<MeshDispatchRecord>{};
}

asio::awaitable<void> Runners::removeQueuedMeshDispatch(std::string id) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database());
    if (!parked) co_return;
    try {
        auto remove = [parked, id] { parked->removeMeshDispatch(id); };
        co_await callOn(state_.blockingExecutor(), std::move(remove));
    } catch (...) {
        // The record stays parked and is listed again; the user may remove it once more.
        logDroppedError(LogCategory::mesh, "Could not remove a parked mesh dispatch");
    }
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                                     "parked dispatch removed by user", std::nullopt, state_.now()());
    co_await refreshQueuedDispatchCount(state_);
}

} // namespace morvane
