// What this computer tells the mesh it can run, what it learns of the others' cards, and the
// parked chats the mesh could not take yet. The cards decide where a new chat can go and which
// hosts rebalancing may move chats to; a card stays until its host publishes a newer one.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/TransferGitProbe.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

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

struct AppStoreRunnerPresenceBodies {
    static void logCard(AppStore& store, const std::string& hostID, const RunnerPresence& card) {
        std::string message = "presence: " + store.remoteAccess().meshHostLabel(hostID) + " " +
                              std::to_string(card.activeSessionCount) + "/" + runnerPresenceLimit(card) +
                              " active";
        std::string detail = std::string("dispatch ") + (card.acceptsMeshDispatch ? "on" : "off") +
                             " \u00b7 " + std::to_string(card.projects.size()) + " project(s)";
        if (card.canCreateProjects) detail += " \u00b7 can clone";
        store.meshDiagnostics()->record(MeshDiagnosticsCategory::presence, MeshDiagnosticsLevel::info,
                                        std::move(message), std::move(detail), store.now()());
    }

    static asio::awaitable<void> retryParked(std::weak_ptr<AppStore> weak) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->retryQueuedMeshDispatches();
    }
};

using RunnerPresenceBodies = AppStoreRunnerPresenceBodies;

// ---------------------------------------------------------------------------------------------
// This computer's card

asio::awaitable<void> AppStore::publishRunnerPresenceNow() {
    auto self = shared_from_this();
    if (!std::dynamic_pointer_cast<CastPersisting>(database())) co_return;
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
    auto publishing = publishCast(std::move(channel), std::move(typeID), key, std::move(payload), false);
    co_await std::move(publishing);
}

asio::awaitable<std::optional<RunnerPresence>> AppStore::localRunnerPresence() {
    auto self = shared_from_this();
    RunnerPresence card;
    card.hostName = syncHostName();
    card.kind = meshSelfKind();
    card.canRunAgents = true;
    card.acceptsMeshDispatch = MeshDispatchSettings::acceptsDispatch(userDefaults());
    card.activeSessionCount =
        std::count_if(summaries().begin(), summaries().end(),
                      [](const SessionSummary& s) { return s.status == SessionStatus::running; });
    card.canCreateProjects = true;
    card.projects = co_await projectDescriptors();
    card.updatedAt = now()();
    co_return card;
}

asio::awaitable<std::vector<ProjectDescriptor>> AppStore::projectDescriptors() {
    auto self = shared_from_this();
    std::vector<ProjectDescriptor> descriptors;
    // The list may change while a probe runs; the projects of this call are those it began with.
    const std::vector<Project> listed = projects();
    for (const Project& project : listed) {
        if (project.archivedAt) continue;
        if (auto cached = projectDescriptorCache().find(project.id);
            cached != projectDescriptorCache().end()) {
            descriptors.push_back(cached->second);
            continue;
        }
        RepoIdentity identity;
        try {
            auto probe = [root = project.rootPath] { return TransferGitProbe{}.repoIdentity(root); };
            identity = co_await onBlocking(blockingExecutor(), std::move(probe));
        } catch (...) {
            // The project can still be matched by its identifier; the failure is not retried
            // while the project stays listed.
            logDroppedError(LogCategory::mesh, "Could not read the identity of project " + project.name);
        }
        ProjectDescriptor descriptor{.projectID = project.id,
                                     .name = project.name,
                                     .rootCommitSHA = std::move(identity.rootCommitSHA),
                                     .normalizedRemote = std::move(identity.normalizedRemote),
                                     .defaultBranch = project.defaultBranch.value};
        modifyProjectDescriptorCache([&](auto& cache) { cache.insert_or_assign(project.id, descriptor); });
        descriptors.push_back(std::move(descriptor));
    }
    co_return descriptors;
}

// ---------------------------------------------------------------------------------------------
// The others' cards

void AppStore::updateRunnerPresence(const std::vector<WireCast>& casts) {
    bool taken = false;
    for (const WireCast& cast : casts) {
        std::optional<RunnerPresence> card = runnerPresenceDecoded(cast);
        if (!card) continue;
        taken = true;
        const std::string& hostID = *cast.key;
        std::optional<RunnerPresence> before;
        if (auto found = runnerPresenceByHost().find(hostID); found != runnerPresenceByHost().end())
            before = found->second;
        modifyRunnerPresenceByHost([&](auto& cards) { cards.insert_or_assign(hostID, *card); });
        if (!before || !valueEquals(*before, *card)) RunnerPresenceBodies::logCard(*this, hostID, *card);
    }
    if (!taken) return;
    if (queuedMeshDispatchCount() > 0) {
        std::weak_ptr<AppStore> weak = weak_from_this();
        startMainTask([weak](TaskHandle) { return RunnerPresenceBodies::retryParked(weak); });
    }
    refreshSpanfieldMirrors();
    scheduleSpanfieldRebalanceSweep();
}

bool AppStore::meshDispatchAvailable(const Project& project) const {
    ProjectDescriptor descriptor{.projectID = project.id,
                                 .name = project.name,
                                 .rootCommitSHA = std::nullopt,
                                 .normalizedRemote = std::nullopt,
                                 .defaultBranch = project.defaultBranch.value};
    if (auto cached = projectDescriptorCache().find(project.id); cached != projectDescriptorCache().end())
        descriptor = cached->second;
    const std::string self = localMeshHostID();
    for (const auto& [hostID, card] : runnerPresenceByHost()) {
        if (hostID == self) continue;
        if (!card.acceptsMeshDispatch || !card.canRunAgents || !card.kind.canOwnSessions()) continue;
        auto peer = std::find_if(meshPeers().begin(), meshPeers().end(),
                                 [&](const PeerPresence& p) { return p.deviceID == hostID; });
        if (peer == meshPeers().end() || !peer->connected || !peer->canAcknowledgeDispatch) continue;
        if (std::any_of(card.projects.begin(), card.projects.end(),
                        [&](const ProjectDescriptor& theirs) { return theirs.matches(descriptor); }))
            return true;
    }
    return false;
}

bool AppStore::meshDispatchPossible(const Project& project) const {
    if (meshDispatchAvailable(project)) return true;
    return RunnerSettings::serviceEnabled(userDefaults());
}

// ---------------------------------------------------------------------------------------------
// Parked chats, as the mesh viewer lists them

asio::awaitable<std::vector<MeshDispatchRecord>> AppStore::queuedMeshDispatchRecords() {
    auto self = shared_from_this();
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database());
    if (!parked) co_return std::vector<MeshDispatchRecord>{};
    try {
        auto read = [parked] { return parked->queuedMeshDispatches(); };
        co_return co_await onBlocking(blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not read the parked mesh dispatches");
    }
    co_return std::vector<MeshDispatchRecord>{};
}

asio::awaitable<void> AppStore::removeQueuedMeshDispatch(std::string id) {
    auto self = shared_from_this();
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database());
    if (!parked) co_return;
    try {
        auto remove = [parked, id] { parked->removeMeshDispatch(id); };
        co_await onBlocking(blockingExecutor(), std::move(remove));
    } catch (...) {
        // The record stays parked and is listed again; the user may remove it once more.
        logDroppedError(LogCategory::mesh, "Could not remove a parked mesh dispatch");
    }
    meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                              "parked dispatch removed by user", std::nullopt, now()());
    co_await refreshQueuedDispatchCount();
}

} // namespace morvane
