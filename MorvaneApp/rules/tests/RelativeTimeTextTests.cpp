#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneAppRules/RelativeTimeText.h"

namespace morvane {
namespace {

Date dateAt(const char* iso) {
    const auto date = Date::parseISO8601(iso);
    EXPECT_TRUE(date) << iso;
    return date.value_or(Date());
}

TEST(RelativeTimeText, LargestWholeUnitInTheShortStyle) {
    const RelativeTimeFormatter formatter("en", "UTC");
    const Date now = dateAt("2026-03-15T12:00:00Z");
    struct Case {
        double secondsAgo;
        std::string text;
    };
    constexpr double minute = 60, hour = 3600, day = 86400;
    for (const Case& c : std::vector<Case>{
             {0, "0 sec. ago"}, // now is just past, never "in 0 sec."
             {0.4, "0 sec. ago"},
             {30, "30 sec. ago"},
             {59.9, "59 sec. ago"}, // whole units: never rounded up
             {minute, "1 min. ago"},
             {5 * minute, "5 min. ago"},
             {hour - 1, "59 min. ago"},
             {2 * hour, "2 hr. ago"},
             {day - 1, "23 hr. ago"},
             {day, "1 day ago"},
             {6 * day, "6 days ago"},
             {7 * day, "1 wk. ago"},
             {20 * day, "2 wk. ago"},
             {365 * day, "1 yr. ago"},
             {3 * 366 * day, "3 yr. ago"},
             {-5 * minute, "in 5 min."},
             {-3 * day, "in 3 days"},
         }) {
        EXPECT_EQ(formatter.text(now.addingSeconds(-c.secondsAgo), now), c.text) << c.secondsAgo;
    }
}

TEST(RelativeTimeText, CountsInTheCalendarOfTheUsersZone) {
    // 23 hours across the night the clocks go forward are one calendar day in Berlin.
    const Date now = dateAt("2026-03-29T10:00:00Z");    // 12:00 summer time
    const Date before = dateAt("2026-03-28T11:00:00Z"); // 12:00 winter time
    EXPECT_EQ(RelativeTimeFormatter("en", "Europe/Berlin").text(before, now), "1 day ago");
    EXPECT_EQ(RelativeTimeFormatter("en", "UTC").text(before, now), "23 hr. ago");
    // Months by the calendar, not by a fixed length: the 28 days from February 15th are a
    // month, those up to March 31st are not.
    const RelativeTimeFormatter utc("en", "UTC");
    EXPECT_EQ(utc.text(dateAt("2026-02-15T12:00:00Z"), dateAt("2026-03-15T12:00:00Z")), "1 mo. ago");
    EXPECT_EQ(utc.text(dateAt("2026-03-03T12:00:00Z"), dateAt("2026-03-31T12:00:00Z")), "4 wk. ago");
}

TEST(RelativeTimeText, SpeaksTheUsersLanguage) {
    const Date now = dateAt("2026-03-15T12:00:00Z");
    EXPECT_EQ(RelativeTimeFormatter("de", "UTC").text(now.addingSeconds(-300), now), "vor 5 Min.");
    EXPECT_EQ(RelativeTimeFormatter("fr_FR", "UTC").text(now.addingSeconds(-2 * 86400), now),
              "il y a 2\u00a0j");
    // A locale the platform has no data for reads in the root's words, never nothing.
    EXPECT_FALSE(
        RelativeTimeFormatter("xx_YY", "Nowhere/Atlantis").text(now.addingSeconds(-300), now).empty());
}

TEST(RelativeTimeText, DatesThatAreNoNumberReadAsNothing) {
    const RelativeTimeFormatter formatter("en", "UTC");
    const Date now = dateAt("2026-03-15T12:00:00Z");
    for (const double seconds :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(formatter.text(Date::fromReferenceSeconds(seconds), now), "") << seconds;
    // Far apart, still a whole number of years.
    EXPECT_EQ(formatter.text(dateAt("0001-01-01T00:00:00Z"), now), "2,025 yr. ago");
}

TEST(RelativeTimeText, TheSharedFormatterIsOneAndReadsNow) {
    EXPECT_EQ(&relativeTimeFormatter(), &relativeTimeFormatter());
    EXPECT_FALSE(relativeTimeText(Date::now().addingSeconds(-120)).empty());
}

} // namespace
} // namespace morvane
