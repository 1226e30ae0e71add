/*
 * Renders a spec's command line for logs by way of CommandLineRedaction, not from the raw
 * arguments.
 */
#include "MorvaneCore/Process/ProcessSpec.h"

#include "MorvaneCore/Process/CommandLineRedaction.h"

namespace morvane {

std::string ProcessSpec::loggableCommandLine() const {
    return CommandLineRedaction::commandLine(executable, args);
}

} // namespace morvane
