/*
 * Holds the decisions behind a chat's detail view: stored settings, busy and summary states, model
 * and effort, context use, column layout and the approval bar. Most functions are plain
 * calculations over their arguments. The last few update a ViewState that remembers which chat its
 * summary and orchestra flags belong to. Showing the column or changing the chat records that
 * identity, and later status and busy changes for another chat are ignored.
 */
#include "MorvaneAppRules/SessionDetailState.h"

#include <algorithm>

#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::SessionDetail {

Settings storedSettings(const SettingsStore& settings) {
    // A default-constructed Settings supplies the fallback for each key that has no stored value.
    Settings defaults;
    return {settings.boolValue(showDebugLinesKey).value_or(defaults.showDebugLines),
            settings.boolValue(showLockEventsKey).value_or(defaults.showLockEvents),
            settings.stringValue(submitKeyKey).value_or(defaults.submitKeyRaw),
            settings.stringValue(statusVisibilityKey).value_or(defaults.statusVisibilityRaw),
            settings.boolValue(chatIncidentOverrideKey).value_or(defaults.showStatusInChatOnIncident)};
}

bool isTranscriptSetting(std::string_view key) {
    return key == showDebugLinesKey || TranscriptDisplay::isDisplaySetting(key);
}

// Waiting for approval counts as busy, but waiting for input does not. An empty status equals none
// of these values and gives false.
bool isBusy(std::optional<SessionStatus> status) {
    return status == SessionStatus::provisioning || status == SessionStatus::running ||
           status == SessionStatus::awaitingApproval;
}

bool isBusy(const Session* session) {
    return session && isBusy(session->status);
}

bool summaryShouldRestExpanded(const Session* session) {
    return session &&
           (session->status == SessionStatus::running || session->status == SessionStatus::awaitingInput);
}

// The turn has ended without a disposition yet, while the store is still summarizing; once a
// disposition is set this turns false.
bool summarySettling(const Session* session, bool storeSummarizing) {
    return session && session->status == SessionStatus::awaitingInput && !session->lastTurnDisposition &&
           storeSummarizing;
}

// Null events are skipped. A finished run counts even when no completed turn was recorded.
bool hasResponse(std::span<const SharedAgentEvent> transcript) {
    return std::any_of(transcript.begin(), transcript.end(), [](const SharedAgentEvent& e) {
        return e && (e->kind.is<kind::TurnCompleted>() || e->kind.is<kind::RunFinished>());
    });
}

bool isControlProject(const std::optional<ProjectSummary>& summary) {
    return summary && summary->isMorvaneControlled;
}

bool skerrowActive(const std::optional<Project>& project, bool controlled) {
    return project && project->skerrowActive(controlled);
}

std::string skerrowPromoteTarget(const std::optional<Project>& project) {
    return project ? project->defaultBranch.value : std::string("main");
}

// The result points into the caller's map, so it must not be used after that entry is erased.
const ComposerTypingState* remoteTyping(const Session* session,
                                        const std::map<SessionID, ComposerTypingState>& typing) {
    if (!session) return nullptr;
    const auto found = typing.find(session->id);
    return found == typing.end() ? nullptr : &found->second;
}

std::string effectiveModel(const Session* session, const std::optional<std::string>& defaultModel) {
    if (session && session->model) return *session->model;
    if (defaultModel) return *defaultModel;
    return std::string(fallbackModel);
}

// The session's effort wins over the default, which wins over the fallback. The choice is clamped
// to the model first, so the orchestra test sees the value that would really be used. Outside a
// control project an orchestra effort is replaced by its resolved one.
std::string effectiveEffort(const Session* session, const std::optional<std::string>& defaultEffort,
                            std::string_view model, bool controlProject) {
    std::string chosen = session && session->effort ? *session->effort
                         : defaultEffort            ? *defaultEffort
                                                    : std::string(fallbackEffort);
    std::string clamped = ModelCatalog::clampedEffort(chosen, model);
    if (!OrchestrationMode::isOrchestra(clamped)) return clamped;
    if (controlProject) return clamped;
    return OrchestrationMode::resolvedEffort(clamped).value_or(std::string(fallbackEffort));
}

