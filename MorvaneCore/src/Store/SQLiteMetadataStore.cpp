/*
 * Keeps projects, sessions, caches, approvals, to-dos, session transfer locks and parked mesh
 * dispatches as rows of one SQLite database. A save turns the value into a row record, binds it to
 * a cached statement and runs it inside a write transaction; a load takes the reverse path. An
 * exception that leaves a write callback undoes everything that callback wrote, and the methods
 * that change two tables rely on this. A transfer has to be begun before its state can be updated,
 * tombstoned, activated or cleared, since those calls throw when no row carries its identifier.
 */
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/MetadataDatabase.h"
#include "MorvaneCore/Store/MetadataRows.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/StoreError.h"

namespace morvane {

namespace {

// Statement texts are built once from the row records' field lists; no value ever enters them.
struct Statements {
    // The column list is the key of the row: saving a project under an id already stored
    // overwrites that row instead of adding a second one.
    std::string upsertProject = upsertSQL<ProjectRow>("project", {"id"});
    std::string selectProjects = selectSQL<ProjectRow>("project") + " ORDER BY name ASC";
    std::string upsertSession = upsertSQL<SessionRecordRow>("session", {"id"});
    std::string selectSession = selectSQL<SessionRecordRow>("session") + " WHERE id = ?";
    std::string selectProjectSessions =
        selectSQL<SessionRecordRow>("session") + " WHERE project_id = ? ORDER BY updated_at DESC";
    std::string selectAllSessions = selectSQL<SessionRecordRow>("session") + " ORDER BY updated_at DESC";
    std::string upsertActivity = upsertSQL<ActivityRow>("session_activity", {"session_id"});
    std::string selectActivity = selectSQL<ActivityRow>("session_activity");
    // Three columns make up the key, so one tool call can hold a summary of each kind, and saving
    // the same kind again replaces only that one.
    std::string upsertToolSummary =
        upsertSQL<ToolSummaryRow>("tool_summary", {"session_id", "tool_call_id", "kind"});
    std::string selectToolSummaries = selectSQL<ToolSummaryRow>("tool_summary") + " WHERE session_id = ?";
    std::string upsertApproval = approvalUpsert();
    // A null resolved_at is what makes an approval pending. resolveApproval fills it, which drops
    // the row from this list without deleting it.
    std::string selectPendingApprovals =
        selectSQL<ApprovalRow>("approval") +
        " WHERE session_id = ? AND resolved_at IS NULL ORDER BY created_at ASC";
    std::string upsertTodo = upsertSQL<TodoRow>("todo", {"id"});
    std::string selectTodos = selectSQL<TodoRow>("todo") + " ORDER BY updated_at DESC";
    // A plain insert, so it can never overwrite a session. activateTransferredSession uses it
    // after finding the id free.
    std::string insertSession = insertSQL<SessionRecordRow>("session");
    // This must stay a plain insert: beginTransfer learns that a session is locked from the
    // constraint failure, and an upsert could write over the existing lock instead.
    std::string insertTransfer = insertSQL<TransferRow>("session_transfer");
    std::string selectTransfer = selectSQL<TransferRow>("session_transfer") + " WHERE transfer_id = ?";
    // The same restriction as the unique index: the rows that hold a session's lock.
    std::string selectActiveTransfers =
        selectSQL<TransferRow>("session_transfer") + " WHERE state NOT IN ('committed', 'activated')";
    // The condition is added with AND, so selectActiveTransfers has to end in its WHERE clause,
    // with no ORDER BY. It also has to be declared above this member, because members are
    // initialised in declaration order.
    std::string selectSessionActiveTransfers = selectActiveTransfers + " AND session_id = ?";
    // Cuts the leading "SELECT " (7 characters) off the query above and puts rowid in front:
    // "SELECT a FROM t" becomes "SELECT rowid, a FROM t". The row id is therefore column 0 and the
    // record's own columns start at 1.
    std::string selectSessionActiveTransferRowIDs =
        "SELECT rowid, " + selectSessionActiveTransfers.substr(std::string_view("SELECT ").size());
    std::string upsertMeshDispatch = upsertSQL<MeshDispatchRow>("mesh_dispatch", {"id"});
    std::string selectMeshDispatches =
        selectSQL<MeshDispatchRow>("mesh_dispatch") + " ORDER BY created_at ASC";

