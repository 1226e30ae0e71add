#pragma once

// A thin RAII layer over the SQLite C API: connection, statement, transaction, a database with
// one writer and a pool of readers, a migrator, and row mapping from described row records.
// sqlite3.h stays in the .cpp; only the two opaque handle types are named here.
//
// Row records: a struct described with BOOST_DESCRIBE_STRUCT whose field names are the column
// names; a trailing underscore is dropped, for columns named by a C++ keyword (`auto_` is the
// column auto). Field types: std::string, bool, any integer, double, Date, identifiers, coded enums
// (written as their raw value; read only as std::optional<E>, an unknown text reading absent),
// std::vector<std::uint8_t> (BLOB), and std::optional of any of them (NULL when absent).
//
// Typical use:
//   static const std::string sql = upsertSQL<SessionRecordRow>("session", {"id"});
//   db->write([&](SQLiteConnection& c) { auto st = c.cachedStatement(sql); bindRow(st, row); st.run(); });
//   auto rows = db->read([&](SQLiteConnection& c) {
//       auto st = c.cachedStatement("SELECT * FROM session WHERE project_id = ?");
//       st.bind(1, projectID);
//       return readRows<SessionRecordRow>(st);
//   });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifier.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane {

// SQLite's result codes that callers test for (primary codes, then extended ones).
struct SQLiteResultCode {
    static constexpr int error = 1;
    static constexpr int busy = 5;
    static constexpr int readOnly = 8;
    static constexpr int cantOpen = 14;
    static constexpr int constraint = 19;
    static constexpr int mismatch = 20;
    static constexpr int misuse = 21;
    static constexpr int range = 25;
    static constexpr int constraintForeignKey = 787;
    static constexpr int constraintNotNull = 1299;
    static constexpr int constraintPrimaryKey = 1555;
    static constexpr int constraintUnique = 2067;
};

// A failed SQLite call: the extended result code and SQLite's message (what() is the message
// alone, so that it can be shown to the user as it stands).
class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int extendedResultCode, const std::string& message);

    int resultCode() const { return extendedResultCode_ & 0xff; }
    int extendedResultCode() const { return extendedResultCode_; }
    std::string message() const { return what(); }

private:
    int extendedResultCode_;
};

// The storage class of a value in a result column, as SQLite keeps it.
enum class SQLiteColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

class SQLiteConnection;

namespace sqlite_detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> inline constexpr bool alwaysFalse = false;
struct ConnectionCore;
struct PreparedStatement;
} // namespace sqlite_detail

// One prepared statement. Positions count from 1, as in SQLite; names include their prefix
// (":id"). A statement from SQLiteConnection::cachedStatement goes back to the connection's
// cache, reset and unbound, when it is destroyed; one from prepare() is finalised. Either must
// not outlive the read or write closure it was made in.
class SQLiteStatement {
public:
    SQLiteStatement(SQLiteStatement&&) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&&) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;
    ~SQLiteStatement();

    // Binds a value: nullptr / std::nullopt / an absent optional → NULL; bool → 0 or 1; integers
    // → INTEGER (an unsigned value above 2^63 − 1 throws rather than wrapping); floating point →
    // REAL; Date → its "yyyy-MM-dd HH:mm:ss.SSS" text; identifiers and coded enums → their text;
    // strings → TEXT; byte spans and vectors → BLOB.
    template <class T> SQLiteStatement& bind(int position, const T& value);
    template <class T> SQLiteStatement& bind(std::string_view name, const T& value) {
        return bind(parameterIndex(name), value);
    }
    // Binds the arguments to positions 1, 2, … in order.
    template <class... A> SQLiteStatement& bindAll(const A&... values) {
        [[maybe_unused]] int position = 0;
        (bind(++position, values), ...);
        return *this;
    }
    // The position of a named parameter; throws when the statement has none of that name.
    int parameterIndex(std::string_view name) const;
    void clearBindings();
    void reset();

    // Advances to the next row: true when one is there, false when the statement is done.
    bool step();
    // Steps until done (for statements that return no rows).
    void run();

    int columnCount() const;
    std::string_view columnName(int index) const;
    // The index of the result column of that name, or -1.
    int columnIndex(std::string_view name) const;

    bool isNull(int index) const;
    SQLiteColumnType columnType(int index) const;
    std::int64_t columnInt64(int index) const;
    double columnDouble(int index) const;
    std::string columnText(int index) const;
    std::vector<std::uint8_t> columnBlob(int index) const;
    // 0 and NULL read false, any other value true.
    bool columnBool(int index) const;
    // A negative stored value reads 0: unsigned counters are stored signed.
    std::uint64_t columnUInt64(int index) const;
    // A number is seconds since 1970; text takes the store's form and SQLite's looser forms
    // (see Date::parseSQLiteText). NULL and unreadable values read absent.
    std::optional<Date> columnDate(int index) const;

    // A column read as a row-record field type.
    template <class T> T column(int index) const;

    // Column (resp. ":name" parameter) indexes for a list of names, worked out once per statement
    // and kept for the same key; row mapping calls these with one key per row type.
    // columnIndexesFor throws when a name is not a result column; a missing parameter is 0.
    const std::vector<int>& columnIndexesFor(const void* key, std::span<const std::string_view> names);
    const std::vector<int>& parameterIndexesFor(const void* key, std::span<const std::string_view> names);

