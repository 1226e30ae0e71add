/*
 * Loads the settings in one go, starting from the type's own defaults and overwriting them with
 * what is stored.
 */
#include "MorvaneCore/Settings/DavevaSettings.h"

#include <algorithm>
#include <optional>
#include <string>

namespace morvane {

DavevaSettings DavevaSettings::stored(const SettingsStore& settings) {
    DavevaSettings read;
    // Needs the exact text; a missing key or another mode gives false.
    read.keepsAll = settings.stringValue(storageModeKey) == std::optional<std::string>("all");
    // An out-of-range number is pulled to the nearest limit rather than replaced by the default.
    read.diskCapGiB =
        std::clamp(settings.integerValue(diskCapKey).value_or(read.diskCapGiB), minDiskCapGiB, maxDiskCapGiB);
    read.snapshotSeconds =
        std::clamp(settings.integerValue(snapshotSecondsKey).value_or(read.snapshotSeconds),
                   minSnapshotSeconds, maxSnapshotSeconds);
    read.relayAllowed = settings.boolValue(relayAllowedKey).value_or(read.relayAllowed);
    read.paranoidMode = settings.boolValue(paranoidModeKey).value_or(read.paranoidMode);
    return read;
}

} // namespace morvane
