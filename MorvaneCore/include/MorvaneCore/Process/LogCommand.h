#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

struct ProcessSpec;

// Logs "<what>: <command line>", the command line redacted by `CommandLineRedaction`, so that
// a token passed as an argument never reaches the log.
void logCommand(LogLevel level, LogCategory category, std::string_view what, std::string_view executable,
                const std::vector<std::string>& args);
void logCommand(LogLevel level, LogCategory category, std::string_view what, const ProcessSpec& spec);

} // namespace morvane