private:
    friend class SQLiteConnection;
    SQLiteStatement(std::shared_ptr<sqlite_detail::ConnectionCore> core,
                    std::unique_ptr<sqlite_detail::PreparedStatement> prepared, bool cached);
    void release() noexcept;

    void bindNull(int position);
    void bindInt64(int position, std::int64_t value);
    void bindUInt64(int position, std::uint64_t value);
    void bindDouble(int position, double value);
    void bindText(int position, std::string_view value);
    void bindBlob(int position, std::span<const std::uint8_t> value);
    void bindDate(int position, Date value);
    Date requireDate(int index) const;

    std::shared_ptr<sqlite_detail::ConnectionCore> core_;
    std::unique_ptr<sqlite_detail::PreparedStatement> prepared_;
    bool cached_ = false;
};

// One SQLite connection. Move-only; closed when the last statement made on it is gone too.
class SQLiteConnection {
public:
    enum class Mode { readWriteCreate, readOnly };

    // Opens a file (":memory:" gives a private in-memory database). Extended result codes on.
    static SQLiteConnection open(const std::string& path, Mode mode = Mode::readWriteCreate);
    static SQLiteConnection openInMemory() { return open(":memory:"); }

    SQLiteConnection(SQLiteConnection&&) noexcept;
    SQLiteConnection& operator=(SQLiteConnection&&) noexcept;
    ~SQLiteConnection();

    // Runs SQL text of one or more statements that take no arguments.
    void exec(std::string_view sql);
    // A fresh statement of exactly one SQL statement, finalised when destroyed.
    SQLiteStatement prepare(std::string_view sql);
    // A statement from this connection's cache, prepared on first use of that text. Leasing the
    // same text again while a lease is out prepares a second copy, so nesting is safe.
    SQLiteStatement cachedStatement(std::string_view sql);

    void setBusyTimeout(std::chrono::milliseconds timeout);
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    // Whether no transaction is open.
    bool isAutocommit() const;

private:
    explicit SQLiteConnection(std::shared_ptr<sqlite_detail::ConnectionCore> core);
    std::shared_ptr<sqlite_detail::ConnectionCore> core_;
};

// A transaction on one connection, rolled back when destroyed before commit().
class SQLiteTransaction {
public:
    enum class Kind { deferred, immediate };

    // `immediate` takes the write lock at once (for writes); `deferred` starts a read snapshot.
    explicit SQLiteTransaction(SQLiteConnection& connection, Kind kind = Kind::immediate);
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
    ~SQLiteTransaction();

    void commit();
    void rollback();

private:
    SQLiteConnection& connection_;
    bool open_ = true;
};

