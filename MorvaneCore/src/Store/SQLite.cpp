/*
 * Wraps the SQLite C API in owning C++ types and turns its failures into SQLiteError. A database
 * holds one writer and a bounded set of readers and lends them out as leases; the borrower
 * prepares statements or takes them from the connection's cache, binds, steps and reads columns,
 * and a destroyed statement goes back to that cache. A connection and its statements share one
 * ConnectionCore, so the handle closes when the last of them is gone. The migrator brings a schema
 * up to date on a single connection, one transaction per migration, and the last functions build
 * SQL text for row records.
 */
#include "MorvaneCore/Store/SQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

// ---------------------------------------------------------------------------------------------
// Internals shared by connections and their statements.

namespace sqlite_detail {

struct PreparedStatement {
    sqlite3_stmt* stmt = nullptr;
    std::string sql; // the cache key a leased statement goes back under

    // Worked out on first use and kept for the statement's life (also across cache leases).
    std::vector<std::string> columnNames;
    bool columnNamesRead = false;
    // Identifies the name list that columnIndexes was worked out for. One list is remembered at a
    // time, and null means none yet; parameterKey works the same way.
    const void* columnKey = nullptr;
    std::vector<int> columnIndexes;
    const void* parameterKey = nullptr;
    std::vector<int> parameterIndexes;

    ~PreparedStatement() { sqlite3_finalize(stmt); }
};

// Together with std::equal_to<> this lets the cache be searched by string_view without building a
// std::string for each lookup.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Owned jointly by a connection and its statements. The cache holds bare PreparedStatements, which
// do not point back here, so no ownership cycle keeps the handle open.
struct ConnectionCore {
    sqlite3* db = nullptr;
    // Idle prepared statements by SQL text; a lease takes one out and puts it back.
    std::unordered_map<std::string, std::vector<std::unique_ptr<PreparedStatement>>, TransparentHash,
                       std::equal_to<>>
        cache;

    ~ConnectionCore() {
        // Members are destroyed after this body, so the idle statements must be finalised
        // explicitly before the close; otherwise SQLite would keep the handle alive until they
        // were gone.
        cache.clear();
        sqlite3_close_v2(db);
    }
};

} // namespace sqlite_detail

namespace {

using sqlite_detail::ConnectionCore;
using sqlite_detail::PreparedStatement;

// Call it straight after the failing call: SQLite keeps the code and message of the latest call on
// the handle, and another call may overwrite them.
[[noreturn]] void throwLastError(sqlite3* db) {
    throw SQLiteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Fits calls whose one success code is SQLITE_OK. Stepping reports success as ROW or DONE and so
// has its own handling in step().
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK) throwLastError(db);
}

bool onlyBlanksAndSemicolons(const char* p, const char* end) {
    for (; p < end && *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
    return true;
}

// Accepts exactly one statement. The length is passed along, so the view needs no terminating
// zero. The persistent flag tells SQLite that the statement will be kept for long, as cached ones
// are.
std::unique_ptr<PreparedStatement> prepareOne(sqlite3* db, std::string_view sql, bool persistent) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
    check(sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail), db);
    auto prepared = std::make_unique<PreparedStatement>();
    prepared->stmt = stmt;
    // SQLite reports success with a null statement when the text is empty or holds just a comment.
    if (!stmt) throw SQLiteError(SQLITE_MISUSE, "no SQL statement in \"" + std::string(sql) + "\"");
    const char* end = sql.data() + sql.size();
    if (tail && !onlyBlanksAndSemicolons(tail, end)) {
        // What is left may still be only a comment; anything that prepares to a statement would
        // otherwise be silently dropped.
        sqlite3_stmt* extra = nullptr;
        const char* ignored = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &extra, &ignored);
        sqlite3_finalize(extra);
        // "SELECT 1; -- note" passes, because its tail prepares to no statement. "SELECT 1; SELECT
        // 2" is refused, and so is a tail that does not parse at all.
        if (rc != SQLITE_OK || extra)
            throw SQLiteError(SQLITE_MISUSE, "more than one SQL statement in \"" + std::string(sql) + "\"");
    }
    prepared->sql = std::string(sql);
    return prepared;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Column and table names come from code; quoting them keeps names such as "key" plain columns.
