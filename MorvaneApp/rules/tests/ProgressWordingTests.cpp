/*
 * Checks two status lines: the phrase for the tool an agent is using and the text of a running
 * download. Both tests walk a table of inputs with exact expected strings, ellipsis included, and
 * carry no state between rows. The tool table fixes which names have their own phrase and which
 * fall back to the raw name; the download table fixes phase wording, rounding and out-of-range
 * counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneAppRules/ProgressWording.h"

namespace morvane {
namespace {

using Phase = ContainerDownloadProgress::Phase;

TEST(ProgressWording, ToolNamesReadAsWhatTheAgentIsDoing) {
    struct Case {
        std::string name;
        std::string text;
    };
    // Names match exactly and by case: Read has a phrase, while read and BASH fall through to
    // "Running" and the name. The prefix matters per tool: mac_vm_exec is recognised bare, but
    // host_exec needs mcp__morvane__ in front to get its phrase. An empty name leaves the space
    // before the ellipsis.
    for (const Case& c : std::vector<Case>{
             {"Read", "Reading\u2026"},
             {"Write", "Writing\u2026"},
             {"Edit", "Editing\u2026"},
             {"MultiEdit", "Editing\u2026"},
             {"NotebookEdit", "Editing\u2026"},
             {"Bash", "Running\u2026"},
             {"BashOutput", "Running\u2026"},
             {"Grep", "Searching\u2026"},
             {"Glob", "Searching\u2026"},
             {"WebFetch", "Fetching\u2026"},
             {"WebSearch", "Searching the web\u2026"},
             {"Task", "Delegating\u2026"},
             {"mcp__morvane__host_exec", "Running a command on host\u2026"},
             // The guest tools answer from the sandbox display, prefixed or bare.
             {"mcp__morvane__linux_container", "Running in a Linux container\u2026"},
             {"mac_vm_exec", "Running on a macOS VM\u2026"},
             {"mcp__morvane__mac_vm_request_operator", "Waiting for you to drive the VM\u2026"},
             // Everything else is built from the name, exactly as given.
             {"host_exec", "Running host_exec\u2026"},
             {"read", "Running read\u2026"},
             {"BASH", "Running BASH\u2026"},
             {"mcp__morvane__mac_vm_frobnicate", "Running mcp__morvane__mac_vm_frobnicate\u2026"},
             {"mcp__github__create_issue", "Running mcp__github__create_issue\u2026"},
             {"", "Running \u2026"},
         }) {
        EXPECT_EQ(ProgressWording::gerund(c.name), c.text) << c.name;
    }
}

TEST(ProgressWording, DownloadsReadAsThePhaseAndAWholePercentage) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        ContainerDownloadProgress progress;
        std::string text;
    };
    // Each row holds received bytes, total bytes and phase. The percentage cannot come from
    // received × 100 in 64-bit integers: with big / 2 received that product overflows, though the
    // answer is a plain 50. 1 of 8 is 12.5 and shows 13; 199 of 200 is 99.5 and shows 100. A total
    // of zero or less counts as unknown, so -5 of -big shows no percentage rather than 0.
    for (const Case& c : std::vector<Case>{
             {{0, 100, Phase::kernel}, "Downloading runtime kernel 0%\u2026"},
             {{50, 100, Phase::initfs}, "Downloading container runtime 50%\u2026"},
             {{42, 100, Phase::image}, "Downloading sandbox image 42%\u2026"},
             {{100, 100, Phase::unpack}, "Unpacking sandbox image 100%\u2026"},
             // Halves round away from zero, so the line can read 100 before the end.
             {{1, 8, Phase::image}, "Downloading sandbox image 13%\u2026"},
             {{199, 200, Phase::image}, "Downloading sandbox image 100%\u2026"},
             {{1, 3, Phase::image}, "Downloading sandbox image 33%\u2026"},
             // An unknown total shows no percentage, whatever was received.
             {{500, 0, Phase::image}, "Downloading sandbox image\u2026"},
             {{5, -1, Phase::kernel}, "Downloading runtime kernel\u2026"},
             {{-5, -big, Phase::unpack}, "Unpacking sandbox image\u2026"},
             // Counts out of range are held to 0 and 100.
             {{300, 200, Phase::initfs}, "Downloading container runtime 100%\u2026"},
             {{-1, 200, Phase::initfs}, "Downloading container runtime 0%\u2026"},
             {{big, 1, Phase::initfs}, "Downloading container runtime 100%\u2026"},
             {{std::numeric_limits<std::int64_t>::min(), 1, Phase::initfs},
              "Downloading container runtime 0%\u2026"},
             {{big / 2, big, Phase::image}, "Downloading sandbox image 50%\u2026"},
         }) {
        EXPECT_EQ(ProgressWording::downloadText(c.progress), c.text)
            << c.progress.receivedBytes << " of " << c.progress.totalBytes;
    }
}

} // namespace
} // namespace morvane
