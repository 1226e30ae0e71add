#pragma once

// The one owner of the daemon's leases and of what it changed about system sleep. Sleep is held
// off while at least one lease is held; the setting found before the first lease is put back
// after the last one. That setting is written to a recovery file before sleep is changed, so
// that a daemon that died while holding puts it back at its next start.
//
// The recovery file goes only after the setting was put back: a restore that failed is tried
// again at the next start, and a first lease taken meanwhile keeps the saved setting rather
// than the one the failed restore left behind.
//
// Not thread-safe: the daemon serves every connection from one thread, in arrival order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "SleepControl.h"

namespace morvane::powerhelper {

class FullWakeCoordinator {
public:
    using Lease = std::uint64_t;

    // Restores the setting saved in `recoveryFile`, if there is one, before it returns.
    FullWakeCoordinator(SleepControl& control, std::filesystem::path recoveryFile);

    // Takes `lease`; taking a lease held already changes nothing. Nothing on success, else
    // why sleep could not be disabled for the first lease (which is then not held).
    std::optional<RemoteError> take(Lease lease);
    // Gives `lease` back; nothing for a lease not held. After the last, the setting is put back.
    void release(Lease lease);

    bool holding() const { return !activeLeases_.empty(); }
    std::size_t leaseCount() const { return activeLeases_.size(); }

private:
    // The setting saved in the recovery file, when one is there.
    std::optional<bool> savedSetting() const;
    std::optional<RemoteError> writeRecoveryFile(bool disabled) const;
    void restore(bool disabled);

    SleepControl& control_;
    std::filesystem::path recoveryFile_;
    std::set<Lease> activeLeases_;
    bool originalSleepDisabled_ = false;
};

} // namespace morvane::powerhelper
