// The control panel's one picture of the engine's oversight, polled every 2 seconds while the
// panel shows: the shared control containers, the auto-shipping chats of Control projects, the
// file-lock queue, the recent git and shell commands, and the guests with their resource use.
// A poll never waits for a measurement; samples are taken in the background and appear in the
// next snapshot (UsageSampling.cpp). The chats' facts and the lock tables are gathered off the
// main thread, and the parts made from them on the main thread are kept
// (ControlSnapshotKeeper.h) until what they read changes, so an idle poll rebuilds nothing there.

#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ControlPanelWork.h"
#include "ControlSnapshotKeeper.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How many of the newest shell commands the panel lists.
constexpr std::size_t shownCommandEvents = 80;

// The order of the tests decides when several flags are set: a guest that is both paused and
// resuming shows as resuming, and one both paused and booting as suspended.
ControlVMStatus guestStatus(const MacVMEntry& entry) {
    if (entry.resuming) return ControlVMStatus::resuming();
    if (entry.paused) return ControlVMStatus::suspended(entry.suspendedToDisk);
    if (entry.booting) return ControlVMStatus::booting();
    return ControlVMStatus::running();
}

// True only for a merged or skipped chat with a recorded shipping time at least `ttl` seconds old.
// With a `ttl` of 60, a chat shipped 59 seconds ago stays and at 60 it goes. Without a recorded
// time it stays listed.
bool shippedLongAgo(const std::optional<ShipStatus>& status, const std::map<SessionID, Date>& shippedAt,
                    const SessionID& id, Date now, double ttl) {
    if (!status || !(status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>())) return false;
    const auto shipped = shippedAt.find(id);
    return shipped != shippedAt.end() && now.secondsSince(shipped->second) >= ttl;
}

// Fills a temporary `Session` with the two fields held in the facts, so the target comes from the
// session's own `shipDestination` rule and is not worked out a second time here. A chat whose
// project is unknown gets the general wording.
std::string controlShipTarget(const ControlChatFacts& chat, const std::map<ProjectID, Project>& projects) {
    const auto project = projects.find(chat.projectID);
    if (project == projects.end()) return "the default branch";
    Session destination;
    destination.shipBranch = chat.shipBranch;
    destination.parentRef = chat.parentRef;
    return destination.shipDestination(project->second).value;
}

// What a gathering takes in as the previous result and hands back as the new one. The objects are
// const, so both threads can hold the same ones.
struct ControlGathered {
    std::shared_ptr<const std::vector<ControlChatFacts>> chats;
    std::shared_ptr<const ControlLockPart> locks;
};

} // namespace

struct ControlPanelGatherBodies {
    // Off the main thread: each chat's facts from its controller and the lock manager's tables.
    // What did not change is handed back as the object kept, so the main thread tells a change by
    // the pointer alone.
    static asio::awaitable<ControlGathered>
    gather(std::vector<std::shared_ptr<SessionController>> controllers,
           std::shared_ptr<DavevaLockManager> locks, ControlGathered kept) {
        std::vector<ControlChatFacts> chats;
        chats.reserve(controllers.size());
        for (const std::shared_ptr<SessionController>& controller : controllers) {
            // The controllers are asked one after another, so the facts of different chats may
            // come from slightly different moments.
            const SessionController::Snapshot current = co_await controller->snapshot();
            chats.push_back(control_panel_work::controlChatFacts(current.session));
        }
        ControlGathered out;
        // Compared element by element in the order of the controllers; equal facts return the old
        // pointer and the fresh vector is dropped.
        out.chats = kept.chats && *kept.chats == chats
                        ? kept.chats
                        : std::make_shared<const std::vector<ControlChatFacts>>(std::move(chats));

        DavevaLockManager::RawState raw = co_await locks->rawState();
        std::vector<std::string> releasing = co_await locks->allReleasingPaths();
        // The chats must be unchanged too, not only the lock tables, because the queue is built
        // with the chats' facts: a changed chat can alter it while every lock stays put.
        if (kept.locks && out.chats == kept.chats && kept.locks->holds == raw.holds &&
            kept.locks->waits == raw.waits && kept.locks->releasing == releasing) {
            out.locks = kept.locks;
            co_return out;
        }
        // The pointers lead into `*out.chats`, which `out` keeps alive while the queue is built.
        std::map<SessionID, const ControlChatFacts*> byID;
        for (const ControlChatFacts& chat : *out.chats)
            byID.try_emplace(chat.id, &chat);
        auto part = std::make_shared<ControlLockPart>();
        // Built before the tables are moved into the part, since it reads them. They are stored
        // beside the queue for the next gathering to compare with.
        part->queue = control_panel_work::controlLockQueue(raw.holds, raw.waits, releasing, byID);
        part->holds = std::move(raw.holds);
        part->waits = std::move(raw.waits);
        part->releasing = std::move(releasing);
        // An equal queue out of changed tables (a wait that moved within its queue) keeps the
        // object the main thread has.
        out.locks = kept.locks && kept.locks->queue == part->queue ? kept.locks : std::move(part);
        co_return out;
    }
};

