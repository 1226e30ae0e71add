#include <gtest/gtest.h>

#include "MorvaneProtocol/Date.h"

using namespace morvane;

TEST(Date, SQLiteTextKeepsMillisecondsInUTC) {
    Date d = Date::fromUnixSeconds(1741107909.042); // 2025-03-04 17:05:09.042 UTC
    EXPECT_EQ(d.sqliteText(), "2025-03-04 17:05:09.042");
    // Just below a second boundary must not print as the next second.
    EXPECT_EQ(Date::fromUnixSeconds(1741107909.9999).sqliteText(), "2025-03-04 17:05:09.999");
    EXPECT_EQ(Date::fromUnixSeconds(-0.5).sqliteText(), "1969-12-31 23:59:59.500");
}

TEST(Date, StoredMillisecondsReadBackAsTheSameDate) {
    // 0.123 is held as 0.12299999…; its text must still say 123, and read back equal.
    for (double s : {1700000000.123, 1700000000.001, 1700000000.999, 978307200.5, 1234.567}) {
        const Date d = Date::fromUnixSeconds(s);
        const std::string text = d.sqliteText();
        auto back = Date::parseSQLiteText(text);
        ASSERT_TRUE(back.has_value()) << text;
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
        ASSERT_EQ(d.has_value(), r.unix.has_value()) << r.text;
        if (d) {
            EXPECT_NEAR(d->secondsSince1970(), *r.unix, 1e-6) << r.text;
        }
    }
}

TEST(Date, ISO8601WholeAndFractionalSeconds) {
    Date d = Date::fromUnixSeconds(1714564800.25);
    EXPECT_EQ(d.iso8601(), "2024-05-01T12:00:00Z");
    EXPECT_EQ(d.iso8601(true), "2024-05-01T12:00:00.250Z");
    EXPECT_EQ(Date::parseISO8601("2024-05-01T12:00:00Z"), Date::fromUnixSeconds(1714564800));
    EXPECT_EQ(Date::parseISO8601("2024-05-01 12:00:00Z"), std::nullopt);
}

TEST(Date, ReferenceDateIs2001) {
    EXPECT_EQ(Date::fromReferenceSeconds(0).iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_DOUBLE_EQ(Date::fromUnixSeconds(978307200).secondsSinceReferenceDate(), 0.0);
}
