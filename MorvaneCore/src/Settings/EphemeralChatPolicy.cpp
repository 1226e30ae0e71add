/*
 * Reads one flag that stays true unless a clear false or 0 is stored.
 */
#include "MorvaneCore/Settings/EphemeralChatPolicy.h"

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane::EphemeralChatPolicy {

bool savedByDefault(const SettingsStore& store) {
    return ContainerServiceSettings::readBooleanStoredOrTrue(store, savedByDefaultKey);
}

} // namespace morvane::EphemeralChatPolicy
