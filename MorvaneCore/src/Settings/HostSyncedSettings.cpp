/*
 * Reads one boolean from a settings store and wraps it in a SyncedSettings value, which does not
 * follow later store changes.
 */
#include "MorvaneCore/Settings/HostSyncedSettings.h"

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

bool resolveApprovalsViaCloud(const SettingsStore& store) {
    return ContainerServiceSettings::readBoolean(store, SyncedSettings::resolveApprovalsViaCloudKey);
}

SyncedSettings syncedSettings(const SettingsStore& store) {
    return SyncedSettings{resolveApprovalsViaCloud(store)};
}

} // namespace morvane
