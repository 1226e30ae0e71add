// The control panel's one picture of the engine's oversight, polled every 2 seconds while the
// panel shows: the shared control containers, the auto-shipping chats of Control projects, the
// file-lock queue, the recent git and shell commands, and the guests with their resource use.
// A poll never waits for a measurement; samples are taken in the background and appear in the
// next snapshot. The chats' facts and the lock tables are gathered off the main thread, and the
// parts made from them on the main thread are kept (ControlSnapshotKeeper.h) until what they
// read changes, so an idle poll rebuilds nothing there.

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

#include "ControlSnapshotKeeper.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How many of the newest shell commands the panel lists.
constexpr std::size_t shownCommandEvents = 80;

// The flags can overlap, so the order of the tests decides: an entry that is both resuming and
// paused shows as resuming, and one that is paused and booting shows as suspended. Running is what
// remains when no flag is set.
ControlVMStatus guestStatus(const MacVMEntry& entry) {
    if (entry.resuming) return ControlVMStatus::resuming();
    if (entry.paused) return ControlVMStatus::suspended(entry.suspendedToDisk);
    if (entry.booting) return ControlVMStatus::booting();
    return ControlVMStatus::running();
}

// True only for a merged or skipped chat whose recorded ship time lies at least `ttl` seconds
// back. With a ttl of 300, a chat shipped 299 seconds ago gives false and one shipped 300 seconds
// ago gives true. A chat without a recorded time gives false and so stays listed.
bool shippedLongAgo(const std::optional<ShipStatus>& status, const std::map<SessionID, Date>& shippedAt,
                    const SessionID& id, Date now, double ttl) {
    if (!status || !(status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>())) return false;
    const auto shipped = shippedAt.find(id);
    return shipped != shippedAt.end() && now.secondsSince(shipped->second) >= ttl;
}

// The title and the summary, each trimmed, the blank ones left out, joined by an em dash.
std::string lockTaskOf(const Session& session) {
    // A title of " Fix login " with a blank summary gives "Fix login" with no dangling dash; the
    // dash appears only when both parts hold text.
    std::vector<std::string> parts;
    if (std::string title = text::trimmed(session.title); !title.empty()) parts.push_back(std::move(title));
    if (session.summary)
        if (std::string summary = text::trimmed(*session.summary); !summary.empty())
            parts.push_back(std::move(summary));
    return text::joined(parts, " \u2014 ");
}

// One overlapping wish is enough; an empty list of wishes overlaps nothing.
bool wantsOverlap(const std::vector<std::string>& wanted, const std::string& path) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return DavevaLockManager::overlaps(w, path); });
}

} // namespace

