#pragma once

// What the host-command cards show and when: the approval card of a pending host-exec request,
// the conflict card that replaces it when other chats run a similar command, and the transcript's
// tool card of a host-exec call. Also how the approval bar reads a host-exec request into one of
// the two approval cards, and the answers it sends for a conflict.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorvaneCore/Commands/HostCommandSummary.h"
#include "MorvaneCore/Commands/HostExecReasonAudit.h"

namespace morvane {
class JSONValue;
}

namespace morvane::HostCards {

inline constexpr std::string_view qualifiedHostExecToolName = "mcp__morvane__host_exec";

// ---------------------------------------------------------------------------------------------
// The approval card

inline constexpr double commandMaxHeight = 220;

struct TrustStyle {
    enum class Colour { green, orange, red, secondary };
    std::string label;
    std::string symbol;
    Colour colour = Colour::secondary;
    bool operator==(const TrustStyle&) const = default;
};

TrustStyle trustStyle(HostExecReasonAudit::Trust trust);

// What the host passes to the approval card.
struct ExecCardInput {
    std::string command; // already expanded for display
    std::string toolName;
    std::optional<std::string> reason; // only when not blank; untrimmed
    std::optional<HostExecReasonAudit> reasonAudit;
    std::optional<std::string> projectRoot;
    std::optional<std::string> worktreeRoot;
    double maxHeight = commandMaxHeight;
    bool operator==(const ExecCardInput&) const = default;
};

struct ExecCardModel {
    std::string gateLabel;                              // on the chip
    std::string gateTooltip;                            // the raw tool name
    std::optional<HostCommandSummary::Summary> summary; // the breakdown and the "Exact command" caption
    bool showsReason = false;
    bool checking = false;                    // the badge is a spinner and "Checking…"
    std::optional<TrustStyle> badge;          // once an audit is present
    std::optional<std::string> badgeTooltip;  // the audit's rationale, when not empty
    std::optional<std::string> rationaleLine; // only for partial, contradictory and unclear
    bool reasonBoxTakesTrustColour = false;   // otherwise the card colour
};

ExecCardModel execCardModel(const ExecCardInput& input);

// The command block's height: none fixed (0) until the text was measured, then the measured
// height up to the most allowed.
double commandBlockHeight(double measuredContentHeight, double maxHeight);

// ---------------------------------------------------------------------------------------------
// The conflict card

struct ConflictInfo {
    struct Other {
        std::string session; // the other chat's name
        std::string command;
        std::string reason;
        std::string id() const { return session + "\x01" + command; }
        bool operator==(const Other&) const = default;
    };
    std::string command;
    std::vector<Other> others;
    bool operator==(const ConflictInfo&) const = default;
};

inline constexpr std::string_view conflictExplanation =
    "Running both on the host at once can collide — e.g. two builds contending for the toolchain, or sharing "
    "one "
    "trunk's build directory. Choose Wait to queue behind it and run automatically once it finishes, or Run "
    "anyway "
    "if this isn't a real conflict.";

// The input key with which an answer asks the engine to hold the command until the similar one
// has finished.
inline constexpr std::string_view waitInputKey = "host_command_wait";
inline constexpr std::string_view cancelReason = "Skipped to avoid a concurrent host command";

// The conflict of a host-exec input: its "host_command_conflict" object's "with" entries that
// name a "session" as a string. None when no entry qualifies.
std::optional<ConflictInfo> conflictInfo(const JSONValue& input);

// The input of the Wait answer: only "host_command_wait" set to true.
JSONValue waitInput();

// ---------------------------------------------------------------------------------------------
// What the approval bar shows for a host-exec request

using ApprovalCard = std::variant<std::monostate, ConflictInfo, ExecCardInput>;

// The conflict card when the input names a conflict; else the approval card for a non-empty
// string "command", expanded with `environment` (the host display environment for the input's
// "cwd"); else nothing. The audit and the roots are the bar's to fill in.
ApprovalCard approvalCard(std::string_view toolName, const JSONValue& input,
                          const HostCommandSummary::Environment& environment);

// The working directory a host-exec input names: its "cwd" when that is a string.
std::optional<std::string> inputWorkingDirectory(const JSONValue& input);

// ---------------------------------------------------------------------------------------------
// The transcript's tool card

struct ToolCardState {
    std::string command;
    std::optional<std::string> output; // already capped for display
    bool finished = false;
    bool isError = false;
    bool canSkip = false;
    bool expanded = false;
};

struct ToolCardModel {
    std::string purpose; // inline markdown; "Host" for a blank command
    std::optional<HostCommandSummary::Summary> summary;
    bool hasBreakdown = false;
    bool hasOutput = false;
    bool canExpand = false;
    bool showsSkip = false;
    bool showsSpinner = false;
    int commandLineLimit = 1; // 6 while open
    bool showsBreakdown = false;
    bool showsOutput = false;
    std::string outputSymbol; // "exclamationmark.triangle.fill" on error, else "arrow.turn.down.right"
};

// Whether the summary has more to show than its headline: a working directory, several
// invocations, or one with a control head, a flag, an argument or an assignment.
bool hasBreakdown(const HostCommandSummary::Summary& summary);

ToolCardModel toolCardModel(const ToolCardState& state);

// The command the transcript row shows for a host-exec call: the input's non-empty string
// "command", expanded for display with the input's "cwd" or else the chat's worktree as PWD.
std::optional<std::string> toolCardCommand(std::string_view toolName, const JSONValue& input,
                                           const std::optional<std::string>& worktreePath,
                                           const HostCommandSummary::Environment& processEnvironment);

} // namespace morvane::HostCards