namespace {
// The context count a usage report carries, if the event is one.
std::optional<std::int64_t> contextCount(const AgentEvent& event) {
    if (const auto* usage = event.kind.payloadIf<kind::Usage>()) return usage->contextInputTokens;
    if (const auto* turn = event.kind.payloadIf<kind::TurnCompleted>(); turn && turn->usage)
        return turn->usage->contextInputTokens;
    return std::nullopt;
}
} // namespace

std::optional<ContextWindowUsage> contextUsage(std::span<const SharedAgentEvent> transcript,
                                               std::string_view model) {
    for (auto e = transcript.rbegin(); e != transcript.rend(); ++e) {
        if (!*e) continue;
        const std::optional<std::int64_t> count = contextCount(**e);
        if (!count) continue;
        // The newest report decides, even when it carries no usable count; an older positive count
        // would describe an earlier context.
        if (*count <= 0) return std::nullopt;
        return ContextWindowUsage{*count, ModelCatalog::contextWindow(model)};
    }
    return std::nullopt;
}

ChatColumn chatColumn(int available, int maxWidth, int inset, bool settling) {
    // Negative space becomes width 0. With available 1000, maxWidth 700 and inset 20, the width is
    // 700 and x is (1000 - 700 - 40) / 2 + 20 = 150, leaving 150 on the right as well.
    const int width = std::max(0, std::min(maxWidth, available - 2 * inset));
    const int x = std::max(0, (available - width - 2 * inset) / 2) + inset;
    return {x, width, !settling};
}

ApprovalRegion approvalRegion(std::span<const ApprovalRequest> pending) {
    ApprovalRegion region;
    if (pending.empty()) return region;
    // The region points at the first request in the caller's storage, which must outlive it.
    region.request = &pending.front();
    region.bar = ApprovalRegion::Bar::approval;
    if (region.request->toolName != AskUserQuestion::toolName) return region;
    // If the questions can't be read from the input, the region stays an ordinary approval bar, so
    // the request can still be answered.
    if (auto questions = AskUserQuestion::questions(region.request->input)) {
        region.bar = ApprovalRegion::Bar::question;
        region.questions = std::move(*questions);
    }
    return region;
}

namespace {
void freshOrchestraFlags(ViewState& state, const std::optional<SessionID>& open) {
    state.orchestraGlowSession = open;
    state.orchestraTurnStarted = false;
    state.orchestraTurnElapsed = false;
}
} // namespace

void columnShown(ViewState& state, const std::optional<SessionID>& open, bool restExpanded) {
    state.summaryStatusSession = open;
    state.summaryExpanded = restExpanded;
    freshOrchestraFlags(state, open);
}

void openChatChanged(ViewState& state, const std::optional<SessionID>& open, bool restExpanded) {
    state.summaryStatusSession = open;
    state.summaryExpanded = restExpanded;
    freshOrchestraFlags(state, open);
}

// Expands the summary when the recorded chat runs or waits for input, and returns whether it did
// so. A chat that openChatChanged() has not recorded yet is left alone.
bool openStatusChanged(ViewState& state, const std::optional<SessionID>& open,
                       std::optional<SessionStatus> status) {
    if (state.summaryStatusSession != open) return false;
    if (status != SessionStatus::running && status != SessionStatus::awaitingInput) return false;
    state.summaryExpanded = true;
    return true;
}

void busyChanged(ViewState& state, const std::optional<SessionID>& open, bool busy,
                 std::string_view effectiveEffort) {
    if (state.orchestraGlowSession != open) return;
    if (busy && OrchestrationMode::isOrchestra(std::string(effectiveEffort)))
        state.orchestraTurnStarted = true;
    // Elapsed needs a turn that was seen busy with an orchestra effort. Both flags then hold until
    // the column is shown again or the chat changes.
    if (!busy && state.orchestraTurnStarted) state.orchestraTurnElapsed = true;
}

} // namespace morvane::SessionDetail
