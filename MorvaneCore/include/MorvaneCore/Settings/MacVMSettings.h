#pragma once

// The settings of the disposable guest machines that decide what a chat is offered: each
// "by default" grant is off while its guest service is off, whatever its own key holds.

#include <cstdint>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::MacVMSettings {

inline constexpr std::string_view serviceEnabledKey = "morvane.macvm.serviceEnabled";
inline constexpr std::string_view exposeByDefaultKey = "morvane.macvm.exposeByDefault";
inline constexpr std::string_view computerUseByDefaultKey = "morvane.macvm.computerUseByDefault";
inline constexpr std::string_view maxConcurrentVMsKey = "morvane.macvm.maxConcurrent";
inline constexpr std::string_view linuxServiceEnabledKey = "morvane.linuxvm.serviceEnabled";
inline constexpr std::string_view linuxExposeByDefaultKey = "morvane.linuxvm.exposeByDefault";
inline constexpr std::string_view linuxComputerUseByDefaultKey = "morvane.linuxvm.computerUseByDefault";

inline constexpr std::int64_t defaultMaxConcurrentVMs = 2;

bool serviceEnabled(const SettingsStore& store);
bool exposeByDefault(const SettingsStore& store);
bool computerUseByDefault(const SettingsStore& store);
bool linuxServiceEnabled(const SettingsStore& store);
bool linuxExposeByDefault(const SettingsStore& store);
bool linuxComputerUseByDefault(const SettingsStore& store);
// Below 1 gives 2.
std::int64_t maxConcurrentVMs(const SettingsStore& store);

} // namespace morvane::MacVMSettings
