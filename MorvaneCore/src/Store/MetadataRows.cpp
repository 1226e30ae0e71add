/*
 * Converts the store's records between the values the program works with and the flat rows of the
 * metadata tables. An overload of toRow takes a value to its row, and a matching function such as
 * toSession or toTodo takes it back. Enums become their raw text, ids plain strings, and nested
 * settings JSON text in one column. Writing is strict about counters, which throw when they don't
 * fit, while reading is lenient: unknown enum text or unreadable JSON gives a fallback or an
 * absent value, so one odd column doesn't make the whole row unreadable. The functions share no
 * state and can be called in any order.
 */
#include "MorvaneCore/Store/MetadataRows.h"

#include <limits>

#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

// An absent value stays absent, so the column can hold NULL instead of the text of some default
// case.
template <class E> std::optional<std::string> rawOrNull(const std::optional<E>& value) {
    if (!value) return std::nullopt;
    return std::string(rawValue(*value));
}

// Absent covers two cases that the caller can't tell apart afterwards: a NULL column, and text
// that enumFromRaw doesn't match to a case of E.
template <class E> std::optional<E> caseOrNone(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    return enumFromRaw<E>(*raw);
}

template <class ID> std::optional<std::string> idOrNull(const std::optional<ID>& id) {
    if (!id) return std::nullopt;
    return id->rawValue();
}

// The inverse of idOrNull. It wraps whatever text is stored and doesn't check that the id names an
// existing row; the columns read this way have no foreign key either.
template <class ID> std::optional<ID> idOrNone(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    return ID(*raw);
}

// Settings whose encoding raises a JSONError are stored as NULL, which settingsFromText later
// reads as no settings at all. Other exceptions pass through to the caller of toRow.
template <class Settings> std::optional<std::string> settingsText(const std::optional<Settings>& settings) {
    if (!settings) return std::nullopt;
    try {
        return toJSONText(*settings);
    } catch (const JSONError&) {
        return std::nullopt;
    }
}

// Reading absorbs two kinds of failure: JSONError, for text that can't be handled as JSON, and
// CodingError, for JSON that doesn't fit the Settings type. Either one gives absent settings and
// leaves the rest of the project readable.
template <class Settings> std::optional<Settings> settingsFromText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return fromJSONText<Settings>(*text);
    } catch (const JSONError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

// SQLite integers are signed 64-bit, so the upper half of the unsigned range has no stored form.
// 9223372036854775807 passes unchanged; 9223372036854775808 throws, because a cast would turn it
// into a negative number. The field name goes into the error's path so the caller can see which
// counter failed.
std::int64_t storedCounter(std::uint64_t value, std::string_view field) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        CodingError error(CodingError::Kind::invalidValue,
                          std::to_string(value) + " is beyond the largest value the store can hold.");
        error.prependPath(std::string(field));
        throw error;
    }
    return static_cast<std::int64_t>(value);
}

// Negative numbers are clamped before the cast: -1 reads as 0, where a bare cast would give
// 18446744073709551615 and make the counter look far ahead of any real one.
std::uint64_t counterFromStore(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

} // namespace

ProjectRow toRow(const Project& project) {
    ProjectRow row;
    row.id = project.id.rawValue();
    row.name = project.name;
    row.root_path = project.rootPath;
    row.default_branch = project.defaultBranch.value;
    // Optional fields are assigned only when present; otherwise the row's own optional stays empty
    // and the column is NULL.
    if (project.autoShipBranch) row.auto_ship_branch = project.autoShipBranch->value;
    row.default_backend = rawOrNull(project.defaultBackend);
    row.worktree_base = project.worktreeBase;
    row.setup_script = project.setupScript;
    row.setup_policy = std::string(rawValue(project.setupPolicy));
    row.sandbox_config = settingsText(project.sandbox);
    row.skerrow_config = settingsText(project.skerrow);
    row.build_run_github_credentials = project.buildRunGitHubCredentials;
    row.created_at = project.createdAt;
    row.archived_at = project.archivedAt;
    return row;
}

