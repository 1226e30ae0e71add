#pragma once

// What the approval bar shows for one pending request and what each of its buttons answers:
// the header's title and subtitle, the one card that explains the call (a git commit, a shell
// command's steps, a host command or its clash with other chats, a request to operate a VM, a
// plan, or the raw detail), the buttons in order with their decisions, and which button Return
// presses. Decided from the request and plain values only, so that any input, of any JSON
// shape or size, gets an answer without throwing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorvaneAppRules/HostExecCardRules.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::ApprovalBarRules {

inline constexpr std::string_view permissionRequestedTitle = "Permission requested";
inline constexpr std::string_view denyReason = "Denied from Morvane";
inline constexpr std::string_view declineOperatorReason = "The user declined to help operate the VM.";
// The detail box and the host-command cards show at most this many user-perceived characters
// of a text, the last one "…": text layout slows down sharply on a single long run, and a
// megabyte-long command would freeze the window for minutes while a card measures it. The
// reason check still gets the whole command.
inline constexpr std::size_t detailCharacterLimit = 20000;
// The host-command cards lay a command out in more places than the detail box, some without a
// height cap, so they take fewer.
inline constexpr std::size_t hostCommandCharacterLimit = 2000;
// The tallest the detail box and the host command's block grow before they scroll.
inline constexpr double detailMaxHeight = 220;

// The chat's folders, which the host-command card reads paths against: those of the chat the
// request belongs to.
struct Context {
    std::optional<std::string> projectRoot;
    std::optional<std::string> worktreeRoot;
};

struct GitCard {
    GitCommandSummary::Block block;
    std::string rawCommand;
};

struct ShellCard {
    ShellCommandSummary::Block block;
    std::string rawCommand;
};

// What the agent asks the user to do in its VM; empty instructions still show their block.
struct OperatorCard {
    std::string instructions;
    std::optional<std::string> reason;
    bool operator==(const OperatorCard&) const = default;
};

struct DetailCard {
    std::string text; // clipped to detailCharacterLimit
    bool operator==(const DetailCard&) const = default;
};

using Card = std::variant<std::monostate, GitCard, ShellCard, HostCards::ConflictInfo,
                          HostCards::ExecCardInput, OperatorCard, ExitPlanMode::Plan, DetailCard>;

struct Button {
    std::string label;
    // None for the button that hands the VM to the user: the hand-over answers later itself.
    std::optional<Decision> decision;
    bool prominent = false;
    bool returnShortcut = false;
};

// The reason check the host-command card runs: the command as the card shows it and the
// agent's reason, untrimmed.
struct Audit {
    std::string command;
    std::string reason;
    bool operator==(const Audit&) const = default;
};

struct Content {
    std::string title;
    std::optional<std::string> subtitle; // "<gate label> · <risk>"
    std::string subtitleTooltip;         // the tool name, verbatim
    Card card;
    std::vector<Button> buttons; // leading to trailing; the last is the prominent one
    std::optional<Audit> audit;  // only with the host-command card and a reason that is not blank
};

Content content(const ApprovalRequest& request, const Context& context);

// The prominent button takes Return unless the call can do harm outside the agent's reach:
// a host command, a destructive call, or running a host command beside a clashing one. Those
// take a click.
bool prominentTakesReturn(Risk risk, bool runsDespiteConflict);

// The input's string under `key` when it is not blank after trimming white space and line
// breaks; untrimmed. None for an input that is not an object or a value of another kind.
std::optional<std::string> nonBlankString(const JSONValue& input, std::string_view key);

// The detail box's height: none of its own before the first measurement (0), then the
// measured height up to the cap.
std::optional<double> detailBoxHeight(double contentHeight, double maxHeight = detailMaxHeight);

} // namespace morvane::ApprovalBarRules
