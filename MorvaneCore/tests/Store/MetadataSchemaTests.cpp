#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "MorvaneCore/Store/MetadataDatabase.h"
#include "MorvaneCore/Store/MetadataSchema.h"
#include "MorvaneCore/Store/SQLite.h"
#include "StoreTestSupport.h"

namespace fs = std::filesystem;
namespace morvane {
namespace {

using morvane::testing::sqliteCLI;
using morvane::testing::TempDir;

// Masking with 0777 leaves just the permission bits: a regular file whose st_mode is 0100600 gives
// 0600, so files and folders compare with plain octal values.
unsigned modeBitsOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Binary mode and stream buffer iterators take the bytes unaltered, whitespace included. A file
// that cannot be opened reads as an empty string.
std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// For queries that must give a row. EXPECT is used because the ASSERT macros return without a
// value and so cannot appear in a function with a result; the SQL is printed to show which query
// failed.
std::int64_t scalar(SQLiteConnection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.columnInt64(0);
}

// No row and a NULL in the first column both give nullopt, so a caller that needs to tell them
// apart must check separately that the row exists.
std::optional<std::string> queryText(SQLiteConnection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st.step() || st.isNull(0)) return std::nullopt;
    return st.columnText(0);
}

// Position matters as much as spelling: openWithFirstMigrations takes a prefix length, so entry 21
// here is the last one run by a count of 21. Files keep these identifiers in their bookkeeping
// table, so renaming or reordering an old entry would no longer match what existing files have
// recorded. New ones go at the end.
const std::vector<std::string> allIdentifiers = {
    "v1",
    "v2-effort",
    "v3-flags",
    "v4-summary",
    "v5-todos",
    "v6-todo-summary",
    "v7-sandbox",
    "v8-disposition",
    "v9-todo-triage",
    "v10-autoship",
    "v11-unseen-completion",
    "v12-last-event-autoship",
    "v13-autoship-failed",
    "v14-parent-refs",
    "v15-last-user-message",
    "v16-archived-at",
    "v17-autoship-branch",
    "v18-project-archived",
    "v19-autoship-conflict",
    "v20-skerrow",
    "v21-activity-cache",
    "v22-activity-tokens",
    "v23-transfer",
    "v24-transfer-provenance",
    "v25-subagent-parent",
    "v26-subagent-root",
    "v27-cast",
    "v28-mesh-dispatch",
    "v29-daveva",
    "v30-spanfield-rename",
    "v31-session-keywords",
    "v32-session-revert-epoch",
    "v33-activity-revert-epoch",
    "v34-tool-summary",
    "v35-build-run-credentials",
};

// Reads through the writer connection. The result is compared with allIdentifiers as a whole, so a
// missing, repeated or misplaced identifier shows up.
std::vector<std::string> recorded(SQLiteDatabase& db) {
    return db.withWriterConnection([](SQLiteConnection& c) { return SQLiteMigrator::appliedIdentifiers(c); });
}

// A file on which only the first `count` migrations ran, as an older build left it.
std::shared_ptr<SQLiteDatabase> openWithFirstMigrations(const fs::path& file, std::size_t count) {
    SQLiteMigrator partial;
    // The steps come from the real migrator, so a file built here has the same schema history as
    // one that stopped at that point.
    const auto all = metadataMigrator().migrations();
    // count must not exceed the length of the list. A count of 29 registers indices 0 to 28, which
    // ends with v29-daveva and leaves v30-spanfield-rename for the next opening.
    for (std::size_t i = 0; i < count; ++i)
        partial.registerMigration(all[i]);
    // The caller gets a shared handle. Chaining a call on the returned value releases that handle
    // at the end of the statement, before the test opens the path again.
    auto db = SQLiteDatabase::open(file.string());
    partial.migrate(*db);
    return db;
}

// Names only columns present after v1, so the same text works on a file at any stage; later
// columns take their default or NULL. No project row p1 is needed, because session has no foreign
// key to project.
const char* insertSessionV1 =
    "INSERT INTO session (id, project_id, backend, title, status, transcript_path, created_at, updated_at) "
    "VALUES ('s1', 'p1', 'claudeCode', 'Chat', 'idle', '/t/s1.jsonl', '2025-03-04 17:05:09.042', "
    "'2025-03-04 17:05:09.042')";

// One column as PRAGMA table_info reports it.
struct ColumnInfo {
    std::string name;
    // The type as written in the table declaration. SQLite would accept other spellings with the
    // same affinity, but the comparison here is on the text.
    std::string type;
    bool notNull = false;
    // SQL text of the default, not its value: a string default keeps its quotes, as in 'block',
    // and an empty string default is two quotes, distinct from having no default.
    std::optional<std::string> defaultValue;
    int primaryKey = 0; // position in the primary key, 0 when not part of it
    // Compares every member. Vectors of these also compare by position, so column order is
    // checked, which matters to inserts that give values without naming columns.
    bool operator==(const ColumnInfo&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print readable
// columns when a comparison fails.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
    return os << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "")
              << (c.defaultValue ? " DEFAULT " + *c.defaultValue : "") << " pk=" << c.primaryKey;
}

std::vector<ColumnInfo> tableInfo(SQLiteConnection& c, const std::string& table) {
    auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<ColumnInfo> out;
    while (st.step())
        out.push_back({st.columnText(0), st.columnText(1), st.columnBool(2),
                       st.column<std::optional<std::string>>(3), static_cast<int>(st.columnInt64(4))});
    return out;
}

// notNull is false because SQLite reports only a written NOT NULL, and a TEXT PRIMARY KEY in an
// ordinary rowid table does not imply one. Key columns declared NOT NULL use req with a position
// instead.
ColumnInfo pk(std::string name, int position = 1) {
    return {std::move(name), "TEXT", false, std::nullopt, position};
}
// A nullable column with no default, the kind that reads as NULL in rows written before the column
// was added.
ColumnInfo col(std::string name, std::string type) {
    return {std::move(name), std::move(type), false, std::nullopt, 0};
}
// def is SQL text, so string defaults are passed with their quotes. pkPos serves composite keys:
// cast_event numbers origin_host_id, channel and cast_seq 1, 2 and 3.
ColumnInfo req(std::string name, std::string type, std::optional<std::string> def = std::nullopt,
               int pkPos = 0) {
    return {std::move(name), std::move(type), true, std::move(def), pkPos};
}

// Sorted by table name, because the map's byte order matches ORDER BY name in SQLite's default
// collation. Within a table the columns stand in declaration order, and ALTER TABLE ADD COLUMN
// appends, so a column added by a new migration belongs at the end of its list.
const std::map<std::string, std::vector<ColumnInfo>>& expectedTables() {
    static const std::map<std::string, std::vector<ColumnInfo>> tables = {
        {"project",
         {pk("id"), req("name", "TEXT"), req("root_path", "TEXT"), req("default_branch", "TEXT"),
          col("default_backend", "TEXT"), col("worktree_base", "TEXT"), col("setup_script", "TEXT"),
          req("setup_policy", "TEXT", "'block'"), req("created_at", "DATETIME"),
          col("sandbox_config", "TEXT"), col("auto_ship_branch", "TEXT"), col("archived_at", "DATETIME"),
          col("skerrow_config", "TEXT"), col("build_run_github_credentials", "INTEGER")}},
        {"session",
         {pk("id"),
          req("project_id", "TEXT"),
          req("backend", "TEXT"),
          col("backend_session_id", "TEXT"),
          req("title", "TEXT"),
          req("status", "TEXT"),
          col("worktree_path", "TEXT"),
          col("branch", "TEXT"),
          col("base_sha", "TEXT"),
          col("model", "TEXT"),
          req("last_seq", "INTEGER", "0"),
          req("transcript_path", "TEXT"),
          col("native_transcript_path", "TEXT"),
          col("diff_files", "INTEGER"),
          col("diff_added", "INTEGER"),
          col("diff_removed", "INTEGER"),
          col("ahead", "INTEGER"),
          col("behind", "INTEGER"),
          req("created_at", "DATETIME"),
          req("updated_at", "DATETIME"),
          col("effort", "TEXT"),
          req("auto", "INTEGER", "0"),
          req("favorite", "INTEGER", "0"),
          req("archived", "INTEGER", "0"),
          col("summary", "TEXT"),
          col("last_turn_disposition", "TEXT"),
          req("auto_ship", "INTEGER", "0"),
          req("unseen_completion", "INTEGER", "0"),
          req("last_event_was_autoship", "INTEGER", "0"),
          req("auto_ship_failed", "INTEGER", "0"),
          col("parent_ref", "TEXT"),
          col("root_ref", "TEXT"),
          col("parent_session_id", "TEXT"),
          col("last_user_message_at", "DATETIME"),
          col("archived_at", "DATETIME"),
          col("ship_branch", "TEXT"),
          req("auto_ship_conflict", "INTEGER", "0"),
          col("moved_to_device_id", "TEXT"),
          col("moved_at", "DATETIME"),
          col("arrived_from_device_id", "TEXT"),
          col("arrived_at", "DATETIME"),
          col("spawned_by_session_id", "TEXT"),
          col("root_spawned_by_session_id", "TEXT"),
          col("spanfield_origin_device_id", "TEXT"),
          col("keywords", "TEXT"),
          req("revert_epoch", "INTEGER", "0")}},
        {"approval",
         {pk("id"), req("session_id", "TEXT"), col("tool_call_id", "TEXT"), req("tool_name", "TEXT"),
          req("title", "TEXT"), req("risk", "TEXT"), req("input", "TEXT"), req("created_at", "DATETIME"),
          col("resolved_at", "DATETIME"), col("decision", "TEXT"), col("decided_by", "TEXT")}},
        {"todo",
         {pk("id"), req("text", "TEXT"), col("project_id", "TEXT"), req("status", "TEXT", "'open'"),
          col("dispatched_session_id", "TEXT"), req("created_at", "DATETIME"), req("updated_at", "DATETIME"),
          col("summary", "TEXT"), col("triage_level", "TEXT"), col("triage_rank", "INTEGER"),
          col("triage_reason", "TEXT")}},
        {"session_activity",
         {pk("session_id"), req("last_seq", "INTEGER"), req("message_count", "INTEGER"),
          req("activity_json", "TEXT"), req("token_count", "INTEGER", "0"),
          req("tokens_json", "TEXT", "'{}'"), req("revert_epoch", "INTEGER", "0")}},
        {"session_transfer",
         {pk("transfer_id"), req("session_id", "TEXT"), req("direction", "TEXT"),
          req("peer_device_id", "TEXT"), req("state", "TEXT"), req("created_at", "DATETIME"),
          req("updated_at", "DATETIME")}},
        {"cast_event",
         {req("origin_host_id", "TEXT", std::nullopt, 1), req("channel", "TEXT", std::nullopt, 2),
          req("cast_seq", "INTEGER", std::nullopt, 3), req("mode", "TEXT"), col("key", "TEXT"),
          req("type_id", "TEXT"), req("payload", "BLOB"), req("deleted", "INTEGER", "0"),
          req("sent_at", "DATETIME"), req("received_at", "DATETIME")}},
        {"mesh_dispatch",
         {pk("id"), req("project_id", "TEXT"), req("message", "TEXT"), col("model", "TEXT"),
          col("effort", "TEXT"), col("auto", "INTEGER"), req("created_at", "DATETIME")}},
        {"tool_summary",
         {req("session_id", "TEXT", std::nullopt, 1), req("tool_call_id", "TEXT", std::nullopt, 2),
          req("kind", "TEXT", std::nullopt, 3), req("line", "TEXT"), req("inputs", "TEXT", "''")}},
        {std::string(SQLiteMigrator::bookkeepingTable), {req("identifier", "TEXT", std::nullopt, 1)}},
    };
    return tables;
}

// An index as declared by a CREATE INDEX statement. Column order is part of the comparison, since
// an index on project_id then updated_at serves different queries from the reverse.
struct IndexInfo {
    std::string name;
    std::string table;
    bool unique = false;
    std::vector<std::string> columns;
    std::string where; // the partial index's condition, empty for a full index
    bool operator==(const IndexInfo&) const = default;
};

std::ostream& operator<<(std::ostream& os, const IndexInfo& i) {
    os << i.name << " on " << i.table << (i.unique ? " unique" : "") << " (";
    for (const auto& c : i.columns)
        os << c << " ";
    return os << ") where [" << i.where << "]";
}

std::vector<IndexInfo> declaredIndexes(SQLiteConnection& c) {
    std::vector<IndexInfo> out;
    auto st = c.prepare("SELECT m.name, m.tbl_name, m.sql, l.\"unique\" FROM sqlite_master m "
                        "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                        "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
    while (st.step()) {
        // The columns and the condition start empty and are filled in below; the condition stays
        // empty when the index covers the whole table.
        IndexInfo info{st.columnText(0), st.columnText(1), st.columnBool(3), {}, {}};
        const std::string sql = st.columnText(2);
        // The searched text is 7 characters long, so the substring starts right after it: an index
        // ending in WHERE resolved_at IS NULL yields resolved_at IS NULL. The search is
        // case-sensitive and needs a space on both sides, so the migration's SQL has to be written
        // that way.
        if (auto at = sql.find(" WHERE "); at != std::string::npos) info.where = sql.substr(at + 7);
        // seqno is the column's place within the index, so sorting by it returns the columns in
        // key order.
        auto cols = c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        cols.bind(1, info.name);
        while (cols.step())
            info.columns.push_back(cols.columnText(0));
        out.push_back(std::move(info));
    }
    return out;
}

// The fields of a session that a save must always carry.
struct SessionKeyRow {
    // upsertSQL and bindRow are given this type and no column names, so the members described
    // below must be spelled like the columns of session.
    std::string id;
    std::string project_id;
    std::string backend;
    std::string title;
    std::string status;
    std::string transcript_path;
    Date created_at;
    Date updated_at;
};
// Makes the member names available at compile time. A member left out of this list would be
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(SessionKeyRow, (),
                      (id, project_id, backend, title, status, transcript_path, created_at, updated_at))

} // namespace

// ---------------------------------------------------------------------------------------------
// The list and the resulting schema

TEST(MetadataSchema, MigrationsAreTheFixedListInOrder) {
    // Only identifiers are compared here; what the migrations do is checked through the resulting
    // schema in the next test.
    std::vector<std::string> ids;
    for (const auto& m : metadataMigrator().migrations())
        ids.push_back(m.identifier);
    EXPECT_EQ(ids, allIdentifiers);
}

TEST(MetadataSchema, EmptyFileReceivesEveryMigrationAndTheFullSchema) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    auto db = openMetadataDatabase(file);
    EXPECT_EQ(recorded(*db), allIdentifiers);

