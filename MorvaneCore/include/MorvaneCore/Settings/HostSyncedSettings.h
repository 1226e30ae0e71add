#pragma once

// The synced settings as this host keeps them: one key per field in its own settings, read anew
// each time a Welcome or a settings push is built.

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/SyncedSettings.h"

namespace morvane {

// The flag stored under `SyncedSettings::resolveApprovalsViaCloudKey`, read as every switch of
// the settings is: a Boolean, or a non-zero number; nothing stored, or text, is off.
bool resolveApprovalsViaCloud(const SettingsStore& store);

SyncedSettings syncedSettings(const SettingsStore& store);

} // namespace morvane
