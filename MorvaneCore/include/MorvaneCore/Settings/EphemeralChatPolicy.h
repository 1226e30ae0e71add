#pragma once

// The one setting of ephemeral chats: whether a new one is kept when its window closes, unless
// the user decides otherwise.

#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::EphemeralChatPolicy {

inline constexpr std::string_view savedByDefaultKey = "morvane.ephemeral.savedByDefault";

// The stored Boolean (a stored 0 or 1 counting as one); true when nothing or anything else
// is stored.
bool savedByDefault(const SettingsStore& store);

} // namespace morvane::EphemeralChatPolicy