    db->read([](SQLiteConnection& c) {
        std::vector<std::string> tables;
        // The name filter drops SQLite's own internal tables. The bookkeeping table stays in the
        // result and therefore has an entry in expectedTables.
        auto st =
            c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "ORDER BY name");
        while (st.step())
            tables.push_back(st.columnText(0));
        std::vector<std::string> expectedNames;
        for (const auto& [name, _] : expectedTables())
            expectedNames.push_back(name);
        // Comparing the names first catches a table nobody expected, which the loop below, walking
        // only the expected ones, would pass over.
        EXPECT_EQ(tables, expectedNames);

        for (const auto& [name, columns] : expectedTables())
            EXPECT_EQ(tableInfo(c, name), columns) << name;

        // In name order, as declaredIndexes returns them. The unique one is partial: it limits a
        // session to one transfer whose state is neither committed nor activated, while finished
        // transfers may pile up.
        const std::vector<IndexInfo> expectedIndexes = {
            {"idx_approval_pending", "approval", false, {"session_id"}, "resolved_at IS NULL"},
            {"idx_cast_state_key", "cast_event", false, {"origin_host_id", "channel", "key"}, ""},
            {"idx_session_project", "session", false, {"project_id", "updated_at"}, ""},
            {"idx_session_transfer_active",
             "session_transfer",
             true,
             {"session_id"},
             "state NOT IN ('committed', 'activated')"},
            {"idx_todo_updated", "todo", false, {"updated_at"}, ""},
        };
        EXPECT_EQ(declaredIndexes(c), expectedIndexes);

        // Only the two caches refer to another table, both to session(id), cascading on delete.
        auto fks =
            c.prepare("SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m "
                      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name");
        std::vector<std::string> foreignKeys;
        while (fks.step())
            foreignKeys.push_back(fks.columnText(0) + "." + fks.columnText(1) + " -> " + fks.columnText(2) +
                                  "(" + fks.columnText(3) + ") " + fks.columnText(4));
        EXPECT_EQ(foreignKeys, (std::vector<std::string>{"session_activity.session_id -> session(id) CASCADE",
                                                         "tool_summary.session_id -> session(id) CASCADE"}));
        // Ordinary tables keep a rowid, which the query at the end of this test sorts by to
        // recover the order in which migrations were recorded.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%WITHOUT ROWID%'"), 0);
    });
    // Releases the handle so that sqliteCLI reads a file this test no longer has open.
    db.reset();
    // Seen from outside: the applied list, in the order it ran.
    std::string expected;
    for (const auto& id : allIdentifiers)
        expected += (expected.empty() ? "" : ",") + id;
    // The inner query sorts by rowid and feeds group_concat in that order, giving one
    // comma-separated line to compare.
    EXPECT_EQ(sqliteCLI(file, "SELECT group_concat(identifier, ',') FROM (SELECT identifier FROM " +
                                  std::string(SQLiteMigrator::bookkeepingTable) + " ORDER BY rowid)"),
              expected);
}

