// The control panel's one picture of the engine's oversight, polled every 2 seconds while the
// panel shows: the shared control containers, the auto-shipping chats of Control projects, the
// file-lock queue, the recent git and shell commands, and the guests with their resource use.
// A poll never waits for a measurement; samples are taken in the background and appear in the
// next snapshot.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MainExecutor.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How many of the newest shell commands the panel lists.
constexpr std::size_t shownCommandEvents = 80;

struct GuestOwner {
    SessionID id;
    std::string title;
};

ControlVMStatus guestStatus(const MacVMEntry& entry) {
    if (entry.resuming) return ControlVMStatus::resuming();
    if (entry.paused) return ControlVMStatus::suspended(entry.suspendedToDisk);
    if (entry.booting) return ControlVMStatus::booting();
    return ControlVMStatus::running();
}

bool shippedLongAgo(const std::optional<ShipStatus>& status, const std::map<SessionID, Date>& shippedAt,
                    const SessionID& id, Date now, double ttl) {
    if (!status || !(status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>())) return false;
    const auto shipped = shippedAt.find(id);
    return shipped != shippedAt.end() && now.secondsSince(shipped->second) >= ttl;
}

// The title and the summary, each trimmed, the blank ones left out, joined by an em dash.
std::string lockTaskOf(const Session& session) {
    std::vector<std::string> parts;
    if (std::string title = text::trimmed(session.title); !title.empty()) parts.push_back(std::move(title));
    if (session.summary)
        if (std::string summary = text::trimmed(*session.summary); !summary.empty())
            parts.push_back(std::move(summary));
    return text::joined(parts, " \u2014 ");
}

bool wantsOverlap(const std::vector<std::string>& wanted, const std::string& path) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return DavevaLockManager::overlaps(w, path); });
}

} // namespace

struct AppStoreControlSnapshotBodies {
    // The sample is the next snapshot's, never the one that started the task.
    static asio::awaitable<void> laterTurn() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    static asio::awaitable<void> sampleControl(std::weak_ptr<AppStore> weak,
                                               std::shared_ptr<ContainerManager> containers) {
        // The task may be started on the main thread itself; without this turn a manager that
        // answers at once would end it before the store keeps its handle, and the probe would
        // stay set for good.
        co_await laterTurn();
        std::optional<ContainerResourceSample> sample = co_await containers->controlContainerUsage();
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // No sample is an answer too: a container that stopped loses its sample.
        store->setControlUsageSample(std::move(sample));
        store->setControlUsageProbe(std::nullopt);
    }

    static asio::awaitable<void> sampleGuest(std::weak_ptr<AppStore> weak,
                                             std::shared_ptr<MacVMManager> guests, std::string name) {
        co_await laterTurn();
        std::optional<MacVMResourceSample> sample = co_await guests->sampleResourceUsage(name);
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // A guest that gave nothing keeps its last sample; one that left the registry meanwhile
        // is pruned by the next snapshot.
        if (sample) store->modifyMacVMUsageSamples([&](auto& all) { all.insert_or_assign(name, *sample); });
        if (store->macVMUsageProbes().contains(name))
            store->modifyMacVMUsageProbes([&](auto& probes) { probes.erase(name); });
    }
};

void AppStore::refreshControlUsageInBackground() {
    std::shared_ptr<ContainerManager> containers = containerManager();
    if (controlUsageProbe() || !containers) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    setControlUsageProbe(startMainTask([weak, containers](TaskHandle) {
        return AppStoreControlSnapshotBodies::sampleControl(weak, containers);
    }));
}

void AppStore::refreshMacVMUsageInBackground(const std::string& name) {
    std::shared_ptr<MacVMManager> guests = macVMManager();
    if (!guests || macVMUsageProbes().contains(name)) return;
    modifyMacVMUsageProbes([&](auto& probes) { probes.insert(name); });
    std::weak_ptr<AppStore> weak = weak_from_this();
    startMainTask([weak, guests, name](TaskHandle) {
        return AppStoreControlSnapshotBodies::sampleGuest(weak, guests, name);
    });
}