// A database as the engine uses it. On a file: one writing connection, serialised by a mutex,
// and up to `maximumReaderCount` read-only connections opened on demand, in write-ahead-log
// mode with normal synchronisation, so reads run beside a write and see the last commit. In
// memory: one connection that reads and writes take in turn. Every connection runs the
// configuration's `prepareSQL` when it opens. Closures must not call back into the same
// database (the locks are not re-entrant).
class SQLiteDatabase {
public:
    struct Configuration {
        std::string prepareSQL = "PRAGMA foreign_keys = ON";
        std::size_t maximumReaderCount = 4;
        std::chrono::milliseconds busyTimeout{5000};
    };

    // ":memory:" gives the in-memory form. The file is made by SQLite if missing, with the
    // permissions SQLite gives it; callers that want other ones create it first.
    static std::shared_ptr<SQLiteDatabase> open(const std::string& path, Configuration configuration);
    static std::shared_ptr<SQLiteDatabase> open(const std::string& path) {
        return open(path, Configuration{});
    }
    static std::shared_ptr<SQLiteDatabase> openInMemory(Configuration configuration);
    static std::shared_ptr<SQLiteDatabase> openInMemory() { return openInMemory(Configuration{}); }

    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
    ~SQLiteDatabase();

    bool isInMemory() const;
    const std::string& path() const;

