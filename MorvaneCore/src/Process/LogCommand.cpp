/*
 * Logs a label and a command line as one message, "what: command line", taking the command's text
 * from CommandLineRedaction::commandLine() or ProcessSpec::loggableCommandLine() and not from raw
 * arguments joined here, a rule that a further overload has to keep.
 */
#include "MorvaneCore/Process/LogCommand.h"

#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {
namespace {

void logWithCommandLine(LogLevel level, LogCategory category, std::string_view what,
                        const std::string& commandLine) {
    std::string message(what);
    message.append(": ").append(commandLine);
    logMessage(level, category, message);
}

} // namespace

void logCommand(LogLevel level, LogCategory category, std::string_view what, std::string_view executable,
                const std::vector<std::string>& args) {
    logWithCommandLine(level, category, what, CommandLineRedaction::commandLine(executable, args));
}

void logCommand(LogLevel level, LogCategory category, std::string_view what, const ProcessSpec& spec) {
    logWithCommandLine(level, category, what, spec.loggableCommandLine());
}

} // namespace morvane