// Copies out of a const row, so the caller can go on using it, unlike toSession, which consumes
// its argument.
Project toProject(const ProjectRow& row) {
    Project project;
    project.id = ProjectID(row.id);
    project.name = row.name;
    project.rootPath = row.root_path;
    project.defaultBranch = GitRef(row.default_branch);
    if (row.auto_ship_branch) project.autoShipBranch = GitRef(*row.auto_ship_branch);
    project.defaultBackend = caseOrNone<BackendID>(row.default_backend);
    project.worktreeBase = row.worktree_base;
    project.setupScript = row.setup_script;
    // Only an exact "warn" relaxes the policy; anything unreadable keeps the safe default.
    project.setupPolicy = row.setup_policy == "warn" ? SetupPolicy::warn : SetupPolicy::block;
    project.sandbox = settingsFromText<ProjectSandbox>(row.sandbox_config);
    project.skerrow = settingsFromText<ProjectSkerrow>(row.skerrow_config);
    project.buildRunGitHubCredentials = row.build_run_github_credentials;
    project.createdAt = row.created_at;
    project.archivedAt = row.archived_at;
    return project;
}

// Throws CodingError when lastSeq or revertEpoch is too large for the store. The row is a local at
// that point, so nothing partly filled reaches the caller.
SessionRecordRow toRow(const Session& session) {
    SessionRecordRow row;
    row.id = session.id.rawValue();
    row.project_id = session.projectID.rawValue();
    row.backend = std::string(rawValue(session.backend));
    row.backend_session_id = session.backendSessionID;
    row.title = session.title;
    row.status = std::string(rawValue(session.status));
    row.worktree_path = session.worktreePath;
    row.branch = session.branch;
    row.base_sha = session.baseSHA;
    row.parent_ref = session.parentRef;
    row.root_ref = session.rootRef;
    row.parent_session_id = idOrNull(session.parentSessionID);
    row.spawned_by_session_id = idOrNull(session.spawnedBySessionID);
    row.root_spawned_by_session_id = idOrNull(session.rootSpawnedBySessionID);
    row.model = session.model;
    row.effort = session.effort;
    row.last_seq = storedCounter(session.lastSeq, "lastSeq");
    row.revert_epoch = storedCounter(session.revertEpoch, "revertEpoch");
    row.transcript_path = session.transcriptPath;
    row.native_transcript_path = session.nativeTranscriptPath;
    // The three diff columns are set together or left NULL together, which lets toSession use
    // diff_files alone to tell whether a diff stat was stored.
    if (session.diffStat) {
        row.diff_files = session.diffStat->filesChanged;
        row.diff_added = session.diffStat->added;
        row.diff_removed = session.diffStat->removed;
    }
    row.ahead = session.ahead;
    row.behind = session.behind;
    row.auto_ = session.auto_;
    row.auto_ship = session.autoShip;
    row.ship_branch = session.shipBranch;
    row.favorite = session.favorite;
    row.archived = session.archived;
    row.archived_at = session.archivedAt;
    row.moved_to_device_id = session.movedToDeviceID;
    row.moved_at = session.movedAt;
    row.arrived_from_device_id = session.arrivedFromDeviceID;
    row.arrived_at = session.arrivedAt;
    row.spanfield_origin_device_id = session.spanfieldOriginDeviceID;
    row.unseen_completion = session.unseenCompletion;
    row.last_event_was_autoship = session.lastEventWasAutoship;
    row.auto_ship_failed = session.autoShipFailed;
    row.auto_ship_conflict = session.autoShipConflict;
    row.summary = session.summary;
    row.keywords = session.keywords;
    row.last_turn_disposition = rawOrNull(session.lastTurnDisposition);
    row.last_user_message_at = session.lastUserMessageAt;
    row.created_at = session.createdAt;
    row.updated_at = session.updatedAt;
    return row;
}

