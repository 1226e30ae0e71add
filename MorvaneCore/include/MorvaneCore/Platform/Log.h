#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The engine's diagnostic log: what a developer or a bug report needs to follow what happened,
// never what the user is shown (errors carry their own sentences for that).
//
// Messages go to the systemd journal where journald runs (its socket is looked for at the first
// message), with SYSLOG_IDENTIFIER=morvane, MORVANE_SUBSYSTEM=com.morvane and MORVANE_CATEGORY
// naming the area; elsewhere to standard error, one line per message. `journalctl
// SYSLOG_IDENTIFIER=morvane MORVANE_CATEGORY=git` reads one area back.
//
// Never a secret. The journal is readable by the user's other programs and ends up in bug
// reports, so a value that may hold a credential is passed through the redaction before it is
// logged: command lines through `logCommand` (Process/LogCommand.h) or
// `CommandLineRedaction::commandLine`; a single word, option or URL that may carry a token or a
// password through `CommandLineRedaction::word`; an environment never as a whole, and a
// variable's value only when neither `CommandLineRedaction::isSecretName` nor
// `CredentialVariables::isCredential` takes its name for a secret.
//
// Every function here may be called from any thread.
namespace morvane {

inline constexpr std::string_view logSubsystem = "com.morvane";

// The area a message comes from; its name is the MORVANE_CATEGORY field.
enum class LogCategory {
    commands,
    locks,
    mesh,
    process,
    approval,
    session,
    store,
    settings,
    git,
    backend,
    transcript,
    platform,
    startup,
    skerrow,
    hang,
    claudeauth, // the Claude sign-in, its credential broker and the token proxy
    keychain,   // the secret store chosen at start-up and its failures
    containers, // the Linux containers: images, runtime, engine and manager
    gitcred,    // GitHub credentials given to git and gh, and commit signing
};

std::string_view logCategoryName(LogCategory category);

enum class LogLevel {
    debug,  // detail for following one operation; journal priority debug
    info,   // what happened in the ordinary course; priority info
    notice, // worth seeing without looking for it (the platform's "default"); priority notice
    error,  // an operation failed; priority err
    fault,  // the engine's own assumptions broke (a bug); priority crit
};

std::string_view logLevelName(LogLevel level);

void logMessage(LogLevel level, LogCategory category, std::string_view message);

inline void logDebug(LogCategory category, std::string_view message) {
    logMessage(LogLevel::debug, category, message);
}
inline void logInfo(LogCategory category, std::string_view message) {
    logMessage(LogLevel::info, category, message);
}
inline void logNotice(LogCategory category, std::string_view message) {
    logMessage(LogLevel::notice, category, message);
}
inline void logError(LogCategory category, std::string_view message) {
    logMessage(LogLevel::error, category, message);
}
inline void logFault(LogCategory category, std::string_view message) {
    logMessage(LogLevel::fault, category, message);
}

// The one way to drop a failure on purpose: where an error is deliberately not shown to the
// user (a best-effort clean-up, a notification nobody waits for), it is recorded here instead
// of vanishing in an empty `catch (...)`. Logs "<what>: <description of error>" at error level;
// with no exception, just `what`. Called inside a catch block it picks up the exception being
// handled:
//     } catch (...) {
//         logDroppedError(LogCategory::git, "Could not remove the scratch worktree");
//     }
void logDroppedError(LogCategory category, std::string_view what,
                     std::exception_ptr error = std::current_exception());

// Where messages go while no capture is installed.
enum class LogOutput { journal, standardError };

// The output chosen at the first message: the journal when its socket exists, else standard
// error.
LogOutput logOutput();

// Replaces that choice for the rest of the process.
void setLogOutput(LogOutput output);

// The line written to standard error for one message, without its newline:
// "<level> <category>: <message>", with line breaks and other control characters of the
// message escaped so that one message stays one line.
std::string logLine(LogLevel level, LogCategory category, std::string_view message);

struct LogRecord {
    LogLevel level;
    LogCategory category;
    std::string message;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// For tests: while one exists, every message of the process is recorded here instead of being
// written out. Captures nest: the newest one receives, and once destroyed a capture receives
// nothing more.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogRecord> records() const;

private:
    friend void logMessage(LogLevel, LogCategory, std::string_view);
    void record(LogRecord record);

    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    CapturedLog* previous_ = nullptr;
};

} // namespace morvane
