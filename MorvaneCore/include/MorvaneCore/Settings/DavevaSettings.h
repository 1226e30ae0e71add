#pragma once

// The Daveva settings the settings pane writes, read as the pane shows them: a value of another
// kind reads as the default, a number out of its range as the nearest end of it. Plain values;
// read at the moment of use, like every setting.

#include <cstdint>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

struct DavevaSettings {
    static constexpr std::string_view storageModeKey = "morvane.daveva.storageMode";
    static constexpr std::string_view diskCapKey = "morvane.daveva.diskCapGiB";
    static constexpr std::string_view snapshotSecondsKey = "morvane.daveva.snapshotSeconds";
    static constexpr std::string_view relayAllowedKey = "morvane.daveva.relayAllowed";
    static constexpr std::string_view paranoidModeKey = "morvane.daveva.paranoidMode";

    static constexpr std::int64_t minDiskCapGiB = 1;
    static constexpr std::int64_t maxDiskCapGiB = 512;
    static constexpr std::int64_t minSnapshotSeconds = 5;
    static constexpr std::int64_t maxSnapshotSeconds = 300;

    // Optimized: this computer takes only its assigned share of other computers' chains and keeps
    // its Copies within the disk budget. All: every chain it is offered, whatever its size.
    bool keepsAll = false;
    std::int64_t diskCapGiB = 2;
    std::int64_t snapshotSeconds = 20;
    bool relayAllowed = true;
    bool paranoidMode = false;

    std::uint64_t diskBudgetBytes() const { return static_cast<std::uint64_t>(diskCapGiB) << 30; }

    // Only the exact text "all" keeps all, as the pane reads it.
    static DavevaSettings stored(const SettingsStore& settings);

    friend bool operator==(const DavevaSettings&, const DavevaSettings&) = default;
};

} // namespace morvane
