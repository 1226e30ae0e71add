/*
 * Tells where the current and previous logs lie and whether logging is on; it does not open or
 * write either log.
 */
#include "MorvaneCore/Settings/MoveDiagnostics.h"

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

// Both log paths are built on this, so they share one folder.
std::filesystem::path MoveDiagnostics::supportDirectory() {
    return applicationSupportDirectory();
}

bool MoveDiagnostics::loggingEnabled(const SettingsStore& store) {
    return ContainerServiceSettings::readBoolean(store, loggingEnabledKey);
}

std::filesystem::path MoveDiagnostics::logFileURL() {
    return supportDirectory() / logFileName;
}

std::filesystem::path MoveDiagnostics::previousLogFileURL() {
    return supportDirectory() / previousLogFileName;
}

} // namespace morvane