std::string quoted(std::string_view name) {
    // A plain name holds letters, digits and underscores and does not begin with a digit, so it
    // cannot contain a quote and needs no escaping.
    if (!isPlainName(name))
        throw std::invalid_argument("not a plain SQL name: \"" + std::string(name) + "\"");
    return "\"" + std::string(name) + "\"";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SQLiteError

SQLiteError::SQLiteError(int extendedResultCode, const std::string& message)
    : std::runtime_error(message), extendedResultCode_(extendedResultCode) {}

// ---------------------------------------------------------------------------------------------
// SQLiteStatement

SQLiteStatement::SQLiteStatement(std::shared_ptr<ConnectionCore> core,
                                 std::unique_ptr<PreparedStatement> prepared, bool cached)
    : core_(std::move(core)), prepared_(std::move(prepared)), cached_(cached) {}

// The source is left with null pointers, so its own release() puts nothing back and finalises
// nothing.
SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : core_(std::move(other.core_)), prepared_(std::move(other.prepared_)), cached_(other.cached_) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    // Without this test a self-assignment would release the statement and then move from the
    // emptied members.
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        prepared_ = std::move(other.prepared_);
        cached_ = other.cached_;
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() {
    release();
}

// Ends a lease: a cached statement returns to the idle list, and one that is not cached is
// finalised. It may run twice, as the second time the pointers are null.
void SQLiteStatement::release() noexcept {
    if (prepared_ && cached_ && core_) {
        // Resetting ends the statement's read of the database, so a lease that stopped early
        // holds no snapshot open.
        sqlite3_reset(prepared_->stmt);
        // A reset keeps the bound values, so they are cleared separately; otherwise the next lease
        // of this SQL would start with the previous values.
        sqlite3_clear_bindings(prepared_->stmt);
        try {
            auto& idle = core_->cache[prepared_->sql];
            idle.push_back(std::move(prepared_));
        } catch (const std::bad_alloc&) {
            // The statement is simply finalised below. Not logged: the log needs memory too,
            // and a throw from here would end the process.
        }
    }
    // Null already if the statement went back to the cache. It goes before the core, since
    // dropping the last reference to the core closes the connection.
    prepared_.reset();
    core_.reset();
}

// The name includes its prefix, as in ":id", unlike the names given to parameterIndexesFor.
// Positions count from 1, which leaves 0 to mean not found.
int SQLiteStatement::parameterIndex(std::string_view name) const {
    int index = sqlite3_bind_parameter_index(prepared_->stmt, std::string(name).c_str());
    if (index == 0) throw SQLiteError(SQLITE_RANGE, "no parameter named " + std::string(name));
    return index;
}

void SQLiteStatement::clearBindings() {
    sqlite3_clear_bindings(prepared_->stmt);
}

// Rewinds the statement for another run and keeps its bindings. The return code is ignored because
// it repeats the failure of the last step, which step() has already thrown.
void SQLiteStatement::reset() {
    sqlite3_reset(prepared_->stmt);
}

bool SQLiteStatement::step() {
    int rc = sqlite3_step(prepared_->stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Everything but a row or the end is thrown, including SQLITE_BUSY once the busy timeout has
    // run out.
    throwLastError(core_->db);
}

// Steps to the end and drops the rows, for statements run for their effect.
void SQLiteStatement::run() {
    while (step()) {
    }
}

int SQLiteStatement::columnCount() const {
    return sqlite3_column_count(prepared_->stmt);
}

// The view points into memory owned by the statement and may be overwritten when SQLite prepares
// it again; copy it to keep it. An index out of range gives an empty view.
std::string_view SQLiteStatement::columnName(int index) const {
    const char* name = sqlite3_column_name(prepared_->stmt, index);
    return name ? std::string_view(name) : std::string_view();
}

// The comparison is exact, including case. If a join returns two columns called "id", the first
// one wins; -1 means there is none.
int SQLiteStatement::columnIndex(std::string_view name) const {
    auto& p = *prepared_;
    if (!p.columnNamesRead) {
        const int n = sqlite3_column_count(p.stmt);
        p.columnNames.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            p.columnNames.emplace_back(columnName(i));
        // A flag of its own, since an empty list is also the true answer for a statement without
        // result columns.
        p.columnNamesRead = true;
    }
    for (std::size_t i = 0; i < p.columnNames.size(); ++i)
        if (p.columnNames[i] == name) return static_cast<int>(i);
    return -1;
}

const std::vector<int>& SQLiteStatement::columnIndexesFor(const void* key,
                                                          std::span<const std::string_view> names) {
    auto& p = *prepared_;
    // The key alone is compared, not the names, so one key must stand for one fixed list of names.
    // The returned reference stays in the statement and its contents change when another key is
    // used.
    if (p.columnKey == key) return p.columnIndexes;
    std::vector<int> indexes;
    indexes.reserve(names.size());
    for (auto name : names) {
        int index = columnIndex(name);
        if (index < 0) throw SQLiteError(SQLITE_ERROR, "the result has no column named " + std::string(name));
        indexes.push_back(index);
    }
    // Stored after the whole list has resolved. If a column is missing, the earlier key and
    // indexes remain as they were and the next call searches again.
    p.columnIndexes = std::move(indexes);
    p.columnKey = key;
    return p.columnIndexes;
}

const std::vector<int>& SQLiteStatement::parameterIndexesFor(const void* key,
                                                             std::span<const std::string_view> names) {
    auto& p = *prepared_;
    if (p.parameterKey == key) return p.parameterIndexes;
    std::vector<int> indexes;
    indexes.reserve(names.size());
    std::string parameter;
    for (auto name : names) {
        parameter.assign(":").append(name);
        // An absent parameter is recorded as 0 instead of throwing, unlike a missing column, so
        // the caller has to look for 0 before binding: SQLite refuses that position. The name "id"
        // is looked up as ":id".
        indexes.push_back(sqlite3_bind_parameter_index(p.stmt, parameter.c_str()));
    }
    p.parameterIndexes = std::move(indexes);
    p.parameterKey = key;
    return p.parameterIndexes;
}

bool SQLiteStatement::isNull(int index) const {
    return sqlite3_column_type(prepared_->stmt, index) == SQLITE_NULL;
}

// columnType casts SQLite's code straight to the enum, which holds only while the numbers agree.
static_assert(static_cast<int>(SQLiteColumnType::integer) == SQLITE_INTEGER &&
              static_cast<int>(SQLiteColumnType::real) == SQLITE_FLOAT &&
              static_cast<int>(SQLiteColumnType::text) == SQLITE_TEXT &&
              static_cast<int>(SQLiteColumnType::blob) == SQLITE_BLOB &&
              static_cast<int>(SQLiteColumnType::null) == SQLITE_NULL);

// Ask for the type before reading the value: reading may convert it in place, after which SQLite
// leaves the reported type undefined.
SQLiteColumnType SQLiteStatement::columnType(int index) const {
    return static_cast<SQLiteColumnType>(sqlite3_column_type(prepared_->stmt, index));
}

// SQLite converts instead of failing: NULL reads as 0 and the text "12abc" as 12. Use isNull or
// columnType where the difference matters.
std::int64_t SQLiteStatement::columnInt64(int index) const {
    return sqlite3_column_int64(prepared_->stmt, index);
}

double SQLiteStatement::columnDouble(int index) const {
    return sqlite3_column_double(prepared_->stmt, index);
}

std::string SQLiteStatement::columnText(int index) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(prepared_->stmt, index));
    if (!text) return {};
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its length. Using the size also keeps zero bytes inside the text.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(prepared_->stmt, index)));
}

