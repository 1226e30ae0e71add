/*
 * Boils a list of session summaries down to one small snapshot of counts and a few display lines,
 * and decides whether a new snapshot is worth pushing. Both builders skip archived sessions, sort
 * the rest by urgency and turn the first maxLines into lines; build() covers running and waiting
 * sessions, done() those whose turn is done. The push decision compares the last pushed snapshot
 * with the next one, using attentionSignature() to tell changes that matter from mere progress.
 */
#include "MorvaneProtocol/LiveActivitySnapshot.h"

#include <algorithm>
#include <string_view>

namespace morvane {

namespace {

// A session with no disposition also counts as open, because an empty optional compares unequal to
// completed.
bool liveTurnStillOpen(const wire::SessionSummary& s) {
    return s.disposition != TurnDisposition::completed;
}

// Lower ranks sort first. An awaitingInput session ranks 1 while its turn is open but drops to 4,
// behind idle, once the turn is completed.
int liveUrgencyRank(const wire::SessionSummary& s) {
    switch (s.status) {
    case SessionStatus::awaitingApproval:
        return 0;
    case SessionStatus::awaitingInput:
        return liveTurnStillOpen(s) ? 1 : 4;
    case SessionStatus::provisioning:
    case SessionStatus::running:
        return 2;
    case SessionStatus::idle:
        return 3;
    case SessionStatus::finished:
    case SessionStatus::interrupted:
    case SessionStatus::error:
        return 5;
    }
    // Reached only by a status value outside the listed ones, which then sorts last.
    return 5;
}

// Stable: equal rank and equal update time keep the input order.
void liveSortByUrgency(std::vector<const wire::SessionSummary*>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto* a, const auto* b) {
        const int ra = liveUrgencyRank(*a), rb = liveUrgencyRank(*b);
        if (ra != rb) return ra < rb;
        // Swapping a and b puts the most recently updated session first within a rank.
        return b->updatedAt < a->updatedAt;
    });
}

std::string_view liveBackendWord(BackendID backend) {
    switch (backend) {
    case BackendID::claudeCode:
        return "claude";
    case BackendID::codex:
    case BackendID::codexExec:
        return "codex";
    case BackendID::grok:
        return "grok";
    case BackendID::opencode:
        return "opencode";
    case BackendID::hermes:
        return "hermes";
    case BackendID::cursorAgent:
        return "cursor";
    case BackendID::openclaw:
        return "openclaw";
    case BackendID::acp:
        return "acp";
    }
    return "";
}

// The text of last resort for detail(), which has already returned for approvals and for open
// turns. That is why awaitingInput can read as "Done" here.
std::string_view liveStatusWord(SessionStatus status) {
    switch (status) {
    case SessionStatus::idle:
        return "Idle";
    case SessionStatus::provisioning:
        return "Starting\u2026";
    case SessionStatus::running:
    case SessionStatus::awaitingApproval:
        return "Working\u2026";
    case SessionStatus::awaitingInput:
        return "Done";
    case SessionStatus::finished:
        return "Finished";
    case SessionStatus::interrupted:
        return "Interrupted";
    case SessionStatus::error:
        return "Error";
    }
    return "";
}

} // namespace

// Returns nothing when no session is running or waiting, so a caller must handle the empty case.
std::optional<LiveActivitySnapshot>
LiveActivitySnapshot::build(const std::vector<wire::SessionSummary>& sessions) {
    // These pointers refer into the caller's vector, so sorting moves no summaries; they stay
    // valid because sessions is not changed here.
    std::vector<const wire::SessionSummary*> active;
    std::int64_t running = 0, waiting = 0;
    for (const wire::SessionSummary& s : sessions) {
        if (s.archived) continue;
        if (s.status == SessionStatus::provisioning || s.status == SessionStatus::running) {
            ++running;
            active.push_back(&s);
        } else if (s.status == SessionStatus::awaitingApproval ||
                   (s.status == SessionStatus::awaitingInput &&
                    (!s.disposition || *s.disposition == TurnDisposition::awaitingInput))) {
            ++waiting;
            active.push_back(&s);
        }
    }
    if (active.empty()) return std::nullopt;
    liveSortByUrgency(active);
    LiveActivitySnapshot snapshot;
    snapshot.runningCount = running;
    snapshot.needsYouCount = waiting;
    // The totals run over all active sessions, not just those that get a line, so they can exceed
    // what the lines add up to.
    for (const wire::SessionSummary* s : active) {
        snapshot.approvalCount += s->pendingApprovalCount;
        if (s->diffStat) {
            snapshot.filesChanged += s->diffStat->filesChanged;
            snapshot.linesAdded += s->diffStat->added;
            snapshot.linesRemoved += s->diffStat->removed;
        }
    }
    // Runs after the sort, so the cut at maxLines drops the least urgent sessions.
    for (std::size_t i = 0; i < active.size() && i < maxLines; ++i)
        snapshot.lines.push_back(line(*active[i]));
    return snapshot;
}

