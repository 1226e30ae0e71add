#pragma once

// The one error of the tailnet code. Every failure of the node and its listeners reaches the
// user as the description of one of these.

#include <cstdint>
#include <exception>
#include <span>
#include <string>

namespace morvane {

class TailnetBackend;

class TailnetError : public std::exception {
public:
    enum class Kind { notConfigured, nodeFailed, listenFailed, dialFailed, timedOut, notBuiltIn };

    static TailnetError notConfigured(std::string message) {
        return {Kind::notConfigured, std::move(message)};
    }
    static TailnetError nodeFailed(std::string message) { return {Kind::nodeFailed, std::move(message)}; }
    static TailnetError listenFailed(std::string message) { return {Kind::listenFailed, std::move(message)}; }
    static TailnetError dialFailed(std::string message) { return {Kind::dialFailed, std::move(message)}; }
    static TailnetError timedOut(std::string message) { return {Kind::timedOut, std::move(message)}; }
    static TailnetError notBuiltIn() { return {Kind::notBuiltIn, {}}; }

    Kind kind() const { return kind_; }
    // The case's text: empty for `notBuiltIn`.
    const std::string& message() const { return message_; }
    // What the user sees.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // By case and text.
    friend bool operator==(const TailnetError& a, const TailnetError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

    // The fixed texts the tailnet code puts into its errors.
    static constexpr const char* notRunningMessage = "The Tailscale node isn't running.";
    static constexpr const char* stoppedDuringStartupMessage = "stopped during startup";
    static constexpr const char* upTimedOutMessage = "Tailscale login timed out — check the auth key.";
    static constexpr const char* loginNotCompletedMessage =
        "Tailscale login wasn't completed — try again, or paste an auth key instead.";
    static constexpr const char* dialTimedOutMessage = "Couldn't reach the computer over Tailscale.";
    static constexpr const char* unknownErrorMessage = "unknown tailscale error";

private:
    TailnetError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string description_;
};

// The text in a zero-terminated buffer: the bytes before the first zero (all of them when there
// is none) as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string nulTerminatedString(std::span<const char> buffer);

// The backend's last error message for the node `handle`, or "unknown tailscale error" when it
// gives none. Never fails.
std::string lastTailscaleError(TailnetBackend& backend, std::int32_t handle);

} // namespace morvane