    // The plain upsert would write the request's empty answer over a stored one and make an
    // answered approval pending again; this one leaves the answer columns as they are.
    static std::string approvalUpsert() {
        // Builds the SET list from the record's columns, so a field added to ApprovalRow is
        // updated on conflict unless it is excluded below. A column x gives "x = excluded.x",
        // where excluded is SQLite's name for the row that could not be inserted.
        std::string sql = insertSQL<ApprovalRow>("approval") + " ON CONFLICT(id) DO UPDATE SET ";
        bool first = true;
        for (std::string_view column : sqlite_detail::rowColumnNames<ApprovalRow>()) {
            // The id is the conflict target and equal on both sides already; the other three
            // belong to resolveApproval. A new column that holds part of the answer must be added
            // here, or saving the request again would wipe it.
            if (column == "id" || column == "resolved_at" || column == "decision" || column == "decided_by")
                continue;
            // The comma depends on what has been written, not on the position in the column list,
            // so skipped columns leave no stray separator.
            if (!first) sql += ", ";
            first = false;
            sql.append(column).append(" = excluded.").append(column);
        }
        return sql;
    }
};

// The texts are built at the first call and live until the program ends. C++ initialises a local
// static once even when several threads arrive together, so callers may keep the references.
const Statements& statements() {
    static const Statements s;
    return s;
}

// The lock of the statement's current row, or none, logged, when the row cannot be read.
std::optional<SessionTransferLock> readTransfer(SQLiteStatement& st) {
    // Expects a statement that step() has placed on a row. The defect check comes before readRow,
    // and the identifier for the log is fetched as plain column text, because the row as a whole
    // may not convert.
    if (auto defect = rowDefect<TransferRow>(st)) {
        logError(LogCategory::store, "Left out a session transfer row that cannot be read (transfer \"" +
                                         st.columnText(st.columnIndex("transfer_id")) + "\"): " + *defect);
        return std::nullopt;
    }
    return toSessionTransferLock(readRow<TransferRow>(st));
}

// SQLite reports a broken unique, foreign key, NOT NULL or CHECK rule under this one code. The
// result does not say which rule refused, so each caller has to know from its own context.
bool isConstraintFailure(const SQLiteError& error) {
    return error.resultCode() == SQLiteResultCode::constraint;
}

} // namespace

std::shared_ptr<SQLiteMetadataStore> SQLiteMetadataStore::open(const std::filesystem::path& path) {
    return std::make_shared<SQLiteMetadataStore>(openMetadataDatabase(path));
}

std::shared_ptr<SQLiteMetadataStore> SQLiteMetadataStore::openInMemory() {
    return std::make_shared<SQLiteMetadataStore>(openInMemoryMetadataDatabase());
}

// Every method goes through this one handle, reads as well as writes.
SQLiteMetadataStore::SQLiteMetadataStore(std::shared_ptr<SQLiteDatabase> writer)
    : writer_(std::move(writer)) {}

// ---------------------------------------------------------------------------------------------
// Projects and sessions.

void SQLiteMetadataStore::saveProject(const Project& project) {
    // The conversion happens before the write starts, so the transaction covers only binding and
    // running the statement. The other single-row saves follow the same pattern.
    const ProjectRow row = toRow(project);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertProject);
        bindRow(st, row);
        st.run();
    });
}

std::vector<Project> SQLiteMetadataStore::loadProjects() {
    // The rows are collected inside the read and turned into projects after it has ended, so the
    // conversion takes no time on the connection.
    auto rows = writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().selectProjects);
        return readRows<ProjectRow>(st);
    });
    std::vector<Project> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back(toProject(row));
    return out;
}

