/*
 * Exercises the SQLite layer from the mapping of single values up to schema migrations. Described
 * record structs drive the generated SQL: insertSQL or upsertSQL writes the text, bindRow fills
 * its parameters by name, and readRow or readRows turn a result back into records. Tests of values
 * and statements work on a bare SQLiteConnection, while those of commits, rollback and concurrency
 * go through SQLiteDatabase, whose write runs a callback as one transaction. Temporary files
 * replace in-memory databases where write-ahead logging, reopening or an outside reader matters.
 * Each test opens its own database, so none depends on what another left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "MorvaneCore/Store/SQLite.h"
#include "StoreTestSupport.h"

namespace fs = std::filesystem;
namespace morvane {
namespace {

using morvane::testing::sqliteCLI;
using morvane::testing::TempDir;

std::int64_t queryInt64(SQLiteConnection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.columnInt64(0);
}

// An identifier type of its own, so that the mapping is tried on a wrapped string as well as on a
// plain one.
class ItemID : public Identifier<ItemID> {
public:
    using Identifier::Identifier;
};

// The enumerator names double as the stored text: Colour::green is written as green and read back
// by that exact spelling.
MORVANE_ENUM(Colour, red, green)

// A row record over every field type the layer maps.
struct ItemRow {
    ItemID id;
    std::string name;
    std::optional<std::string> note;
    bool flag = false;
    std::int64_t count = 0;
    // Unsigned here, but the column is a signed 64-bit integer, so the largest value that can be
    // stored is 2^63 - 1.
    std::uint64_t seq = 0;
    double ratio = 0;
    Date created_at;
    std::optional<Date> archived_at;
    std::optional<Colour> colour;
    std::vector<std::uint8_t> payload;
    // Has three states to keep apart: NULL, false and true.
    std::optional<bool> maybe;
};
// The mapping sees only the members listed here, and their order is the column order of the
// generated statements. A new field has to be added to this list and to itemTableSQL together.
BOOST_DESCRIBE_STRUCT(ItemRow, (),
                      (id, name, note, flag, count, seq, ratio, created_at, archived_at, colour, payload,
                       maybe))

const char* itemTableSQL =
    "CREATE TABLE item (id TEXT PRIMARY KEY, name TEXT NOT NULL, note TEXT, flag INTEGER NOT NULL, "
    "count INTEGER NOT NULL, seq INTEGER NOT NULL, ratio REAL NOT NULL, created_at DATETIME NOT NULL, "
    "archived_at DATETIME, colour TEXT, payload BLOB NOT NULL, maybe INTEGER)";

// One key and one ordinary column, the smallest record for which an upsert has something to
// update.
struct ParentRow {
    std::string id;
    std::string title;
};
BOOST_DESCRIBE_STRUCT(ParentRow, (), (id, title))

// A column named by a C++ keyword.
struct DispatchRow {
    std::string id;
    // auto is reserved in C++, so the field carries an underscore that the mapping strips for both
    // the column and the parameter name.
    std::optional<bool> auto_;
};
BOOST_DESCRIBE_STRUCT(DispatchRow, (), (id, auto_))

struct KeyOnlyRow {
    // Has no field outside its key, the case in which an upsert finds nothing to update.
    std::string a;
    std::string b;
};
BOOST_DESCRIBE_STRUCT(KeyOnlyRow, (), (a, b))

} // namespace

// ---------------------------------------------------------------------------------------------
// Row mapping

TEST(SQLiteRowMapping, RoundTripsEveryFieldTypeByColumnName) {
    auto db = SQLiteDatabase::openInMemory();
    ItemRow full;
    full.id = ItemID("A-1");
    full.name = ""; // empty text stays text, never NULL
    full.note = "note";
    full.flag = true;
    full.count = -42;
    // The top of the signed range, 2^63 - 1: any detour through a double or a 32-bit integer would
    // change it.
    full.seq = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    full.ratio = 0.25;
    full.created_at = Date::fromUnixSeconds(1741107909.0427); // sub-millisecond part is dropped
    full.archived_at = Date::fromUnixSeconds(1741107910.5);
    full.colour = Colour::green;
    full.payload = {}; // empty blob: NOT NULL must still hold
    full.maybe = false;
    ItemRow sparse;
    sparse.id = ItemID("B-2");
    sparse.name = "sparse";
    sparse.created_at = Date::fromUnixSeconds(0);
    sparse.payload = {0, 1, 255};

    db->write([&](SQLiteConnection& c) {
        c.exec(itemTableSQL);
        // SQLite resolves table and column names when a statement is prepared, so this has to
        // follow the CREATE TABLE above.
        auto st = c.cachedStatement(insertSQL<ItemRow>("item"));
        for (const auto& row : {full, sparse}) {
            bindRow(st, row);
            st.run();
            // A statement that has run must be reset before it takes new values. The second row
            // then has to overwrite full's note, colour and dates with NULL, which the checks on
            // rows[1] confirm.
            st.reset();
        }
    });
    // Columns in another order than the fields: mapping goes by name.
    auto rows = db->read([](SQLiteConnection& c) {
        // Sorting by id puts A-1 before B-2, so rows[0] is full and rows[1] is sparse.
        auto st = c.prepare(
            "SELECT maybe, payload, colour, archived_at, created_at, ratio, seq, count, flag, note, "
            "name, id FROM item ORDER BY id");
        return readRows<ItemRow>(st);
    });
    ASSERT_EQ(rows.size(), 2u);
    ItemRow expected = full;
    // The fraction is cut, not rounded: .0427 is stored as .042, where rounding would have given
    // .043.
    expected.created_at = Date::fromUnixSeconds(1741107909.042);
    EXPECT_EQ(rows[0].id, expected.id);
    EXPECT_EQ(rows[0].name, "");
    EXPECT_EQ(rows[0].note, "note");
    EXPECT_TRUE(rows[0].flag);
    EXPECT_EQ(rows[0].count, -42);
    EXPECT_EQ(rows[0].seq, expected.seq);
    EXPECT_EQ(rows[0].ratio, 0.25);
    // The date has been through decimal text, and a double of this size cannot hold .042 exactly,
    // so the comparison allows a microsecond.
    EXPECT_NEAR(rows[0].created_at.secondsSince1970(), 1741107909.042, 1e-6);
    EXPECT_NEAR(rows[0].archived_at->secondsSince1970(), 1741107910.5, 1e-6);
    EXPECT_EQ(rows[0].colour, Colour::green);
    EXPECT_TRUE(rows[0].payload.empty());
    EXPECT_EQ(rows[0].maybe, false);

    EXPECT_EQ(rows[1].note, std::nullopt);
    EXPECT_EQ(rows[1].archived_at, std::nullopt);
    EXPECT_EQ(rows[1].colour, std::nullopt);
    EXPECT_EQ(rows[1].maybe, std::nullopt);
    EXPECT_EQ(rows[1].payload, (std::vector<std::uint8_t>{0, 1, 255}));

    // Stored forms, as any other reader of the file sees them.
    db->read([](SQLiteConnection& c) {
        auto st = c.prepare(
            "SELECT created_at, typeof(name), typeof(payload), typeof(note), flag, colour FROM item "
            "WHERE id = 'A-1'");
        // ASSERT_TRUE returns from the lambda alone, not from the test, and works here because the
        // lambda returns nothing.
        ASSERT_TRUE(st.step());
        // Dates are stored as UTC text with three fraction digits and no zone mark. The fixed
        // width makes text order the same as time order.
        EXPECT_EQ(st.columnText(0), "2025-03-04 17:05:09.042");
        // typeof shows the storage class itself, telling an empty string from NULL and an empty
        // blob from empty text, which a lenient reader could map to the same empty value.
        EXPECT_EQ(st.columnText(1), "text");
        EXPECT_EQ(st.columnText(2), "blob");
        EXPECT_EQ(st.columnText(3), "text");
        EXPECT_EQ(st.columnInt64(4), 1);
        EXPECT_EQ(st.columnText(5), "green");
    });
}

// Pins the generated SQL letter by letter. Column names are quoted while parameters are bare,
// which is the form bindRow has to match, and an upsert sets only the columns outside its conflict
// key.
TEST(SQLiteRowMapping, GeneratedStatementText) {
    EXPECT_EQ(insertSQL<ParentRow>("parent"),
              "INSERT INTO \"parent\" (\"id\", \"title\") VALUES (:id, :title)");
    EXPECT_EQ(
        upsertSQL<ParentRow>("parent", {"id"}),
        "INSERT INTO \"parent\" (\"id\", \"title\") VALUES (:id, :title) ON CONFLICT(\"id\") DO UPDATE SET "
        "\"title\" = excluded.\"title\"");
    // SQLite accepts no empty SET list, so with every column in the key a repeated row is skipped
    // instead of updated.
    EXPECT_EQ(upsertSQL<KeyOnlyRow>("pair", {"a", "b"}),
              "INSERT INTO \"pair\" (\"a\", \"b\") VALUES (:a, :b) ON CONFLICT(\"a\", \"b\") DO NOTHING");
    EXPECT_EQ(selectSQL<ParentRow>("parent"), "SELECT \"id\", \"title\" FROM \"parent\"");
    EXPECT_EQ(
        upsertSQL<DispatchRow>("dispatch", {"id"}),
        "INSERT INTO \"dispatch\" (\"id\", \"auto\") VALUES (:id, :auto) ON CONFLICT(\"id\") DO UPDATE SET "
        "\"auto\" = excluded.\"auto\"");
    // The conflict key must be non-empty and made of described fields. Both mistakes surface while
    // the text is built, before any connection is involved.
    EXPECT_THROW(upsertSQL<ParentRow>("parent", {"missing"}), std::invalid_argument);
    EXPECT_THROW(upsertSQL<ParentRow>("parent", {}), std::invalid_argument);
    // A table name is checked as a name and not merely quoted, so text with a semicolon and spaces
    // is refused outright.
    EXPECT_THROW(insertSQL<ParentRow>("parent; DROP TABLE x"), std::invalid_argument);
}

TEST(SQLiteRowMapping, TrailingUnderscoreNamesAKeywordColumn) {
    auto db = SQLiteDatabase::openInMemory();
    db->write([](SQLiteConnection& c) {
        c.exec("CREATE TABLE dispatch (id TEXT PRIMARY KEY, auto INTEGER)");
        auto st = c.prepare(insertSQL<DispatchRow>("dispatch"));
        // The parameter to find is :auto, as insertSQL wrote it; the C++ spelling auto_ appears
        // nowhere in the statement.
        bindRow(st, DispatchRow{"d", true});
        st.run();
    });
    auto row = db->read([](SQLiteConnection& c) {
        auto st = c.prepare("SELECT * FROM dispatch");
        EXPECT_TRUE(st.step());
        return readRow<DispatchRow>(st);
    });
    EXPECT_EQ(row.auto_, true);
}

// DO UPDATE changes the parent row without deleting it, so ON DELETE CASCADE has nothing to act on
// and the child count stays 1. The INSERT OR REPLACE at the end brings it to 0, which also proves
// that foreign keys were enforced and that the first count meant something.
TEST(SQLiteRowMapping, UpsertUpdatesInPlaceSoCascadingRowsSurvive) {
    auto db = SQLiteDatabase::openInMemory();
    db->write([](SQLiteConnection& c) {
        c.exec("CREATE TABLE parent (id TEXT PRIMARY KEY, title TEXT NOT NULL);"
               "CREATE TABLE child (parent_id TEXT PRIMARY KEY REFERENCES parent(id) ON DELETE CASCADE);"
               "INSERT INTO parent VALUES ('p', 'old'); INSERT INTO child VALUES ('p');");
    });
    const std::string upsert = upsertSQL<ParentRow>("parent", {"id"});
    db->write([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(upsert);
        bindRow(st, ParentRow{"p", "new"});
        st.run();
        // A row updated through the conflict clause counts as one change, just as an inserted one
        // does.
        EXPECT_EQ(c.changes(), 1);
    });
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM child"), 1);
        auto st = c.prepare("SELECT title FROM parent");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.columnText(0), "new");
    });
    // The form the upsert must never be: it deletes the row, and the cascade takes the child.
    db->write([](SQLiteConnection& c) { c.exec("INSERT OR REPLACE INTO parent VALUES ('p', 'replaced')"); });
    db->read([](SQLiteConnection& c) { EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM child"), 0); });
}

// Gaps are treated differently in the two directions: a field without a parameter is skipped on
// binding, while a field without a column is an error on reading.
TEST(SQLiteRowMapping, MissingColumnAndUnboundFields) {
    auto db = SQLiteDatabase::openInMemory();
    db->write([](SQLiteConnection& c) {
        c.exec("CREATE TABLE parent (id TEXT PRIMARY KEY, title TEXT)");
        // A statement that names only some fields binds those and skips the rest.
        auto st = c.prepare("INSERT INTO parent (id) VALUES (:id)");
        bindRow(st, ParentRow{"p", "ignored"});
        st.run();
    });
    db->read([](SQLiteConnection& c) {
        auto st = c.prepare("SELECT id FROM parent");
        ASSERT_TRUE(st.step());
        // Written out instead of EXPECT_THROW because the message is checked too: it has to name
        // title, the missing column, and not id, which is present.
        try {
            readRow<ParentRow>(st);
            ADD_FAILURE() << "a field without a column must not read as empty";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(std::string(e.what()), "the result has no column named title");
        }
        // The skipped binding left the column NULL, so the text given for title was not stored
        // anywhere.
        EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM parent WHERE title IS NULL"), 1);
    });
}

// ---------------------------------------------------------------------------------------------
// Lenient readers

TEST(SQLiteReaders, BooleansReadZeroAsFalseAndAnythingElseAsTrue) {
    struct Case {
        const char* literal;
        bool expected;
    };
    // The number decides, not its integer part or its type: 0.5 is true although cutting it to an
    // integer gives 0, and the text '0' is false because its numeric value is zero.
    const Case cases[] = {{"0", false},    {"1", true},   {"2", true},    {"-1", true},
                          {"NULL", false}, {"0.5", true}, {"0.0", false}, {"'0'", false}};
    auto c = SQLiteConnection::openInMemory();
    for (const auto& k : cases) {
        // Splicing the literal into the SQL keeps the storage class SQLite gives it; a bound value
        // would first pass through the layer's own conversion.
        auto st = c.prepare(std::string("SELECT ") + k.literal);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column<bool>(0), k.expected) << k.literal;
    }
    // An optional flag (mesh_dispatch.auto) keeps NULL apart from false.
    auto st = c.prepare("SELECT NULL, 0, 3");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column<std::optional<bool>>(0), std::nullopt);
    EXPECT_EQ(st.column<std::optional<bool>>(1), false);
    EXPECT_EQ(st.column<std::optional<bool>>(2), true);
}

TEST(SQLiteReaders, DatesAcceptSQLiteFormsAndNumbers) {
    const double base = 1741107909.0; // 2025-03-04 17:05:09 UTC
    struct Case {
        const char* literal;
        // No value means that the literal must not be readable as a date.
        std::optional<double> unix;
    };
    // The offsets count back from 17:05:09. Leaving out the seconds goes back 9, and a bare date
    // means midnight, 17 * 3600 + 5 * 60 + 9 = 61509 seconds earlier.
    const Case cases[] = {
        {"'2025-03-04 17:05:09.042'", base + 0.042},
        {"'2025-03-04 17:05:09'", base},
        {"'2025-03-04 17:05'", base - 9},
        {"'2025-03-04'", base - (17 * 3600 + 5 * 60 + 9)},
        {"'2025-03-04T17:05:09.042'", base + 0.042},
        {"'2025-03-04T17:05:09Z'", base},
        {"1741107909", base}, // a number is seconds since 1970
        {"1741107909.5", base + 0.5},
        {"'not a date'", std::nullopt},
        {"x'00'", std::nullopt},
        {"NULL", std::nullopt},
    };
    auto c = SQLiteConnection::openInMemory();
    // DATETIME gives the column numeric affinity, under which numbers stay numbers and date text
    // stays text, so one column can hold every case. Its name, at, comes back in the error message
    // below.
    c.exec("CREATE TABLE t (at DATETIME)");
    for (const auto& k : cases) {
        c.exec("DELETE FROM t");
        c.exec(std::string("INSERT INTO t VALUES (") + k.literal + ")");
        auto st = c.prepare("SELECT at FROM t");
        ASSERT_TRUE(st.step());
        auto date = st.column<std::optional<Date>>(0);
        // Has to stop the test on a mismatch, because the branch below dereferences k.unix
        // whenever date holds a value.
        ASSERT_EQ(date.has_value(), k.unix.has_value()) << k.literal;
        if (date) {
            EXPECT_NEAR(date->secondsSince1970(), *k.unix, 1e-6) << k.literal;
            EXPECT_NEAR(st.column<Date>(0).secondsSince1970(), *k.unix, 1e-6) << k.literal;
        } else {
            // A required date that cannot be read is an error naming its column, never a guess.
            try {
                st.column<Date>(0);
                ADD_FAILURE() << k.literal;
            } catch (const SQLiteError& e) {
                EXPECT_EQ(std::string(e.what()), "column at holds no readable date");
            }
        }
    }
}

TEST(SQLiteReaders, UnsignedCountersAreStoredSigned) {
    auto c = SQLiteConnection::openInMemory();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // max is 9223372036854775807, the largest literal SQLite still takes as an integer; one more
    // would turn into a floating-point number.
    auto st = c.prepare("SELECT -5, 0, 7, " + std::to_string(max) + ", NULL");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column<std::uint64_t>(0), 0u); // negative reads 0
    EXPECT_EQ(st.column<std::uint64_t>(1), 0u);
    EXPECT_EQ(st.column<std::uint64_t>(2), 7u);
    EXPECT_EQ(st.column<std::uint64_t>(3), std::uint64_t(max));
    EXPECT_EQ(st.column<std::optional<std::uint64_t>>(4), std::nullopt);

    // A value that the signed column cannot hold is refused: stored, it would come back as 0.
    c.exec("CREATE TABLE t (n INTEGER)");
    auto insert = c.prepare("INSERT INTO t VALUES (?)");
    try {
        // One above the limit: 2^63 taken as a signed number wraps to the lowest negative value,
        // -2^63.
        insert.bind(1, std::uint64_t(max) + 1);
        ADD_FAILURE() << "bound a value that wraps";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.resultCode(), SQLiteResultCode::mismatch);
    }
    // The refused bind leaves the statement usable, and the limit itself still goes in and comes
    // back unchanged.
    insert.bind(1, std::uint64_t(max));
    insert.run();
    EXPECT_EQ(queryInt64(c, "SELECT n FROM t"), max);
}

TEST(SQLiteReaders, UnknownEnumTextReadsAbsent) {
    auto c = SQLiteConnection::openInMemory();
    // Matching is exact: Red differs from red only in case and reads as absent, just as purple
    // does, which the enum does not have. Neither raises an error.
    auto st = c.prepare("SELECT 'red', 'purple', 'Red', NULL");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column<std::optional<Colour>>(0), Colour::red);
    EXPECT_EQ(st.column<std::optional<Colour>>(1), std::nullopt);
    EXPECT_EQ(st.column<std::optional<Colour>>(2), std::nullopt);
    EXPECT_EQ(st.column<std::optional<Colour>>(3), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Statements and connections

TEST(SQLiteStatement, PositionalAndNamedBindingAndChanges) {
    auto c = SQLiteConnection::openInMemory();
    c.exec("CREATE TABLE t (id TEXT, n INTEGER, at DATETIME)");
    // bindAll fills the parameters from the left and hands back the statement, so a temporary one
    // can be prepared, bound and run in a single expression.
    c.prepare("INSERT INTO t VALUES (?, ?, ?)").bindAll("a", 1, Date::fromUnixSeconds(0)).run();
    c.prepare("INSERT INTO t VALUES (?, ?, ?)")
        .bindAll(std::string("b"), std::optional<int>(), nullptr)
        .run();
    // With :all bound to true the OR accepts every row whatever :id says, so both a and b are
    // updated and changes() gives 2.
    auto update = c.prepare("UPDATE t SET n = :n WHERE id = :id OR :all");
    update.bind(":n", 9).bind(":id", "a").bind(":all", true);
    update.run();
    EXPECT_EQ(c.changes(), 2);
    // An explicit bind to a name the statement lacks is an error, whereas bindRow passes over such
    // names.
    EXPECT_THROW(update.bind(":nope", 1), SQLiteError);
    EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM t WHERE n = 9"), 2);
    auto st = c.prepare("SELECT at FROM t WHERE id = 'a'");
    ASSERT_TRUE(st.step());
    // The zero moment keeps its full form, fraction digits included, and is not taken for a
    // missing date.
    EXPECT_EQ(st.columnText(0), "1970-01-01 00:00:00.000");
}

// A leased statement goes back to the connection's cache at the end of its scope. The braces
// around the loops therefore end the outer lease before the same text is asked for again at the
// bottom.
TEST(SQLiteStatement, CachedStatementsNestAndComeBackClean) {
    auto c = SQLiteConnection::openInMemory();
    c.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    const std::string sql = "SELECT n FROM t WHERE n >= ? ORDER BY n";
    std::vector<std::int64_t> pairs;
    {
        auto outer = c.cachedStatement(sql);
        outer.bind(1, 2);
        // The outer walk starts at 2. For 2 the inner one yields 2 and 3, giving 22 and 23; for 3
        // it yields only 3, giving 33. If both shared one statement, the inner bind would disturb
        // the outer walk.
        while (outer.step()) {
            // The same text leased while the outer lease is out: a second copy, not the same one.
            auto inner = c.cachedStatement(sql);
            inner.bind(1, outer.columnInt64(0));
            while (inner.step())
                pairs.push_back(outer.columnInt64(0) * 10 + inner.columnInt64(0));
        }
    }
    EXPECT_EQ(pairs, (std::vector<std::int64_t>{22, 23, 33}));
    // A statement back from the cache holds no earlier binding: NULL matches nothing.
    auto again = c.cachedStatement(sql);
    EXPECT_FALSE(again.step());
}

TEST(SQLiteStatement, PrepareRefusesASecondStatement) {
    auto c = SQLiteConnection::openInMemory();
    c.exec("CREATE TABLE t (n INTEGER)");
    // After the first statement only blanks and comments may follow.
    EXPECT_NO_THROW(c.prepare("SELECT 1; "));
    EXPECT_NO_THROW(c.prepare("SELECT 1; -- trailing comment"));
    // Silently dropping the DELETE would be worse than failing.
    EXPECT_THROW(c.prepare("SELECT 1; DELETE FROM t"), SQLiteError);
    // SQLite itself reports success and hands back no statement for blank text, so this error has
    // to be raised by the layer.
    EXPECT_THROW(c.prepare("  "), SQLiteError);
}

TEST(SQLiteError, CarriesResultCodeAndSQLiteMessage) {
    auto c = SQLiteConnection::openInMemory();
    // Enforcement is switched on explicitly because the foreign key case below depends on it.
    c.exec("PRAGMA foreign_keys = ON;"
           "CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
           "CREATE TABLE k (p_id TEXT REFERENCES p(id));"
           "INSERT INTO p VALUES ('a', 'x');");
    struct Case {
        const char* sql;
        int extended;
        const char* message;
    };
    const Case cases[] = {
        {"INSERT INTO p VALUES ('a', 'y')", SQLiteResultCode::constraintPrimaryKey,
         "UNIQUE constraint failed: p.id"},
        {"INSERT INTO p VALUES ('b', NULL)", SQLiteResultCode::constraintNotNull,
         "NOT NULL constraint failed: p.name"},
        {"INSERT INTO k VALUES ('zz')", SQLiteResultCode::constraintForeignKey,
         "FOREIGN KEY constraint failed"},
        {"SELECT nope FROM p", SQLiteResultCode::error, "no such column: nope"},
    };
    for (const auto& k : cases) {
        try {
            // The constraint cases fail in run, but the unknown column already fails in prepare,
            // so both calls belong inside the try.
            auto st = c.prepare(k.sql);
            st.run();
            ADD_FAILURE() << k.sql;
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.extendedResultCode(), k.extended) << k.sql;
            // SQLite keeps the primary code in the low byte of the extended one. A primary key
            // violation is 1555, and 1555 & 0xff = 19, the general constraint code.
            EXPECT_EQ(e.resultCode(), k.extended & 0xff) << k.sql;
            EXPECT_EQ(std::string(e.what()), k.message) << k.sql;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Transactions and the database

TEST(SQLiteDatabase, WriteCommitsOrRollsBackAsOne) {
    auto db = SQLiteDatabase::openInMemory();
    db->write([](SQLiteConnection& c) { c.exec("CREATE TABLE t (n INTEGER NOT NULL)"); });
    // write passes on whatever the callback returns, so a result can leave the transaction without
    // a captured variable.
    int returned = db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO t VALUES (1)");
        return 7;
    });
    EXPECT_EQ(returned, 7);
    // The second statement fails: the first must not stay.
    EXPECT_THROW(db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO t VALUES (2)");
        c.exec("INSERT INTO t VALUES (NULL)");
    }),
                 SQLiteError);
    // Any exception, not only SQLite's, rolls back.
    EXPECT_THROW(db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO t VALUES (3)");
        throw std::runtime_error("caller gave up");
    }),
                 std::runtime_error);
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM t"), 1);
        // The count alone could not tell which row survived; a sum of 1 shows that it is the
        // committed one and not 2 or 3.
        EXPECT_EQ(queryInt64(c, "SELECT sum(n) FROM t"), 1);
    });

    auto c = SQLiteConnection::openInMemory();
    c.exec("CREATE TABLE t (n INTEGER)");
    {
        // Nothing commits this transaction, so its destructor rolls back at the closing brace: the
        // connection is in autocommit mode again and the row is gone.
        SQLiteTransaction transaction(c);
        c.exec("INSERT INTO t VALUES (1)");
    }
    EXPECT_TRUE(c.isAutocommit());
    EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM t"), 0);
}

TEST(SQLiteDatabase, FileRunsInWriteAheadLogWithForeignKeysOnEveryConnection) {
    TempDir tmp;
    const fs::path file = tmp.path / "t.sqlite";
    auto db = SQLiteDatabase::open(file.string());
    db->write([](SQLiteConnection& c) { c.exec("CREATE TABLE t (n INTEGER)"); });
    // Both settings belong to a connection and not to the file, so the foreign key setting is
    // asked of the writer here and of a reader below.
    db->withWriterConnection([](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(queryInt64(c, "PRAGMA synchronous"), 1); // NORMAL
    });
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1);
        // Readers are read-only: a write through read() cannot slip past the writer's lock.
        try {
            c.exec("INSERT INTO t VALUES (1)");
            ADD_FAILURE() << "a reader wrote";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.resultCode(), SQLiteResultCode::readOnly);
        }
    });
    // The journal mode is recorded in the database file, so a separate command-line process
    // reports it as well.
    EXPECT_EQ(sqliteCLI(file, "PRAGMA journal_mode;"), "wal");
    // SQLite normally deletes these two files when the last connection closes, so db has to be
    // still open at this point.
    EXPECT_TRUE(fs::exists(tmp.path / "t.sqlite-wal"));
    EXPECT_TRUE(fs::exists(tmp.path / "t.sqlite-shm"));
}

TEST(SQLiteDatabase, ReadsSeeTheLastCommitWhileAWriteRuns) {
    TempDir tmp;
    auto db = SQLiteDatabase::open((tmp.path / "t.sqlite").string());
    db->write([](SQLiteConnection& c) { c.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"); });

    // inserted signals that the row is written but not committed, and mayCommit holds the writer
    // at that point. Without the pair the read could fall before the insert or after the commit
    // and show nothing about isolation.
    std::promise<void> inserted, mayCommit;
    auto writer = std::async(std::launch::async, [&] {
        db->write([&](SQLiteConnection& c) {
            c.exec("INSERT INTO t VALUES (2)");
            inserted.set_value();
            mayCommit.get_future().wait();
        });
    });
    inserted.get_future().wait();
    // The write holds its transaction open; a read neither waits for it nor sees its row.
    std::int64_t during = -1;
    // An exception that left the test here would skip mayCommit, and the destructor of the
    // std::async future would then wait forever for a writer that is itself waiting.
    try {
        during = db->read([](SQLiteConnection& c) { return queryInt64(c, "SELECT count(*) FROM t"); });
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what(); // and still let the writer finish
    }
    mayCommit.set_value();
    // get waits for the commit and rethrows anything the writer threw, so the next read certainly
    // starts after the transaction has ended.
    writer.get();
    auto after = db->read([](SQLiteConnection& c) { return queryInt64(c, "SELECT count(*) FROM t"); });
    EXPECT_EQ(during, 1);
    EXPECT_EQ(after, 2);
}

TEST(SQLiteDatabase, ConcurrentWritesAndReadsStayConsistent) {
    TempDir tmp;
    SQLiteDatabase::Configuration configuration;
    configuration.maximumReaderCount = 2; // fewer readers than reading threads: they must wait their turn
    auto db = SQLiteDatabase::open((tmp.path / "t.sqlite").string(), configuration);
    db->write([](SQLiteConnection& c) {
        c.exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);");
    });

    // Threads 0, 2 and 4 write while 1, 3 and 5 read, so the counter must end at 6 / 2 * 40 = 120.
    constexpr int threads = 6, increments = 40;
    // Atomic because three reading threads may set it at the same time.
    std::atomic<bool> sawDecrease{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::int64_t last = 0;
            for (int i = 0; i < increments; ++i) {
                if (t % 2 == 0) {
                    // Read then write in one transaction: lost updates would show in the total.
                    db->write([](SQLiteConnection& c) {
                        auto n = queryInt64(c, "SELECT n FROM counter");
                        c.prepare("UPDATE counter SET n = ?").bind(1, n + 1).run();
                    });
                } else {
                    auto n =
                        db->read([](SQLiteConnection& c) { return queryInt64(c, "SELECT n FROM counter"); });
                    // Committed values only grow, so a number below the one this thread read
                    // before would mean that it was given an older state. Each reader compares
                    // with its own last value, since no order holds between threads.
                    if (n < last) sawDecrease = true;
                    last = n;
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(sawDecrease.load());
    db->read([&](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "SELECT n FROM counter"), threads / 2 * increments);
    });
}

TEST(SQLiteDatabase, InMemoryDatabasesArePrivateAndEnforceForeignKeys) {
    auto first = SQLiteDatabase::openInMemory();
    first->write([](SQLiteConnection& c) { c.exec("CREATE TABLE t (n INTEGER)"); });
    auto second = SQLiteDatabase::openInMemory();
    second->read([](SQLiteConnection& c) {
        // sqlite_master lists the tables of a database; a count of 0 shows that the two in-memory
        // databases share no storage.
        EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
        EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1);
    });
    EXPECT_TRUE(first->isInMemory());
    EXPECT_TRUE(SQLiteDatabase::open(":memory:")->isInMemory());
    // SQLite would take an empty path as a request for a temporary database, so open has to refuse
    // it itself.
    EXPECT_THROW(SQLiteDatabase::open(""), SQLiteError);
}

// ---------------------------------------------------------------------------------------------
// Migrator

namespace {

// Uses the writer connection because appliedIdentifiers creates the bookkeeping table when it is
// absent, which a read-only connection could not do.
std::vector<std::string> appliedIdentifiersOf(SQLiteDatabase& db) {
    return db.withWriterConnection([](SQLiteConnection& c) { return SQLiteMigrator::appliedIdentifiers(c); });
}

// Looks the name up among the committed tables, so one whose creation was rolled back counts as
// absent.
bool tableExists(SQLiteDatabase& db, const std::string& name) {
    return db.read([&](SQLiteConnection& c) {
        auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        st.bind(1, name);
        return st.step();
    });
}

} // namespace

TEST(SQLiteMigrator, AppliesEachMigrationOnceInOrder) {
    TempDir tmp;
    const fs::path file = tmp.path / "m.sqlite";
    std::vector<std::string> ran;
    // Builds a migrator that knows the first count migrations, like successive builds of one
    // program. Each body owns a copy of its id because it outlives the loop, while ran is shared
    // by reference and logs the bodies that really ran.
    auto makeMigrator = [&](int count) {
        SQLiteMigrator m;
        const char* ids[] = {"one", "two", "three"};
        for (int i = 0; i < count; ++i)
            m.registerMigration(ids[i], [&ran, id = std::string(ids[i])](SQLiteConnection& c) {
                ran.push_back(id);
                c.exec("CREATE TABLE " + id + " (n INTEGER)");
            });
        return m;
    };
    {
        auto db = SQLiteDatabase::open(file.string());
        makeMigrator(2).migrate(*db);
    }
    {
        // Opening the file anew shows that the record of applied migrations lives in the database
        // and not in the objects, which are gone by now.
        auto db = SQLiteDatabase::open(file.string());
        makeMigrator(3).migrate(*db);
        makeMigrator(3).migrate(*db);
        EXPECT_EQ(appliedIdentifiersOf(*db), (std::vector<std::string>{"one", "two", "three"}));
    }
    // The three migrate calls were offered 2 + 3 + 3 = 8 migrations, yet only three bodies ran.
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(sqliteCLI(file, "SELECT group_concat(identifier, ',') FROM " +
                                  std::string(SQLiteMigrator::bookkeepingTable)),
              "one,two,three");

    SQLiteMigrator duplicate;
    duplicate.registerMigration("one", std::vector<std::string>{});
    // An identifier is all that marks a migration as applied, so two with the same one could not
    // be told apart.
    EXPECT_THROW(duplicate.registerMigration("one", std::vector<std::string>{}), std::invalid_argument);
}

TEST(SQLiteMigrator, IdentifiersOfALaterBuildAreIgnored) {
    auto db = SQLiteDatabase::openInMemory();
    db->withWriterConnection([](SQLiteConnection& c) {
        // Called for its side effect: it creates the bookkeeping table that the INSERT needs, as
        // no migrator has run on this database yet.
        SQLiteMigrator::appliedIdentifiers(c);
        c.exec("INSERT INTO " + std::string(SQLiteMigrator::bookkeepingTable) +
               " VALUES ('from-the-future')");
    });
    SQLiteMigrator m;
    m.registerMigration("one", std::vector<std::string>{"CREATE TABLE one (n INTEGER)"});
    m.migrate(*db);
    // The unknown identifier neither stops migrate nor is removed, and the migration registered
    // here is applied after it.
    EXPECT_EQ(appliedIdentifiersOf(*db), (std::vector<std::string>{"from-the-future", "one"}));
}

TEST(SQLiteMigrator, FailedMigrationRollsBackAndKeepsEarlierOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> failing;
        int resultCode;
    };
    // Both cases create half first, so its absence afterwards shows the rollback. The orphan child
    // row raises no error when inserted, because enforcement is off during a migration; it is
    // found by a check made before the commit.
    const Case cases[] = {
        {"bad statement",
         {"CREATE TABLE half (n INTEGER)", "ALTER TABLE base ADD COLUMN n INTEGER"},
         SQLiteResultCode::error}, // duplicate column
        {"foreign-key violation left behind",
         {"CREATE TABLE half (n INTEGER)", "INSERT INTO child VALUES ('no such parent')"},
         SQLiteResultCode::constraint},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        auto db = SQLiteDatabase::open((tmp.path / "m.sqlite").string());
        SQLiteMigrator m;
        m.registerMigration("base",
                            std::vector<std::string>{
                                "CREATE TABLE base (n INTEGER)",
                                "CREATE TABLE parent (id TEXT PRIMARY KEY)",
                                "CREATE TABLE child (parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE)",
                            });
        m.registerMigration("failing", k.failing);
        m.registerMigration("after", std::vector<std::string>{"CREATE TABLE after (n INTEGER)"});
        try {
            m.migrate(*db);
            ADD_FAILURE() << "migration did not fail";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.resultCode(), k.resultCode) << e.what();
        }
        // Each migration commits on its own and the first failure ends the run: base stays,
        // failing leaves nothing, and after is not attempted.
        EXPECT_EQ(appliedIdentifiersOf(*db), (std::vector<std::string>{"base"}));
        EXPECT_TRUE(tableExists(*db, "base"));
        EXPECT_FALSE(tableExists(*db, "half"));
        EXPECT_FALSE(tableExists(*db, "after"));
        db->withWriterConnection([](SQLiteConnection& c) {
            // Autocommit shows that the failure left no transaction open on the writer connection,
            // which later writes will use again.
            EXPECT_TRUE(c.isAutocommit());
            EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1); // back on after the failure too
        });
    }
}

TEST(SQLiteMigrator, ForeignKeysAreOffWhileATableIsRebuilt) {
    // The usual way to change a column: copy into a new table, drop the old, rename. With
    // enforcement on, dropping the parent would cascade and empty the child table.
    TempDir tmp;
    auto db = SQLiteDatabase::open((tmp.path / "m.sqlite").string());
    SQLiteMigrator m;
    m.registerMigration("create",
                        std::vector<std::string>{
                            "CREATE TABLE parent (id TEXT PRIMARY KEY)",
                            "CREATE TABLE child (parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE)",
                        });
    m.migrate(*db);
    db->write([](SQLiteConnection& c) {
        c.exec("INSERT INTO parent VALUES ('p'); INSERT INTO child VALUES ('p');");
    });

    // Neither on nor off, so a migration body that did not run could not pass for one that saw
    // enforcement off.
    std::int64_t enforcementDuring = -1;
    m.registerMigration("rebuild", [&](SQLiteConnection& c) {
        enforcementDuring = queryInt64(c, "PRAGMA foreign_keys");
        // child refers to its parent by name, so once parent_new has taken the name parent, the
        // existing key points at the new table.
        c.exec("CREATE TABLE parent_new (id TEXT PRIMARY KEY, extra TEXT);"
               "INSERT INTO parent_new (id) SELECT id FROM parent;"
               "DROP TABLE parent;"
               "ALTER TABLE parent_new RENAME TO parent;");
    });
    m.migrate(*db);
    EXPECT_EQ(enforcementDuring, 0);
    db->read([](SQLiteConnection& c) {
        EXPECT_EQ(queryInt64(c, "SELECT count(*) FROM child"), 1);
        // Asked on a reader here and on the writer below, because the switch made for the
        // migration must not outlast it on either.
        EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1);
    });
    db->withWriterConnection([](SQLiteConnection& c) { EXPECT_EQ(queryInt64(c, "PRAGMA foreign_keys"), 1); });
}

} // namespace morvane
