/*
 * Checks the sentences built when an agent process dies: which exit codes count as SIGKILL, how a
 * plain or killed exit is worded, and how a container's diagnosis picks its explanation. Expected
 * texts are put together from shared pieces, so a row spells out little more than what sets it
 * apart. Whole strings are compared, which makes punctuation, spacing and rounding part of the
 * contract. The output tail is trimmed first and appended if something is left of it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MorvaneCore/Backends/BackendDiagnostics.h"

namespace morvane {
namespace {

using namespace BackendDiagnostics;

constexpr std::uint64_t GiB = 1ull << 30;

// Rounding matters because 3.9 GiB is no whole number of bytes: 4,187,593,113.6 becomes
// 4,187,593,114.
ContainerResourceSample sampleOf(double usedGiB, double totalGiB) {
    return {std::uint64_t(std::llround(usedGiB * double(GiB))),
            std::uint64_t(std::llround(totalGiB * double(GiB)))};
}

const std::string head = "claude was killed (SIGKILL, status 137)";
const std::string stopped = " — the sandbox container is no longer running: the app's container runtime "
                            "stopped, restarted, or removed it (an "
                            "idle stop, a recovery restart, or a teardown), which takes down every session "
                            "inside it at once. This isn't an "
                            "out-of-memory problem — check the container lifecycle, not the memory limit.";
const std::string unanswered = " — the sandbox container is still registered but its VM did not answer a "
                               "status probe, even after a retry. The "
                               "VM most likely crashed (e.g. a guest kernel panic) or is too wedged to "
                               "respond — which takes down every session "
                               "inside it at once. This isn't a per-process out-of-memory kill; check the "
                               "container runtime and guest logs.";
const std::string advice =
    ". Raise the container's memory in Settings → Sandbox, or run fewer sessions at once.";
// Starts with a comma because it follows either the memory figures in brackets or, without usable
// figures, the word "healthy" directly.
const std::string healthyEnd = ", so this is NOT an out-of-memory kill. Something inside the sandbox killed "
                               "the process — e.g. a competing agent, "
                               "or the OOM killer acting on a brief spike that has since cleared.";

// A kill shows up either as 128 + 9 = 137, the way a shell reports signal 9, or as the negated
// signal number -9. Plain 9 and -137 mix the two forms and don't count; 143 is 128 + 15, SIGTERM.
TEST(BackendDiagnosticsTest, IsSIGKILL) {
    for (std::int32_t code : {137, -9})
        EXPECT_TRUE(isSIGKILL(code)) << code;
    for (std::int32_t code : {0, 1, 9, -137, 143, 136, 138})
        EXPECT_FALSE(isSIGKILL(code)) << code;
}

TEST(BackendDiagnosticsTest, AbnormalExitMessages) {
    struct Row {
        std::int32_t exitCode;
        std::string tail;
        bool containerized;
        std::string expected;
    };
    // Trimming takes white space off both ends but keeps inner line breaks, and a tail of nothing
    // but white space adds no colon. In the SIGKILL rows the closing full stop gives way to ": "
    // and the tail, so "been stopped." turns into "been stopped: killed".
    for (const Row& row : {
             Row{1, " \n\t\n ", false, "claude exited with status 1"},
             Row{1, "boom\n", false, "claude exited with status 1: boom"},
             Row{2, "\n  line one\nline two  \n", true, "claude exited with status 2: line one\nline two"},
             Row{-2, "", false, "claude exited with status -2"},
             Row{-9, "", true, head + " — the sandbox may have run out of memory or been stopped."},
             Row{137, "x", false, head + " — possibly out of memory: x"},
             Row{137, "\n", false, head + " — possibly out of memory."},
             Row{-9, "killed\n", true,
                 head + " — the sandbox may have run out of memory or been stopped: killed"},
         })
        EXPECT_EQ(abnormalExitMessage("claude", row.exitCode, row.tail, row.containerized), row.expected)
            << row.exitCode << " " << row.tail;
}

TEST(BackendDiagnosticsTest, ContainerKillCasesInOrder) {
    struct Row {
        const char* label;
        // In the rows the values stand for: container running, probe unanswered, number of OOM
        // kills if known, memory sample if known.
        ContainerKillDiagnosis diagnosis;
        std::string expectedAfterHead;
    };
    // The first matching case wins, so the rows overlap on purpose: the first two carry OOM kills
    // and full memory and must still report the stop or the silence. Percentages round half away
    // from zero, 3.9/4 = 97.5 to 98 and 0.5/4 = 12.5 to 13, and stop at 100 although the GB
    // figures still read 5.0/4.0. Nearly full begins at exactly 85. A total of zero is treated
    // like no sample, which avoids dividing by it.
    for (const Row& row : {
             Row{"stopped container wins over everything", {false, true, 3, sampleOf(3.9, 4)}, stopped},
             Row{"unanswered probe wins over OOM kills", {true, true, 3, sampleOf(3.9, 4)}, unanswered},
             Row{"one OOM kill",
                 {true, false, 1, sampleOf(1, 4)},
                 " — the sandbox container's kernel has OOM-killed a process, so it did hit its memory limit"
                 " (memory reads 1.0/4.0 GB, 25% now — the kill already freed it)" +
                     advice},
             Row{"several OOM kills without a sample",
                 {true, false, 2, std::nullopt},
                 " — the sandbox container's kernel has OOM-killed 2 processes, so it did hit its memory "
                 "limit" +
                     advice},
             Row{"OOM kills with a zero total",
                 {true, false, 5, ContainerResourceSample{GiB, 0}},
                 " — the sandbox container's kernel has OOM-killed 5 processes, so it did hit its memory "
                 "limit" +
                     advice},
             Row{"no OOM kills, memory nearly full",
                 {true, false, 0, sampleOf(3.9, 4)},
                 " — the sandbox container's memory is nearly full (3.9/4.0 GB, 98%), most likely out of "
                 "memory" +
                     advice},
             Row{"exactly 85 percent is nearly full",
                 {true, false, std::nullopt, ContainerResourceSample{85, 100}},
                 " — the sandbox container's memory is nearly full (0.0/0.0 GB, 85%), most likely out of "
                 "memory" +
                     advice},
             Row{"usage above the total reads 100 percent",
                 {true, false, std::nullopt, sampleOf(5, 4)},
                 " — the sandbox container's memory is nearly full (5.0/4.0 GB, 100%), most likely out of "
                 "memory" +
                     advice},
             Row{"healthy",
                 {true, false, std::nullopt, sampleOf(1, 4)},
                 " — but the sandbox container is still running and healthy (memory only 1.0/4.0 GB, 25%)" +
                     healthyEnd},
             Row{"a half percent rounds away from zero",
                 {true, false, std::nullopt, sampleOf(0.5, 4)},
                 " — but the sandbox container is still running and healthy (memory only 0.5/4.0 GB, 13%)" +
                     healthyEnd},
             Row{"healthy without a sample",
                 {true, false, std::nullopt, std::nullopt},
                 " — but the sandbox container is still running and healthy" + healthyEnd},
             Row{"healthy with a zero total",
                 {true, false, 0, ContainerResourceSample{GiB, 0}},
                 " — but the sandbox container is still running and healthy" + healthyEnd},
         })
        EXPECT_EQ(containerKillMessage("claude", row.diagnosis, ""), head + row.expectedAfterHead)
            << row.label;
}

TEST(BackendDiagnosticsTest, ContainerKillAppendsTheTrimmedTail) {
    // Not running is enough for the stopped text; the unknown kill count and the absent sample
    // play no part.
    ContainerKillDiagnosis stoppedContainer{false, false, std::nullopt, std::nullopt};
    EXPECT_EQ(containerKillMessage("claude", stoppedContainer, "\n  Killed\n"), head + stopped + " — Killed");
    // A blank tail must not leave a dangling dash behind the explanation.
    EXPECT_EQ(containerKillMessage("claude", stoppedContainer, " \n "), head + stopped);
    EXPECT_EQ(containerKillMessage("codex", stoppedContainer, ""),
              "codex was killed (SIGKILL, status 137)" + stopped);
}

} // namespace
} // namespace morvane