namespace {

// Marks `part` stale after the next write to a property `build` read.
template <class Build>
void controlTrackedBuild(const std::shared_ptr<ControlSnapshotKeeper>& keeper,
                         ControlSnapshotKeeper::Part ControlSnapshotKeeper::*part, Build&& build) {
    // The callback holds the keeper weakly, so a registered observation does not keep it alive
    // after the panel has let it go.
    std::weak_ptr<ControlSnapshotKeeper> weak = keeper;
    (keeper.get()->*part).token = withObservationTracking(std::forward<Build>(build), [weak, part] {
        if (std::shared_ptr<ControlSnapshotKeeper> kept = weak.lock()) (kept.get()->*part).stale = true;
    });
    (keeper.get()->*part).stale = false;
}

} // namespace

ControlPanel::ControlPanel(AppStoreState& state, OpenChat& openChat, const Shipping& shipping,
                           const ProjectRegistry& projectRegistry)
    : state_(state), openChat_(openChat), shipping_(shipping), projectRegistry_(projectRegistry),
      table_(state.mainExecutor()) {}

// Assembles one snapshot on the main thread, leaving it only for the waits. The chat part has to
// be brought up to date before the guests are listed, because their rows take owner and title from
// it.
asio::awaitable<ControlSnapshot> ControlPanel::controlSnapshot() {
    requireMainThread(*state_.mainExecutor(), "controlSnapshot");
    auto keep = state_.sharedState();
    // Made on the first poll. The local pointer keeps the same keeper in use through all the waits
    // that follow.
    if (!controlKeeper_) controlKeeper_ = std::make_shared<ControlSnapshotKeeper>();
    const std::shared_ptr<ControlSnapshotKeeper> keeper = controlKeeper_;

    ControlSnapshot snapshot;
    // Read once before the first wait, so a switch flipped during the poll cannot give a snapshot
    // that contradicts itself.
    const bool serviceEnabled = ContainerServiceSettings::readBoolean(
        state_.userDefaults(), ContainerServiceSettings::serviceEnabledKey);
    co_await openChat_.refreshContainerDownload();

    ControlContainerInfo& container = snapshot.container;
    container.serviceEnabled = serviceEnabled;
    // With the service off or no manager, the container's state and entries keep their defaults;
    // the counts and sizes further down are still filled in.
    if (std::shared_ptr<ContainerManager> containers = state_.containerManager();
        serviceEnabled && containers) {
        const ControlContainerStatus status = co_await containers->controlContainerStatus();
        container.exists = status.exists;
        container.running = status.running;
        std::vector<SharedControlContainer> entries = co_await containers->controlContainers();
        for (SharedControlContainer& entry : entries)
            container.entries.push_back({std::move(entry.typeLabel), std::move(entry.name), entry.running});
        // The refresh is only started here, and the sample read next is whatever the table holds
        // now. Once the container has stopped, the sample is removed so that a later start does
        // not show the old figures.
        if (container.running) {
            refreshControlUsageInBackground();
            container.usage = table_.controlUsageSample();
        } else if (table_.controlUsageSample()) {
            table_.setControlUsageSample(std::nullopt);
        }
    }

    // Copied on the main thread because the gathering runs on the engine's executor and must not
    // walk the state's own map. The shared pointers keep each controller alive until it has been
    // asked.
    std::vector<std::shared_ptr<SessionController>> visiting;
    visiting.reserve(state_.controllers().size());
    for (const auto& [id, controller] : state_.controllers())
        visiting.push_back(controller);
    // Named arguments, not temporaries of the awaiting expression, which g++ 12 destroys twice.
    ControlGathered kept{keeper->chats, keeper->locks};
    auto gathering =
        ControlPanelGatherBodies::gather(std::move(visiting), state_.lockManager(), std::move(kept));
    const ControlGathered gathered = co_await runOn(state_.engineExecutor(), std::move(gathering));
    // Comparing pointers is enough, since the gathering returns the kept object for equal facts.
    // The part is marked by hand because these facts are not an observed property whose write
    // would do it.
    if (gathered.chats != keeper->chats) {
        keeper->chats = gathered.chats;
        keeper->chatPart.stale = true;
    }
    // Needs no stale mark: the queue is copied from this object on every poll.
    keeper->locks = gathered.locks;

    // Read after the waits and used for the whole rebuild, so every chat is measured against the
    // same moment.
    const Date now = state_.now()();
    // Observation reports writes, but a shipped chat leaves the list merely because time passes,
    // so the earliest leaving time is a second trigger. With a TTL of 300 seconds and a chat
    // shipped at second 1000, the first poll at or after second 1300 rebuilds.
    if (keeper->chatPart.stale || (keeper->autoshipExpiry && now >= *keeper->autoshipExpiry))
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::chatPart, [&] {
            std::set<ProjectID> controlProjects;
            for (const auto& [id, project] : state_.projectsByID())
                if (ProjectCloner::isControlled(project.rootPath)) controlProjects.insert(id);
            keeper->controlProjects = static_cast<std::int64_t>(controlProjects.size());
            keeper->activeSessions = 0;
            // The loop below adds to these containers, so a rebuild has to start from empty ones.
            keeper->autoship.clear();
            keeper->guestOwners.clear();
            keeper->autoshipExpiry.reset();
            const double ttl = state_.autoshipShippedTTL();
            for (const ControlChatFacts& chat : *keeper->chats) {
                // Recorded before the filters below, under both the macOS and the Linux guest
                // name, so guests of archived chats and of chats outside Control projects still
                // find their owner.
                keeper->guestOwners.insert_or_assign(MacVMManager::vmName(chat.id),
                                                     ControlGuestOwner{chat.id, chat.title});
                keeper->guestOwners.insert_or_assign(MacVMManager::linuxVMName(chat.id),
                                                     ControlGuestOwner{chat.id, chat.title});
                if (controlProjects.empty() || !controlProjects.contains(chat.projectID) || chat.archived)
                    continue;
                // Counts each unarchived chat of a Control project, whether or not it ships
                // automatically.
                ++keeper->activeSessions;
                std::optional<ShipStatus> status;
                if (const auto found = state_.shipStatuses().find(chat.id);
                    found != state_.shipStatuses().end())
                    status = found->second;
                // A chat with auto-ship switched off still appears as long as it has a ship
                // status.
                if (!chat.autoShip && !status) continue;
                if (shippedLongAgo(status, state_.shippedAt(), chat.id, now, ttl)) continue;
                // Merged and skipped chats that are still listed set the next rebuild. Of two that
                // leave in 40 and 90 seconds the earlier wins, and the rebuild at 40 works out the
                // next time.
                if (status && (status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>()))
                    if (const auto shipped = state_.shippedAt().find(chat.id);
                        shipped != state_.shippedAt().end()) {
                        const Date leaves = shipped->second.addingSeconds(ttl);
                        if (!keeper->autoshipExpiry || leaves < *keeper->autoshipExpiry)
                            keeper->autoshipExpiry = leaves;
                    }
                keeper->autoship.push_back(
                    {chat.id, chat.title, controlShipTarget(chat, state_.projectsByID()), std::move(status)});
            }
            // Stable, so chats with equal titles keep their order and do not swap places between
            // rebuilds.
            std::stable_sort(keeper->autoship.begin(), keeper->autoship.end(),
                             [](const AutoshipEntry& a, const AutoshipEntry& b) {
                                 return AppStoreState::localizedTitleLess(a.title, b.title);
                             });
        });
    container.activeSessions = keeper->activeSessions;
    container.controlProjects = keeper->controlProjects;
    snapshot.autoship = keeper->autoship;

    container.cpus = ContainerServiceSettings::controlContainerCPUs(state_.userDefaults());
    container.memoryGiB = ContainerServiceSettings::controlContainerMemoryGiB(state_.userDefaults());

    if (std::shared_ptr<MacVMManager> guests = state_.macVMManager()) {
        const std::vector<MacVMEntry> registry = co_await guests->runningVMs();
        // Names of the guests the engine lists now, used to prune both usage tables before any row
        // reads them.
        std::set<std::string> registered;
        for (const MacVMEntry& entry : registry)
            registered.insert(entry.name);
        // Samples and probes of guests the engine no longer lists would otherwise stay forever.
        table_.setMacVMUsageSamples(
            AppStoreState::keepingRegisteredVMs(table_.macVMUsageSamples(), registered));
        table_.setMacVMUsageProbes(
            AppStoreState::keepingRegisteredVMs(table_.macVMUsageProbes(), registered));
        for (const MacVMEntry& entry : registry) {
            ControlVMEntry row;
            row.name = entry.name;
            row.os = entry.os;
            row.status = guestStatus(entry);
            // Guests are matched to chats by name alone. One without a matching chat gets a title
            // from its system and no session id.
            if (const auto owner = keeper->guestOwners.find(entry.name); owner != keeper->guestOwners.end()) {
                row.sessionID = owner->second.id;
                row.title = owner->second.title;
            } else {
                row.title = entry.os == GuestOS::linux ? "Linux VM" : "macOS VM";
            }
            // Kept in a local because the row is moved into the snapshot before the last use. A
            // guest that is not running shows no usage, even if an older sample is still in the
            // table, and none is requested for it.
            const bool running = row.status.is<ControlVMStatus::Running>();
            if (running)
                if (const auto sample = table_.macVMUsageSamples().find(entry.name);
                    sample != table_.macVMUsageSamples().end())
                    row.usage = sample->second;
            row.stoppable = true;
            snapshot.vms.push_back(std::move(row));
            if (running) refreshMacVMUsageInBackground(entry.name);
        }
        std::stable_sort(snapshot.vms.begin(), snapshot.vms.end(),
                         [](const ControlVMEntry& a, const ControlVMEntry& b) {
                             return AppStoreState::localizedTitleLess(a.title, b.title);
                         });
        // The maintenance guest goes after the sort, so it is always last.
        if (const std::optional<MacVMMaintenanceInfo> maintenance = co_await guests->baseMaintenanceVM()) {
            // This guest belongs to no chat, so it carries an activity text in place of an owner
            // and cannot be stopped from the panel.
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

    snapshot.locks = keeper->locks->queue;
    // The events are copied out of the registry only after something the last build read was
    // written; other polls reuse the kept list.
    if (keeper->activityPart.stale)
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::activityPart,
                            [&] { keeper->activity = projectRegistry_.gitInterceptorEvents(); });
    snapshot.activity = keeper->activity;
    if (keeper->commandsPart.stale)
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::commandsPart, [&] {
            const std::vector<CommandInterceptorEvent>& commands = shipping_.commandInterceptorEvents();
            // `std::min` keeps the end iterator within the list: 30 events give 30 rows and 200
            // give the first 80.
            keeper->commands.assign(commands.begin(),
                                    commands.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(commands.size(), shownCommandEvents)));
        });
    snapshot.commands = keeper->commands;
    co_return snapshot;
}

} // namespace morvane