std::vector<std::uint8_t> SQLiteStatement::columnBlob(int index) const {
    auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(prepared_->stmt, index));
    // SQLite returns null for NULL and for a zero-length blob alike, so both read as an empty
    // vector.
    if (!bytes) return {};
    return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(prepared_->stmt, index));
}

bool SQLiteStatement::columnBool(int index) const {
    switch (sqlite3_column_type(prepared_->stmt, index)) {
    case SQLITE_NULL:
        return false;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(prepared_->stmt, index) != 0;
    default:
        // Read as a double so that 0.5 counts as true, where an integer read would cut it to 0.
        // Text goes by its leading number: "1" is true, "yes" is false.
        return sqlite3_column_double(prepared_->stmt, index) != 0.0;
    }
}

std::uint64_t SQLiteStatement::columnUInt64(int index) const {
    std::int64_t v = sqlite3_column_int64(prepared_->stmt, index);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Numbers are taken as Unix seconds and text goes through the date parser. NULL and blobs give no
// date, and requireDate turns that into an error.
std::optional<Date> SQLiteStatement::columnDate(int index) const {
    sqlite3_stmt* stmt = prepared_->stmt;
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return Date::fromUnixSeconds(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
        return Date::parseSQLiteText(std::string_view(text, length));
    }
    default:
        return std::nullopt;
    }
}

