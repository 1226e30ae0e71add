#pragma once

// Keeps the main window's two views of running guests in step with what runs: the VM Monitor
// panel of the open chat (revealed while its guest runs and monitors open by themselves,
// removed again when not) and the floating picture in picture, which shows the guest of
// another chat than the open one and offers the other running guests beside it.
//
// A pass takes one complete list of the guests and works out both; passes come from the
// guests' change stream, a 30-second reconciliation, and the window's change handlers. Passes
// may overlap where they wait for a chat's snapshot; the last to finish wins, and state is
// written only when it changes. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Guests;
class OpenChat;
class MonotonicClock;
class PanelLayoutStore;
class SettingsStore;

// The guests this computer's VM engine holds, as the store follows them.
class GuestChangeStream {
public:
    virtual ~GuestChangeStream();
    // The next complete list of guests; only the newest is kept while the caller is busy. None
    // once the stream has ended.
    virtual boost::asio::awaitable<std::optional<std::vector<MacVMEntry>>> nextChange() = 0;
    // The list at the moment of the call.
    virtual boost::asio::awaitable<std::vector<MacVMEntry>> runningGuests() = 0;
};

// A store without a guest runtime: one empty list, then the end; nothing runs.
// The store's guests: its registry stream, subscribed at the first read; once the store is
// gone, the stream's end.
class StoreGuestChanges final : public GuestChangeStream {
public:
    // `guests` is reached only while the state can be held.
    StoreGuestChanges(std::weak_ptr<AppStoreState> store, Guests& guests);
    ~StoreGuestChanges() override;
    boost::asio::awaitable<std::optional<std::vector<MacVMEntry>>> nextChange() override;
    boost::asio::awaitable<std::vector<MacVMEntry>> runningGuests() override;

private:
    std::weak_ptr<AppStoreState> store_;
    Guests& guests_;
    std::unique_ptr<EventStream<std::vector<MacVMEntry>>> changes_;
};

class NoGuestChanges final : public GuestChangeStream {
public:
    boost::asio::awaitable<std::optional<std::vector<MacVMEntry>>> nextChange() override;
    boost::asio::awaitable<std::vector<MacVMEntry>> runningGuests() override;

private:
    bool yielded_ = false;
};

// The floating picture in picture.
class PictureInPicture {
public:
    virtual ~PictureInPicture();
    // Shows `session`'s guest (or the featured candidate's) and offers `candidates`.
    virtual void show(const Session& session, const std::vector<Session>& candidates) = 0;
    virtual void hide() = 0;
};

// The chat the user picked among the picture in picture's candidates, shared by the window
// that offers them and the passes that honour the pick.
class PiPSelection {
public:
    const std::optional<SessionID>& featured() const { return featured_; }
    // Calls the listener when the pick changes.
    void setFeatured(std::optional<SessionID> id);
    void onChange(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    std::optional<SessionID> featured_;
    std::function<void()> listener_;
};

// The chat to float: the first eligible other chat, else the open chat when its own guest
// runs, else none.
std::optional<SessionID> pictureInPictureVMSessionID(const std::vector<std::string>& runningVMNames,
                                                     const std::optional<SessionID>& openSessionID,
                                                     const std::optional<SessionID>& currentSessionID,
                                                     const std::vector<SessionSummary>& summaries);

class AutoVMMonitor {
public:
    static constexpr std::uint64_t reconcileIntervalNanos = 30'000'000'000ULL;

    AutoVMMonitor(std::shared_ptr<AppStoreState> store, OpenChat& openChat, SettingsStore& settings,
                  PanelLayoutStore& panels, std::shared_ptr<GuestChangeStream> guests, PictureInPicture& pip,
                  PiPSelection& selection);
    ~AutoVMMonitor();
    AutoVMMonitor(const AutoVMMonitor&) = delete;
    AutoVMMonitor& operator=(const AutoVMMonitor&) = delete;

    // Follows the change stream, and every `intervalNanos` on `clock` re-reads the running
    // guests (no reconciliation without a clock). Both end with this object.
    void start(std::shared_ptr<MonotonicClock> clock, std::uint64_t intervalNanos = reconcileIntervalNanos);

    // One pass over a list of running guests.
    boost::asio::awaitable<void> apply(std::vector<MacVMEntry> running);
    // Shows or hides the picture in picture for the current state, at once.
    void syncPictureInPicture();
    // Whether one of `names` is a guest of the open chat.
    bool openSessionHasRunningVM(const std::vector<std::string>& names) const;

    // The window's change handlers.
    void settingsChanged();
    void openSessionChanged();
    void activationChanged() { syncPictureInPicture(); }
    void vmMonitorPresenceChanged() { syncPictureInPicture(); }

    const std::vector<MacVMEntry>& lastKnownRunningVMs() const { return lastKnownRunningVMs_; }
    bool openSessionHasVM() const { return openSessionHasVM_; }
    const std::optional<Session>& pictureInPictureVMSession() const { return held_; }
    const std::vector<Session>& pictureInPictureVMCandidates() const { return candidates_; }
    // Passes finished since the monitor was made (tests wait on it).
    int passesFinished() const { return passesFinished_; }

private:
    struct Tasks;
    // A pass over the last list, in a task of its own.
    void reapply();

    std::shared_ptr<AppStoreState> store_;
    OpenChat& openChat_;
    SettingsStore& settings_;
    PanelLayoutStore& panels_;
    std::shared_ptr<GuestChangeStream> guests_;
    PictureInPicture& pip_;
    PiPSelection& selection_;
    // Reset when this object goes: the tasks it started see that and end.
    std::shared_ptr<AutoVMMonitor*> self_;

    std::vector<MacVMEntry> lastKnownRunningVMs_;
    bool openSessionHasVM_ = false;
    std::optional<Session> held_;
    std::vector<Session> candidates_;
    int passesFinished_ = 0;
};

} // namespace morvane
