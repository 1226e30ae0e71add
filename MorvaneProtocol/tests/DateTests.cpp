/*
 * Checks that a Date and its texts agree: SQLite text, ISO 8601 text, Unix seconds, reference-date
 * seconds and the coders for JSON fields. The first tests compare hand-picked values with literal
 * texts. The round-trip tests build the expected texts with std::chrono in textsOf and pass them
 * through both parsers and writers in expectExactRoundTrips, so Date is not measured against
 * itself. The range tests then cover the limits of years 0000 to 9999: readers refuse what lies
 * outside, writers clamp to the nearest end, and optional fields read as absent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

TEST(Date, SQLiteTextKeepsMillisecondsInUTC) {
    Date d = Date::fromUnixSeconds(1741107909.042); // 2025-03-04 17:05:09.042 UTC
    EXPECT_EQ(d.sqliteText(), "2025-03-04 17:05:09.042");
    // Just below a second boundary must not print as the next second.
    EXPECT_EQ(Date::fromUnixSeconds(1741107909.9999).sqliteText(), "2025-03-04 17:05:09.999");
    // Times before 1970 must be split by rounding down. Cutting -0.5 toward zero would leave it on
    // 1970-01-01 with a negative fraction instead of 23:59:59.500 on the day before.
    EXPECT_EQ(Date::fromUnixSeconds(-0.5).sqliteText(), "1969-12-31 23:59:59.500");
}

TEST(Date, StoredMillisecondsReadBackAsTheSameDate) {
    // 0.123 is held as 0.12299999…; its text must still say 123, and read back equal.
    for (double s : {1700000000.123, 1700000000.001, 1700000000.999, 978307200.5, 1234.567}) {
        const Date d = Date::fromUnixSeconds(s);
        const std::string text = d.sqliteText();
        auto back = Date::parseSQLiteText(text);
        ASSERT_TRUE(back.has_value()) << text;
        // Text equality is the exact requirement. The number is compared with a tolerance, because
        // doubles near 1.7e9 lie about 2.4e-7 apart and the input need not fall on a whole
        // millisecond.
        EXPECT_EQ(back->sqliteText(), text);
        EXPECT_NEAR(back->secondsSince1970(), s, 1e-6) << text;
    }
    EXPECT_EQ(Date::fromUnixSeconds(1700000000.123).sqliteText(), "2023-11-14 22:13:20.123");
}

TEST(Date, LenientSQLiteForms) {
    const double base = 1741107909.0; // 2025-03-04 17:05:09
    struct Row {
        const char* text;
        std::optional<double> unix;
    };
    // Missing parts read as zero, so the text without seconds lies 9 s before base and the bare
    // day 61,509 s before it. An offset is taken off to reach UTC: 19:05:09+02:00 is 17:05:09.
    // Digits past the millisecond count as well, and 30 February is refused instead of rolling
    // over into March.
    const Row rows[] = {
        {"2025-03-04 17:05:09.042", base + 0.042},
        {"2025-03-04 17:05:09", base},
        {"2025-03-04T17:05:09", base},
        {"2025-03-04 17:05", base - 9},
        {"2025-03-04", base - 17 * 3600 - 5 * 60 - 9},
        {"2025-03-04T17:05:09Z", base},
        {"2025-03-04T19:05:09+02:00", base},
        {"2025-03-04 17:05:09.123456", base + 0.123456},
        {"2025-02-30 00:00:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"2025-03-04 17:05:09 trailing", std::nullopt},
    };
    for (const auto& r : rows) {
        auto d = Date::parseSQLiteText(r.text);
        // Stops the test on a mismatch, so that inside the branch below r.unix is known to hold a
        // value before it is dereferenced.
        ASSERT_EQ(d.has_value(), r.unix.has_value()) << r.text;
        if (d) {
            EXPECT_NEAR(d->secondsSince1970(), *r.unix, 1e-6) << r.text;
        }
    }
}

TEST(Date, ISO8601WholeAndFractionalSeconds) {
    Date d = Date::fromUnixSeconds(1714564800.25);
    // Without the argument the fraction is left out of the text, although the date still holds its
    // 250 ms.
    EXPECT_EQ(d.iso8601(), "2024-05-01T12:00:00Z");
    EXPECT_EQ(d.iso8601(true), "2024-05-01T12:00:00.250Z");
    EXPECT_EQ(Date::parseISO8601("2024-05-01T12:00:00Z"), Date::fromUnixSeconds(1714564800));
    // The ISO reader insists on the T, while parseSQLiteText takes either a T or a space.
    EXPECT_EQ(Date::parseISO8601("2024-05-01 12:00:00Z"), std::nullopt);
}

TEST(Date, ReferenceDateIs2001) {
    EXPECT_EQ(Date::fromReferenceSeconds(0).iso8601(), "2001-01-01T00:00:00Z");
    // 1970 to 2001 is 31 years with 8 leap days: 11,323 days of 86,400 s make 978,307,200 s.
    EXPECT_DOUBLE_EQ(Date::fromUnixSeconds(978307200).secondsSinceReferenceDate(), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Exact text round trips across the whole range

namespace {

// The texts of one Unix millisecond, built with the standard calendar, independently of Date.
struct Texts {
    // All three name the same instant, except that isoWhole drops the milliseconds without
    // rounding, as iso8601(false) is expected to do.
    std::string iso, isoWhole, sqlite;
};

// Expects a millisecond from firstMillis up to, but not including, endMillis. Outside those years
// the four-digit year format would no longer give the fixed-width texts.
Texts textsOf(std::int64_t unixMillis) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unixMillis)};
    // floor rounds toward the past, which keeps t - day between zero and 24 hours before 1970 too.
    // For -1 the day is 1969-12-31 and the time 23:59:59.999; a truncating cast would give
    // 1970-01-01 and -1 ms.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> time(t - day);
    char date[16], clock[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", int(time.subseconds().count()));
    return Texts{std::string(date) + "T" + clock + fraction + "Z", std::string(date) + "T" + clock + "Z",
                 std::string(date) + " " + clock + fraction};
}

constexpr std::int64_t firstMillis = -62167219200000; // 0000-01-01T00:00:00.000Z
// Exclusive bound: the last millisecond that has a text is endMillis - 1.
constexpr std::int64_t endMillis = 253402300800000;   // 10000-01-01T00:00:00.000Z

// Returns void because the ASSERT macros leave the function with a bare return. A failed assertion
// ends only this one value, and the caller's loop goes on to the next.
void expectExactRoundTrips(std::int64_t unixMillis) {
    const Texts t = textsOf(unixMillis);
    SCOPED_TRACE(t.iso);
    const auto iso = Date::parseISO8601(t.iso);
    ASSERT_TRUE(iso.has_value());
    EXPECT_EQ(iso->iso8601(true), t.iso);
    EXPECT_EQ(iso->iso8601(false), t.isoWhole);
    EXPECT_EQ(iso->sqliteText(), t.sqlite);
    // The whole-second text names an earlier instant whenever the milliseconds are not zero, so
    // this date is compared only with its own text and not with iso.
    const auto whole = Date::parseISO8601(t.isoWhole);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->iso8601(false), t.isoWhole);
    const auto sqlite = Date::parseSQLiteText(t.sqlite);
    ASSERT_TRUE(sqlite.has_value());
    EXPECT_EQ(sqlite->sqliteText(), t.sqlite);
    // Exact equality without a tolerance: both parsers must arrive at the identical stored value
    // for the same millisecond.
    EXPECT_EQ(*sqlite, *iso);
    // The very date code makes from the same Unix time.
    EXPECT_EQ(*iso, Date::fromUnixSeconds(double(unixMillis) / 1000.0));
}

} // namespace

TEST(DateText, EveryMillisecondOfTheRangeRoundTripsExactly) {
    // Pins the helper to literal texts at both ends first, since the expectations below are only
    // as good as textsOf.
    EXPECT_EQ(textsOf(firstMillis).iso, "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(textsOf(endMillis - 1).iso, "9999-12-31T23:59:59.999Z");
    // Both ends of the range, their neighbours, and the milliseconds around zero, where the sign
    // changes.
    const std::int64_t fixed[] = {
        firstMillis,
        firstMillis + 1,
        -62135596800000, // 0001-01-01
        -4291747200000,  // 1834-01-01, where the drift began
        -4291747200001,  // 1833-12-31T23:59:59.999
        16725225600000,  // 2500-01-01
        16756761600123,  // 2501-01-01T00:00:00.123
        -1,
        0,
        978307200000,
        1714564800250,
        endMillis - 1000,
        endMillis - 1,
    };
    for (std::int64_t ms : fixed)
        expectExactRoundTrips(ms);

    // The constant seed gives the same engine output on each run, so a failing value can be met
    // again.
    std::mt19937_64 random(20261217);
    // This distribution includes both of its bounds, hence endMillis - 1.
    std::uniform_int_distribution<std::int64_t> anyMillis(firstMillis, endMillis - 1);
    for (int i = 0; i < 20000; ++i)
        expectExactRoundTrips(anyMillis(random));
}

// ---------------------------------------------------------------------------------------------
// The range outside input may take

TEST(DateRange, UnixSecondsFromOutsideOnlyInsideYears0000To9999) {
    // NaN compares false with both limits, so a range check made of two rejecting comparisons
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double unixSeconds;
        const char* text; // nullptr: absent
    };
    // Each limit appears with its neighbour one second beyond it. The row 1767225600000 is a 2026
    // time in milliseconds; read as seconds it would lie some 56,000 years after 1970.
    const Row rows[] = {
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, nullptr}, // 10000-01-01
        {1767225600, "2026-01-01T00:00:00Z"},
        {1767225600000, nullptr}, // milliseconds taken for seconds
        {-62167219200, "0000-01-01T00:00:00Z"},
        {-62167219201, nullptr}, // year -1
        {-1e15, nullptr},
        {nan, nullptr},
        {inf, nullptr},
        {-inf, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.unixSeconds);
        const auto d = Date::fromOutsideUnixSeconds(r.unixSeconds);
        ASSERT_EQ(d.has_value(), r.text != nullptr);
        if (d) {
            EXPECT_TRUE(d->hasTextForm());
            EXPECT_EQ(d->iso8601(), r.text);
        } else {
            // fromUnixSeconds takes the same number without refusing it, so hasTextForm is what
            // tells such a date apart. The two must draw the range at the same place.
            EXPECT_FALSE(Date::fromUnixSeconds(r.unixSeconds).hasTextForm());
        }
    }
}

// A date made outside the range by code still writes a text every reader takes.
TEST(DateRange, WritersShowTheNearestEndOfTheRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        Date date;
        const char* iso;
        const char* sqlite;
    };
    // NaN has no nearest end and is written as the lower one. The last row is still inside the
    // range, but rounding its 999.6 ms up would carry into year 10000, so the writer has to stop
    // at .999.
    const Row rows[] = {
        {Date::fromUnixSeconds(253402300800), "9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999"},
        {Date::fromUnixSeconds(1767225600000), "9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999"},
        {Date::fromUnixSeconds(-62167219201), "0000-01-01T00:00:00.000Z", "0000-01-01 00:00:00.000"},
        {Date::fromUnixSeconds(-1e18), "0000-01-01T00:00:00.000Z", "0000-01-01 00:00:00.000"},
        {Date::fromReferenceSeconds(nan), "0000-01-01T00:00:00.000Z", "0000-01-01 00:00:00.000"},
        {Date::fromReferenceSeconds(std::numeric_limits<double>::infinity()), "9999-12-31T23:59:59.999Z",
         "9999-12-31 23:59:59.999"},
        {Date::fromUnixSeconds(253402300799.9996), "9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.iso);
        EXPECT_EQ(r.date.iso8601(true), r.iso);
        EXPECT_EQ(r.date.sqliteText(), r.sqlite);
        EXPECT_TRUE(Date::parseISO8601(r.date.iso8601(true)).has_value());
        EXPECT_TRUE(Date::parseISO8601(r.date.iso8601(false)).has_value());
    }
}

TEST(DateRange, TextsOutsideTheRangeAreToldApartFromMalformedOnes) {
    struct Row {
        const char* text;
        bool outOfRange;
    };
    // The offset is applied before the range is judged: 0000-01-01T00:00:00+01:00 is 23:00 UTC in
    // year -1, and 9999-12-31T23:30:00-01:00 is 00:30 UTC in year 10000. A signed year counts as
    // out of range even for +2024, while three digits or month 13 are malformed.
    const Row rows[] = {
        {"10000-01-01T00:00:00Z", true}, // as an earlier writer wrote 253402300800
        {"-7565-03-01T00:00:00Z", true}, // as it wrote a millisecond resetsAt
        {"+2024-01-01T00:00:00Z", true},     {"0000-01-01T00:00:00+01:00", true},
        {"9999-12-31T23:30:00-01:00", true}, {"2024-13-01T00:00:00Z", false},
        {"999-01-01T00:00:00Z", false},      {"later", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Starts as the opposite of the expected answer, so a parser that never sets the flag
        // fails the row.
        bool outOfRange = !r.outOfRange;
        EXPECT_EQ(Date::parseISO8601(r.text, &outOfRange), std::nullopt);
        EXPECT_EQ(outOfRange, r.outOfRange);
    }
    // Starts true to show that a successful parse clears the flag. The text is the first instant
    // of the range once its hour of offset is taken off.
    bool outOfRange = true;
    EXPECT_EQ(Date::parseISO8601("0000-01-01T01:00:00+01:00", &outOfRange),
              Date::fromUnixSeconds(-62167219200));
    EXPECT_FALSE(outOfRange);
}

// One wild date costs its optional field, not the record (and so not a whole transcript); a
// required date outside the range fails the record as any unreadable value does.
TEST(DateRange, CodersReadAnOutOfRangeOptionalDateAsAbsent) {
    struct Row {
        CodingOptions options;
        JSONValue outside, inside;
    };
    // One row for each date coding, since the limits must hold in the unit or text that coding
    // uses. The inside value of the millisecond row, 1767225600000, would be out of range if read
    // as seconds.
    const Row rows[] = {
        {{DateCoding::secondsSince1970}, JSONValue(253402300800.0), JSONValue(253402300799.0)},
        {{DateCoding::millisecondsSince1970}, JSONValue(253402300800000.0), JSONValue(1767225600000.0)},
        {{DateCoding::secondsSinceReferenceDate},
         JSONValue(std::numeric_limits<double>::infinity()),
         JSONValue(0.0)},
        {{DateCoding::iso8601FractionalSeconds},
         JSONValue("10000-01-01T00:00:00Z"),
         JSONValue("9999-12-31T23:59:59.999Z")},
        {{DateCoding::iso8601}, JSONValue("-7565-03-01T00:00:00Z"), JSONValue("0000-01-01T00:00:00Z")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.outside.canonicalString());
        // Wraps the value in a record with a second field, so the checks can see that status
        // survives when resetsAt is dropped.
        auto rateLimit = [](const JSONValue& resetsAt) {
            return JSONValue::object({{"status", "allowed"}, {"resetsAt", resetsAt}});
        };
        const RateLimit absent = fromJSON<RateLimit>(rateLimit(r.outside), r.options);
        EXPECT_EQ(absent.resetsAt, std::nullopt);
        EXPECT_EQ(absent.status, "allowed");
        EXPECT_TRUE(fromJSON<RateLimit>(rateLimit(r.inside), r.options).resetsAt.has_value());
        // The same value gives two results by the requested type: absent for an optional date,
        // CodingError for a required one.
        EXPECT_EQ(fromJSON<std::optional<Date>>(r.outside, r.options), std::nullopt);
        EXPECT_THROW(fromJSON<Date>(r.outside, r.options), CodingError);
        EXPECT_NO_THROW(fromJSON<Date>(r.inside, r.options));
    }
    // A text that is no date at all still fails, optional or not.
    EXPECT_THROW(fromJSON<RateLimit>(JSONValue::object({{"resetsAt", "soon"}}), {DateCoding::iso8601}),
                 CodingError);
}