asio::awaitable<ControlSnapshot> AppStore::controlSnapshot() {
    requireMainThread(*mainExecutor(), "controlSnapshot");
    auto self = shared_from_this();
    ControlSnapshot snapshot;
    const bool serviceEnabled =
        ContainerServiceSettings::readBoolean(userDefaults(), ContainerServiceSettings::serviceEnabledKey);
    co_await refreshContainerDownload();

    ControlContainerInfo& container = snapshot.container;
    container.serviceEnabled = serviceEnabled;
    if (std::shared_ptr<ContainerManager> containers = containerManager(); serviceEnabled && containers) {
        const ControlContainerStatus status = co_await containers->controlContainerStatus();
        container.exists = status.exists;
        container.running = status.running;
        std::vector<SharedControlContainer> entries = co_await containers->controlContainers();
        for (SharedControlContainer& entry : entries)
            container.entries.push_back({std::move(entry.typeLabel), std::move(entry.name), entry.running});
        if (container.running) {
            refreshControlUsageInBackground();
            container.usage = controlUsageSample();
        } else if (controlUsageSample()) {
            setControlUsageSample(std::nullopt);
        }
    }

    std::set<ProjectID> controlProjects;
    for (const auto& [id, project] : projectsByID())
        if (ProjectCloner::isControlled(project.rootPath)) controlProjects.insert(id);
    container.controlProjects = static_cast<std::int64_t>(controlProjects.size());

    const Date now = this->now()();
    std::map<std::string, GuestOwner> guestOwners;
    const std::map<SessionID, std::shared_ptr<SessionController>> visiting = controllers();
    for (const auto& [id, controller] : visiting) {
        const SessionController::Snapshot current = co_await controller->snapshot();
        const Session& session = current.session;
        guestOwners.insert_or_assign(MacVMManager::vmName(session.id), GuestOwner{session.id, session.title});
        guestOwners.insert_or_assign(MacVMManager::linuxVMName(session.id),
                                     GuestOwner{session.id, session.title});
        if (controlProjects.empty() || !controlProjects.contains(session.projectID) || session.archived)
            continue;
        ++container.activeSessions;
        std::optional<ShipStatus> status;
        if (const auto found = shipStatuses().find(session.id); found != shipStatuses().end())
            status = found->second;
        if (!session.autoShip && !status) continue;
        if (shippedLongAgo(status, shippedAt(), session.id, now, autoshipShippedTTL())) continue;
        std::string target = co_await shipTargetLabel(session.id);
        snapshot.autoship.push_back({session.id, session.title, std::move(target), std::move(status)});
    }
    std::stable_sort(
        snapshot.autoship.begin(), snapshot.autoship.end(),
        [](const AutoshipEntry& a, const AutoshipEntry& b) { return localizedTitleLess(a.title, b.title); });

    container.cpus = ContainerServiceSettings::controlContainerCPUs(userDefaults());
    container.memoryGiB = ContainerServiceSettings::controlContainerMemoryGiB(userDefaults());

    if (std::shared_ptr<MacVMManager> guests = macVMManager()) {
        const std::vector<MacVMEntry> registry = co_await guests->runningVMs();
        std::set<std::string> registered;
        for (const MacVMEntry& entry : registry)
            registered.insert(entry.name);
        // Samples and probes of guests the engine no longer lists would otherwise stay forever.
        setMacVMUsageSamples(keepingRegisteredVMs(macVMUsageSamples(), registered));
        setMacVMUsageProbes(keepingRegisteredVMs(macVMUsageProbes(), registered));
        for (const MacVMEntry& entry : registry) {
            ControlVMEntry row;
            row.name = entry.name;
            row.os = entry.os;
            row.status = guestStatus(entry);
            if (const auto owner = guestOwners.find(entry.name); owner != guestOwners.end()) {
                row.sessionID = owner->second.id;
                row.title = owner->second.title;
            } else {
                row.title = entry.os == GuestOS::linux ? "Linux VM" : "macOS VM";
            }
            const bool running = row.status.is<ControlVMStatus::Running>();
            if (running)
                if (const auto sample = macVMUsageSamples().find(entry.name);
                    sample != macVMUsageSamples().end())
                    row.usage = sample->second;
            row.stoppable = true;
            snapshot.vms.push_back(std::move(row));
            if (running) refreshMacVMUsageInBackground(entry.name);
        }
        std::stable_sort(snapshot.vms.begin(), snapshot.vms.end(),
                         [](const ControlVMEntry& a, const ControlVMEntry& b) {
                             return localizedTitleLess(a.title, b.title);
                         });
        // The maintenance guest goes after the sort, so it is always last.
        if (const std::optional<MacVMMaintenanceInfo> maintenance = co_await guests->baseMaintenanceVM()) {
            ControlVMEntry row;
            row.name = maintenance->name;
            row.title = "Base image";
            row.os = maintenance->os;
            row.status = maintenance->booting ? ControlVMStatus::booting() : ControlVMStatus::running();
            row.detail = maintenance->activity;
            row.stoppable = false;
            snapshot.vms.push_back(std::move(row));
        }
    }

    snapshot.locks = co_await lockQueueSnapshot();
    snapshot.activity = gitInterceptorEvents();
    const std::vector<CommandInterceptorEvent>& commands = commandInterceptorEvents();
    snapshot.commands.assign(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      commands.size(), shownCommandEvents)));
    co_return snapshot;
}

