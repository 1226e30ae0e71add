/*
 * Turns lists of running guests into the open chat's monitor panel state and the floating picture
 * in picture. Lists reach AutoVMMonitor::apply from three coroutines in Tasks: watch reads the
 * change stream, reconcile re-reads on a timer, reapply reuses the last list. They share self_, a
 * cell holding the monitor's address that the destructor nulls, so each can tell after a wait
 * whether the monitor still exists. apply settles held_ and candidates_, and syncPictureInPicture
 * shows or hides from those two alone, so it can also run between passes without waiting.
 */
#include "Panels/AutoVMMonitor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace asio = boost::asio;

GuestChangeStream::~GuestChangeStream() = default;
PictureInPicture::~PictureInPicture() = default;

asio::awaitable<std::optional<std::vector<MacVMEntry>>> NoGuestChanges::nextChange() {
    // The first call yields an empty list, which still drives one full pass in watch; the second
    // yields none, which ends that loop.
    if (yielded_) co_return std::nullopt;
    yielded_ = true;
    co_return std::vector<MacVMEntry>{};
}

asio::awaitable<std::vector<MacVMEntry>> NoGuestChanges::runningGuests() {
    co_return std::vector<MacVMEntry>{};
}

StoreGuestChanges::StoreGuestChanges(std::weak_ptr<AppStoreState> store, Guests& guests)
    : store_(std::move(store)), guests_(guests) {}

StoreGuestChanges::~StoreGuestChanges() = default;

asio::awaitable<std::optional<std::vector<MacVMEntry>>> StoreGuestChanges::nextChange() {
    if (!changes_) {
        // The store is held as a local across the subscription, because guests_ may be reached
        // only while it lives. Once changes_ is set, later calls read the stream without taking
        // the store again.
        const std::shared_ptr<AppStoreState> store = store_.lock();
        if (!store) co_return std::nullopt;
        changes_ = co_await guests_.macVMChanges();
    }
    co_return co_await changes_->next();
}

asio::awaitable<std::vector<MacVMEntry>> StoreGuestChanges::runningGuests() {
    const std::shared_ptr<AppStoreState> store = store_.lock();
    // A store that is gone reads as no running guests, not as an error.
    if (!store) co_return std::vector<MacVMEntry>{};
    co_return co_await guests_.runningMacVMs();
}

void PiPSelection::setFeatured(std::optional<SessionID> id) {
    // Setting the same pick again is silent. This also stops a loop: apply clears a stale pick,
    // the listener starts another pass, and that pass finds nothing left to clear.
    if (id == featured_) return;
    featured_ = std::move(id);
    if (listener_) listener_();
}

namespace {

// A chat can own two guests, one under its Mac name and one under its Linux name; either of them
// counts.
bool namesGuestOf(const std::vector<std::string>& names, const SessionID& id) {
    const std::string mac = MacVMManager::vmName(id);
    const std::string linuxGuest = MacVMManager::linuxVMName(id);
    return std::ranges::any_of(names,
                               [&](const std::string& name) { return name == mac || name == linuxGuest; });
}

// Completion handler of the spawned tasks: error is null when a task ends normally. An exception
// leaving apply also ends the loop that awaited it, so a failure in watch stops watch while
// reconcile goes on.
void logPassFailure(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "A pass over the running guests failed", error);
}

} // namespace

std::optional<SessionID> pictureInPictureVMSessionID(const std::vector<std::string>& runningVMNames,
                                                     const std::optional<SessionID>& openSessionID,
                                                     const std::optional<SessionID>& currentSessionID,
                                                     const std::vector<SessionSummary>& summaries) {
    const std::vector<SessionID> ids =
        Guests::pictureInPictureVMSessionIDs(runningVMNames, openSessionID, currentSessionID, summaries);
    if (!ids.empty()) return ids.front();
    // The open chat is named only when no other chat is eligible. syncPictureInPicture does not
    // float it, but having it in held_ lets it float at once when the user opens another chat.
    if (openSessionID && namesGuestOf(runningVMNames, *openSessionID)) return openSessionID;
    return std::nullopt;
}

