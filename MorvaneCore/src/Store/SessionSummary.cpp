/*
 * Flattens a session, held here or described by another host over the wire, into one record for a
 * list row. The label, attention and completion answers are worked out from that record's own
 * fields on each call, so nothing derived is stored that could go stale. Rows built from a local
 * Session leave hostID unset, while the wire constructor sets it, and the row identifier depends
 * on that difference.
 */
#include "MorvaneCore/Store/SessionSummary.h"

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

// Looks only at the front of the queue. A three-question request followed by another tool's
// approval gives 3; in the opposite order the result is none, even though questions are waiting
// behind.
std::optional<std::int64_t>
SessionSummary::pendingQuestionCountOf(const std::vector<ApprovalRequest>& pendingApprovals) {
    if (pendingApprovals.empty()) return std::nullopt;
    const ApprovalRequest& first = pendingApprovals.front();
    if (first.toolName != AskUserQuestion::toolName) return std::nullopt;
    const auto questions = AskUserQuestion::questions(first.input);
    // Input that yields no question list gives none, not zero: statusLabel() tests for presence,
    // and a zero would still show as a question.
    if (!questions) return std::nullopt;
    return static_cast<std::int64_t>(questions->size());
}

namespace {

// Trimmed and lowercased first, so " Ultracode " matches as well.
bool isOrchestraEffort(std::string_view effort) {
    const std::string mode = text::lowercased(text::trimmed(effort));
    return mode == "orchestra" || mode == "ultracode";
}

} // namespace

SessionSummary::SessionSummary(const Session& session, std::int64_t pendingApprovalCount,
                               std::optional<std::int64_t> pendingQuestionCount,
                               std::optional<MovedDestination> movedTo)
    : id(session.id), projectID(session.projectID), title(session.title), keywords(session.keywords),
      status(session.status), disposition(session.lastTurnDisposition), diffStat(session.diffStat),
      pendingApprovalCount(pendingApprovalCount), pendingQuestionCount(pendingQuestionCount),
      auto_(session.auto_), effort(session.effort), favorite(session.favorite), archived(session.archived),
      unseenCompletion(session.unseenCompletion), lastEventWasAutoship(session.lastEventWasAutoship),
      autoShipFailed(session.autoShipFailed), autoShipConflict(session.autoShipConflict),
      createdAt(session.createdAt), updatedAt(session.updatedAt),
      lastUserMessageAt(session.lastUserMessageAt), movedTo(std::move(movedTo)),
      arrivedFromDeviceID(session.arrivedFromDeviceID), spawnedBySessionID(session.spawnedBySessionID),
      rootSpawnedBySessionID(session.rootSpawnedBySessionID) {}

// Takes both counts from the same list so that they agree: two approvals, the first asking three
// questions, give 2 pending approvals and 3 pending questions.
SessionSummary::SessionSummary(const Session& session, const std::vector<ApprovalRequest>& pendingApprovals)
    : SessionSummary(session, static_cast<std::int64_t>(pendingApprovals.size()),
                     pendingQuestionCountOf(pendingApprovals), std::nullopt) {}

// The creation time is filled from updatedAt, so for a remote row it tells when the session last
// changed, not its age. Fields left out here, such as keywords and autoShipFailed, keep the
// defaults their class gives them.
SessionSummary::SessionSummary(const wire::SessionSummary& wire, std::string hostID)
    : id(wire.sessionID), projectID(wire.projectID), title(wire.title), status(wire.status),
      disposition(wire.disposition), diffStat(wire.diffStat), pendingApprovalCount(wire.pendingApprovalCount),
      pendingQuestionCount(wire.pendingQuestionCount), auto_(wire.auto_), effort(wire.effort),
      favorite(wire.favorite), archived(wire.archived), createdAt(wire.updatedAt), updatedAt(wire.updatedAt),
      lastUserMessageAt(wire.lastUserMessageAt), movedTo(wire.movedTo), hostID(std::move(hostID)) {
    if (wire.arrivedFrom) arrivedFromDeviceID = wire.arrivedFrom->deviceID;
}

// The prefix keeps rows apart when two hosts list the same session identifier: one row starts with
// "local-", the other with its host's identifier.
std::string SessionSummary::sidebarRowID() const {
    std::string row = hostID ? *hostID : std::string("local");
    row += '-';
    row += id.rawValue();
    return row;
}

bool SessionSummary::isOrchestra() const {
    return effort && isOrchestraEffort(*effort);
}

// A session that awaits input counts as completed only if its last turn was marked completed; with
// no disposition it falls under needsAttention() instead.
bool SessionSummary::isCompleted() const {
    return status == SessionStatus::finished ||
           (status == SessionStatus::awaitingInput && disposition == TurnDisposition::completed);
}

bool SessionSummary::needsAttention() const {
    if (pendingApprovalCount > 0 || autoShipFailed || autoShipConflict) return true;
    if (status == SessionStatus::awaitingApproval) return true;
    // A missing disposition is read as waiting for the user. Completed and waitingBackground turns
    // ask for nothing, unless a check above has already returned true.
    return status == SessionStatus::awaitingInput &&
           (!disposition || disposition == TurnDisposition::awaitingInput);
}

std::string_view SessionSummary::statusLabel() const {
    // A pending question outranks the status, so this test has to come first. Counts of 0 and 1
    // take the singular, 2 and up the plural.
    if (pendingQuestionCount) return *pendingQuestionCount < 2 ? "Question Asked" : "Questions Asked";
    if (status == SessionStatus::awaitingInput) {
        if (disposition == TurnDisposition::completed) return "Done";
        if (disposition == TurnDisposition::waitingBackground) return "Waiting…";
    }
    return displayName(status);
}

} // namespace morvane