asio::awaitable<LockQueueSnapshot> AppStore::lockQueueSnapshot() {
    requireMainThread(*mainExecutor(), "lockQueueSnapshot");
    auto self = shared_from_this();
    std::shared_ptr<DavevaLockManager> locks = lockManager();
    const DavevaLockManager::RawState raw = co_await locks->rawState();

    std::map<SessionID, LockParticipant> participants;
    std::vector<SessionID> taking;
    for (const auto& hold : raw.holds)
        taking.push_back(hold.session);
    for (const auto& wait : raw.waits)
        taking.push_back(wait.session);
    for (const SessionID& id : taking) {
        if (participants.contains(id)) continue;
        LockParticipant participant{id, id.rawValue(), ""};
        // Chats of other Macs that lock through this one have no controller here.
        if (const auto found = controllers().find(id); found != controllers().end()) {
            std::shared_ptr<SessionController> controller = found->second;
            const SessionController::Snapshot current = co_await controller->snapshot();
            participant.title = current.session.title;
            participant.task = lockTaskOf(current.session);
        }
        participants.insert_or_assign(id, std::move(participant));
    }

    std::vector<DavevaLockManager::RawHold> holds = raw.holds;
    std::stable_sort(holds.begin(), holds.end(),
                     [](const DavevaLockManager::RawHold& a, const DavevaLockManager::RawHold& b) {
                         return plainStringLess(a.path, b.path);
                     });
    std::vector<std::string> paths;
    std::map<std::string, std::vector<LockParticipant>> holders, fileWaiters;
    for (const auto& hold : holds) {
        auto [entry, first] = holders.try_emplace(hold.path);
        if (first) paths.push_back(hold.path);
        entry->second.push_back(participants.at(hold.session));
    }

    LockQueueSnapshot snapshot;
    for (const auto& wait : raw.waits) {
        const auto participant = participants.find(wait.session);
        if (participant == participants.end()) continue;
        for (const std::string& path : paths) {
            if (!wantsOverlap(wait.delta, path)) continue;
            std::vector<LockParticipant>& waiting = fileWaiters[path];
            const bool listed = std::any_of(waiting.begin(), waiting.end(), [&](const LockParticipant& p) {
                return p.sessionID == wait.session;
            });
            if (!listed) waiting.push_back(participant->second);
        }
        std::vector<LockParticipant> blockers;
        for (const auto& hold : holds)
            if (hold.domain == wait.domain && hold.session != wait.session &&
                wantsOverlap(wait.delta, hold.path))
                blockers.push_back(participants.at(hold.session));
        snapshot.waiters.push_back({wait.session, participant->second.title, participant->second.task,
                                    wait.delta, dedupedParticipants(std::move(blockers))});
    }
    for (const std::string& path : paths)
        snapshot.files.push_back(
            {path, dedupedParticipants(holders[path]), dedupedParticipants(std::move(fileWaiters[path]))});
    snapshot.releasing = co_await locks->allReleasingPaths();
    co_return snapshot;
}

} // namespace morvane
