#pragma once

// How the open chat's transcript scrolls, decided without Qt: when the list counts as at its
// end, what the working line says, where the summary card goes and which controls the rows
// offer. The list's comings and goings in time (settling, revealing, following) are in
// TranscriptScrollController.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/BackendID.h"

namespace morvane::TranscriptScroll {

// The column's constants, in points (pixels here). A list within `bottomFollowThreshold` of its
// end still follows new content.
using SessionDetail::bottomFollowThreshold;
using SessionDetail::contentMaxWidth;
using SessionDetail::summaryCardColumnGap;
using SessionDetail::summaryCardMaxWidth;

// Identities of the list's own children beside the transcript rows.
inline constexpr std::string_view workingIndicatorID = "morvane.working-indicator";
inline constexpr std::string_view bottomAnchorID = "morvane.transcript-bottom";

// How far the visible part of the list ends above the end of its content.
double distanceFromEnd(double contentHeight, double visibleHeight, double contentOffset);
// At the end, or close enough to it to follow: 24 away is, 24.5 is not.
bool isAtBottom(double distanceFromEnd);
// The content height as recorded and compared: whole points, halves away from zero.
int roundedContentHeight(double contentHeight);

// The summary card floats over the list while the chat has answered or is working.
bool summaryCardShown(bool hasResponse, bool isBusy);
// It sits beside the centred column when the width `width` leaves room for it on one side
// (from 1224 on), else over the column's top right, where the list keeps room for it.
bool summaryCardBeside(double width);

// What the transcript element holds for the open chat at width `width`.
struct TranscriptLayoutInputs {
    double width = 0;
    bool transcriptEmpty = true; // no raw events yet
    bool hasResponse = false;
    bool isBusy = false;
    bool hasLockWait = false; // the lock waits hold an entry for the open chat
    bool onAnotherMachine = false;
};
struct TranscriptLayout {
    bool cardShown = false;
    bool cardBeside = false;
    // No events: an empty area (with the card over it when shown), no list and nothing in it.
    bool showsList = false;
    // The list begins with room for the card floating over its top.
    bool reservesCardSpace = false;
    bool workingLine = false;
    // Lock waits are this machine's: another machine's chat shows no banner.
    bool lockBanner = false;
    friend bool operator==(const TranscriptLayout&, const TranscriptLayout&) = default;
};
TranscriptLayout transcriptLayout(const TranscriptLayoutInputs& inputs);

// Which of the rows' optional controls the open chat offers. Sign-in and the VM monitor are
// always offered.
struct TranscriptRowControls {
    bool revert = false;
    bool skip = false;
    bool resolveStall = false;
    friend bool operator==(const TranscriptRowControls&, const TranscriptRowControls&) = default;
};
// `archived` and `onAnotherMachine` are false while no chat is open.
TranscriptRowControls transcriptRowControls(bool isBusy, bool archived, bool onAnotherMachine);

// The sign-in the rows' sign-in control starts: the Codex one for a Codex chat, else Claude's
// (also with no chat open).
enum class SignInService { claude, codex };
SignInService signInServiceFor(std::optional<BackendID> openBackend);

// The wording the progress text borrows: the text of a running tool, the text of the container
// download when one runs, and what the run waits for while a token of it waits for a sign-in
// under way (the window's own state, which no event says). Each text ends in "…".
struct ProgressWording {
    std::function<std::string(std::string_view toolName)> gerund;
    std::optional<std::string> downloadText;
    std::optional<std::string> waitText;
};

// The working line's text while the open chat is busy: a pending request first, then what the
// run waits for while it waits, else the newest event that says what the agent does.
std::string progressText(std::span<const ApprovalRequest> approvals, std::span<const SharedAgentEvent> events,
                         const ProgressWording& wording);

// The working line shows its text without a final "…" and animates three dots in its place; a
// text ending otherwise (three full stops, say) shows whole, without dots.
struct WorkingLineText {
    std::string shown;
    bool animatedDots = false;
    friend bool operator==(const WorkingLineText&, const WorkingLineText&) = default;
};
WorkingLineText workingLineText(std::string_view text);

// The dots light up from the left one per 0.4 s tick, none to three, by the wall clock rather
// than the line's age. `sinceReference` counts from 1 January 2001, UTC.
inline constexpr std::chrono::milliseconds ellipsisTick{400};
int ellipsisStep(std::chrono::milliseconds sinceReference);
// Dot `index` (0 to 2 from the left) at `step`: lit, or dim.
double ellipsisDotOpacity(int step, int index);

} // namespace morvane::TranscriptScroll