void SQLiteMetadataStore::deleteProject(const ProjectID& id) {
    writer_->write([&](SQLiteConnection& c) {
        // Deleting an id that is not stored matches no row and passes silently. The other plain
        // deletes here behave the same way; only clearTransfer treats a missing row as an error.
        auto st = c.cachedStatement("DELETE FROM project WHERE id = ?");
        st.bind(1, id);
        st.run();
    });
}

void SQLiteMetadataStore::saveSession(const Session& session) {
    const SessionRecordRow row = toRow(session);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertSession);
        bindRow(st, row);
        st.run();
    });
}

void SQLiteMetadataStore::saveSessions(const std::vector<Session>& sessions) {
    // With nothing to save, no transaction is opened at all.
    if (sessions.empty()) return;
    std::vector<SessionRecordRow> rows;
    rows.reserve(sessions.size());
    for (const Session& session : sessions)
        rows.push_back(toRow(session));
    // All sessions share one transaction: if one row fails, none of the batch is stored.
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertSession);
        for (const SessionRecordRow& row : rows) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come before bindRow on each pass.
            st.reset();
            bindRow(st, row);
            st.run();
        }
    });
}

std::optional<Session> SQLiteMetadataStore::loadSession(const SessionID& id) {
    // An unknown id gives nullopt. There is at most one row to step to, because the id is the key
    // that saveSession upserts on.
    return writer_->read([&](SQLiteConnection& c) -> std::optional<Session> {
        auto st = c.cachedStatement(statements().selectSession);
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return toSession(readRow<SessionRecordRow>(st));
    });
}

namespace {
// Each row goes straight into its session: at start-up this reads every session there is, and
// a list of rows beside the list of sessions would double the memory touched.
template <class Bind>
std::vector<Session> readSessions(SQLiteDatabase& db, const std::string& countSQL,
                                  const std::string& selectSQL, Bind bind) {
    // The count and the select run within one read. bind is applied to both statements, so the two
    // texts have to take the same parameters in the same positions.
    return db.read([&](SQLiteConnection& c) {
        std::vector<Session> out;
        auto count = c.cachedStatement(countSQL);
        bind(count);
        // The count only sizes the reservation; the rows that are returned come from the select
        // alone. Without it the vector would grow by reallocating and moving the sessions already
        // read.
        if (count.step()) out.reserve(static_cast<std::size_t>(count.columnInt64(0)));
        auto st = c.cachedStatement(selectSQL);
        bind(st);
        while (st.step())
            out.push_back(toSession(readRow<SessionRecordRow>(st)));
        return out;
    });
}
} // namespace

std::vector<Session> SQLiteMetadataStore::loadSessions(const ProjectID& projectID) {
    // The WHERE clause repeats the one in selectProjectSessions, so that the space reserved fits
    // the sessions of this project and not those of the whole table.
    return readSessions(*writer_, "SELECT count(*) FROM session WHERE project_id = ?",
                        statements().selectProjectSessions,
                        [&](SQLiteStatement& st) { st.bind(1, projectID); });
}

std::vector<Session> SQLiteMetadataStore::loadAllSessions() {
    // Neither statement has a parameter, so the bind step does nothing.
    return readSessions(*writer_, "SELECT count(*) FROM session", statements().selectAllSessions,
                        [](SQLiteStatement&) {});
}

void SQLiteMetadataStore::deleteSession(const SessionID& id) {
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement("DELETE FROM session WHERE id = ?");
        st.bind(1, id);
        st.run();
    });
}

// ---------------------------------------------------------------------------------------------
// Caches.

std::map<SessionID, ActivityCacheEntry> SQLiteMetadataStore::loadActivityCache() {
    auto rows = writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().selectActivity);
        return readRows<ActivityRow>(st);
    });
    // The session id is the upsert key of the table, so each row brings a new map key and emplace
    // has no duplicate to drop.
    std::map<SessionID, ActivityCacheEntry> out;
    for (const auto& row : rows)
        out.emplace(SessionID(row.session_id), toActivityCacheEntry(row));
    return out;
}