// ---------------------------------------------------------------------------------------------
// Files left by older builds

TEST(MetadataSchema, FileStoppedAfterTheActivityCacheResumesAndRebuildsTheCache) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    // 21 stops just after v21-activity-cache, so v22 and everything after it run at the next
    // opening.
    openWithFirstMigrations(file, 21)->write([](SQLiteConnection& c) {
        c.exec(insertSessionV1);
        // Gives values without naming columns, which works because the table has exactly four
        // columns at this stage; in the full schema it has seven.
        c.exec("INSERT INTO session_activity VALUES ('s1', 3, 2, '[]')");
    });
    auto db = openMetadataDatabase(file);
    EXPECT_EQ(recorded(*db), allIdentifiers);
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session_activity"), 0); // emptied by v22
        // The session row itself survives the remaining migrations; only the cache, which v22
        // clears, is lost.
        EXPECT_EQ(queryText(c, "SELECT title FROM session WHERE id = 's1'"), "Chat");
        // Columns added with NOT NULL DEFAULT 0 give the existing row 0; the others NULL.
        EXPECT_EQ(scalar(c,
                         "SELECT auto + favorite + archived + auto_ship + unseen_completion + "
                         "last_event_was_autoship + auto_ship_failed + auto_ship_conflict + revert_epoch + "
                         "(auto IS NULL) FROM session WHERE id = 's1'"),
                  0);
        // coalesce returns its first non-NULL argument, so one query shows that all four columns
        // are NULL. The query above has already established that the row exists.
        EXPECT_EQ(queryText(c, "SELECT coalesce(effort, summary, keywords, moved_at) FROM session"),
                  std::nullopt);
    });
    // A new cache row that leaves the token columns out gets their defaults.
    db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO session_activity (session_id, last_seq, message_count, activity_json) "
               "VALUES ('s1', 1, 1, '[]')");
        // Both defaults come from the table declaration, as the insert names neither column. The
        // text reads back as {} without the quotes seen in the declared default.
        EXPECT_EQ(scalar(c, "SELECT token_count FROM session_activity"), 0);
        EXPECT_EQ(queryText(c, "SELECT tokens_json FROM session_activity"), "{}");
    });
}