Date SQLiteStatement::requireDate(int index) const {
    if (auto date = columnDate(index)) return *date;
    throw SQLiteError(SQLITE_MISMATCH,
                      "column " + std::string(columnName(index)) + " holds no readable date");
}

// Positions here count from 1, while column indexes count from 0. SQLite refuses to bind while a
// statement is partway through its rows, so reset() must come first; the refusal is thrown by
// check.
void SQLiteStatement::bindNull(int position) {
    check(sqlite3_bind_null(prepared_->stmt, position), core_->db);
}

void SQLiteStatement::bindInt64(int position, std::int64_t value) {
    check(sqlite3_bind_int64(prepared_->stmt, position, value), core_->db);
}

void SQLiteStatement::bindUInt64(int position, std::uint64_t value) {
    // Stored signed, a larger value would come back negative and so read as 0.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw SQLiteError(SQLITE_MISMATCH,
                          "the value " + std::to_string(value) + " is larger than a stored integer can hold");
    bindInt64(position, static_cast<std::int64_t>(value));
}

// SQLite stores NaN as NULL, so such a value does not come back as NaN.
void SQLiteStatement::bindDouble(int position, double value) {
    check(sqlite3_bind_double(prepared_->stmt, position, value), core_->db);
}

void SQLiteStatement::bindText(int position, std::string_view value) {
    // A null data pointer would bind NULL rather than the empty text.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the statement runs.
    check(sqlite3_bind_text64(prepared_->stmt, position, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
          core_->db);
}

void SQLiteStatement::bindBlob(int position, std::span<const std::uint8_t> value) {
    // Likewise an empty blob needs zeroblob(0): a null pointer would bind NULL.
    if (value.empty()) {
        check(sqlite3_bind_zeroblob(prepared_->stmt, position, 0), core_->db);
        return;
    }
    check(sqlite3_bind_blob64(prepared_->stmt, position, value.data(), value.size(), SQLITE_TRANSIENT),
          core_->db);
}

void SQLiteStatement::bindDate(int position, Date value) {
    bindText(position, value.sqliteText());
}

// ---------------------------------------------------------------------------------------------
// SQLiteConnection

SQLiteConnection::SQLiteConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
SQLiteConnection::SQLiteConnection(SQLiteConnection&&) noexcept = default;
SQLiteConnection& SQLiteConnection::operator=(SQLiteConnection&&) noexcept = default;
SQLiteConnection::~SQLiteConnection() = default;

SQLiteConnection SQLiteConnection::open(const std::string& path, Mode mode) {
    // Each connection is used by one thread at a time (the database hands them out), so
    // SQLite's own per-connection mutex is not needed.
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= mode == Mode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the better message and must
        // be closed. The message is copied first because closing frees it.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SQLiteError(code, message);
    }
    sqlite3_extended_result_codes(db, 1);
    auto core = std::make_shared<ConnectionCore>();
    core->db = db;
    return SQLiteConnection(std::move(core));
}