void SQLiteMetadataStore::saveActivityCache(const SessionID& sessionID, const ActivityCacheEntry& entry) {
    // Unlike the batch below, a single save lets every failure reach the caller, including the
    // constraint failure for a session that is no longer stored.
    const ActivityRow row = toRow(sessionID.rawValue(), entry);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertActivity);
        bindRow(st, row);
        st.run();
    });
}

void SQLiteMetadataStore::saveActivityCaches(
    const std::vector<std::pair<SessionID, ActivityCacheEntry>>& entries) {
    if (entries.empty()) return;
    // Entries are stored as far as possible: one transaction holds them all, but an entry that is
    // refused is logged and passed over while the loop goes on.
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertActivity);
        for (const auto& [sessionID, entry] : entries) {
            // A chat deleted since its transcript was read, or counts that cannot be stored, fail
            // that chat alone: a failed statement leaves the transaction and the others' rows.
            try {
                // Resetting at the start of the pass also makes the statement usable again after
                // an entry whose run failed. toRow is called inside the try because the conversion
                // can be what refuses the counts.
                st.reset();
                bindRow(st, toRow(sessionID.rawValue(), entry));
                st.run();
            } catch (const SQLiteError& error) {
                // Only a constraint failure concerns a single chat. Anything else, such as a full
                // disk, is thrown on, which ends the loop and undoes the entries already written.
                if (!isConstraintFailure(error)) throw;
                logDroppedError(LogCategory::store,
                                "Left out the activity counts of a chat that is no longer stored");
            } catch (const StoreError&) {
                logDroppedError(LogCategory::store, "Left out activity counts that cannot be stored");
            }
        }
    });
}

std::vector<ToolSummaryCacheEntry> SQLiteMetadataStore::loadToolSummaries(const SessionID& sessionID) {
    auto rows = writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().selectToolSummaries);
        st.bind(1, sessionID);
        return readRows<ToolSummaryRow>(st);
    });
    std::vector<ToolSummaryCacheEntry> out;
    out.reserve(rows.size());
    // A row that converts to no entry is left out, so the result can be shorter than the number of
    // rows read.
    for (const auto& row : rows)
        if (auto entry = toToolSummaryCacheEntry(row)) out.push_back(std::move(*entry));
    return out;
}

void SQLiteMetadataStore::saveToolSummaries(const std::vector<ToolSummaryCacheEntry>& entries,
                                            const SessionID& sessionID) {
    if (entries.empty()) return;
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertToolSummary);
        // Here one refused entry fails the whole batch: nothing is caught, so the exception leaves
        // the write and the summaries stored before it are undone as well.
        for (const auto& entry : entries) {
            st.reset();
            bindRow(st, toRow(sessionID.rawValue(), entry));
            st.run();
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Approvals and to-dos.

void SQLiteMetadataStore::saveApproval(const ApprovalRequest& request) {
    // Saving a request again refreshes its own columns and keeps any answer, so an approval that
    // was already resolved does not return to pendingApprovals.
    const ApprovalRow row = toRow(request);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertApproval);
        bindRow(st, row);
        st.run();
    });
}

void SQLiteMetadataStore::resolveApproval(const ApprovalResolved& resolution) {
    const std::string decision = encodeDecision(resolution.decision);
    writer_->write([&](SQLiteConnection& c) {
        // The three answer columns are set together, so a row that has left the pending list also
        // says what was decided and by whom. The condition looks at the id alone: resolving an
        // approval a second time replaces the earlier answer.
        auto st = c.cachedStatement(
            "UPDATE approval SET resolved_at = :resolved_at, decision = :decision, decided_by = :decided_by "
            "WHERE id = :id");
        st.bind(":resolved_at", resolution.decidedAt);
        st.bind(":decision", decision);
        st.bind(":decided_by", resolution.decidedBy);
        st.bind(":id", resolution.id);
        st.run();
        // changes() counts the rows the UPDATE matched, even where the new values equal the old
        // ones, so 0 can only mean that the id is not stored.
        if (c.changes() == 0) throw StoreError("The approval request to resolve isn't stored.");
    });
}