// Starts at v29, where the column still has its old name, and checks that v30 renames it in place:
// a dropped and newly added column would have lost the value.
TEST(MetadataSchema, RenamedOriginColumnKeepsItsValues) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    openWithFirstMigrations(file, 29)->write([](SQLiteConnection& c) {
        c.exec(insertSessionV1);
        // Written under the old name, which the full schema no longer knows. Without a WHERE
        // clause it touches the single session in the file.
        c.exec("UPDATE session SET daveva_origin_device_id = 'mac-7'");
    });
    auto db = openMetadataDatabase(file);
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryText(c, "SELECT spanfield_origin_device_id FROM session"), "mac-7");
        // The old name must be gone as well, which rules out a second column holding a copy.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('session') "
                            "WHERE name = 'daveva_origin_device_id'"),
                  0);
    });
}

TEST(MetadataSchema, FileOneMigrationBehindReceivesOnlyTheLast) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    // 33 ends with v33-activity-revert-epoch, so v34 and v35 are still to run when the file is
    // opened again.
    openWithFirstMigrations(file, 33)->write([](SQLiteConnection& c) {
        c.exec(insertSessionV1);
        // Seven values, one per column at this stage: the token count is 40 and the revert epoch
        // 1. Neither is the column's default, so a rebuilt row could not pass for this one.
        c.exec("INSERT INTO session_activity VALUES ('s1', 3, 2, '[]', 40, '{\"in\":40}', 1)");
    });
    auto db = openMetadataDatabase(file);
    EXPECT_EQ(recorded(*db), allIdentifiers);
    db->read([](SQLiteConnection& c) {
        // Had v22 run again it would have emptied the cache.
        EXPECT_EQ(scalar(c, "SELECT token_count FROM session_activity WHERE session_id = 's1'"), 40);
        // Preparing this query needs tool_summary to exist, so a count of 0 shows that the table
        // is there and empty.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM tool_summary"), 0);
    });
}

