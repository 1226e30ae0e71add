#pragma once

// What the open chat's detail column shares between its parts, free of any toolkit: the view
// state with its initial values, the settings it reads, its layout constants, the values it
// derives from the store (each a function of plain inputs, worked out afresh on every read),
// the centred chat column, which bar answers a pending request, and the handlers that keep
// the per-chat state right across chat switches. Pure; nothing here fails or throws.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane {

class SettingsStore;

namespace SessionDetail {

// --- Layout constants, in points ---

inline constexpr int sendButtonWidth = 28;
inline constexpr int transcriptInset = 28;
inline constexpr int transcriptFontSize = 15;
inline constexpr int transcriptBottomPadding = 36;
inline constexpr int contentMaxWidth = 720;
inline constexpr int summaryCardMaxWidth = 240;
inline constexpr int summaryCardColumnGap = 12;
inline constexpr int bottomFollowThreshold = 24;

// --- Settings ---

inline constexpr std::string_view showDebugLinesKey = "morvane.showDebugLines";
inline constexpr std::string_view showLockEventsKey = TranscriptDisplay::showLockEventsKey;
inline constexpr std::string_view submitKeyKey = "morvane.composer.submitKey";
inline constexpr std::string_view statusVisibilityKey = "morvane.status.visibility";
inline constexpr std::string_view chatIncidentOverrideKey = "morvane.status.chatIncidentOverride";

struct Settings {
    bool showDebugLines = false;
    bool showLockEvents = true;
    std::string submitKeyRaw = "modifierSends";
    std::string statusVisibilityRaw = "everywhere";
    bool showStatusInChatOnIncident = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// As stored now; a missing value or one of another type reads as its default and is left as
// it is.
Settings storedSettings(const SettingsStore& settings);

// Whether a write of `key` may change which rows the transcript shows or how they draw.
bool isTranscriptSetting(std::string_view key);

// --- View state ---

// Everything the parts of the column share for as long as the column lives. The projection
// cache lives beside it (SessionDetailProjectionCache.h), and the composer's attachments with
// the composer, whose attachment type belongs to the toolkit side.
struct ViewState {
    // The composer starts at its field's resting height, which only the toolkit can measure.
    explicit ViewState(double composerRestingHeight) : composerHeight(composerRestingHeight) {}

    bool integrating = false;
    bool promoting = false;
    std::string draft;
    bool composerDropTargeted = false;
    double composerHeight = 0;
    bool renaming = false;
    std::string renameDraft;
    bool summaryExpanded = false;
    std::optional<SessionID> summaryStatusSession;
    std::optional<SessionID> orchestraGlowSession;
    bool orchestraTurnStarted = false;
    bool orchestraTurnElapsed = false;
    std::vector<std::string> shipBranches;
    std::optional<std::uint64_t> revertSeq;
    bool isScrolledToBottom = true;
    std::int64_t scrollToBottomRequest = 0;
    bool transcriptSettling = true;
    double columnWidth = 0;
    bool transcriptRevealed = false;
    double transcriptContentHeight = 0;
};

// --- Derived values ---

// `provisioning`, `running` or `awaitingApproval`; false without a chat.
bool isBusy(const Session* session);
bool isBusy(std::optional<SessionStatus> status);
// `running` or `awaitingInput`.
bool summaryShouldRestExpanded(const Session* session);
// Waiting for input, the turn's outcome not yet classified, while the store summarises.
bool summarySettling(const Session* session, bool storeSummarizing);
// Some event finished a turn or a run.
bool hasResponse(std::span<const SharedAgentEvent> transcript);
// The project's summary exists and says the project is under Morvane Control.
bool isControlProject(const std::optional<ProjectSummary>& summary);
// `controlled` is the Control check's answer for the project's root.
bool skerrowActive(const std::optional<Project>& project, bool controlled);
// The project's default branch; "main" without a project.
std::string skerrowPromoteTarget(const std::optional<Project>& project);
const ComposerTypingState* remoteTyping(const Session* session,
                                        const std::map<SessionID, ComposerTypingState>& typing);

inline constexpr std::string_view fallbackModel = "claude-opus-5";
inline constexpr std::string_view fallbackEffort = "high";

// The chat's model (an empty text counts), else the store's default, else "claude-opus-5".
std::string effectiveModel(const Session* session, const std::optional<std::string>& defaultModel);
// The chat's effort (an empty text counts), else the store's default, else "high"; clamped for
// `model`. An orchestration effort stays itself in a Control project; elsewhere it is the
// effort orchestrated runs use.
std::string effectiveEffort(const Session* session, const std::optional<std::string>& defaultEffort,
                            std::string_view model, bool controlProject);

struct ContextWindowUsage {
    std::int64_t usedTokens = 0;
    std::int64_t windowTokens = 0;
    friend bool operator==(const ContextWindowUsage&, const ContextWindowUsage&) = default;
};

// The newest usage report that counts the context (a usage event, or a finished turn that
// carries one) decides: none when it counts 0 or less, else that count against `model`'s
// window.
std::optional<ContextWindowUsage> contextUsage(std::span<const SharedAgentEvent> transcript,
                                               std::string_view model);

// --- The chat column ---

// Where content of at most `maxWidth` sits in `available`: inset on both sides, centred, and
// whether a change of width animates (never while the transcript settles).
struct ChatColumn {
    int x = 0;
    int width = 0;
    bool animates = true;
    friend bool operator==(const ChatColumn&, const ChatColumn&) = default;
};
ChatColumn chatColumn(int available, int maxWidth, int inset, bool settling);
inline constexpr int widthAnimationMillis = 200;

// --- The approval region ---

// Only the first pending request gets a bar; a question request whose questions cannot be
// read is answered through the approval bar.
struct ApprovalRegion {
    enum class Bar { none, approval, question };
    Bar bar = Bar::none;
    const ApprovalRequest* request = nullptr;
    std::vector<AskUserQuestion::Question> questions;
};
ApprovalRegion approvalRegion(std::span<const ApprovalRequest> pending);

// --- Per-chat handlers ---

// Applied to the view state when the column notices a change; each is the whole of what the
// change does.
//
// Shown (and the first chat opened): the orchestration flags start fresh for the open chat.
// The chat already open when the column is first shown is treated like every later one: its
// summary card takes its resting expansion, so that its status changes expand it too.
void columnShown(ViewState& state, const std::optional<SessionID>& open, bool restExpanded);
// Another chat opened: its summary card takes its resting expansion and the orchestration
// flags start fresh for it.
void openChatChanged(ViewState& state, const std::optional<SessionID>& open, bool restExpanded);
// The open chat's status became `status`: true when the summary card expands (with an
// animation).
bool openStatusChanged(ViewState& state, const std::optional<SessionID>& open,
                       std::optional<SessionStatus> status);
// The open chat became busy or stopped being busy.
void busyChanged(ViewState& state, const std::optional<SessionID>& open, bool busy,
                 std::string_view effectiveEffort);

} // namespace SessionDetail
} // namespace morvane