// The background probes are static coroutines that take their arguments by value, so each frame
// owns its copies. The lambdas that start them may be gone by the time a coroutine resumes.
struct AppStoreControlSnapshotBodies {
    // The sample is the next snapshot's, never the one that started the task.
    static asio::awaitable<void> laterTurn() {
        // Posting to the coroutine's own executor suspends it and queues the rest, so the caller's
        // current turn finishes first.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    // Holds the store weakly, so a slow measurement does not keep it alive, while the manager is
    // held strongly because it is in use during the wait.
    static asio::awaitable<void> sampleControl(std::weak_ptr<AppStore> weak,
                                               std::shared_ptr<ContainerManager> containers) {
        // The task may be started on the main thread itself; without this turn a manager that
        // answers at once would end it before the store keeps its handle, and the probe would
        // stay set for good.
        co_await laterTurn();
        std::optional<ContainerResourceSample> sample = co_await containers->controlContainerUsage();
        // Locked only after the wait: if the store went away meanwhile, there is nowhere to put
        // the sample and the probe flag went with it.
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // No sample is an answer too: a container that stopped loses its sample.
        store->setControlUsageSample(std::move(sample));
        // Clearing the probe is what lets the next poll start another measurement.
        store->setControlUsageProbe(std::nullopt);
    }

    // `name` is a copy because it is used again after the wait, when the caller's string may no
    // longer exist.
    static asio::awaitable<void> sampleGuest(std::weak_ptr<AppStore> weak,
                                             std::shared_ptr<MacVMManager> guests, std::string name) {
        co_await laterTurn();
        std::optional<MacVMResourceSample> sample = co_await guests->sampleResourceUsage(name);
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // A guest that gave nothing keeps its last sample; one that left the registry meanwhile
        // is pruned by the next snapshot.
        if (sample) store->modifyMacVMUsageSamples([&](auto& all) { all.insert_or_assign(name, *sample); });
        // The snapshot's pruning may have dropped the name already; the test avoids modifying the
        // set for nothing.
        if (store->macVMUsageProbes().contains(name))
            store->modifyMacVMUsageProbes([&](auto& probes) { probes.erase(name); });
    }
};

// The stored task handle doubles as the gate that allows one control measurement at a time. If a
// measurement takes 5 seconds and polls come every 2, the polls at 2 and 4 seconds return here and
// the one at 6 starts the next.
void AppStore::refreshControlUsageInBackground() {
    std::shared_ptr<ContainerManager> containers = containerManager();
    if (controlUsageProbe() || !containers) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    setControlUsageProbe(startMainTask([weak, containers](TaskHandle) {
        return AppStoreControlSnapshotBodies::sampleControl(weak, containers);
    }));
}

// The gate is per guest, so a slow guest holds back only its own next sample and several guests
// can be measured side by side.
void AppStore::refreshMacVMUsageInBackground(const std::string& name) {
    std::shared_ptr<MacVMManager> guests = macVMManager();
    if (!guests || macVMUsageProbes().contains(name)) return;
    // Registered before the task starts, so the erase at the end of the task cannot come ahead of
    // the insert and leave the name behind.
    modifyMacVMUsageProbes([&](auto& probes) { probes.insert(name); });
    std::weak_ptr<AppStore> weak = weak_from_this();
    startMainTask([weak, guests, name](TaskHandle) {
        return AppStoreControlSnapshotBodies::sampleGuest(weak, guests, name);
    });
}

namespace {

// These facts are what `gather` compares to detect a changed chat. A session field that the panel
// starts to show has to be added here, or a change to it alone would not trigger a rebuild.
ControlChatFacts controlChatFacts(const Session& session) {
    return ControlChatFacts{.id = session.id,
                            .projectID = session.projectID,
                            .title = session.title,
                            .task = lockTaskOf(session),
                            .archived = session.archived,
                            .autoShip = session.autoShip,
                            .shipBranch = session.shipBranch,
                            .parentRef = session.parentRef};
}

// A blank Session carries just the two ship fields into `shipDestination`, so the facts need not
// hold a whole session. If that rule comes to depend on another session field, the field must
// travel through ControlChatFacts too, since here it would have its default value. A chat whose
// project is unknown gets the fixed phrase.
std::string controlShipTarget(const ControlChatFacts& chat, const std::map<ProjectID, Project>& projects) {
    const auto project = projects.find(chat.projectID);
    if (project == projects.end()) return "the default branch";
    Session destination;
    destination.shipBranch = chat.shipBranch;
    destination.parentRef = chat.parentRef;
    return destination.shipDestination(project->second).value;
}

// The lock manager's tables as the panel lists them: files by path in plain string order with
// their holders and the waiters whose wish overlaps them, and every wait with its blockers.
// A chat without a controller here (another Mac's, locking through this one) is titled by its
// identifier.
LockQueueSnapshot controlLockQueue(const std::vector<DavevaLockManager::RawHold>& rawHolds,
                                   const std::vector<DavevaLockManager::RawWait>& waits,
                                   std::vector<std::string> releasing,
                                   const std::map<SessionID, const ControlChatFacts*>& chats) {
    // One entry per chat, filled on first use and shared by the files, waiters and blockers, so a
    // chat has the same title and task everywhere in the snapshot.
    std::map<SessionID, LockParticipant> participants;
    // The returned reference stays valid while later calls add entries, because std::map does not
    // move its nodes. The wait loop below relies on this when it keeps `waiting` across further
    // calls.
    const auto participant = [&](const SessionID& id) -> const LockParticipant& {
        auto [entry, added] = participants.try_emplace(id, LockParticipant{id, id.rawValue(), ""});
        if (added)
            if (const auto found = chats.find(id); found != chats.end()) {
                entry->second.title = found->second->title;
                entry->second.task = found->second->task;
            }
        return entry->second;
    };

    // Sorted as a copy because the caller keeps the tables in their own order for its next
    // comparison. The sort is stable, so holders of the same path stay in table order.
    std::vector<DavevaLockManager::RawHold> holds = rawHolds;
    std::stable_sort(holds.begin(), holds.end(),
                     [](const DavevaLockManager::RawHold& a, const DavevaLockManager::RawHold& b) {
                         return AppStore::plainStringLess(a.path, b.path);
                     });
    // `paths` lists each held path once, in sorted order, and drives the order of the files. Holds
    // of b by A, a by B and b by C sort to a, b, b, which gives the paths a, b and the holders A,
    // C for b.
    std::vector<std::string> paths;
    std::map<std::string, std::vector<LockParticipant>> holders, fileWaiters;
    for (const auto& hold : holds) {
        auto [entry, first] = holders.try_emplace(hold.path);
        if (first) paths.push_back(hold.path);
        entry->second.push_back(participant(hold.session));
    }

    LockQueueSnapshot snapshot;
    for (const auto& wait : waits) {
        const LockParticipant& waiting = participant(wait.session);
        for (const std::string& path : paths) {
            if (!wantsOverlap(wait.delta, path)) continue;
            // The list is created at the first waiter. The search keeps a chat with several
            // overlapping waits from appearing twice under one file.
            std::vector<LockParticipant>& listed = fileWaiters[path];
            if (std::none_of(listed.begin(), listed.end(),
                             [&](const LockParticipant& p) { return p.sessionID == wait.session; }))
                listed.push_back(waiting);
        }
        // A hold blocks a wait when it is in the same domain, belongs to another chat and overlaps
        // a wanted path; a chat's own holds do not count. A chat holding two of the wanted paths
        // is pushed twice here, which is why the list is deduplicated below.
        std::vector<LockParticipant> blockers;
        for (const auto& hold : holds)
            if (hold.domain == wait.domain && hold.session != wait.session &&
                wantsOverlap(wait.delta, hold.path))
                blockers.push_back(participant(hold.session));
        snapshot.waiters.push_back({wait.session, waiting.title, waiting.task, wait.delta,
                                    AppStore::dedupedParticipants(std::move(blockers))});
    }
    // A file that nobody waits for gets an empty waiter list from the lookup. Moving the waiters
    // out is fine because each path comes up once.
    for (const std::string& path : paths)
        snapshot.files.push_back({path, AppStore::dedupedParticipants(holders[path]),
                                  AppStore::dedupedParticipants(std::move(fileWaiters[path]))});
    snapshot.releasing = std::move(releasing);
    return snapshot;
}

// Serves both as what the main thread kept and as what the gathering returns. The objects are
// const, so both threads can hold them at once; a change means a new object, not an edit. Both
// pointers are null before the first gathering.
struct ControlGathered {
    std::shared_ptr<const std::vector<ControlChatFacts>> chats;
    std::shared_ptr<const ControlLockPart> locks;
};

} // namespace

struct AppStoreControlGatherBodies {
    // Off the main thread: each chat's facts from its controller and the lock manager's tables.
    // What did not change is handed back as the object kept, so the main thread tells a change by
    // the pointer alone.
    static asio::awaitable<ControlGathered>
    gather(std::vector<std::shared_ptr<SessionController>> controllers,
           std::shared_ptr<DavevaLockManager> locks, ControlGathered kept) {
        std::vector<ControlChatFacts> chats;
        chats.reserve(controllers.size());
        for (const std::shared_ptr<SessionController>& controller : controllers) {
            const SessionController::Snapshot current = co_await controller->snapshot();
            chats.push_back(controlChatFacts(current.session));
        }
        ControlGathered out;
        // `chats` is moved from only when the lists differ or nothing was kept, so the comparison
        // sees it whole.
        out.chats = kept.chats && *kept.chats == chats
                        ? kept.chats
                        : std::make_shared<const std::vector<ControlChatFacts>>(std::move(chats));

        DavevaLockManager::RawState raw = co_await locks->rawState();
        std::vector<std::string> releasing = co_await locks->allReleasingPaths();
        // The chat list has to be unchanged too, because the queue contains titles and tasks: a
        // renamed chat changes the queue even when no lock moved.
        if (kept.locks && out.chats == kept.chats && kept.locks->holds == raw.holds &&
            kept.locks->waits == raw.waits && kept.locks->releasing == releasing) {
            out.locks = kept.locks;
            co_return out;
        }
        // The map points into `*out.chats`, which `out` keeps alive and which is const, so the
        // pointers hold while the queue is built.
        std::map<SessionID, const ControlChatFacts*> byID;
        for (const ControlChatFacts& chat : *out.chats)
            byID.try_emplace(chat.id, &chat);
        auto part = std::make_shared<ControlLockPart>();
        // The queue is built before the raw tables are moved into the part, since it reads them by
        // reference.
        part->queue = controlLockQueue(raw.holds, raw.waits, releasing, byID);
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
    // The keeper owns the token, so a strong pointer in the callback could make a cycle that keeps
    // both alive.
    std::weak_ptr<ControlSnapshotKeeper> weak = keeper;
    (keeper.get()->*part).token = withObservationTracking(std::forward<Build>(build), [weak, part] {
        // A write only sets the flag. However many writes fall between two polls, the rebuild
        // happens once, at the next poll.
        if (std::shared_ptr<ControlSnapshotKeeper> kept = weak.lock()) (kept.get()->*part).stale = true;
    });
    (keeper.get()->*part).stale = false;
}

} // namespace

// Runs on the main thread and hands the gathering to the engine executor. Other main-thread work
// can run at each wait, so store state is read at the point of use instead of being held by
// reference across waits.
asio::awaitable<ControlSnapshot> AppStore::controlSnapshot() {
    requireMainThread(*mainExecutor(), "controlSnapshot");
    // Keeps the store alive until the coroutine ends, even if the caller lets go of it during a
    // wait.
    auto self = shared_from_this();
    if (!controlKeeper_) controlKeeper_ = std::make_shared<ControlSnapshotKeeper>();
    const std::shared_ptr<ControlSnapshotKeeper> keeper = controlKeeper_;

    ControlSnapshot snapshot;
    const bool serviceEnabled =
        ContainerServiceSettings::readBoolean(userDefaults(), ContainerServiceSettings::serviceEnabledKey);
    co_await openChat_->refreshContainerDownload();

    ControlContainerInfo& container = snapshot.container;
    container.serviceEnabled = serviceEnabled;
    // With the service off or no manager, the container shows as absent, with no entries and no
    // usage.
    if (std::shared_ptr<ContainerManager> containers = containerManager(); serviceEnabled && containers) {
        const ControlContainerStatus status = co_await containers->controlContainerStatus();
        container.exists = status.exists;
        container.running = status.running;
        std::vector<SharedControlContainer> entries = co_await containers->controlContainers();
        for (SharedControlContainer& entry : entries)
            container.entries.push_back({std::move(entry.typeLabel), std::move(entry.name), entry.running});
        if (container.running) {
            // The refresh merely starts a measurement, so the sample read next is the last
            // finished one. The first poll after a start therefore shows no usage, and a later one
            // fills it in.
            refreshControlUsageInBackground();
            container.usage = controlUsageSample();
        } else if (controlUsageSample()) {
            // Dropped so that a container that starts again does not open with figures from its
            // earlier run.
            setControlUsageSample(std::nullopt);
        }
    }

    // The gathering runs on another executor, so it gets its own list of controllers and never
    // touches the store's map, which may change meanwhile.
    std::vector<std::shared_ptr<SessionController>> visiting;
    visiting.reserve(controllers().size());
    for (const auto& [id, controller] : controllers())
        visiting.push_back(controller);
    // Named arguments, not temporaries of the awaiting expression, which g++ 12 destroys twice.
    ControlGathered kept{keeper->chats, keeper->locks};
    auto gathering = AppStoreControlGatherBodies::gather(std::move(visiting), lockManager(), std::move(kept));
    const ControlGathered gathered = co_await runOn(engineExecutor(), std::move(gathering));
    // Tracking notices writes to properties the build reads; a replaced chat list is not such a
    // write, so the part is marked stale by hand.
    if (gathered.chats != keeper->chats) {
        keeper->chats = gathered.chats;
        keeper->chatPart.stale = true;
    }
    keeper->locks = gathered.locks;

    const Date now = this->now()();
    // Time passing is not a write either, so a shipped chat's departure needs its own check. With
    // a ttl of 600 seconds and a merge at 12:00:00, the expiry is 12:10:00, and the first poll at
    // or after it rebuilds the list without that chat.
    if (keeper->chatPart.stale || (keeper->autoshipExpiry && now >= *keeper->autoshipExpiry))
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::chatPart, [&] {
            std::set<ProjectID> controlProjects;
            for (const auto& [id, project] : projectsByID())
                if (ProjectCloner::isControlled(project.rootPath)) controlProjects.insert(id);
            keeper->controlProjects = static_cast<std::int64_t>(controlProjects.size());
            // The results live in the keeper across builds, so they are reset here; otherwise the
            // counts and entries of the last build would be added to.
            keeper->activeSessions = 0;
            keeper->autoship.clear();
            keeper->guestOwners.clear();
            keeper->autoshipExpiry.reset();
            const double ttl = autoshipShippedTTL();
            for (const ControlChatFacts& chat : *keeper->chats) {
                // Owners are recorded before the filter below, because a guest may belong to an
                // archived chat or to a chat outside the Control projects and still needs its
                // title.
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
                if (const auto found = shipStatuses().find(chat.id); found != shipStatuses().end())
                    status = found->second;
                // A chat with auto-ship off stays listed as long as it has a ship status.
                if (!chat.autoShip && !status) continue;
                if (shippedLongAgo(status, shippedAt(), chat.id, now, ttl)) continue;
                if (status && (status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>()))
                    if (const auto shipped = shippedAt().find(chat.id); shipped != shippedAt().end()) {
                        // Keeps the earliest departure. If two chats leave at 12:05 and 12:08, the
                        // expiry is 12:05, and the rebuild at that time sets it to 12:08.
                        const Date leaves = shipped->second.addingSeconds(ttl);
                        if (!keeper->autoshipExpiry || leaves < *keeper->autoshipExpiry)
                            keeper->autoshipExpiry = leaves;
                    }
                keeper->autoship.push_back(
                    {chat.id, chat.title, controlShipTarget(chat, projectsByID()), std::move(status)});
            }
            std::stable_sort(keeper->autoship.begin(), keeper->autoship.end(),
                             [](const AutoshipEntry& a, const AutoshipEntry& b) {
                                 return localizedTitleLess(a.title, b.title);
                             });
        });
    container.activeSessions = keeper->activeSessions;
    container.controlProjects = keeper->controlProjects;
    snapshot.autoship = keeper->autoship;

