/*
 * Builds the short progress texts for a running tool and for a container download. A tool name is
 * tried against a fixed table, then against the sandbox tools' own wording, and last gets a
 * generic "Running" text, so every name ends up with some wording. The download text is
 * independent of that path and shares only the ellipsis.
 */
#include "MorvaneAppRules/ProgressWording.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"

namespace morvane::ProgressWording {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// Names match exactly, case included. The views point at string literals, so they stay valid after
// the return.
std::optional<std::string_view> knownGerund(std::string_view name) {
    if (name == "Read") return "Reading\u2026";
    if (name == "Write") return "Writing\u2026";
    if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") return "Editing\u2026";
    if (name == "Bash" || name == "BashOutput") return "Running\u2026";
    if (name == "Grep" || name == "Glob") return "Searching\u2026";
    if (name == "WebFetch") return "Fetching\u2026";
    if (name == "WebSearch") return "Searching the web\u2026";
    if (name == "Task") return "Delegating\u2026";
    // Only the form the agent sees: a bare "host_exec" is some other tool of that name.
    if (name == MCPToolNames::qualifiedHostExecToolName) return "Running a command on host\u2026";
    return std::nullopt;
}

} // namespace

std::string gerund(std::string_view toolName) {
    if (auto text = knownGerund(toolName)) return std::string(*text);
    if (auto text = SandboxToolDisplay::gerund(toolName)) return *text;
    std::string text = "Running ";
    text += toolName;
    text += ellipsis;
    return text;
}

std::string downloadText(const ContainerDownloadProgress& progress) {
    std::string text(ContainerDownloadProgress::label(progress.phase));
    // Without a usable total there is no percentage to give, and the division below would be by
    // zero.
    if (progress.totalBytes < 1) {
        text += ellipsis;
        return text;
    }
    // Both counts become double first, as integer division would drop the fraction: 50 of 200
    // bytes gives 0.25 and "25%".
    const double fraction = double(progress.receivedBytes) / double(progress.totalBytes);
    // std::round takes halves away from zero: 199 of 200 bytes already reads 100 %.
    const long percent = fraction < 0 ? 0 : std::lround(std::min(fraction, 1.0) * 100.0);
    text += ' ';
    text += std::to_string(percent);
    text += "%";
    text += ellipsis;
    return text;
}

} // namespace morvane::ProgressWording