std::vector<ApprovalRequest> SQLiteMetadataStore::pendingApprovals(const SessionID& sessionID) {
    auto rows = writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().selectPendingApprovals);
        st.bind(1, sessionID);
        return readRows<ApprovalRow>(st);
    });
    std::vector<ApprovalRequest> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back(toApprovalRequest(row));
    return out;
}

void SQLiteMetadataStore::saveTodo(const Todo& todo) {
    const TodoRow row = toRow(todo);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertTodo);
        bindRow(st, row);
        st.run();
    });
}

std::vector<Todo> SQLiteMetadataStore::loadTodos() {
    auto rows = writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().selectTodos);
        return readRows<TodoRow>(st);
    });
    std::vector<Todo> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back(toTodo(row));
    return out;
}

void SQLiteMetadataStore::deleteTodo(const TodoID& id) {
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement("DELETE FROM todo WHERE id = ?");
        st.bind(1, id);
        st.run();
    });
}

// ---------------------------------------------------------------------------------------------
// Session transfers.

namespace {

// Removes the session's active lock rows when every one of them is unreadable, and says whether
// it did. A sound active row is a real lock and stays.
bool removeUnreadableLocks(SQLiteConnection& c, const SessionID& sessionID) {
    // The row ids are gathered first and deleted once the select is over, because SQLite leaves it
    // undefined what a running select returns when its table changes. Row ids are used because the
    // transfer identifier may be the very column that cannot be read.
    std::vector<std::int64_t> unreadable;
    {
        // The inner block ends this statement's use before the deletes below begin.
        auto st = c.cachedStatement(statements().selectSessionActiveTransferRowIDs);
        st.bind(1, sessionID);
        while (st.step()) {
            auto defect = rowDefect<TransferRow>(st);
            // A single readable row settles the matter: the function returns before its first
            // delete, so the ids gathered so far are dropped and the table stays as it was.
            if (!defect) return false;
            // Column 0 is the rowid that the statement text puts in front of the record's columns.
            unreadable.push_back(st.columnInt64(0));
            logError(LogCategory::store,
                     "Removed a session transfer row that cannot be read and held the lock "
                     "of session " +
                         sessionID.rawValue() + " (transfer \"" +
                         st.columnText(st.columnIndex("transfer_id")) + "\"): " + *defect);
        }
    }
    auto remove = c.cachedStatement("DELETE FROM session_transfer WHERE rowid = ?");
    for (std::int64_t rowID : unreadable) {
        remove.reset();
        remove.bind(1, rowID);
        remove.run();
    }
    // With no active row at all the answer is also false. beginTransfer then reports a conflict
    // instead of trying the insert again.
    return !unreadable.empty();
}

} // namespace

void SQLiteMetadataStore::beginTransfer(const SessionTransferLock& lock) {
    // Takes the lock by inserting a row and letting the unique index judge. If the session is held
    // by a readable row, the call ends in SessionTransferConflict. If its active rows are all
    // unreadable, they are removed and the insert is tried once more, in the same transaction.
    const TransferRow row = toRow(lock);
    writer_->write([&](SQLiteConnection& c) {
        {
            // A taken identifier has to be ruled out first, because the insert would report it
            // with the same constraint code as a locked session. The search ignores the state, so
            // a finished transfer keeps its identifier in use until its row is cleared.
            auto existing = c.cachedStatement("SELECT 1 FROM session_transfer WHERE transfer_id = ?");
            existing.bind(1, row.transfer_id);
            if (existing.step()) throw SessionTransferIDInUse(lock.transferID);
        }
        auto insert = [&] {
            auto st = c.cachedStatement(statements().insertTransfer);
            bindRow(st, row);
            st.run();
        };
        // A constraint failure undoes only the failed insert and leaves the transaction open,
        // which is what allows the cleanup and the second attempt to follow in it.
        try {
            insert();
            return;
        } catch (const SQLiteError& e) {
            if (!isConstraintFailure(e)) throw;
        }
        // The identifier is free, so the unique index refused: the session is locked already.
        if (!removeUnreadableLocks(c, lock.sessionID)) throw SessionTransferConflict(lock.sessionID);
        try {
            // A second refusal is final. Both throws leave the write, so the removal of the
            // unreadable rows is rolled back along with the failed insert.
            insert();
        } catch (const SQLiteError& e) {
            if (isConstraintFailure(e)) throw SessionTransferConflict(lock.sessionID);
            throw;
        }
    });
}

