#pragma once

#include <exception>
#include <string>

namespace morvane {

// The error of the process area: a child that could not be started, or a write that found no
// standard input. The payload case carries its message as the error's whole text;
// `notRunning` carries none. The agent backends pass it on as their own error of the same case
// and text where they call into this area.
class ProcessError : public std::exception {
public:
    enum class Case {
        // The child could not be started; for a launch the message is
        // "<executable>: <the system's description>".
        spawnFailed,
        // The operation needs a running process with an open stdin and there is none.
        notRunning,
    };

    static ProcessError spawnFailed(std::string message) { return {Case::spawnFailed, std::move(message)}; }
    static ProcessError notRunning() { return {Case::notRunning, {}}; }

    Case errorCase() const { return case_; }
    // The payload text; empty for `notRunning`.
    const std::string& message() const { return message_; }
    // The message; the case name for a case without one, so logs never show an empty error.
    const char* what() const noexcept override;

    friend bool operator==(const ProcessError& a, const ProcessError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    ProcessError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

} // namespace morvane