struct AutoVMMonitor::Tasks {
    static asio::awaitable<void> watch(std::weak_ptr<AutoVMMonitor*> self,
                                       std::shared_ptr<GuestChangeStream> guests) {
        for (;;) {
            // The task owns its share of the stream, so this wait may outlast the monitor; self is
            // therefore locked only after it. Holding alive keeps the cell, not the monitor, which
            // is why *alive is tested as well.
            std::optional<std::vector<MacVMEntry>> next = co_await guests->nextChange();
            if (!next) co_return;
            std::shared_ptr<AutoVMMonitor*> alive = self.lock();
            if (!alive || !*alive) co_return;
            // Awaiting the pass here means watch never overlaps itself; overlapping passes come
            // from reconcile and reapply.
            co_await (*alive)->apply(std::move(*next));
        }
    }

    static asio::awaitable<void> reconcile(std::weak_ptr<AutoVMMonitor*> self,
                                           std::shared_ptr<GuestChangeStream> guests,
                                           std::shared_ptr<MonotonicClock> clock,
                                           std::uint64_t intervalNanos) {
        for (;;) {
            // Sleeps first, so the first re-read comes one full interval after start. The expiry
            // test that follows spares a query when the monitor went away during the sleep.
            co_await sleepFor(*clock, intervalNanos);
            if (self.expired()) co_return;
            std::vector<MacVMEntry> running = co_await guests->runningGuests();
            std::shared_ptr<AutoVMMonitor*> alive = self.lock();
            if (!alive || !*alive) co_return;
            co_await (*alive)->apply(std::move(running));
        }
    }

    static asio::awaitable<void> reapply(std::weak_ptr<AutoVMMonitor*> self) {
        std::shared_ptr<AutoVMMonitor*> alive = self.lock();
        if (!alive || !*alive) co_return;
        // The list is read when the task runs, not when reapply was asked for, and is passed by
        // value, so the pass has its own copy.
        co_await (*alive)->apply((*alive)->lastKnownRunningVMs_);
    }
};

AutoVMMonitor::AutoVMMonitor(std::shared_ptr<AppStoreState> store, OpenChat& openChat,
                             SettingsStore& settings, PanelLayoutStore& panels,
                             std::shared_ptr<GuestChangeStream> guests, PictureInPicture& pip,
                             PiPSelection& selection)
    : store_(std::move(store)), openChat_(openChat), settings_(settings), panels_(panels),
      guests_(std::move(guests)), pip_(pip), selection_(selection),
      self_(std::make_shared<AutoVMMonitor*>(this)) {
    // With a stream always present, start and the tasks need no null check.
    if (!guests_) guests_ = std::make_shared<NoGuestChanges>();
    selection_.onChange([this] { reapply(); });
}

AutoVMMonitor::~AutoVMMonitor() {
    // The listener captures this and selection_ is only borrowed, so it must be taken off before
    // the monitor goes.
    selection_.onChange({});
    // A pass still waiting for a snapshot finds the monitor gone when it resumes.
    *self_ = nullptr;
}

void AutoVMMonitor::start(std::shared_ptr<MonotonicClock> clock, std::uint64_t intervalNanos) {
    const asio::any_io_executor main = store_->mainExecutor()->asioExecutor();
    asio::co_spawn(main, Tasks::watch(self_, guests_), logPassFailure);
    if (clock)
        asio::co_spawn(main, Tasks::reconcile(self_, guests_, std::move(clock), intervalNanos),
                       logPassFailure);
}

void AutoVMMonitor::reapply() {
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), Tasks::reapply(self_), logPassFailure);
}

void AutoVMMonitor::settingsChanged() {
    reapply();
}

void AutoVMMonitor::openSessionChanged() {
    // Cleared before the new pass is started, so that its call to autoRevealVMMonitor comes after
    // the dismissal is lifted.
    panels_.setVMMonitorDismissed(false);
    // Acts on the held chat of the last pass without waiting: if the chat just opened is the one
    // floating, it is hidden now, not after the snapshots of the new pass.
    syncPictureInPicture();
    reapply();
}

