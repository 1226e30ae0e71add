#include "MorvaneCore/Settings/MacVMSettings.h"

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

std::string_view label(ComputerUseVMType type) {
    return type == ComputerUseVMType::macOS ? "macOS" : "Linux";
}

} // namespace morvane

namespace morvane::MacVMSettings {

using ContainerServiceSettings::readBoolean;
using ContainerServiceSettings::readBooleanStoredOrTrue;

bool serviceEnabled(const SettingsStore& store) {
    return readBoolean(store, serviceEnabledKey);
}

bool exposeByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, exposeByDefaultKey);
}

bool computerUseByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, computerUseByDefaultKey);
}

bool linuxServiceEnabled(const SettingsStore& store) {
    return readBoolean(store, linuxServiceEnabledKey);
}

bool linuxExposeByDefault(const SettingsStore& store) {
    return linuxServiceEnabled(store) && readBooleanStoredOrTrue(store, linuxExposeByDefaultKey);
}

bool linuxComputerUseByDefault(const SettingsStore& store) {
    return linuxServiceEnabled(store) && readBooleanStoredOrTrue(store, linuxComputerUseByDefaultKey);
}

std::int64_t maxConcurrentVMs(const SettingsStore& store) {
    const std::int64_t stored = ContainerServiceSettings::readInteger(store, maxConcurrentVMsKey);
    return stored < 1 ? defaultMaxConcurrentVMs : stored;
}

ComputerUseVMType defaultComputerUseVMType(const SettingsStore& store) {
    return ContainerServiceSettings::readChoice(store, defaultComputerUseVMTypeKey, ComputerUseVMType::linux);
}

} // namespace morvane::MacVMSettings
