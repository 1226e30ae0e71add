/*
 * Feeds two maps, one of pictures and one of overlay states, from a coroutine running on the
 * monitor store's main executor. setCandidates trims both maps to the new chats and starts a fresh
 * loop when needed; each loop alternates captureAll with a rest. Signals announce map changes, so
 * a view can read image and overlayState again when one fires. Since every co_await lets other
 * main thread code run, a loop is stopped through its token, and the object's existence is watched
 * through a QPointer.
 */
#include "VMViews/VMMonitorPiPSnapshotStore.h"

#include <QPointer>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "VMViews/VMMonitorPanel.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::vector<SessionID> idsOf(const std::vector<Session>& sessions) {
    std::vector<SessionID> ids;
    ids.reserve(sessions.size());
    for (const Session& session : sessions)
        ids.push_back(session.id);
    return ids;
}

// The result tells whether an entry was really removed, which lets the caller signal only on a
// change.
template <typename Map> bool keepOnly(Map& map, const std::vector<SessionID>& ids) {
    return std::erase_if(
               map, [&](const auto& entry) { return std::ranges::find(ids, entry.first) == ids.end(); }) > 0;
}

} // namespace

// One token belongs to one loop, so cancelling the old loop leaves its successor untouched.
struct VMMonitorPiPSnapshotStore::LoopToken {
    bool cancelled = false;
};

// A static coroutine holding a QPointer rather than a member function, so that its frame stays
// valid after the snapshot store is destroyed during a rest.
struct VMMonitorPiPSnapshotStore::Loop {
    static asio::awaitable<void> run(QPointer<VMMonitorPiPSnapshotStore> self,
                                     std::shared_ptr<LoopToken> token,
                                     std::shared_ptr<MonotonicClock> clock) {
        for (;;) {
            if (!self || token->cancelled) co_return;
            co_await self->captureAll();
            // Checked again because the pass suspends, and a restart, a clear or the object's end
            // can come in between; a cancelled loop then skips the rest.
            if (!self || token->cancelled) co_return;
            co_await sleepFor(*clock, restNanos);
        }
    }
};

VMMonitorPiPSnapshotStore& VMMonitorPiPSnapshotStore::shared() {
    static auto* store = new VMMonitorPiPSnapshotStore;
    return *store;
}

void VMMonitorPiPSnapshotStore::setCandidates(std::vector<Session> sessions,
                                              const std::shared_ptr<VMMonitorStore>& store) {
    store_ = store;
    const std::vector<SessionID> ids = idsOf(sessions);
    // Compared before the list is moved in. From A, B to B, A counts as a change and restarts the
    // loop; A, B with other session details does not, though the new details are still stored.
    const bool same = ids == idsOf(sessions_);
    sessions_ = std::move(sessions);
    Q_EMIT sessionsChanged();
    // Chats that stay keep their pictures, so a card never turns empty when the list changes.
    if (keepOnly(snapshots_, ids)) Q_EMIT snapshotsChanged(std::nullopt);
    if (keepOnly(overlayStates_, ids)) Q_EMIT overlayStatesChanged(std::nullopt);
    // An empty list has already emptied both maps through keepOnly, so clear has only the loop
    // left to stop here.
    if (sessions_.empty()) {
        clear();
    } else if (!same || !loop_) {
        restart();
    }
}

void VMMonitorPiPSnapshotStore::clear() {
    if (loop_) loop_->cancelled = true;
    loop_.reset();
    if (!sessions_.empty()) {
        sessions_.clear();
        Q_EMIT sessionsChanged();
    }
    if (!snapshots_.empty()) {
        snapshots_.clear();
        Q_EMIT snapshotsChanged(std::nullopt);
    }
    if (!overlayStates_.empty()) {
        overlayStates_.clear();
        Q_EMIT overlayStatesChanged(std::nullopt);
    }
}

