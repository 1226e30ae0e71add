#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class ProcessError;

// The error of an agent backend. An enumeration whose payload cases carry their message as the
// error's whole text; `notRunning` carries none. Further cases of the agent contract join
// `Case` in the order the contract lists them.
class BackendError : public std::exception {
public:
    enum class Case {
        // The operation is not available in this backend or in this state.
        unsupported,
        // The agent process (or a child process) could not be started; the message says why,
        // for a launch "<executable>: <the system's description>".
        spawnFailed,
        // The peer or the caller broke the protocol.
        protocolViolation,
        // The operation needs a running process with an open stdin and there is none.
        notRunning,
    };

    static BackendError unsupported(std::string message) { return {Case::unsupported, std::move(message)}; }
    static BackendError spawnFailed(std::string message) { return {Case::spawnFailed, std::move(message)}; }
    static BackendError protocolViolation(std::string message) {
        return {Case::protocolViolation, std::move(message)};
    }
    static BackendError notRunning() { return {Case::notRunning, {}}; }
    // The process host's error as the backend reports it: the same case and text, so a
    // backend's callers never see the process area's own type.
    static BackendError fromProcess(const ProcessError& error);
    // A containerised launch's `error` when it says that the container found `command` nowhere
    // on its PATH (its exec agent words it as a host launch does): a spawn failure that names
    // `image` and what it lacks, `cli` being the tool's name for the user. The default image
    // carries the agents' CLIs, so such an image is the user's own. None for any other failure.
    static std::optional<BackendError> missingFromImage(const std::exception& error, std::string_view command,
                                                        std::string_view image, std::string_view cli);

    Case errorCase() const { return case_; }
    // The payload text; empty for `notRunning`.
    const std::string& message() const { return message_; }
    // The message; the case name for a case without one, so logs never show an empty error.
    const char* what() const noexcept override;

    friend bool operator==(const BackendError& a, const BackendError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    BackendError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

} // namespace morvane
