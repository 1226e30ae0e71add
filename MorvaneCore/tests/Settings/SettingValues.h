#pragma once

// Stored settings as the tests write them into a store and read them back.

#include <cstdint>
#include <string>
#include <utility>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::testing {

using SettingValue = SettingsStore::Value;

inline SettingValue textSetting(std::string text) {
    return SettingValue(std::move(text));
}

inline SettingValue integerSetting(std::int64_t integer) {
    return SettingValue(integer);
}

} // namespace morvane::testing