void SQLiteMetadataStore::updateTransferState(const std::string& transferID, SessionTransferState state,
                                              Date at) {
    // The new state is written whatever the old one was, so keeping the states in order is up to
    // the caller. Storing 'committed' or 'activated' ends the lock on the session while the row
    // itself stays.
    writer_->write([&](SQLiteConnection& c) {
        auto st =
            c.cachedStatement("UPDATE session_transfer SET state = ?, updated_at = ? WHERE transfer_id = ?");
        st.bindAll(state, at, transferID);
        st.run();
        if (c.changes() == 0) throw StoreError("The transfer to update isn't stored.");
    });
}

void SQLiteMetadataStore::clearTransfer(const std::string& transferID) {
    // The row goes whatever its state, which frees both the session and the identifier. Clearing
    // the same transfer twice throws the second time.
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement("DELETE FROM session_transfer WHERE transfer_id = ?");
        st.bind(1, transferID);
        st.run();
        if (c.changes() == 0) throw StoreError("The transfer to clear isn't stored.");
    });
}

std::optional<SessionTransferLock> SQLiteMetadataStore::transfer(const std::string& transferID) {
    return writer_->read([&](SQLiteConnection& c) -> std::optional<SessionTransferLock> {
        auto st = c.cachedStatement(statements().selectTransfer);
        st.bind(1, transferID);
        // Callers get nullopt both for an identifier that is not stored and for a row that cannot
        // be read; only the log tells the two apart. Finished transfers are found here too, since
        // the query does not filter by state.
        if (!st.step()) return std::nullopt;
        return readTransfer(st);
    });
}

std::optional<SessionTransferLock> SQLiteMetadataStore::activeTransfer(const SessionID& sessionID) {
    return writer_->read([&](SQLiteConnection& c) -> std::optional<SessionTransferLock> {
        auto st = c.cachedStatement(statements().selectSessionActiveTransfers);
        st.bind(1, sessionID);
        // An unreadable row does not end the search. The state is tested twice, by the query's
        // text and by isActive() on the decoded lock, so a new state that ends a lock has to be
        // known to both.
        while (st.step())
            if (auto lock = readTransfer(st); lock && lock->isActive()) return lock;
        return std::nullopt;
    });
}

std::vector<SessionTransferLock> SQLiteMetadataStore::allActiveTransfers() {
    return writer_->read([&](SQLiteConnection& c) {
        std::vector<SessionTransferLock> out;
        auto st = c.cachedStatement(statements().selectActiveTransfers);
        // The query sets no order, so callers must not rely on the sequence of the locks.
        while (st.step())
            if (auto lock = readTransfer(st); lock && lock->isActive()) out.push_back(std::move(*lock));
        return out;
    });
}

void SQLiteMetadataStore::tombstoneSession(const SessionID& id, const std::string& movedToDeviceID, Date at) {
    // The session row is kept but marked as archived and moved to the given device. An id that is
    // not stored changes nothing and raises no error.
    writer_->write([&](SQLiteConnection& c) {
        auto st =
            c.cachedStatement("UPDATE session\nSET archived = 1, archived_at = ?, moved_to_device_id = ?, "
                              "moved_at = ?,\n    updated_at = ?\nWHERE id = ?");
        // The values go to the question marks in order, with the same moment used for archived_at,
        // moved_at and updated_at.
        st.bindAll(at, movedToDeviceID, at, at, id);
        st.run();
    });
}

