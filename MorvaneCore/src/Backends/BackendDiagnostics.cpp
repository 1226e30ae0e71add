/*
 * Puts a process's abnormal end into words for the user. abnormalExitMessage has only the exit
 * code to go by, while containerKillMessage is given a diagnosis of the container and settles on a
 * single reason. Both begin with the tool's name and quote the trimmed error output when there is
 * some.
 */
#include "MorvaneCore/Backends/BackendDiagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "MorvaneProtocol/Text.h"

namespace morvane::BackendDiagnostics {

namespace {

// The joiner appears only with a tail that is not blank, so no message ends in a dangling ": " or
// dash.
std::string stderrSuffix(std::string_view tail, std::string_view joiner, std::string_view emptyEnd) {
    std::string trimmedTail = text::trimmed(tail);
    if (trimmedTail.empty()) return std::string(emptyEnd);
    return std::string(joiner) + trimmedTail;
}

// Shows one decimal: 1610612736 bytes give "1.5".
std::string gibibytes(std::uint64_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", double(bytes) / double(1ull << 30));
    return buffer;
}

// Reported in "GB" although the divisor is 2^30: the figure users compare with the setting.
std::string memNote(const std::optional<ContainerResourceSample>& sample, std::string_view prefix,
                    std::string_view suffix) {
    // Without a usable total the whole note vanishes, prefix and suffix included, and the sentence
    // around it still reads well. This also avoids a division by zero.
    if (!sample || sample->memoryTotalBytes == 0) return {};
    // Capped because a reading may exceed the total. 7 of 8 GiB is 87.5 percent and is shown as
    // "7.0/8.0 GB, 88%".
    double percent =
        std::min(100.0, double(sample->memoryUsedBytes) / double(sample->memoryTotalBytes) * 100);
    return std::string(prefix) + gibibytes(sample->memoryUsedBytes) + "/" +
           gibibytes(sample->memoryTotalBytes) + " GB, " + std::to_string(std::lround(percent)) + "%" +
           std::string(suffix);
}

constexpr std::string_view killedHead = " was killed (SIGKILL, status 137)";
constexpr std::string_view raiseMemoryAdvice =
    ". Raise the container's memory in Settings → Sandbox, or run fewer sessions at once.";

} // namespace

// 137 is 128 plus signal number 9, as shells report a killed command; -9 is the same signal given
// as a negative number.
bool isSIGKILL(std::int32_t exitCode) {
    return exitCode == 137 || exitCode == -9;
}

// The suffix opens with ": " and so takes the place of the closing full stop after a kill. Other
// codes read like "tool exited with status 2: bad flag".
std::string abnormalExitMessage(std::string_view tool, std::int32_t exitCode, std::string_view stderrTail,
                                bool containerized) {
    std::string suffix = stderrSuffix(stderrTail, ": ", "");
    if (isSIGKILL(exitCode)) {
        return std::string(tool) + std::string(killedHead) +
               (containerized ? " — the sandbox may have run out of memory or been stopped"
                              : " — possibly out of memory") +
               (suffix.empty() ? "." : suffix);
    }
    return std::string(tool) + " exited with status " + std::to_string(exitCode) + suffix;
}

// The order of the tests matters: a container that is gone, or whose VM does not answer, explains
// the kill by itself, so memory is looked at only after both are ruled out.
std::string containerKillMessage(std::string_view tool, const ContainerKillDiagnosis& diagnosis,
                                 std::string_view stderrTail) {
    std::string suffix = stderrSuffix(stderrTail, " — ", "");
    std::string head = std::string(tool) + std::string(killedHead);
    const auto& sample = diagnosis.sample;

    std::string reason;
    if (!diagnosis.containerRunning) {
        reason =
            " — the sandbox container is no longer running: the app's container runtime stopped, restarted, "
            "or "
            "removed it (an idle stop, a recovery restart, or a teardown), which takes down every session "
            "inside "
            "it at once. This isn't an out-of-memory problem — check the container lifecycle, not the memory "
            "limit.";
    } else if (diagnosis.probeUnanswered) {
        reason = " — the sandbox container is still registered but its VM did not answer a status probe, "
                 "even after a "
                 "retry. The VM most likely crashed (e.g. a guest kernel panic) or is too wedged to respond "
                 "— which "
                 "takes down every session inside it at once. This isn't a per-process out-of-memory kill; "
                 "check the "
                 "container runtime and guest logs.";
    } else if (diagnosis.oomKills && *diagnosis.oomKills >= 1) {
        // A counted kill is direct evidence, so it is tested before the memory reading, which may
        // already have dropped because the kill freed the memory.
        std::string victims = *diagnosis.oomKills == 1 ? std::string("a process")
                                                       : std::to_string(*diagnosis.oomKills) + " processes";
        reason = " — the sandbox container's kernel has OOM-killed " + victims +
                 ", so it did hit its memory limit" +
                 memNote(sample, " (memory reads ", " now — the kill already freed it)") +
                 std::string(raiseMemoryAdvice);
    } else if (sample && sample->memoryTotalBytes != 0 &&
               double(sample->memoryUsedBytes) / double(sample->memoryTotalBytes) * 100 >= 85) {
        // No kill was counted here, but at least 85 percent of the memory is in use, hence the
        // weaker wording "most likely".
        reason = " — the sandbox container's memory is nearly full" + memNote(sample, " (", ")") +
                 ", most likely out of memory" + std::string(raiseMemoryAdvice);
    } else {
        // Reached for a running container with no counted kill and no reading of 85 percent or
        // more; without a sample the memory figures are simply left out.
        reason = " — but the sandbox container is still running and healthy" +
                 memNote(sample, " (memory only ", ")") +
                 ", so this is NOT an out-of-memory kill. Something inside the sandbox killed the process — "
                 "e.g. a "
                 "competing agent, or the OOM killer acting on a brief spike that has since cleared.";
    }
    return head + reason + suffix;
}

} // namespace morvane::BackendDiagnostics
