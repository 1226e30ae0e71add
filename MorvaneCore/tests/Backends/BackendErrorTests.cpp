/*
 * Checks how backend failures keep their case and their text. An error has a case, a message that
 * may be empty, and a what() that is never blank in these rows, because the case's name fills in
 * for an empty message. Process errors convert into backend errors with both parts intact, and one
 * special launch failure is turned into advice about the container image.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Process/ProcessError.h"

namespace morvane {
namespace {

// message() and what() part ways on an empty message: unsupported("") keeps "" as its message but
// reads "unsupported" through what(), so a log line built from what() still says something.
TEST(BackendErrorTest, CasesCarryTheirMessageAsTheWholeText) {
    struct Row {
        BackendError error;
        BackendError::Case expectedCase;
        const char* expectedMessage;
        const char* expectedWhat;
    };
    for (const Row& row : {
             Row{BackendError::unsupported("no project configured"), BackendError::Case::unsupported,
                 "no project configured", "no project configured"},
             Row{BackendError::spawnFailed(
                     "approval server did not bind a port (control endpoint unreachable)"),
                 BackendError::Case::spawnFailed,
                 "approval server did not bind a port (control endpoint unreachable)",
                 "approval server did not bind a port (control endpoint unreachable)"},
             Row{BackendError::protocolViolation("No outstanding approval A-1"),
                 BackendError::Case::protocolViolation, "No outstanding approval A-1",
                 "No outstanding approval A-1"},
             Row{BackendError::notRunning(), BackendError::Case::notRunning, "", "notRunning"},
             Row{BackendError::unsupported(""), BackendError::Case::unsupported, "", "unsupported"},
             Row{BackendError::protocolViolation(""), BackendError::Case::protocolViolation, "",
                 "protocolViolation"},
         }) {
        EXPECT_EQ(row.error.errorCase(), row.expectedCase);
        EXPECT_EQ(row.error.message(), row.expectedMessage);
        EXPECT_STREQ(row.error.what(), row.expectedWhat);
    }
}

// Three cases with the same text "x" must stay unequal, so code that compares errors can't mistake
// an unsupported request for a failed spawn.
TEST(BackendErrorTest, EqualityNeedsCaseAndMessage) {
    EXPECT_EQ(BackendError::unsupported("x"), BackendError::unsupported("x"));
    EXPECT_NE(BackendError::unsupported("x"), BackendError::protocolViolation("x"));
    EXPECT_NE(BackendError::unsupported("x"), BackendError::spawnFailed("x"));
    EXPECT_NE(BackendError::protocolViolation("x"), BackendError::protocolViolation("y"));
}

// The fallback to the case's name has to survive the conversion too. A spawnFailed with an empty
// text must arrive with an empty message, not with the word "spawnFailed" copied into it;
// comparing against spawnFailed("") tells these apart, which what() alone could not.
TEST(BackendErrorTest, AProcessErrorPassesOnWithItsCaseAndText) {
    struct Row {
        ProcessError error;
        const char* processWhat;
        BackendError expected;
    };
    for (const Row& row : {
             Row{ProcessError::spawnFailed("/bin/nothing: No such file or directory"),
                 "/bin/nothing: No such file or directory",
                 BackendError::spawnFailed("/bin/nothing: No such file or directory")},
             Row{ProcessError::spawnFailed(""), "spawnFailed", BackendError::spawnFailed("")},
             Row{ProcessError::notRunning(), "notRunning", BackendError::notRunning()},
         }) {
        EXPECT_STREQ(row.error.what(), row.processWhat);
        const BackendError passedOn = BackendError::fromProcess(row.error);
        EXPECT_EQ(passedOn, row.expected);
        EXPECT_STREQ(passedOn.what(), row.processWhat);
    }
}

// Only the exec agent's word for the very command not found says that the image lacks it; any
// other failure of the launch passes on as it is.
TEST(BackendErrorTest, ALaunchWhoseCommandTheContainerCannotFindSaysWhatTheImageLacks) {
    const std::string image = "registry.example/me/agent:1";
    struct Row {
        const char* name;
        std::runtime_error error;
        // Empty means that the failure is not about the image, so the caller keeps the error it
        // had.
        std::optional<BackendError> expected;
    };
    // The whole text has to equal "codex: No such file or directory". The near misses differ by a
    // longer command name, another reason, another missing path, or words in front, so neither a
    // prefix nor a substring match would pass this table.
    const Row rows[] = {
        {"not found", std::runtime_error("codex: No such file or directory"),
         BackendError::spawnFailed(
             "The container image registry.example/me/agent:1 has no `codex` command on "
             "its PATH. Set an image with the Codex CLI in the project's settings, or "
             "clear the image there to use the default one, which has it.")},
        {"another command not found", std::runtime_error("codex-helper: No such file or directory"),
         std::nullopt},
        {"found but not runnable", std::runtime_error("codex: Permission denied"), std::nullopt},
        {"the worktree missing", std::runtime_error("cannot change to /work/x: No such file or directory"),
         std::nullopt},
        {"the text as a part", std::runtime_error("exec failed: codex: No such file or directory"),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lower-case word is the command looked for on the PATH; the capitalised one is the
        // name that the advice uses for the CLI.
        EXPECT_EQ(BackendError::missingFromImage(row.error, "codex", image, "Codex"), row.expected);
    }
}

} // namespace
} // namespace morvane
