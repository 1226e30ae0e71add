/*
 * Reads and writes two on/off settings in a SettingsStore, keeping no copy of its own.
 */
#include "MorvaneCore/Mesh/MeshSettings.h"

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

bool MeshDispatchSettings::acceptsDispatch(const SettingsStore& defaults) {
    // A setting never stored counts as on.
    return defaults.boolValue(acceptsKey).value_or(true);
}

void MeshDispatchSettings::setAcceptsDispatch(SettingsStore& defaults, bool accepts) {
    defaults.set(acceptsKey, accepts);
}

bool MeshMessagingSettings::enabled(const SettingsStore& defaults) {
    // Here a setting never stored counts as off.
    return defaults.boolValue(enabledKey).value_or(false);
}

void MeshMessagingSettings::setEnabled(SettingsStore& defaults, bool on) {
    defaults.set(enabledKey, on);
}

} // namespace morvane