bool AutoVMMonitor::openSessionHasRunningVM(const std::vector<std::string>& names) const {
    const std::optional<SessionID>& open = store_->openSessionID();
    return open && namesGuestOf(names, *open);
}

asio::awaitable<void> AutoVMMonitor::apply(std::vector<MacVMEntry> running) {
    // The pass may outlive the monitor while it waits for a snapshot.
    std::weak_ptr<AutoVMMonitor*> weak = self_;
    // The pass holds the store, so that the open chat is there whatever became of the monitor.
    std::shared_ptr<AppStoreState> store = store_;
    OpenChat& openChat = openChat_;
    // Must be asked after each wait and before any member is touched, since the destructor may
    // have run in between.
    const auto gone = [&weak] {
        std::shared_ptr<AutoVMMonitor*> alive = weak.lock();
        return !alive || !*alive;
    };

    if (running != lastKnownRunningVMs_) lastKnownRunningVMs_ = running;
    std::vector<std::string> names;
    names.reserve(running.size());
    for (const MacVMEntry& entry : running)
        names.push_back(entry.name);

    const bool hasVM = openSessionHasRunningVM(names);
    if (hasVM != openSessionHasVM_) openSessionHasVM_ = hasVM;

    const std::optional<SessionID> featured = selection_.featured();
    const std::vector<SessionID> ids =
        Guests::pictureInPictureVMSessionIDs(names, store->openSessionID(), featured, store->summaries());
    // The user's pick no longer has a running guest, or is now the open chat.
    if (featured && std::ranges::find(ids, *featured) == ids.end()) selection_.setFeatured(std::nullopt);

    // The user's pick comes first; without one, the chat already held is passed as the current
    // one.
    std::optional<SessionID> preferred = featured;
    if (!preferred && held_) preferred = held_->id;
    const std::optional<SessionID> target =
        pictureInPictureVMSessionID(names, store->openSessionID(), preferred, store->summaries());

    const std::optional<SessionID> heldID = held_ ? std::optional<SessionID>(held_->id) : std::nullopt;
    // An unchanged id keeps the held session and costs no snapshot. If A is held and the target
    // becomes B, B's snapshot is awaited; if the target is the open chat, the store's session is
    // taken directly.
    if (heldID != target) {
        if (target == store->openSessionID()) {
            held_ = store->openSession();
        } else if (target) {
            std::optional<SessionController::Snapshot> snapshot = co_await openChat.liveSnapshot(*target);
            if (gone()) co_return;
            // A chat that yields no snapshot leaves nothing held, so the picture in picture is
            // hidden at the end of the pass.
            held_ = snapshot ? std::optional<Session>(std::move(snapshot->session)) : std::nullopt;
        } else {
            held_.reset();
        }
    }

    std::vector<Session> candidates;
    // Candidates keep the order of ids. The held chat is reused without a second snapshot, and a
    // chat without a snapshot is left out. With ids A, B, C, B held and no snapshot for C, the
    // result is A, B.
    for (const SessionID& id : ids) {
        if (held_ && held_->id == id) {
            candidates.push_back(*held_);
            continue;
        }
        std::optional<SessionController::Snapshot> snapshot = co_await openChat.liveSnapshot(id);
        if (gone()) co_return;
        if (snapshot) candidates.push_back(std::move(snapshot->session));
    }
    if (candidates != candidates_) candidates_ = std::move(candidates);

    if (MacVMSettings::autoOpenVMMonitors(settings_) && hasVM)
        panels_.autoRevealVMMonitor();
    else
        panels_.autoCloseVMMonitor();
    // Comes after both held_ and candidates_ are settled, so that show gets the pair from this
    // pass. A pass that found the monitor gone never gets here and is not counted.
    syncPictureInPicture();
    ++passesFinished_;
}

void AutoVMMonitor::syncPictureInPicture() {
    const std::optional<SessionID>& open = store_->openSessionID();
    // Three things must hold: the setting is on, a chat is held, and it is not the open one. With
    // no open chat, any held chat floats.
    if (MacVMSettings::pictureInPictureVMMonitors(settings_) && held_ && (!open || *open != held_->id))
        pip_.show(*held_, candidates_);
    else
        pip_.hide();
}

} // namespace morvane