// Fills only the lines and leaves the counts at their defaults. Returns nothing when no unarchived
// session has its turn done.
std::optional<LiveActivitySnapshot>
LiveActivitySnapshot::done(const std::vector<wire::SessionSummary>& sessions) {
    std::vector<const wire::SessionSummary*> finished;
    for (const wire::SessionSummary& s : sessions)
        if (!s.archived && s.isTurnDone()) finished.push_back(&s);
    if (finished.empty()) return std::nullopt;
    liveSortByUrgency(finished);
    LiveActivitySnapshot snapshot;
    for (std::size_t i = 0; i < finished.size() && i < maxLines; ++i)
        snapshot.lines.push_back(line(*finished[i]));
    return snapshot;
}

LiveActivitySnapshot::Line LiveActivitySnapshot::line(const wire::SessionSummary& s) {
    Line out;
    out.id = s.sessionID.rawValue();
    // An untitled session shows its project name, so title and project are then the same.
    out.title = s.title.empty() ? s.projectName : s.title;
    out.project = s.projectName;
    out.backend = std::string(liveBackendWord(s.backend));
    out.kind = kind(s);
    out.detail = detail(s);
    // A pending question is answered in the chat, never by approving it from the lock screen.
    if (s.status == SessionStatus::awaitingApproval && !s.pendingQuestionCount && s.firstApprovalID) {
        out.approvalID = s.firstApprovalID->rawValue();
        out.approvalIsHighRisk = s.firstApprovalIsHighRisk;
    }
    return out;
}

std::string LiveActivitySnapshot::kind(const wire::SessionSummary& s) {
    switch (s.status) {
    case SessionStatus::idle:
        return "idle";
    case SessionStatus::provisioning:
        return "provisioning";
    case SessionStatus::running:
        return "running";
    case SessionStatus::awaitingApproval:
        return "approval";
    case SessionStatus::awaitingInput:
        // Uses the same open-turn test as the urgency rank, so a "needsInput" line sorts ahead of
        // a "done" one.
        return liveTurnStillOpen(s) ? "needsInput" : "done";
    case SessionStatus::finished:
        return "done";
    case SessionStatus::interrupted:
    case SessionStatus::error:
        return "error";
    }
    return "error";
}

// The first match wins: approvals, then an open turn waiting on the user, then the diff, then the
// plain status word. A running session with two pending approvals therefore reads "2 to approve",
// even if it has changed files.
std::string LiveActivitySnapshot::detail(const wire::SessionSummary& s) {
    if (s.status == SessionStatus::awaitingApproval || s.pendingApprovalCount >= 1)
        return std::to_string(std::max<std::int64_t>(s.pendingApprovalCount, 1)) + " to approve";
    if (s.status == SessionStatus::awaitingInput && liveTurnStillOpen(s)) return "Waiting on you";
    if (s.diffStat && s.diffStat->filesChanged >= 1) {
        const DiffStat& d = *s.diffStat;
        // Three files with 10 lines added and 2 removed give "3 files  +10 −2"; a single file
        // drops the "s".
        return std::to_string(d.filesChanged) + " file" + (d.filesChanged == 1 ? "" : "s") + "  +" +
               std::to_string(d.added) + " \u2212" + std::to_string(d.removed);
    }
    return std::string(liveStatusWord(s.status));
}

// Holds the counts plus each line's ID and kind, in order. Titles, detail text and diff totals are
// left out, so a change in those alone keeps the signature equal, while a reordering of the lines
// changes it.
std::vector<std::string> LiveActivitySnapshot::attentionSignature() const {
    std::vector<std::string> signature{"run:" + std::to_string(runningCount),
                                       "need:" + std::to_string(needsYouCount),
                                       "appr:" + std::to_string(approvalCount)};
    for (const Line& l : lines)
        signature.push_back(l.id + ":" + l.kind);
    return signature;
}

// An empty result means no push at all, while Alert::silent means push without calling for
// attention. Repeats and quiet changes are dropped before the phone's connection is looked at, so
// they are held back whether or not it is connected.
std::optional<LiveActivityPush::Alert>
LiveActivityPush::decide(const std::optional<LiveActivitySnapshot>& lastPushed,
                         std::optional<Date> lastPushedAt, const LiveActivitySnapshot& next, Date now,
                         bool phoneConnected) {
    if (lastPushed) {
        if (*lastPushed == next) return std::nullopt;
        // Same signature but different content, such as a growing diff, waits until the minimum
        // interval has passed. Without a lastPushedAt there is nothing to measure from, and the
        // push goes ahead.
        if (lastPushed->attentionSignature() == next.attentionSignature() && lastPushedAt &&
            now.secondsSinceReferenceDate() - lastPushedAt->secondsSinceReferenceDate() <
                minimumSecondsBetweenQuietPushes)
            return std::nullopt;
    }
    if (phoneConnected) return Alert::silent;
    // With no earlier snapshot the baseline is 0, so a first push with one pending approval
    // already alerts.
    const std::int64_t approvalsBefore = lastPushed ? lastPushed->approvalCount : 0;
    const std::int64_t waitingBefore = lastPushed ? lastPushed->needsYouCount : 0;
    // Only a rise alerts. Approvals are tested first: if approvals go from 1 to 2 and waiting
    // sessions from 0 to 1, the result is Alert::approval.
    if (next.approvalCount > approvalsBefore) return Alert::approval;
    if (next.needsYouCount > waitingBefore) return Alert::input;
    return Alert::silent;
}

} // namespace morvane