void SQLiteMetadataStore::tombstoneTransferredSession(const SessionID& id, const std::string& movedToDeviceID,
                                                      const std::string& transferID, Date at) {
    writer_->write([&](SQLiteConnection& c) {
        // Marks the session and advances its transfer in one transaction, so the database never
        // shows a session as moved while its transfer is still in the earlier state.
        auto tombstone =
            c.cachedStatement("UPDATE session\nSET archived = 1, archived_at = ?, moved_to_device_id = ?, "
                              "moved_at = ?,\n    updated_at = ?\nWHERE id = ?");
        tombstone.bindAll(at, movedToDeviceID, at, at, id);
        tombstone.run();
        auto st =
            c.cachedStatement("UPDATE session_transfer SET state = ?, updated_at = ? WHERE transfer_id = ?");
        // Tombstoned is not among the two states that selectActiveTransfers leaves out, so the row
        // goes on holding the session's lock until a later state is written or the row is cleared.
        st.bindAll(SessionTransferState::tombstoned, at, transferID);
        st.run();
        // Thrown inside the transaction, so the tombstone written above is rolled back with it.
        if (c.changes() == 0) throw StoreError("The transfer to update isn't stored.");
    });
}

void SQLiteMetadataStore::activateTransferredSession(const Session& session, const std::string& transferID) {
    const SessionRecordRow row = toRow(session);
    writer_->write([&](SQLiteConnection& c) {
        // The check makes activation repeatable: a second call finds the session, skips the insert
        // and only writes the state again. A session that is already stored keeps its row
        // untouched, even where the one passed in differs.
        bool stored = false;
        {
            auto existing = c.cachedStatement("SELECT 1 FROM session WHERE id = ?");
            existing.bind(1, session.id);
            stored = existing.step();
        }
        if (!stored) {
            auto insert = c.cachedStatement(statements().insertSession);
            bindRow(insert, row);
            insert.run();
        }
        auto st =
            c.cachedStatement("UPDATE session_transfer SET state = ?, updated_at = ? WHERE transfer_id = ?");
        // The transfer takes its time from the session's own updatedAt, not from the clock.
        st.bindAll(SessionTransferState::activated, session.updatedAt, transferID);
        st.run();
        // Thrown inside the transaction, so the session inserted above is rolled back with it.
        if (c.changes() == 0) throw StoreError("The transfer to activate isn't stored.");
    });
}

// ---------------------------------------------------------------------------------------------
// Parked mesh dispatches.

void SQLiteMetadataStore::enqueueMeshDispatch(const MeshDispatchRecord& record) {
    // A record with an id that is already parked replaces the earlier one, so enqueuing the same
    // dispatch twice leaves one row.
    const MeshDispatchRow row = toRow(record);
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(statements().upsertMeshDispatch);
        bindRow(st, row);
        st.run();
    });
}

std::vector<MeshDispatchRecord> SQLiteMetadataStore::queuedMeshDispatches() {
    return writer_->read([&](SQLiteConnection& c) {
        std::vector<MeshDispatchRecord> out;
        auto st = c.cachedStatement(statements().selectMeshDispatches);
        // Dispatches come out oldest first, and reading does not take them off the queue; that
        // needs one of the remove calls below. An unreadable one is skipped but stays in the
        // table, so each later read logs it again.
        while (st.step()) {
            if (auto defect = rowDefect<MeshDispatchRow>(st)) {
                logError(LogCategory::store, "Left out a parked mesh dispatch that cannot be read (id \"" +
                                                 st.columnText(st.columnIndex("id")) + "\"): " + *defect);
                continue;
            }
            out.push_back(toMeshDispatchRecord(readRow<MeshDispatchRow>(st)));
        }
        return out;
    });
}

void SQLiteMetadataStore::removeMeshDispatch(const std::string& id) {
    writer_->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement("DELETE FROM mesh_dispatch WHERE id = ?");
        st.bind(1, id);
        st.run();
    });
}

void SQLiteMetadataStore::removeMeshDispatches(const ProjectID& projectID) {
    writer_->write([&](SQLiteConnection& c) {
        // Drops everything parked for the project in one statement; a project with nothing parked
        // is no error.
        auto st = c.cachedStatement("DELETE FROM mesh_dispatch WHERE project_id = ?");
        st.bind(1, projectID);
        st.run();
    });
}

} // namespace morvane