    container.cpus = ContainerServiceSettings::controlContainerCPUs(userDefaults());
    container.memoryGiB = ContainerServiceSettings::controlContainerMemoryGiB(userDefaults());

    if (std::shared_ptr<MacVMManager> guests = macVMManager()) {
        const std::vector<MacVMEntry> registry = co_await guests->runningVMs();
        // Taken from the same registry reading as the rows, so a guest shown below cannot lose its
        // sample to the pruning.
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
            // The guest's name is the only link to its chat. A guest that matches no chat gets a
            // title from its system and no session identifier.
            if (const auto owner = keeper->guestOwners.find(entry.name); owner != keeper->guestOwners.end()) {
                row.sessionID = owner->second.id;
                row.title = owner->second.title;
            } else {
                row.title = entry.os == GuestOS::linux ? "Linux VM" : "macOS VM";
            }
            // A suspended or booting guest may still have a stored sample, but it is not shown, as
            // it describes an earlier moment.
            const bool running = row.status.is<ControlVMStatus::Running>();
            if (running)
                if (const auto sample = macVMUsageSamples().find(entry.name);
                    sample != macVMUsageSamples().end())
                    row.usage = sample->second;
            row.stoppable = true;
            snapshot.vms.push_back(std::move(row));
            // Uses `entry.name` because `row` has been moved from, and `running` was worked out
            // before that move.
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

    // Set on every call, since the gathering always returns a lock part, either the kept one or a
    // new one.
    snapshot.locks = keeper->locks->queue;
    if (keeper->activityPart.stale)
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::activityPart,
                            [&] { keeper->activity = gitInterceptorEvents(); });
    snapshot.activity = keeper->activity;
    if (keeper->commandsPart.stale)
        controlTrackedBuild(keeper, &ControlSnapshotKeeper::commandsPart, [&] {
            const std::vector<CommandInterceptorEvent>& commands = commandInterceptorEvents();
            // The minimum keeps the end iterator inside the list: 30 events give 30, and 200 give
            // the first 80.
            keeper->commands.assign(commands.begin(),
                                    commands.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(commands.size(), shownCommandEvents)));
        });
    snapshot.commands = keeper->commands;
    co_return snapshot;
}

