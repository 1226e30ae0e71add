#include "MorvaneCore/Platform/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

// The journal's own CODE_FILE/CODE_LINE would name this file for every message.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "MorvaneCore/Platform/ErrorDescription.h"

namespace morvane {
namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

// Guards `capture`; held while a capture records, so a capture that has been removed is never
// reached again.
std::mutex captureMutex;
CapturedLog* capture = nullptr;

// -1 until the first message chooses.
std::atomic<int> chosenOutput{-1};

LogOutput chooseOutput() {
    std::error_code ignored;
    return std::filesystem::exists(journalSocket, ignored) ? LogOutput::journal : LogOutput::standardError;
}

int journalPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_ERR;
}

// Without a journal socket sd_journal_send reports success and drops the message, which is why
// the socket is looked for first; a message the journal refuses goes to standard error.
bool writeToJournal(LogLevel level, LogCategory category, std::string_view message) {
    const std::string_view name = logCategoryName(category);
    return sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                           journalPriority(level), "SYSLOG_IDENTIFIER=morvane", "MORVANE_SUBSYSTEM=%.*s",
                           static_cast<int>(logSubsystem.size()), logSubsystem.data(),
                           "MORVANE_CATEGORY=%.*s", static_cast<int>(name.size()), name.data(), nullptr) >= 0;
}

// One write per line, so that lines of different threads never interleave.
void writeToStandardError(LogLevel level, LogCategory category, std::string_view message) {
    const std::string line = logLine(level, category, message) + '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return; // nowhere left to report it
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

std::string_view logCategoryName(LogCategory category) {
    switch (category) {
    case LogCategory::commands:
        return "commands";
    case LogCategory::locks:
        return "locks";
    case LogCategory::mesh:
        return "mesh";
    case LogCategory::process:
        return "process";
    case LogCategory::approval:
        return "approval";
    case LogCategory::session:
        return "session";
    case LogCategory::store:
        return "store";
    case LogCategory::settings:
        return "settings";
    case LogCategory::git:
        return "git";
    case LogCategory::backend:
        return "backend";
    case LogCategory::transcript:
        return "transcript";
    case LogCategory::platform:
        return "platform";
    case LogCategory::startup:
        return "startup";
    case LogCategory::skerrow:
        return "skerrow";
    case LogCategory::hang:
        return "hang";
    case LogCategory::claudeauth:
        return "claudeauth";
    case LogCategory::keychain:
        return "keychain";
    case LogCategory::containers:
        return "containers";
    case LogCategory::gitcred:
        return "gitcred";
    }
    return "unknown";
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "unknown";
}

std::string logLine(LogLevel level, LogCategory category, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 24);
    line.append(logLevelName(level)).append(" ").append(logCategoryName(category)).append(": ");
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c == '\\') {
            line += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            line.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 0xf]);
        } else {
            line += c;
        }
    }
    return line;
}

LogOutput logOutput() {
    int output = chosenOutput.load();
    if (output < 0) {
        // Two first messages may both look; they find the same answer.
        output = static_cast<int>(chooseOutput());
        chosenOutput.store(output);
    }
    return static_cast<LogOutput>(output);
}

void setLogOutput(LogOutput output) {
    chosenOutput.store(static_cast<int>(output));
}

void logMessage(LogLevel level, LogCategory category, std::string_view message) {
    {
        std::lock_guard guard(captureMutex);
        if (capture) {
            capture->record({level, category, std::string(message)});
            return;
        }
    }
    if (logOutput() == LogOutput::journal && writeToJournal(level, category, message)) return;
    writeToStandardError(level, category, message);
}

void logDroppedError(LogCategory category, std::string_view what, std::exception_ptr error) {
    if (!error) {
        logError(category, what);
        return;
    }
    std::string message(what);
    message.append(": ").append(describe(error));
    logError(category, message);
}

CapturedLog::CapturedLog() {
    std::lock_guard guard(captureMutex);
    previous_ = capture;
    capture = this;
}

CapturedLog::~CapturedLog() {
    std::lock_guard guard(captureMutex);
    // Captures end in the reverse order of their start; one that ends out of turn is unlinked
    // wherever it sits, so that no message reaches it afterwards.
    if (capture == this) {
        capture = previous_;
        return;
    }
    for (CapturedLog* c = capture; c; c = c->previous_) {
        if (c->previous_ == this) {
            c->previous_ = previous_;
            return;
        }
    }
}

std::vector<LogRecord> CapturedLog::records() const {
    std::lock_guard guard(mutex_);
    return records_;
}

void CapturedLog::record(LogRecord record) {
    std::lock_guard guard(mutex_);
    records_.push_back(std::move(record));
}

} // namespace morvane
