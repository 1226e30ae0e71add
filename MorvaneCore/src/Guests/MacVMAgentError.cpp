/*
 * Builds the exception for failed agent exchanges: what() gives a text chosen by kind, while the
 * message is also kept as it was passed in.
 */
#include "MorvaneCore/Guests/MacVMAgentError.h"

namespace morvane {

namespace {

std::string macVMAgentErrorDescription(MacVMAgentError::Kind kind, const std::string& message) {
    switch (kind) {
    case MacVMAgentError::Kind::ioFailed:
        return "agent connection failed: " + message;
    case MacVMAgentError::Kind::protocolError:
    case MacVMAgentError::Kind::agentError:
        return message;
    case MacVMAgentError::Kind::noSocketDevice:
        return "the VM has no vsock device";
    case MacVMAgentError::Kind::timeout:
        return "the in-guest agent did not reply in time";
    }
    return message;
}

} // namespace

// The base class is initialised first, so the description reads the message before it is moved
// into its member.
MacVMAgentError::MacVMAgentError(Kind kind, std::string message)
    : std::runtime_error(macVMAgentErrorDescription(kind, message)), kind_(kind),
      message_(std::move(message)) {}

} // namespace morvane
