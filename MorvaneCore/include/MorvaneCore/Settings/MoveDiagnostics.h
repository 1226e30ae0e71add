#pragma once

// The switch for move diagnostics and the files it fills: when "morvane.move.loggingEnabled" is
// on, every step of every project move is written to "VororAvaz.log" in the application's data
// folder, which rolls over to a single "VororAvaz.previous.log" when it has grown large.

#include <filesystem>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class MoveDiagnostics {
public:
    MoveDiagnostics() = delete;

    static constexpr std::string_view loggingEnabledKey = "morvane.move.loggingEnabled";
    static constexpr std::string_view logFileName = "VororAvaz.log";
    static constexpr std::string_view previousLogFileName = "VororAvaz.previous.log";

    // The application's data folder, where the log files live.
    static std::filesystem::path supportDirectory();
    // Read as the other switches are (a non-zero number is on); false when absent.
    static bool loggingEnabled(const SettingsStore& store);
    static std::filesystem::path logFileURL();
    static std::filesystem::path previousLogFileURL();
};

} // namespace morvane
