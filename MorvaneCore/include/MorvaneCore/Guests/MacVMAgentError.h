#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// The error of a connection to a guest's agent; `what()` is its description.
class MacVMAgentError : public std::runtime_error {
public:
    enum class Kind {
        ioFailed,       // "agent connection failed: " + the message
        protocolError,  // the message itself
        agentError,     // the agent's own "error" text
        noSocketDevice, // "the VM has no vsock device"
        timeout,        // "the in-guest agent did not reply in time"
    };

    static MacVMAgentError ioFailed(std::string message) { return {Kind::ioFailed, std::move(message)}; }
    static MacVMAgentError protocolError(std::string message) {
        return {Kind::protocolError, std::move(message)};
    }
    static MacVMAgentError agentError(std::string message) { return {Kind::agentError, std::move(message)}; }
    static MacVMAgentError noSocketDevice() { return {Kind::noSocketDevice, {}}; }
    static MacVMAgentError timeout() { return {Kind::timeout, {}}; }

    Kind kind() const { return kind_; }
    // The case's payload; empty for `noSocketDevice` and `timeout`.
    const std::string& message() const { return message_; }

private:
    MacVMAgentError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
};

} // namespace morvane