TEST(MetadataSchema, ReopeningACurrentFileChangesNothing) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    // The temporary handle is released at the end of this statement, so the bytes read next are
    // those of a file at rest.
    openMetadataDatabase(file)->write([](SQLiteConnection& c) {
        c.exec(insertSessionV1);
        c.exec("INSERT INTO session_activity (session_id, last_seq, message_count, activity_json) "
               "VALUES ('s1', 1, 1, '[]')");
    });
    const std::string before = fileBytes(file);
    // With a WAL file left over, part of the content would be outside the main file and comparing
    // its bytes would prove little, so the test stops here if one exists.
    ASSERT_FALSE(fs::exists(tmp.path / "morvane.sqlite-wal")); // closed and checkpointed
    auto db = openMetadataDatabase(file);
    EXPECT_EQ(recorded(*db), allIdentifiers);
    db->read([](SQLiteConnection& c) { EXPECT_EQ(scalar(c, "SELECT count(*) FROM session_activity"), 1); });
    // Released before the second comparison for the same reason as the first: changes still held
    // in the WAL would not show in the main file.
    db.reset();
    // No migration statement ran: not a byte of the file differs.
    EXPECT_EQ(fileBytes(file), before);
}

TEST(MetadataSchema, FailingMigrationStopsTheOpeningAndIsRetriedNextTime) {
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    // Leaves a file with v1 alone and drops the handle before sqliteCLI changes the table from
    // outside.
    openWithFirstMigrations(file, 1).reset();
    // Another writer already added the column that v2 adds.
    ASSERT_EQ(sqliteCLI(file, "ALTER TABLE session ADD COLUMN effort TEXT;"), "");
    // The second round shows that the first failure left the file as it was: the same migration is
    // tried again and fails with the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            openMetadataDatabase(file);
            // Records a failure without throwing, so it is not caught by the handler below.
            ADD_FAILURE() << "opened a file whose migration fails";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(std::string(e.what()), "duplicate column name: effort");
        }
        // Still v1 alone: the failing migration was not recorded and none of the later ones ran
        // past it.
        EXPECT_EQ(sqliteCLI(file, "SELECT group_concat(identifier) FROM " +
                                      std::string(SQLiteMigrator::bookkeepingTable)),
                  "v1");
    }
}

