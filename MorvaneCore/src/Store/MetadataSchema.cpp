/*
 * Holds the history of the metadata tables as an ordered list of SQL steps and hands it to a
 * migrator. metadataMigrator builds a migrator, registerMetadataMigrations fills it from the list,
 * and the code that opens a database then calls migrate on the result, for files and in-memory
 * databases alike. The column names must match the row types that toRow and its counterparts fill.
 * The order of the list matters, because later steps alter, rename or refer to what earlier ones
 * created.
 */
#include "MorvaneCore/Store/MetadataSchema.h"

#include <string>
#include <utility>
#include <vector>

namespace morvane {

namespace {

// One named step of the schema's history. A step can hold several statements when they belong
// together, such as a new table and its index, or the two ship branch columns added to project and
// session.
struct MigrationText {
    // Points at a string literal, which lives as long as the program, so the pointer stays valid
    // after the list itself is gone. The identifier names the step to the migrator, so it must be
    // unique in the list and keep its spelling once databases have been migrated with it.
    const char* identifier;
    // Owned strings in a vector, so that registration can move the whole set into the migrator.
    // Order inside a step counts too: v22 adds its two token columns before it empties
    // session_activity, and v23 creates session_transfer before the index on it.
    std::vector<std::string> statements;
};

// Each entry is one transaction; its statements run in order, each exactly as written.
std::vector<MigrationText> migrationTexts() {
    // Put a schema change in a new entry at the end. Tables from earlier entries already exist in
    // migrated databases, and these CREATE TABLE statements have no IF NOT EXISTS. Entries lean on
    // earlier ones: v22 and v33 alter the table from v21, and v30 renames the column from v29.
    // SQLite refuses to add a NOT NULL column without a non-null default, hence the DEFAULT
    // clauses on such columns. The cascades in v21 and v34 take effect only on connections with
    // foreign keys enabled.
    return {
        {"v1",
         {
             "CREATE TABLE project ("
             "id TEXT PRIMARY KEY, "
             "name TEXT NOT NULL, "
             "root_path TEXT NOT NULL, "
             "default_branch TEXT NOT NULL, "
             "default_backend TEXT, "
             "worktree_base TEXT, "
             "setup_script TEXT, "
             "setup_policy TEXT NOT NULL DEFAULT 'block', "
             "created_at DATETIME NOT NULL"
             ");",
             "CREATE TABLE session ("
             "id TEXT PRIMARY KEY, "
             "project_id TEXT NOT NULL, "
             "backend TEXT NOT NULL, "
             "backend_session_id TEXT, "
             "title TEXT NOT NULL, "
             "status TEXT NOT NULL, "
             "worktree_path TEXT, "
             "branch TEXT, "
             "base_sha TEXT, "
             "model TEXT, "
             "last_seq INTEGER NOT NULL DEFAULT 0, "
             "transcript_path TEXT NOT NULL, "
             "native_transcript_path TEXT, "
             "diff_files INTEGER, "
             "diff_added INTEGER, "
             "diff_removed INTEGER, "
             "ahead INTEGER, "
             "behind INTEGER, "
             "created_at DATETIME NOT NULL, "
             "updated_at DATETIME NOT NULL"
             ");",
             "CREATE INDEX idx_session_project ON session(project_id, updated_at);",
             "CREATE TABLE approval ("
             "id TEXT PRIMARY KEY, "
             "session_id TEXT NOT NULL, "
             "tool_call_id TEXT, "
             "tool_name TEXT NOT NULL, "
             "title TEXT NOT NULL, "
             "risk TEXT NOT NULL, "
             "input TEXT NOT NULL, "
             "created_at DATETIME NOT NULL, "
             "resolved_at DATETIME, "
             "decision TEXT, "
             "decided_by TEXT"
             ");",
             "CREATE INDEX idx_approval_pending ON approval(session_id) WHERE resolved_at IS NULL;",
         }},
        {"v2-effort", {"ALTER TABLE session ADD COLUMN effort TEXT;"}},
        {"v3-flags",
         {
             "ALTER TABLE session ADD COLUMN auto INTEGER NOT NULL DEFAULT 0;",
             "ALTER TABLE session ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;",
             "ALTER TABLE session ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;",
         }},
        {"v4-summary", {"ALTER TABLE session ADD COLUMN summary TEXT;"}},
        {"v5-todos",
         {
             "CREATE TABLE todo ("
             "id TEXT PRIMARY KEY, "
             "text TEXT NOT NULL, "
             "project_id TEXT, "
             "status TEXT NOT NULL DEFAULT 'open', "
             "dispatched_session_id TEXT, "
             "created_at DATETIME NOT NULL, "
             "updated_at DATETIME NOT NULL"
             ");",
             "CREATE INDEX idx_todo_updated ON todo(updated_at);",
         }},
        {"v6-todo-summary", {"ALTER TABLE todo ADD COLUMN summary TEXT;"}},
        {"v7-sandbox", {"ALTER TABLE project ADD COLUMN sandbox_config TEXT;"}},
        {"v8-disposition", {"ALTER TABLE session ADD COLUMN last_turn_disposition TEXT;"}},
        {"v9-todo-triage",
         {
             "ALTER TABLE todo ADD COLUMN triage_level TEXT;",
             "ALTER TABLE todo ADD COLUMN triage_rank INTEGER;",
             "ALTER TABLE todo ADD COLUMN triage_reason TEXT;",
         }},
        {"v10-autoship", {"ALTER TABLE session ADD COLUMN auto_ship INTEGER NOT NULL DEFAULT 0;"}},
        {"v11-unseen-completion",
         {"ALTER TABLE session ADD COLUMN unseen_completion INTEGER NOT NULL DEFAULT 0;"}},
        {"v12-last-event-autoship",
         {"ALTER TABLE session ADD COLUMN last_event_was_autoship INTEGER NOT NULL DEFAULT 0;"}},
        {"v13-autoship-failed",
         {"ALTER TABLE session ADD COLUMN auto_ship_failed INTEGER NOT NULL DEFAULT 0;"}},
        {"v14-parent-refs",
         {
             "ALTER TABLE session ADD COLUMN parent_ref TEXT;",
             "ALTER TABLE session ADD COLUMN root_ref TEXT;",
             "ALTER TABLE session ADD COLUMN parent_session_id TEXT;",
         }},
        {"v15-last-user-message", {"ALTER TABLE session ADD COLUMN last_user_message_at DATETIME;"}},
        {"v16-archived-at", {"ALTER TABLE session ADD COLUMN archived_at DATETIME;"}},
        {"v17-autoship-branch",
         {
             "ALTER TABLE project ADD COLUMN auto_ship_branch TEXT;",
             "ALTER TABLE session ADD COLUMN ship_branch TEXT;",
         }},
        {"v18-project-archived", {"ALTER TABLE project ADD COLUMN archived_at DATETIME;"}},
        {"v19-autoship-conflict",
         {"ALTER TABLE session ADD COLUMN auto_ship_conflict INTEGER NOT NULL DEFAULT 0;"}},
        {"v20-skerrow", {"ALTER TABLE project ADD COLUMN skerrow_config TEXT;"}},
        {"v21-activity-cache",
         {
             "CREATE TABLE session_activity ("
             "session_id TEXT PRIMARY KEY REFERENCES session(id) ON DELETE CASCADE, "
             "last_seq INTEGER NOT NULL, "
             "message_count INTEGER NOT NULL, "
             "activity_json TEXT NOT NULL"
             ");",
         }},
        {"v22-activity-tokens",
         {
             "ALTER TABLE session_activity ADD COLUMN token_count INTEGER NOT NULL DEFAULT 0;",
             "ALTER TABLE session_activity ADD COLUMN tokens_json TEXT NOT NULL DEFAULT '{}';",
             // The cache is rebuilt with token counts.
             "DELETE FROM session_activity;",
         }},
        {"v23-transfer",
         {
             "ALTER TABLE session ADD COLUMN moved_to_device_id TEXT;",
             "ALTER TABLE session ADD COLUMN moved_at DATETIME;",
             "CREATE TABLE session_transfer ("
             "transfer_id TEXT PRIMARY KEY, "
             "session_id TEXT NOT NULL, "
             "direction TEXT NOT NULL, "
             "peer_device_id TEXT NOT NULL, "
             "state TEXT NOT NULL, "
             "created_at DATETIME NOT NULL, "
             "updated_at DATETIME NOT NULL"
             ");",
             // A session has at most one transfer under way, and any number of finished ones.
             "CREATE UNIQUE INDEX idx_session_transfer_active ON session_transfer(session_id) "
             "WHERE state NOT IN ('committed', 'activated');",
         }},
        {"v24-transfer-provenance",
         {
             "ALTER TABLE session ADD COLUMN arrived_from_device_id TEXT;",
             "ALTER TABLE session ADD COLUMN arrived_at DATETIME;",
         }},
        {"v25-subagent-parent", {"ALTER TABLE session ADD COLUMN spawned_by_session_id TEXT;"}},
        {"v26-subagent-root", {"ALTER TABLE session ADD COLUMN root_spawned_by_session_id TEXT;"}},
        {"v27-cast",
         {
             "CREATE TABLE cast_event ("
             "origin_host_id TEXT NOT NULL, "
             "channel TEXT NOT NULL, "
             "cast_seq INTEGER NOT NULL, "
             "mode TEXT NOT NULL, "
             "key TEXT, "
             "type_id TEXT NOT NULL, "
             "payload BLOB NOT NULL, "
             "deleted INTEGER NOT NULL DEFAULT 0, "
             "sent_at DATETIME NOT NULL, "
             "received_at DATETIME NOT NULL, "
             "PRIMARY KEY (origin_host_id, channel, cast_seq)"
             ");",
             "CREATE INDEX idx_cast_state_key ON cast_event(origin_host_id, channel, key);",
         }},
        {"v28-mesh-dispatch",
         {
             "CREATE TABLE mesh_dispatch ("
             "id TEXT PRIMARY KEY, "
             "project_id TEXT NOT NULL, "
             "message TEXT NOT NULL, "
             "model TEXT, "
             "effort TEXT, "
             "auto INTEGER, "
             "created_at DATETIME NOT NULL"
             ");",
         }},
        {"v29-daveva", {"ALTER TABLE session ADD COLUMN daveva_origin_device_id TEXT;"}},
        {"v30-spanfield-rename",
         {"ALTER TABLE session RENAME COLUMN daveva_origin_device_id TO spanfield_origin_device_id;"}},
        {"v31-session-keywords", {"ALTER TABLE session ADD COLUMN keywords TEXT;"}},
        {"v32-session-revert-epoch",
         {"ALTER TABLE session ADD COLUMN revert_epoch INTEGER NOT NULL DEFAULT 0;"}},
        {"v33-activity-revert-epoch",
         {"ALTER TABLE session_activity ADD COLUMN revert_epoch INTEGER NOT NULL DEFAULT 0;"}},
        {"v34-tool-summary",
         {
             "CREATE TABLE tool_summary ("
             "session_id TEXT NOT NULL REFERENCES session(id) ON DELETE CASCADE, "
             "tool_call_id TEXT NOT NULL, "
             "kind TEXT NOT NULL, "
             "line TEXT NOT NULL, "
             "inputs TEXT NOT NULL DEFAULT '', "
             "PRIMARY KEY (session_id, tool_call_id, kind)"
             ");",
         }},
        {"v35-build-run-credentials",
         {"ALTER TABLE project ADD COLUMN build_run_github_credentials INTEGER;"}},
    };
}

} // namespace

// Adds the full list to a migrator the caller owns and runs no SQL itself; the tables change only
// when migrate is called. The state names written into the v23 index must equal the raw text that
// toRow stores. With them, a session may have many 'committed' or 'activated' rows, but a second
// row in any other state violates the index and is rejected.
void registerMetadataMigrations(SQLiteMigrator& migrator) {
    // The loop keeps the temporary vector alive until it ends, and the non-const reference lets
    // the statements be moved out instead of copied. The emptied entries do no harm, since
    // migrationTexts builds a new list on each call. Registration follows list order, so v1 comes
    // first and v35 last.
    for (auto& migration : migrationTexts())
        migrator.registerMigration(migration.identifier, std::move(migration.statements));
}

// Returns a new migrator by value on each call, so callers share no state and both ways of opening
// a database get the same schema.
SQLiteMigrator metadataMigrator() {
    SQLiteMigrator migrator;
    // Must come before any call to migrate, because a migrator without registered steps has no
    // tables to create.
    registerMetadataMigrations(migrator);
    return migrator;
}

} // namespace morvane
