#pragma once

// The settings of the disposable guest machines that decide what a chat is offered: each
// "by default" grant is off while its guest service is off, whatever its own key holds.

#include <cstdint>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The kind of guest a computer-use task runs on when the chat names none.
MORVANE_ENUM(ComputerUseVMType, linux, macOS)

// "Linux" or "macOS".
std::string_view label(ComputerUseVMType type);

} // namespace morvane

namespace morvane::MacVMSettings {

inline constexpr std::string_view serviceEnabledKey = "morvane.macvm.serviceEnabled";
inline constexpr std::string_view exposeByDefaultKey = "morvane.macvm.exposeByDefault";
inline constexpr std::string_view computerUseByDefaultKey = "morvane.macvm.computerUseByDefault";
inline constexpr std::string_view maxConcurrentVMsKey = "morvane.macvm.maxConcurrent";
inline constexpr std::string_view linuxServiceEnabledKey = "morvane.linuxvm.serviceEnabled";
inline constexpr std::string_view linuxExposeByDefaultKey = "morvane.linuxvm.exposeByDefault";
inline constexpr std::string_view linuxComputerUseByDefaultKey = "morvane.linuxvm.computerUseByDefault";
inline constexpr std::string_view defaultComputerUseVMTypeKey = "morvane.vm.defaultComputerUseType";

inline constexpr std::int64_t defaultMaxConcurrentVMs = 2;

bool serviceEnabled(const SettingsStore& store);
bool exposeByDefault(const SettingsStore& store);
bool computerUseByDefault(const SettingsStore& store);
bool linuxServiceEnabled(const SettingsStore& store);
bool linuxExposeByDefault(const SettingsStore& store);
bool linuxComputerUseByDefault(const SettingsStore& store);
// Below 1 gives 2.
std::int64_t maxConcurrentVMs(const SettingsStore& store);
// Exactly "macOS" gives `macOS`; anything else, or nothing stored, `linux`.
ComputerUseVMType defaultComputerUseVMType(const SettingsStore& store);

} // namespace morvane::MacVMSettings