// Takes the row by value and moves its strings out, so a caller that passes a temporary or uses
// std::move avoids copying them. Fields read through helpers, such as the optional ids, are still
// copied because the helpers take const references. Each field must be read before, or in, the
// statement that moves it.
Session toSession(SessionRecordRow row) {
    Session session;
    session.id = SessionID(std::move(row.id));
    session.projectID = ProjectID(std::move(row.project_id));
    // The backend column is NOT NULL and the session needs some backend, so unmatched text falls
    // back to claudeCode. The status below falls back to idle in the same way. Saving such a
    // session again writes the fallback's raw text over the original.
    session.backend = enumFromRaw<BackendID>(row.backend).value_or(BackendID::claudeCode);
    session.backendSessionID = std::move(row.backend_session_id);
    session.title = std::move(row.title);
    session.status = enumFromRaw<SessionStatus>(row.status).value_or(SessionStatus::idle);
    session.worktreePath = std::move(row.worktree_path);
    session.branch = std::move(row.branch);
    session.baseSHA = std::move(row.base_sha);
    session.parentRef = std::move(row.parent_ref);
    session.rootRef = std::move(row.root_ref);
    session.parentSessionID = idOrNone<SessionID>(row.parent_session_id);
    session.spawnedBySessionID = idOrNone<SessionID>(row.spawned_by_session_id);
    session.rootSpawnedBySessionID = idOrNone<SessionID>(row.root_spawned_by_session_id);
    session.model = std::move(row.model);
    session.effort = std::move(row.effort);
    session.lastSeq = counterFromStore(row.last_seq);
    session.revertEpoch = counterFromStore(row.revert_epoch);
    session.transcriptPath = std::move(row.transcript_path);
    session.nativeTranscriptPath = std::move(row.native_transcript_path);
    // The file count decides whether a diff stat exists. Stored values 3, NULL and 2 give three
    // files, 0 added and 2 removed; NULL, 5 and 2 give no diff stat at all, although two of the
    // columns hold numbers.
    if (row.diff_files)
        session.diffStat =
            DiffStat{*row.diff_files, row.diff_added.value_or(0), row.diff_removed.value_or(0)};
    session.ahead = std::move(row.ahead);
    session.behind = std::move(row.behind);
    session.auto_ = std::move(row.auto_);
    session.autoShip = std::move(row.auto_ship);
    session.shipBranch = std::move(row.ship_branch);
    session.favorite = std::move(row.favorite);
    session.archived = std::move(row.archived);
    session.archivedAt = std::move(row.archived_at);
    session.movedToDeviceID = std::move(row.moved_to_device_id);
    session.movedAt = std::move(row.moved_at);
    session.arrivedFromDeviceID = std::move(row.arrived_from_device_id);
    session.arrivedAt = std::move(row.arrived_at);
    session.spanfieldOriginDeviceID = std::move(row.spanfield_origin_device_id);
    session.unseenCompletion = std::move(row.unseen_completion);
    session.lastEventWasAutoship = std::move(row.last_event_was_autoship);
    session.autoShipFailed = std::move(row.auto_ship_failed);
    session.autoShipConflict = std::move(row.auto_ship_conflict);
    session.summary = std::move(row.summary);
    session.keywords = std::move(row.keywords);
    session.lastTurnDisposition = caseOrNone<TurnDisposition>(row.last_turn_disposition);
    session.lastUserMessageAt = std::move(row.last_user_message_at);
    session.createdAt = std::move(row.created_at);
    session.updatedAt = std::move(row.updated_at);
    return session;
}

ApprovalRow toRow(const ApprovalRequest& request) {
    ApprovalRow row;
    row.id = request.id.rawValue();
    row.session_id = request.sessionID.rawValue();
    row.tool_call_id = request.toolCallID;
    row.tool_name = request.toolName;
    row.title = request.title;
    row.risk = std::string(rawValue(request.risk));
    // The tool input is an arbitrary JSON value, so it is kept as its canonical text in a single
    // TEXT column and parsed again in toApprovalRequest.
    row.input = request.input.canonicalString();
    row.created_at = request.createdAt;
    return row;
}