// Threads play the part of the processes, and each makes its own call to openMetadataDatabase. An
// opener that loses the race must neither fail nor apply a step twice.
TEST(MetadataSchema, OpeningsAtTheSameTimeApplyEachMigrationOnce) {
    // Two processes starting together (an instance and a helper, say) race to migrate a new file.
    TempDir tmp;
    const fs::path file = tmp.path / "morvane.sqlite";
    constexpr int openers = 4;
    // Holds each thread until all four have arrived, so the openings overlap instead of running
    // one after another as the threads are created.
    std::latch start(openers);
    // One slot per thread, sized before the threads start, so each writes its own element and no
    // lock is needed.
    std::vector<std::string> failures(openers);
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    for (int i = 0; i < openers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // An exception leaving a thread function would end the process through std::terminate,
            // so it is turned into text and compared after the join.
            try {
                openMetadataDatabase(file);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    // Compared with four empty strings, so a failed opener shows its message in the output.
    EXPECT_EQ(failures, std::vector<std::string>(openers));
    EXPECT_EQ(recorded(*openMetadataDatabase(file)), allIdentifiers);
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(MetadataDatabase, FolderAndFilesArePrivate) {
    TempDir tmp;
    // The umask belongs to the whole process, so the old value is kept and put back at the end of
    // the test. With it at 0, a file created with mode 0666 would really show 0666.
    const mode_t previous = ::umask(0); // nothing hides a mode the code failed to set
    ::chmod(tmp.path.c_str(), 0755);
    // Neither data nor Morvane exists yet, so the opening has to create two levels, and both are
    // checked.
    const fs::path file = tmp.path / "data" / "Morvane" / "morvane.sqlite";
    {
        auto db = openMetadataDatabase(file);
        // A write makes sure that the WAL and shared memory files exist while the handle is open;
        // the inner block keeps it open for the checks.
        db->write([](SQLiteConnection& c) { c.exec(insertSessionV1); });
        EXPECT_EQ(modeBitsOf(tmp.path / "data"), 0700u);
        EXPECT_EQ(modeBitsOf(tmp.path / "data" / "Morvane"), 0700u);
        EXPECT_EQ(modeBitsOf(file), 0600u);
        // These two must exist before their modes mean anything, hence ASSERT instead of EXPECT.
        ASSERT_TRUE(fs::exists(file.string() + "-wal"));
        ASSERT_TRUE(fs::exists(file.string() + "-shm"));
        EXPECT_EQ(modeBitsOf(file.string() + "-wal"), 0600u);
        EXPECT_EQ(modeBitsOf(file.string() + "-shm"), 0600u);
    }
    ::umask(previous);
    EXPECT_EQ(modeBitsOf(tmp.path), 0755u); // an existing folder is left as it was
    // WAL mode is stored in the database file, so a separate connection reports it after this one
    // has closed.
    EXPECT_EQ(sqliteCLI(file, "PRAGMA journal_mode;"), "wal");
}

TEST(MetadataDatabase, ForeignKeysAreOnOnEveryConnectionAfterOpening) {
    TempDir tmp;
    auto db = openMetadataDatabase(tmp.path / "morvane.sqlite");
    // SQLite keeps foreign_keys per connection and does not store it in the file, so the writer
    // and a reader are checked separately.
    db->withWriterConnection([](SQLiteConnection& c) { EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1); });
    db->read([](SQLiteConnection& c) { EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1); });
    try {
        db->write([](SQLiteConnection& c) {
            c.exec("INSERT INTO session_activity (session_id, last_seq, message_count, activity_json) "
                   "VALUES ('no-such-session', 0, 0, '[]')");
        });
        ADD_FAILURE() << "a cache row without its session was written";
    } catch (const SQLiteError& e) {
        // The extended code tells a foreign key violation from other constraint errors, such as a
        // missing NOT NULL value, which share the same primary code.
        EXPECT_EQ(e.extendedResultCode(), SQLiteResultCode::constraintForeignKey);
    }
}

TEST(MetadataDatabase, UnopenablePathsFailWithTheUnderlyingText) {
    TempDir tmp;
    // A folder stands where the database file should be, so the path exists and its parent is
    // usable, but SQLite cannot open it.
    fs::create_directories(tmp.path / "taken" / "morvane.sqlite");
    try {
        openMetadataDatabase(tmp.path / "taken" / "morvane.sqlite");
        ADD_FAILURE() << "opened a folder as a database";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.resultCode(), SQLiteResultCode::cantOpen);
        EXPECT_EQ(std::string(e.what()), "unable to open database file");
    }
    // The temporary stream is closed at the end of this statement, leaving a regular file where
    // the next path needs a folder.
    std::ofstream(tmp.path / "plain-file") << "x";
    try {
        openMetadataDatabase(tmp.path / "plain-file" / "morvane.sqlite");
        ADD_FAILURE() << "opened below a regular file";
    } catch (const std::system_error& e) {
        // Failing to prepare the folder surfaces as a std::system_error, not an SQLiteError.
        // Comparing with std::errc matches the portable meaning of the code.
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
        EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
    }
}