QImage VMMonitorPiPSnapshotStore::image(const SessionID& id) const {
    const auto found = snapshots_.find(id);
    return found == snapshots_.end() ? QImage() : found->second;
}

std::optional<VMMonitorOverlayState> VMMonitorPiPSnapshotStore::overlayState(const SessionID& id) const {
    const auto found = overlayStates_.find(id);
    return found == overlayStates_.end() ? std::nullopt : std::optional(found->second);
}

void VMMonitorPiPSnapshotStore::restart() {
    // The old loop finishes the pass it is in and starts no other.
    if (loop_) loop_->cancelled = true;
    loop_.reset();
    const std::shared_ptr<VMMonitorStore> store = store_.lock();
    // loop_ stays null here, so isCapturing is false and the next setCandidates with chats tries
    // again even if their ids are the same.
    if (!store) return;
    loop_ = std::make_shared<LoopToken>();
    ++loopsStarted_;
    asio::co_spawn(
        store->mainExecutor, Loop::run(QPointer(this), loop_, store->clock), [](std::exception_ptr error) {
            if (error)
                logDroppedError(LogCategory::platform, "The picture in picture's snapshots ended", error);
        });
}

asio::awaitable<void> VMMonitorPiPSnapshotStore::captureAll() {
    // This strong reference lasts for the whole pass and keeps the guests reference below valid
    // across the awaits.
    std::shared_ptr<VMMonitorStore> store = store_.lock();
    if (!store) co_return;
    ++passesStarted_;
    QPointer<VMMonitorPiPSnapshotStore> self(this);
    VMMonitorGuests& guests = *store->guests;
    const std::vector<MacVMEntry> entries = co_await guests.runningMacVMs();
    // A copy, since setCandidates or clear can change sessions_ while the loop below is suspended,
    // which would invalidate its iteration.
    const std::vector<Session> sessions = sessions_;
    for (const Session& session : sessions) {
        if (!self) co_return;
        const std::string macName = MacVMManager::vmName(session.id);
        const std::string linuxName = MacVMManager::linuxVMName(session.id);
        // A chat's guest may run under either of two names; the first running entry that matches
        // either one is used.
        const auto found = std::ranges::find_if(
            entries, [&](const MacVMEntry& e) { return e.name == macName || e.name == linuxName; });
        if (found == entries.end()) {
            if (snapshots_.erase(session.id) > 0) Q_EMIT snapshotsChanged(session.id);
            if (overlayStates_.erase(session.id) > 0) Q_EMIT overlayStatesChanged(session.id);
            continue;
        }
        std::optional<std::vector<std::uint8_t>> data = co_await guests.captureMacVMScreenData(found->name);
        if (!self) co_return;
        // With no data or an undecodable picture the map is left alone, so the card goes on
        // showing the last good picture.
        if (data) {
            QImage picture = co_await VMMonitorPanel::decode(std::move(*data), store->decodeExecutor);
            if (!self) co_return;
            if (!picture.isNull()) {
                snapshots_[session.id] = std::move(picture);
                Q_EMIT snapshotsChanged(session.id);
            }
        }
        std::optional<VMMonitorOverlayState> overlay;
        // The order sets the priority: a paused guest is asked nothing more, and working in
        // background wins over waiting. With none of the three, the old overlay is erased below.
        if (found->paused) {
            overlay = VMMonitorOverlayState::paused;
        } else if (co_await guests.macVMWorkingInBackground(found->name)) {
            overlay = VMMonitorOverlayState::workingInBackground;
        } else if (co_await guests.macVMIsWaiting(found->name)) {
            overlay = VMMonitorOverlayState::waiting;
        }
        if (!self) co_return;
        if (overlay) {
            overlayStates_[session.id] = *overlay;
            Q_EMIT overlayStatesChanged(session.id);
        } else if (overlayStates_.erase(session.id) > 0) {
            Q_EMIT overlayStatesChanged(session.id);
        }
    }
}

} // namespace morvane
