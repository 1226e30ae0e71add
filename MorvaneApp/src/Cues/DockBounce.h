#pragma once

// The attention request for chats that keep waiting: once the store has wanted it for a
// minute, the main window is flagged until the user comes back or the store stops wanting it.
// One episode of waiting chats flags once. Main thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "Cues/UserAttention.h"

namespace morvane {

class CueScheduler;
class CueWait;
class SettingsStore;

class DockBounce {
public:
    static constexpr std::string_view isEnabledKey = "morvane.chat.dockBounce";
    // How long the request must stay wanted before the window is flagged.
    static constexpr std::chrono::milliseconds delay{60'000};

    DockBounce(UserAttention& attention, CueScheduler& scheduler);
    ~DockBounce();
    DockBounce(const DockBounce&) = delete;
    DockBounce& operator=(const DockBounce&) = delete;

    // The application's, over the main window and the main thread's timers.
    static DockBounce& shared();

    // "morvane.chat.dockBounce", read at each use; absent or no boolean reads as true.
    static bool isEnabled(const SettingsStore& settings);

    // The store's bounce hook. Wanted: starts the minute's wait when the setting is on and
    // nothing is pending or flagged. Not wanted: cancels the wait and withdraws the flag,
    // whatever the setting.
    void update(bool wanted, const SettingsStore& settings);

private:
    void arm();

    UserAttention& attention_;
    CueScheduler& scheduler_;
    std::unique_ptr<CueWait> timer_;
    std::optional<UserAttention::Request> request_;
};

} // namespace morvane