TEST(MetadataDatabase, InMemoryDatabasesAreMigratedAndPrivate) {
    auto first = openInMemoryMetadataDatabase();
    first->write([](SQLiteConnection& c) { c.exec(insertSessionV1); });
    // Opened while the first is still alive and holds a row; if the two shared storage, the
    // session count below would be 1.
    auto second = openInMemoryMetadataDatabase();
    EXPECT_EQ(recorded(*second), allIdentifiers);
    second->read([](SQLiteConnection& c) {
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session"), 0);
        EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    });
    first->read([](SQLiteConnection& c) { EXPECT_EQ(scalar(c, "SELECT count(*) FROM session"), 1); });
}

// ---------------------------------------------------------------------------------------------
// What the schema itself enforces

TEST(MetadataSchema, KeysCascadesAndTheOneActiveTransferRule) {
    // Follows one session with a row in each table that refers to it, through competing transfers,
    // a repeated save and two deletions. The steps build on each other, so the counts at the end
    // depend on everything before them.
    auto db = openInMemoryMetadataDatabase();
    db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO project (id, name, root_path, default_branch, created_at) "
               "VALUES ('p1', 'P', '/r', 'main', '2025-01-01 00:00:00.000')");
        c.exec(insertSessionV1);
        c.exec("INSERT INTO session_activity (session_id, last_seq, message_count, activity_json) "
               "VALUES ('s1', 1, 1, '[]')");
        // Same call, two kinds: distinct rows.
        c.exec(
            "INSERT INTO tool_summary (session_id, tool_call_id, kind, line) VALUES ('s1', 't1', 'a', 'x'), "
            "('s1', 't1', 'b', 'y')");
        c.exec("INSERT INTO approval (id, session_id, tool_name, title, risk, input, created_at) "
               "VALUES ('a1', 's1', 'Bash', 'Run', 'execute', '{}', '2025-01-01 00:00:00.000')");
        c.exec("INSERT INTO todo (id, text, project_id, created_at, updated_at) "
               "VALUES ('t1', 'Do', 'p1', '2025-01-01 00:00:00.000', '2025-01-01 00:00:00.000')");
        c.exec("INSERT INTO mesh_dispatch (id, project_id, message, created_at) "
               "VALUES ('d1', 'p1', 'hi', '2025-01-01 00:00:00.000')");
    });

    // Adds a transfer for s1 with the given id and state; values are given by position, so they
    // must follow the table's column order. An SQLiteError passes through to the caller, which the
    // second call below relies on.
    auto transfer = [&](const std::string& id, const std::string& state) {
        db->write([&](SQLiteConnection& c) {
            c.prepare("INSERT INTO session_transfer VALUES (?, 's1', 'outbound', 'mac-2', ?, "
                      "'2025-01-01 00:00:00.000', '2025-01-01 00:00:00.000')")
                .bindAll(id, state)
                .run();
        });
    };
    // x1 takes the single active place, so x2 is refused. x3 is already finished and gets in
    // beside x1. Once x1 becomes activated the place is free and x4 is accepted.
    transfer("x1", "streaming");
    try {
        transfer("x2", "offered");
        ADD_FAILURE() << "two active transfers for one session";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.extendedResultCode(), SQLiteResultCode::constraintUnique);
    }
    transfer("x3", "committed"); // finished ones do not count
    db->write([](SQLiteConnection& c) {
        c.exec("UPDATE session_transfer SET state = 'activated' WHERE transfer_id = 'x1'");
    });
    transfer("x4", "streaming");

    // Saving the session again is an in-place update: its cache rows stay.
    db->write([](SQLiteConnection& c) {
        // The statement updates the row on a conflict over id. A REPLACE would delete the old row
        // first, and with foreign keys on that would cascade to the cache tables.
        auto st = c.cachedStatement(upsertSQL<SessionKeyRow>("session", {"id"}));
        bindRow(st, SessionKeyRow{"s1", "p1", "codex", "Renamed", "idle", "/t/s1.jsonl",
                                  Date::fromUnixSeconds(1), Date::fromUnixSeconds(2)});
        st.run();
    });
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryText(c, "SELECT title FROM session"), "Renamed");
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session_activity"), 1);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM tool_summary"), 2);
    });

    db->write([](SQLiteConnection& c) { c.exec("DELETE FROM project WHERE id = 'p1'"); });
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session"), 1);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM todo"), 1);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM mesh_dispatch"), 1);
    });
    // Foreign keys with ON DELETE CASCADE clear both cache tables, while approvals and transfers
    // outlive their session.
    db->write([](SQLiteConnection& c) { c.exec("DELETE FROM session WHERE id = 's1'"); });
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session_activity"), 0);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM tool_summary"), 0);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM approval"), 1);
        // x1, x3 and x4; x2 was refused and never stored.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM session_transfer"), 3);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM todo"), 1);
    });
}

} // namespace morvane