// Runs several statements separated by semicolons and ignores their rows. It stops at the first
// failure, and outside a transaction the statements before it stay in effect.
void SQLiteConnection::exec(std::string_view sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(core_->db, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return;
    // The message is copied so that SQLite's own buffer can be freed before the throw.
    std::string message = error ? error : sqlite3_errmsg(core_->db);
    sqlite3_free(error);
    throw SQLiteError(sqlite3_extended_errcode(core_->db), message);
}

SQLiteStatement SQLiteConnection::prepare(std::string_view sql) {
    return SQLiteStatement(core_, prepareOne(core_->db, sql, false), false);
}

// The key is the exact SQL text, so a different space makes a different entry.
SQLiteStatement SQLiteConnection::cachedStatement(std::string_view sql) {
    auto it = core_->cache.find(sql);
    if (it != core_->cache.end() && !it->second.empty()) {
        // Taken out of the list, not shared: two leases of the same SQL open at once get separate
        // statements with their own bindings and position.
        auto prepared = std::move(it->second.back());
        it->second.pop_back();
        return SQLiteStatement(core_, std::move(prepared), true);
    }
    return SQLiteStatement(core_, prepareOne(core_->db, sql, true), true);
}

void SQLiteConnection::setBusyTimeout(std::chrono::milliseconds timeout) {
    check(sqlite3_busy_timeout(core_->db, static_cast<int>(timeout.count())), core_->db);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE. Other statements leave the number as it
// was, so read it right after the write.
std::int64_t SQLiteConnection::changes() const {
    return sqlite3_changes64(core_->db);
}

bool SQLiteConnection::isAutocommit() const {
    return sqlite3_get_autocommit(core_->db) != 0;
}

// ---------------------------------------------------------------------------------------------
// SQLiteTransaction

SQLiteTransaction::SQLiteTransaction(SQLiteConnection& connection, Kind kind) : connection_(connection) {
    // IMMEDIATE takes the write lock now, DEFERRED waits for the first statement that needs a
    // lock. If this throws, the destructor does not run, so nothing is rolled back that never
    // began.
    connection_.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SQLiteTransaction::~SQLiteTransaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // Nothing more can be done here; SQLite rolls back on close at the latest.
        logDroppedError(LogCategory::store, "Could not roll back an abandoned transaction");
    }
}

void SQLiteTransaction::commit() {
    connection_.exec("COMMIT");
    // Cleared after COMMIT has succeeded. If COMMIT throws, for instance on a busy database, the
    // destructor still rolls back.
    open_ = false;
}

void SQLiteTransaction::rollback() {
    // Cleared first, so a ROLLBACK that throws is not tried again by the destructor.
    open_ = false;
    // Some errors (a full disk, an interrupted statement) already rolled the transaction back.
    if (!connection_.isAutocommit()) connection_.exec("ROLLBACK");
}

// ---------------------------------------------------------------------------------------------
// SQLiteDatabase

struct SQLiteDatabase::Pool {
    std::string path;
    bool inMemory = false;
    Configuration configuration;

    // Held for the whole length of a writer lease, not just while the pointer is handed out.
    std::mutex writerMutex;
    std::unique_ptr<SQLiteConnection> writer;

    // Guards readers, idleReaders and readersOpening.
    std::mutex readerMutex;
    std::condition_variable readerReturned;
    std::vector<std::unique_ptr<SQLiteConnection>> readers; // every reader opened so far
    // Points into readers. Entries are not removed from there while the pool lives, and the
    // unique_ptr keeps each address fixed when the vector changes.
    std::vector<SQLiteConnection*> idleReaders;
    std::size_t readersOpening = 0;

    // At least 1, since with a limit of 0 leaseReader would wait for a reader that could not come.
    std::size_t maximumReaders() const { return std::max<std::size_t>(1, configuration.maximumReaderCount); }

    void prepareConnection(SQLiteConnection& c) const {
        // Set before the caller's SQL, so that SQL already waits for locks.
        c.setBusyTimeout(configuration.busyTimeout);
        if (!configuration.prepareSQL.empty()) c.exec(configuration.prepareSQL);
    }
};

namespace {

// Switching the journal mode needs the file to itself, and SQLite reports another connection
// that merely has it open as busy at once, without its busy handler; two processes opening a
// new file together would see that. So the switch waits for the busy timeout like any write.
void switchToWriteAheadLog(SQLiteConnection& c, std::chrono::milliseconds busyTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
    for (;;) {
        try {
            c.exec("PRAGMA journal_mode = WAL");
            return;
        } catch (const SQLiteError& e) {
            // With a timeout of 0 the deadline has passed by the first failure, so the switch is
            // tried once. Errors other than busy are not retried.
            if (e.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

SQLiteDatabase::SQLiteDatabase(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
SQLiteDatabase::~SQLiteDatabase() = default;

std::shared_ptr<SQLiteDatabase> SQLiteDatabase::open(const std::string& path, Configuration configuration) {
    if (path == ":memory:") return openInMemory(std::move(configuration));
    // An empty name would give SQLite's private temporary database, lost on close.
    if (path.empty()) throw SQLiteError(SQLITE_CANTOPEN, "unable to open database file: the path is empty");
    auto pool = std::make_unique<Pool>();
    pool->path = path;
    pool->configuration = std::move(configuration);
    // The writer comes first because it may create the file; readers open it read-only and could
    // not.
    auto writer = std::make_unique<SQLiteConnection>(SQLiteConnection::open(path));
    writer->setBusyTimeout(pool->configuration.busyTimeout);
    switchToWriteAheadLog(*writer, pool->configuration.busyTimeout);
    // In WAL mode this skips the sync at each commit: a power cut may lose the latest commits but
    // leaves the file consistent.
    writer->exec("PRAGMA synchronous = NORMAL");
    if (!pool->configuration.prepareSQL.empty()) writer->exec(pool->configuration.prepareSQL);
    pool->writer = std::move(writer);
    // leaseReader keeps to this limit, so the later push_backs stay within the capacity.
    pool->readers.reserve(pool->maximumReaders());
    pool->idleReaders.reserve(pool->maximumReaders());
    return std::shared_ptr<SQLiteDatabase>(new SQLiteDatabase(std::move(pool)));
}

std::shared_ptr<SQLiteDatabase> SQLiteDatabase::openInMemory(Configuration configuration) {
    auto pool = std::make_unique<Pool>();
    pool->path = ":memory:";
    pool->inMemory = true;
    pool->configuration = std::move(configuration);
    // Each ":memory:" connection is a database of its own, so a second one would see none of the
    // data. This single connection therefore serves reads too.
    auto writer = std::make_unique<SQLiteConnection>(SQLiteConnection::open(":memory:"));
    pool->prepareConnection(*writer);
    pool->writer = std::move(writer);
    return std::shared_ptr<SQLiteDatabase>(new SQLiteDatabase(std::move(pool)));
}

bool SQLiteDatabase::isInMemory() const {
    return pool_->inMemory;
}

const std::string& SQLiteDatabase::path() const {
    return pool_->path;
}

SQLiteDatabase::Lease SQLiteDatabase::leaseWriter() {
    // Unlocked by ~Lease, so the lease must end on the thread that took it. The mutex is not
    // recursive: a thread holding a writer lease must not ask for another, nor for a reader of an
    // in-memory database.
    pool_->writerMutex.lock();
    return Lease(pool_.get(), pool_->writer.get(), true);
}

SQLiteDatabase::Lease SQLiteDatabase::leaseReader() {
    Pool& pool = *pool_;
    if (pool.inMemory) return leaseWriter();
    std::unique_lock lock(pool.readerMutex);
    for (;;) {
        if (!pool.idleReaders.empty()) {
            SQLiteConnection* reader = pool.idleReaders.back();
            pool.idleReaders.pop_back();
            return Lease(&pool, reader, false);
        }
        // Readers still being opened count too: with a limit of 2, one open and one opening make 1
        // + 1, so a third caller waits. The loop checks again after waking because another thread
        // may have taken the returned reader.
        if (pool.readers.size() + pool.readersOpening < pool.maximumReaders()) break;
        pool.readerReturned.wait(lock);
    }
    // Open a new reader outside the lock, holding its place in the count meanwhile.
    ++pool.readersOpening;
    lock.unlock();
    std::unique_ptr<SQLiteConnection> reader;
    try {
        reader = std::make_unique<SQLiteConnection>(
            SQLiteConnection::open(pool.path, SQLiteConnection::Mode::readOnly));
        pool.prepareConnection(*reader);
    } catch (...) {
        // Gives the reserved place back and wakes a waiter, which can then try to open a reader
        // itself.
        lock.lock();
        --pool.readersOpening;
        pool.readerReturned.notify_one();
        throw;
    }
    // The count falls and the list grows under one lock, so other threads do not see the
    // connection counted twice or not at all.
    lock.lock();
    --pool.readersOpening;
    SQLiteConnection* leased = reader.get();
    pool.readers.push_back(std::move(reader));
    return Lease(&pool, leased, false);
}

SQLiteDatabase::Lease::~Lease() {
    if (writer_) {
        pool_->writerMutex.unlock();
        return;
    }
    {
        std::lock_guard lock(pool_->readerMutex);
        pool_->idleReaders.push_back(connection_); // capacity reserved up front: cannot throw
    }
    // Notified after the lock is gone, so the woken thread need not wait for it again.
    pool_->readerReturned.notify_one();
}

// ---------------------------------------------------------------------------------------------
// SQLiteMigrator

void SQLiteMigrator::registerMigration(Migration migration) {
    // The identifier is what marks a migration as applied, so a second one with the same name
    // would be skipped without a word. Registration order is also the order of running.
    for (const auto& m : migrations_)
        if (m.identifier == migration.identifier)
            throw std::invalid_argument("migration registered twice: " + migration.identifier);
    migrations_.push_back(std::move(migration));
}

void SQLiteMigrator::registerMigration(std::string identifier, std::function<void(SQLiteConnection&)> body) {
    registerMigration(Migration{std::move(identifier), std::move(body)});
}

void SQLiteMigrator::registerMigration(std::string identifier, std::vector<std::string> statements) {
    registerMigration(std::move(identifier), [statements = std::move(statements)](SQLiteConnection& c) {
        for (const auto& statement : statements)
            c.exec(statement);
    });
}

// Creates the table if needed, so a new database yields an empty list. The rowid order is the
// order in which the migrations were recorded.
std::vector<std::string> SQLiteMigrator::appliedIdentifiers(SQLiteConnection& connection) {
    connection.exec("CREATE TABLE IF NOT EXISTS " + std::string(bookkeepingTable) +
                    " (identifier TEXT NOT NULL PRIMARY KEY)");
    auto statement =
        connection.prepare("SELECT identifier FROM " + std::string(bookkeepingTable) + " ORDER BY rowid");
    std::vector<std::string> identifiers;
    while (statement.step())
        identifiers.push_back(statement.columnText(0));
    return identifiers;
}

void SQLiteMigrator::migrate(SQLiteDatabase& database) const {
    database.withWriterConnection([&](SQLiteConnection& c) { migrate(c); });
}

namespace {

bool foreignKeysOn(SQLiteConnection& c) {
    auto statement = c.prepare("PRAGMA foreign_keys");
    // An SQLite built without foreign keys returns no row here, which counts as off.
    return statement.step() && statement.columnInt64(0) != 0;
}

bool isRecorded(SQLiteConnection& c, const std::string& identifier) {
    auto statement =
        c.prepare("SELECT 1 FROM " + std::string(SQLiteMigrator::bookkeepingTable) + " WHERE identifier = ?");
    statement.bind(1, identifier);
    return statement.step();
}

// The check yields one row per violation, with the child table in column 0 and the parent in
// column 2. The first is reported; the throw makes the surrounding transaction roll back.
void checkForeignKeys(SQLiteConnection& c) {
    auto statement = c.prepare("PRAGMA foreign_key_check");
    if (!statement.step()) return;
    throw SQLiteError(SQLiteResultCode::constraintForeignKey,
                      "FOREIGN KEY constraint failed: a row of " + statement.columnText(0) +
                          " refers to a missing row of " + statement.columnText(2));
}

// Switches enforcement back to what it was once the migration's transaction has ended, also
// when the migration failed.
class ForeignKeysRestorer {
public:
    ForeignKeysRestorer(SQLiteConnection& c, bool on) : c_(c), on_(on) {}
    ~ForeignKeysRestorer() {
        if (done_) return;
        try {
            restore();
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not restore foreign-key enforcement after a migration");
        }
    }
    void restore() {
        done_ = true;
        c_.exec(on_ ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    }

private:
    SQLiteConnection& c_;
    bool on_;
    bool done_ = false;
};

} // namespace

// Must be called with no transaction open, since each migration begins its own. A failure stops
// the run; the migrations committed before it stay applied.
void SQLiteMigrator::migrate(SQLiteConnection& connection) const {
    const auto applied = appliedIdentifiers(connection);
    const std::unordered_set<std::string> recorded(applied.begin(), applied.end());
    for (const auto& migration : migrations_) {
        if (recorded.count(migration.identifier)) continue;

        ForeignKeysRestorer restorer(connection, foreignKeysOn(connection));
        // Outside the transaction: inside one SQLite ignores this pragma.
        connection.exec("PRAGMA foreign_keys = OFF");
        {
            // IMMEDIATE takes the write lock before the check below, so two processes cannot both
            // find the migration missing and run it.
            SQLiteTransaction transaction(connection, SQLiteTransaction::Kind::immediate);
            // Another process may have applied it since the identifiers were read.
            if (!isRecorded(connection, migration.identifier)) {
                // With enforcement off, the body can drop and rebuild a table that other tables
                // refer to.
                migration.body(connection);
                auto record = connection.prepare("INSERT INTO " + std::string(bookkeepingTable) +
                                                 " (identifier) VALUES (?)");
                record.bind(1, migration.identifier);
                record.run();
                // Runs before the commit, so a broken reference undoes the migration together with
                // its record.
                checkForeignKeys(connection);
            }
            transaction.commit();
        }
        // Called directly on success so that a failure reaches the caller; the destructor can just
        // log one.
        restorer.restore();
    }
}

// ---------------------------------------------------------------------------------------------
// Statement text for row records.

namespace sqlite_detail {

namespace {
// Without a prefix, id and name become "id", "name" in quotes; with ":" they become :id, :name.
std::string joined(std::span<const std::string_view> names, std::string_view prefix) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        if (prefix.empty())
            out += quoted(names[i]);
        else
            out.append(prefix).append(names[i]);
    }
    return out;
}
} // namespace

std::string insertSQL(std::string_view table, std::span<const std::string_view> columns) {
    for (auto c : columns)
        quoted(c); // parameter names must be plain too
    // For table t with columns id and n: INSERT INTO "t" ("id", "n") VALUES (:id, :n). The
    // parameters have the form that parameterIndexesFor looks up.
    return "INSERT INTO " + quoted(table) + " (" + joined(columns, {}) + ") VALUES (" + joined(columns, ":") +
           ")";
}

std::string upsertSQL(std::string_view table, std::span<const std::string_view> columns,
                      std::span<const std::string_view> keyColumns) {
    if (keyColumns.empty()) throw std::invalid_argument("an upsert needs at least one key column");
    for (auto key : keyColumns)
        if (std::find(columns.begin(), columns.end(), key) == columns.end())
            throw std::invalid_argument("key column " + std::string(key) + " is not a column of the row");
    // SQLite accepts this clause only if a unique index or primary key covers exactly the key
    // columns.
    std::string sql = insertSQL(table, columns) + " ON CONFLICT(" + joined(keyColumns, {}) + ") DO ";
    std::string updates;
    for (auto column : columns) {
        // With columns id and n and key id, the text ends in DO UPDATE SET "n" = excluded."n",
        // where excluded is the row that could not be inserted.
        if (std::find(keyColumns.begin(), keyColumns.end(), column) != keyColumns.end()) continue;
        if (!updates.empty()) updates += ", ";
        updates += quoted(column) + " = excluded." + quoted(column);
    }
    // If the row consists of key columns alone there is nothing to set, and an empty UPDATE SET
    // would not parse, so the existing row is left as it is.
    return sql + (updates.empty() ? "NOTHING" : "UPDATE SET " + updates);
}

std::string selectSQL(std::string_view table, std::span<const std::string_view> columns) {
    return "SELECT " + joined(columns, {}) + " FROM " + quoted(table);
}

} // namespace sqlite_detail

} // namespace morvane
