/*
 * Checks which messages a capture records, how a message is laid out as one line of text, and how
 * a thrown object becomes message text. Captures stack: the newest live CapturedLog receives what
 * the log functions are given, and its records are compared afterwards. Real output is tested
 * without a capture, by logging in a forked child and reading its standard error through a pipe.
 * The exception tests get their exception_ptrs from `thrown`, or log from inside a catch block.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

// Has no std::exception base, so a handler for std::exception does not match it and there is no
// what() to read.
struct NotAStandardException {};

// Works for any copyable type, int included. The throw uses the deduced type, so nothing is
// sliced, and the returned pointer keeps the exception alive after the handler ends.
std::exception_ptr thrown(auto exception) {
    try {
        throw exception;
    } catch (...) {
        return std::current_exception();
    }
}

// What `body` writes to standard error, run in a child so that the test's own stderr and the
// process-wide output choice stay as they were.
std::string standardErrorOf(void (*body)()) {
    int fds[2];
    // This text matches no expected output, so the caller's comparison fails.
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // The child leaves through _exit right after this, which skips exit handlers and does not
        // flush stdio buffers inherited from the parent; otherwise pending test output could
        // appear twice.
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end had to be closed first: while any copy stays open, read never reports
    // the end and the loop below would hang.
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child is reaped only after the pipe is read to its end. Waiting first could hang, with
    // the child blocked on a full pipe.
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

} // namespace

TEST(Log, CaptureRecordsLevelCategoryAndMessage) {
    CapturedLog log;
    logDebug(LogCategory::git, "fetching");
    logNotice(LogCategory::session, "run started");
    // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the
    // string would stop at "a".
    logMessage(LogLevel::fault, LogCategory::store, std::string("a\0b", 3));
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {LogLevel::debug, LogCategory::git, "fetching"},
                                 {LogLevel::notice, LogCategory::session, "run started"},
                                 {LogLevel::fault, LogCategory::store, std::string("a\0b", 3)},
                             }));
}

TEST(Log, NestedCaptureReceivesUntilItEnds) {
    CapturedLog outer;
    {
        CapturedLog inner;
        logInfo(LogCategory::mesh, "inner");
        EXPECT_EQ(inner.records().size(), 1u);
    }
    logInfo(LogCategory::mesh, "outer");
    // A single record also shows that the inner capture did not pass its message on to the outer
    // one.
    EXPECT_EQ(outer.records(), (std::vector<LogRecord>{{LogLevel::info, LogCategory::mesh, "outer"}}));
}

TEST(Log, CaptureEndedOutOfTurnReceivesNothingMore) {
    auto first = std::make_unique<CapturedLog>();
    CapturedLog second;
    // Ends the older capture while the newer one is installed; that must not unseat `second`,
    // which still has to get the message below.
    first.reset();
    logInfo(LogCategory::locks, "after");
    EXPECT_EQ(second.records().size(), 1u);
}

TEST(Log, CaptureKeepsEveryMessageOfConcurrentThreads) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i)
                logDebug(LogCategory::process, "tick");
        });
    for (auto& thread : threads)
        thread.join();
    // 4 threads of 250 messages each make 1000. The joins come first, so no thread is still
    // logging when the records are read.
    EXPECT_EQ(log.records().size(), 1000u);
}

TEST(Log, StandardErrorLineNamesLevelAndCategory) {
    struct Row {
        LogLevel level;
        LogCategory category;
        std::string message;
        std::string line;
    };
    // Control bytes become escapes while the UTF-8 bytes of "café" pass unchanged. A backslash is
    // doubled, so a typed backslash followed by n stays distinct from an escaped newline. The
    // expected lines carry no final newline.
    const Row rows[] = {
        {LogLevel::debug, LogCategory::commands, "x", "debug commands: x"},
        {LogLevel::info, LogCategory::locks, "x", "info locks: x"},
        {LogLevel::notice, LogCategory::approval, "x", "notice approval: x"},
        {LogLevel::error, LogCategory::settings, "x", "error settings: x"},
        {LogLevel::fault, LogCategory::transcript, "x", "fault transcript: x"},
        {LogLevel::info, LogCategory::backend, "", "info backend: "},
        {LogLevel::info, LogCategory::platform, "caf\xC3\xA9", "info platform: caf\xC3\xA9"},
        // One message, one line: an agent's multi-line text must not forge lines of its own.
        {LogLevel::info, LogCategory::git, "one\nerror git: forged", "info git: one\\nerror git: forged"},
        {LogLevel::info, LogCategory::git, "a\r\tb\\n", "info git: a\\r\\tb\\\\n"},
        {LogLevel::info, LogCategory::git, std::string("\0\x1b[31m\x7f", 7), "info git: \\x00\\x1b[31m\\x7f"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(logLine(r.level, r.category, r.message), r.line) << r.line;
}

TEST(Log, WithoutJournalEachMessageIsOneLineOnStandardError) {
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // standardErrorOf takes.
    const std::string written = standardErrorOf([] {
        setLogOutput(LogOutput::standardError);
        logError(LogCategory::git, "push failed\nremote: denied");
        logDroppedError(LogCategory::store, "Could not vacuum", thrown(std::runtime_error("disk full")));
    });
    // Two calls give exactly two real newlines, as the one inside the first message is escaped. A
    // dropped error is written as the message, a colon and the description.
    EXPECT_EQ(written, "error git: push failed\\nremote: denied\n"
                       "error store: Could not vacuum: disk full\n");
}

TEST(ErrorDescription, DescribesWhatWasThrown) {
    EXPECT_EQ(describe(thrown(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(describe(thrown(std::out_of_range("index 3"))), "index 3");
    EXPECT_EQ(describe(thrown(NotAStandardException{})), "Unknown error");
    EXPECT_EQ(describe(thrown(42)), "Unknown error");
    // A null pointer holds no exception, so it gives an empty text and not "Unknown error".
    EXPECT_EQ(describe(nullptr), "");
}

TEST(Log, DroppedErrorRecordsTheExceptionBeingHandled) {
    CapturedLog log;
    try {
        throw std::runtime_error("worktree is locked");
    } catch (...) {
        // No exception is passed, so the description comes from the one being handled; this form
        // belongs inside a catch block.
        logDroppedError(LogCategory::git, "Could not remove the scratch worktree");
    }
    try {
        throw NotAStandardException{};
    } catch (...) {
        logDroppedError(LogCategory::session, "Could not send the notification");
    }
    // Outside a handler there is no current exception, and the message is recorded without a colon
    // or description.
    logDroppedError(LogCategory::store, "Nothing was thrown");
    EXPECT_EQ(
        log.records(),
        (std::vector<LogRecord>{
            {LogLevel::error, LogCategory::git, "Could not remove the scratch worktree: worktree is locked"},
            {LogLevel::error, LogCategory::session, "Could not send the notification: Unknown error"},
            {LogLevel::error, LogCategory::store, "Nothing was thrown"},
        }));
}

} // namespace morvane