    // Runs fn(SQLiteConnection&) in one immediate transaction on the writer, committed when fn
    // returns and rolled back when it throws; returns what fn returns.
    template <class F> auto write(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&>;
    // Runs fn(SQLiteConnection&) in one read transaction on a reader (in memory: the one
    // connection).
    template <class F> auto read(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&>;
    // Runs fn on the writer outside any transaction: for pragmas that a transaction ignores.
    template <class F> auto withWriterConnection(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&>;

private:
    struct Pool;
    class Lease {
    public:
        Lease(Pool* pool, SQLiteConnection* connection, bool writer)
            : pool_(pool), connection_(connection), writer_(writer) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        SQLiteConnection& connection() const { return *connection_; }

    private:
        Pool* pool_;
        SQLiteConnection* connection_;
        bool writer_;
    };

    explicit SQLiteDatabase(std::unique_ptr<Pool> pool);
    Lease leaseWriter();
    Lease leaseReader();

    template <class F>
    static auto inTransaction(SQLiteConnection& c, SQLiteTransaction::Kind kind, F& fn)
        -> std::invoke_result_t<F&, SQLiteConnection&>;

    std::unique_ptr<Pool> pool_;
};

// Named migrations applied once each, in registration order, and recorded in a bookkeeping
// table. Each runs with foreign-key enforcement off (switched before its transaction opens,
// since SQLite ignores the pragma inside one) in one immediate transaction: body, record,
// foreign-key check of the whole database, commit. A failure rolls that migration back and is
// thrown; migrations committed before it stay applied.
class SQLiteMigrator {
public:
    static constexpr std::string_view bookkeepingTable = "morvane_migrations";

    struct Migration {
        std::string identifier;
        std::function<void(SQLiteConnection&)> body;
    };

    void registerMigration(std::string identifier, std::function<void(SQLiteConnection&)> body);
    // A migration whose body runs the statements in order, each exactly as given.
    void registerMigration(std::string identifier, std::vector<std::string> statements);
    void registerMigration(Migration migration);

    const std::vector<Migration>& migrations() const& { return migrations_; }
    // By value from a temporary, so that `for (auto& m : metadataMigrator().migrations())` is safe.
    std::vector<Migration> migrations() && { return std::move(migrations_); }

    void migrate(SQLiteDatabase& database) const;
    void migrate(SQLiteConnection& connection) const;
    // The recorded identifiers, in the order they were applied (the table is created if absent).
    static std::vector<std::string> appliedIdentifiers(SQLiteConnection& connection);

private:
    std::vector<Migration> migrations_;
};

// ---------------------------------------------------------------------------------------------
// Row mapping.

namespace sqlite_detail {

template <class Row> using RowMembers = boost::describe::describe_members<Row, boost::describe::mod_public>;

template <class Row> const std::vector<std::string_view>& rowColumnNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        boost::mp11::mp_for_each<RowMembers<Row>>([&](auto D) {
            std::string_view name = D.name;
            if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
            out.push_back(name);
        });
        return out;
    }();
    return names;
}

template <class Row> const void* rowKey() {
    static const char key = 0;
    return &key;
}

std::string insertSQL(std::string_view table, std::span<const std::string_view> columns);
std::string upsertSQL(std::string_view table, std::span<const std::string_view> columns,
                      std::span<const std::string_view> keyColumns);
std::string selectSQL(std::string_view table, std::span<const std::string_view> columns);

} // namespace sqlite_detail

// Binds every field of the row to the ":field" parameter of the statement; fields the
// statement does not name are skipped.
template <class Row> void bindRow(SQLiteStatement& statement, const Row& row) {
    const auto& positions =
        statement.parameterIndexesFor(sqlite_detail::rowKey<Row>(), sqlite_detail::rowColumnNames<Row>());
    std::size_t i = 0;
    boost::mp11::mp_for_each<sqlite_detail::RowMembers<Row>>([&](auto D) {
        if (int position = positions[i++]; position > 0) statement.bind(position, row.*D.pointer);
    });
}

// Reads the current row into a row record by column name; throws when a field has no column.
template <class Row> Row readRow(SQLiteStatement& statement) {
    const auto& columns =
        statement.columnIndexesFor(sqlite_detail::rowKey<Row>(), sqlite_detail::rowColumnNames<Row>());
    Row row{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<sqlite_detail::RowMembers<Row>>([&](auto D) {
        using M = std::remove_cvref_t<decltype(row.*D.pointer)>;
        row.*D.pointer = statement.template column<M>(columns[i++]);
    });
    return row;
}

namespace sqlite_detail {
template <class T> struct OptionalInner {
    using type = T;
};
template <class T> struct OptionalInner<std::optional<T>> {
    using type = T;
};
} // namespace sqlite_detail

// Why the current row cannot be read into Row as it stands, or none when it can: NULL in a
// field that is not optional, a value in a date field that reads as no date, or something
// other than an integer in an integer or boolean field (readRow would read those as 0 or
// false). For tables that something other than the store may have changed, so that one damaged
// row can be left out instead of failing the whole read.
template <class Row> std::optional<std::string> rowDefect(SQLiteStatement& statement) {
    const auto& columns =
        statement.columnIndexesFor(sqlite_detail::rowKey<Row>(), sqlite_detail::rowColumnNames<Row>());
    std::optional<std::string> defect;
    std::size_t i = 0;
    boost::mp11::mp_for_each<sqlite_detail::RowMembers<Row>>([&](auto D) {
        const int column = columns[i];
        const std::string_view name = sqlite_detail::rowColumnNames<Row>()[i++];
        if (defect) return;
        using M = std::remove_cvref_t<decltype(std::declval<Row&>().*D.pointer)>;
        using Inner = typename sqlite_detail::OptionalInner<M>::type;
        if (statement.isNull(column)) {
            if (!sqlite_detail::IsOptional<M>::value) defect = "column " + std::string(name) + " is NULL";
            return;
        }
        if constexpr (std::is_same_v<Inner, Date>) {
            if (!statement.columnDate(column))
                defect = "column " + std::string(name) + " holds no readable date";
        } else if constexpr (std::is_integral_v<Inner>) {
            if (statement.columnType(column) != SQLiteColumnType::integer)
                defect = "column " + std::string(name) + " holds no integer";
        }
    });
    return defect;
}

// Steps the statement to its end, reading every row.
template <class Row> std::vector<Row> readRows(SQLiteStatement& statement) {
    std::vector<Row> rows;
    while (statement.step())
        rows.push_back(readRow<Row>(statement));
    return rows;
}

// "INSERT INTO table (columns…) VALUES (:columns…)" over every field of Row.
template <class Row> std::string insertSQL(std::string_view table) {
    return sqlite_detail::insertSQL(table, sqlite_detail::rowColumnNames<Row>());
}

// The insert above plus "ON CONFLICT(keys) DO UPDATE SET column = excluded.column" for every
// non-key column: the existing row is updated in place, so rows that cascade from it survive
// (INSERT OR REPLACE would delete it and them). Throws when a key is not a field of Row.
template <class Row>
std::string upsertSQL(std::string_view table, std::initializer_list<std::string_view> keyColumns) {
    return sqlite_detail::upsertSQL(table, sqlite_detail::rowColumnNames<Row>(),
                                    std::span<const std::string_view>(keyColumns.begin(), keyColumns.size()));
}

// "SELECT columns… FROM table", to which the caller appends its WHERE and ORDER BY.
template <class Row> std::string selectSQL(std::string_view table) {
    return sqlite_detail::selectSQL(table, sqlite_detail::rowColumnNames<Row>());
}

// ---------------------------------------------------------------------------------------------
// Template definitions.

template <class T> SQLiteStatement& SQLiteStatement::bind(int position, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
        bindNull(position);
    } else if constexpr (sqlite_detail::IsOptional<V>::value) {
        if (value)
            bind(position, *value);
        else
            bindNull(position);
    } else if constexpr (std::is_same_v<V, bool>) {
        bindInt64(position, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        bindInt64(position, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<V>) {
        bindUInt64(position, static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        bindDouble(position, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Date>) {
        bindDate(position, value);
    } else if constexpr (isIdentifier<V>) {
        bindText(position, value.rawValue());
    } else if constexpr (CodedEnum<V>) {
        bindText(position, rawValue(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        bindText(position, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const V&, std::span<const std::uint8_t>>) {
        bindBlob(position, std::span<const std::uint8_t>(value));
    } else {
        static_assert(sqlite_detail::alwaysFalse<V>, "no SQLite form for this type");
    }
    return *this;
}

template <class T> T SQLiteStatement::column(int index) const {
    if constexpr (sqlite_detail::IsOptional<T>::value) {
        using Inner = typename T::value_type;
        if (isNull(index)) return std::nullopt;
        if constexpr (std::is_same_v<Inner, Date>) {
            return columnDate(index);
        } else if constexpr (CodedEnum<Inner>) {
            return enumFromRaw<Inner>(columnText(index));
        } else {
            return column<Inner>(index);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        return columnBool(index);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t v = columnInt64(index);
        if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
        if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    } else if constexpr (std::is_integral_v<T>) {
        std::uint64_t v = columnUInt64(index);
        return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(columnDouble(index));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return columnText(index);
    } else if constexpr (std::is_same_v<T, Date>) {
        return requireDate(index);
    } else if constexpr (isIdentifier<T>) {
        return T(columnText(index));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return columnBlob(index);
    } else if constexpr (CodedEnum<T>) {
        static_assert(sqlite_detail::alwaysFalse<T>,
                      "read an enumeration as std::optional<E> and apply the fallback its table names");
    } else {
        static_assert(sqlite_detail::alwaysFalse<T>, "no SQLite form for this type");
    }
}

template <class F>
auto SQLiteDatabase::inTransaction(SQLiteConnection& c, SQLiteTransaction::Kind kind, F& fn)
    -> std::invoke_result_t<F&, SQLiteConnection&> {
    SQLiteTransaction transaction(c, kind);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLiteConnection&>>) {
        fn(c);
        transaction.commit();
    } else {
        auto result = fn(c);
        transaction.commit();
        return result;
    }
}

template <class F> auto SQLiteDatabase::write(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&> {
    Lease lease = leaseWriter();
    return inTransaction(lease.connection(), SQLiteTransaction::Kind::immediate, fn);
}

template <class F> auto SQLiteDatabase::read(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&> {
    Lease lease = leaseReader();
    return inTransaction(lease.connection(), SQLiteTransaction::Kind::deferred, fn);
}

template <class F>
auto SQLiteDatabase::withWriterConnection(F&& fn) -> std::invoke_result_t<F&, SQLiteConnection&> {
    Lease lease = leaseWriter();
    return fn(lease.connection());
}

} // namespace morvane