ApprovalRequest toApprovalRequest(const ApprovalRow& row) {
    ApprovalRequest request;
    request.id = ApprovalID(row.id);
    request.sessionID = SessionID(row.session_id);
    request.toolCallID = row.tool_call_id;
    request.toolName = row.tool_name;
    request.title = row.title;
    // Unmatched risk text becomes unknown, so the request doesn't claim a risk level that was
    // never read.
    request.risk = enumFromRaw<Risk>(row.risk).value_or(Risk::unknown);
    try {
        // The depth limit is passed explicitly. Text that breaks it or is malformed raises
        // JSONError, and the request then carries a default JSONValue while its id, title and risk
        // stay usable.
        request.input = JSONValue::parse(row.input, JSONValue::maxRecordDepth);
    } catch (const JSONError&) {
        request.input = JSONValue();
    }
    request.createdAt = row.created_at;
    return request;
}

TodoRow toRow(const Todo& todo) {
    TodoRow row;
    row.id = todo.id.rawValue();
    row.text = todo.text;
    row.project_id = idOrNull(todo.projectID);
    row.status = std::string(rawValue(todo.status));
    row.dispatched_session_id = idOrNull(todo.dispatchedSessionID);
    row.summary = todo.summary;
    row.triage_level = rawOrNull(todo.triageLevel);
    row.triage_rank = todo.triageRank;
    row.triage_reason = todo.triageReason;
    row.created_at = todo.createdAt;
    row.updated_at = todo.updatedAt;
    return row;
}

Todo toTodo(const TodoRow& row) {
    Todo todo;
    todo.id = TodoID(row.id);
    todo.text = row.text;
    todo.projectID = idOrNone<ProjectID>(row.project_id);
    todo.status = enumFromRaw<TodoStatus>(row.status).value_or(TodoStatus::open);
    todo.dispatchedSessionID = idOrNone<SessionID>(row.dispatched_session_id);
    todo.summary = row.summary;
    todo.triageLevel = caseOrNone<TriageLevel>(row.triage_level);
    todo.triageRank = row.triage_rank;
    todo.triageReason = row.triage_reason;
    todo.createdAt = row.created_at;
    todo.updatedAt = row.updated_at;
    return todo;
}

TransferRow toRow(const SessionTransferLock& lock) {
    TransferRow row;
    row.transfer_id = lock.transferID;
    row.session_id = lock.sessionID.rawValue();
    row.direction = std::string(rawValue(lock.direction));
    row.peer_device_id = lock.peerDeviceID;
    row.state = std::string(rawValue(lock.state));
    row.created_at = lock.createdAt;
    row.updated_at = lock.updatedAt;
    return row;
}

SessionTransferLock toSessionTransferLock(const TransferRow& row) {
    SessionTransferLock lock;
    lock.transferID = row.transfer_id;
    lock.sessionID = SessionID(row.session_id);
    // Only the exact text "inbound" gives inbound; every other text, including one in different
    // case, reads as outbound.
    lock.direction = row.direction == "inbound" ? TransferDirection::inbound : TransferDirection::outbound;
    lock.peerDeviceID = row.peer_device_id;
    // An unmatched state reads as offering, which keeps the transfer unfinished. That agrees with
    // the unique index on session_transfer, which also counts any state other than 'committed' and
    // 'activated' as under way.
    lock.state = enumFromRaw<SessionTransferState>(row.state).value_or(SessionTransferState::offering);
    lock.createdAt = row.created_at;
    lock.updatedAt = row.updated_at;
    return lock;
}

MeshDispatchRow toRow(const MeshDispatchRecord& record) {
    MeshDispatchRow row;
    row.id = record.id;
    row.project_id = record.projectID.rawValue();
    row.message = record.message;
    row.model = record.model;
    row.effort = record.effort;
    row.auto_ = record.auto_;
    row.created_at = record.createdAt;
    return row;
}

MeshDispatchRecord toMeshDispatchRecord(const MeshDispatchRow& row) {
    MeshDispatchRecord record;
    record.id = row.id;
    record.projectID = ProjectID(row.project_id);
    record.message = row.message;
    record.model = row.model;
    record.effort = row.effort;
    record.auto_ = row.auto_;
    record.createdAt = row.created_at;
    return record;
}

// Dates inside the decision are written as ISO 8601 text, set here explicitly instead of relying
// on the coder's defaults. Unlike settingsText, this lets an encoding error reach the caller.
std::string encodeDecision(const Decision& decision) {
    return toJSONText(decision, CodingOptions{.dates = DateCoding::iso8601});
}

} // namespace morvane