// Builds the same queue as the panel's snapshot but without the keeper: the tables are read
// afresh, and only chats that hold or wait for a lock are asked for their facts.
asio::awaitable<LockQueueSnapshot> AppStore::lockQueueSnapshot() {
    requireMainThread(*mainExecutor(), "lockQueueSnapshot");
    auto self = shared_from_this();
    std::shared_ptr<DavevaLockManager> locks = lockManager();
    const DavevaLockManager::RawState raw = co_await locks->rawState();

    std::vector<ControlChatFacts> facts;
    std::set<SessionID> seen;
    // Returns null for a chat already visited or without a controller. The shared pointer is a
    // copy, so the controller outlives the wait below even if the store drops it meanwhile.
    const auto visit = [&](const SessionID& id) {
        if (!seen.insert(id).second) return std::shared_ptr<SessionController>();
        const auto found = controllers().find(id);
        return found == controllers().end() ? std::shared_ptr<SessionController>() : found->second;
    };
    std::vector<SessionID> taking;
    for (const auto& hold : raw.holds)
        taking.push_back(hold.session);
    for (const auto& wait : raw.waits)
        taking.push_back(wait.session);
    for (const SessionID& id : taking)
        if (std::shared_ptr<SessionController> controller = visit(id)) {
            const SessionController::Snapshot current = co_await controller->snapshot();
            facts.push_back(controlChatFacts(current.session));
        }
    // Built only once `facts` is complete, because a later push_back could reallocate the vector
    // and leave these pointers dangling.
    std::map<SessionID, const ControlChatFacts*> byID;
    for (const ControlChatFacts& chat : facts)
        byID.try_emplace(chat.id, &chat);
    std::vector<std::string> releasing = co_await locks->allReleasingPaths();
    co_return controlLockQueue(raw.holds, raw.waits, std::move(releasing), byID);
}

} // namespace morvane
