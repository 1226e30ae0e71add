/*
 * Checks two ways into the same data: rate limit notifications, read leniently through
 * fromRateLimitsNotification, and stored CodexUsage records, decoded strictly by the JSON coders.
 * The notification tests pass literal JSON through fromText or windowOf, which share one fixed
 * time so that relative reset times have exact expected values. The tests after them build windows
 * directly, to check labels and the drop to zero at a reset, then the written JSON and equality.
 * Unusable notification members make the result smaller or empty without throwing, while bad
 * stored records throw CodingError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

// Fixed, so that a reset time given as an offset can be compared for exact equality; the real
// clock would give a new answer on every run.
const Date now = Date::fromReferenceSeconds(760000000);

// Empty when the params hold no usable window. That differs from a CodexUsage whose weekly is
// unset, so EXPECT_FALSE on this result checks that no usage object was built.
std::optional<CodexUsage> fromText(std::string_view params) {
    return CodexUsage::fromRateLimitsNotification(JSONValue::parse(params), now);
}

// The window the notification gives, failing the test when there is none.
CodexUsageWindow windowOf(std::string_view params) {
    const std::optional<CodexUsage> usage = fromText(params);
    // Both levels need checking before the dereference below: the usage may be missing, or be
    // there without a window.
    if (!usage || !usage->weekly) {
        // ASSERT macros return void and cannot be used in a function with a result, so this
        // records a failure and goes on. The default window keeps the caller from reading an empty
        // optional.
        ADD_FAILURE() << "no window in " << params;
        return {};
    }
    return *usage->weekly;
}

// Varies the minutes alone; the utilization of 50 is a filler that the label rows do not look at.
CodexUsageWindow withMinutes(std::optional<std::int64_t> minutes) {
    return {50, minutes, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Reading the notification.

TEST(CodexUsageNotification, ReadsTheSecondaryWindowUnderEachSpelling) {
    // The first row also carries a primary window at 90, so taking the wrong window would show as
    // 90 in place of 12.5.
    for (
        const char* params : {
            R"({"rateLimits":{"primary":{"usedPercent":90},"secondary":{"usedPercent":12.5,"windowMinutes":10080}}})",
            R"({"rate_limits":{"secondary":{"used_percent":12.5,"window_minutes":10080}}})",
            R"({"secondary":{"usedPercent":12.5,"windowMinutes":10080}})", // limits at the top level
        }) {
        const CodexUsageWindow w = windowOf(params);
        EXPECT_EQ(w.utilization, 12.5) << params;
        EXPECT_EQ(w.windowMinutes, 10080) << params;
        EXPECT_FALSE(w.resetsAt) << params;
    }
}

TEST(CodexUsageNotification, OnlyTheSecondaryWindowCounts) {
    // With a primary window alone there is no usage at all, not a usage with an empty weekly.
    EXPECT_FALSE(fromText(R"({"rateLimits":{"primary":{"usedPercent":40}}})"));
    EXPECT_FALSE(fromText(R"({"primary":{"usedPercent":40}})"));
}

TEST(CodexUsageNotification, FirstLimitsMemberFoundIsUsedEvenWhenUnusable) {
    // "rateLimits" is there without a window: "rate_limits" is not consulted.
    EXPECT_FALSE(fromText(R"({"rateLimits":{},"rate_limits":{"secondary":{"usedPercent":5}}})"));
    // A null member still counts as found, so the search stops here just as it does for the empty
    // object.
    EXPECT_FALSE(fromText(R"({"rateLimits":null,"rate_limits":{"secondary":{"usedPercent":5}}})"));
    // Neither is there: the params themselves hold the limits.
    EXPECT_TRUE(fromText(R"({"other":1,"secondary":{"usedPercent":5}})"));
}

TEST(CodexUsageNotification, UnusableParamsGiveNothing) {
    // Params that are not objects must give an empty result too; an exception from any row would
    // fail the test.
    for (const char* params : {
             "null", "[]", "{}", "3", R"("secondary")", R"({"secondary":null})",
             R"({"secondary":{}})",                                     // empty window object
             R"({"secondary":[{"usedPercent":1}]})",                    // not an object
             R"({"secondary":{"windowMinutes":300}})",                  // no used percentage
             R"({"secondary":{"usedPercent":"40"}})",                   // a string is not a number
             R"({"secondary":{"usedPercent":null,"used_percent":40}})", // camel key found, not a number
         })
        EXPECT_FALSE(fromText(params)) << params;
}

TEST(CodexUsageNotification, UsedPercentIsClamped) {
    // The range is 0 to 100 with both ends kept: 120 comes down to 100 and -5 up to 0, while 33.3
    // passes through unchanged.
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":120}})").utilization, 100);
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":-5}})").utilization, 0);
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":0}})").utilization, 0);
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":100}})").utilization, 100);
    EXPECT_EQ(windowOf(R"({"secondary":{"used_percent":33.3}})").utilization, 33.3);
    // With both spellings present the camel case one wins, so the result is 10 and not 90.
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":10,"used_percent":90}})").utilization, 10);

    // NaN cannot come from JSON text, only from a built value; it still lands on 0.
    JSONObject window{{"usedPercent", std::numeric_limits<double>::quiet_NaN()}};
    const auto usage =
        CodexUsage::fromRateLimitsNotification(JSONValue::object({{"secondary", window}}), now);
    // ASSERT rather than EXPECT, because the next line dereferences both. NaN needs care in a
    // clamp: comparisons with it are false, so a plain low and high test would let it through.
    ASSERT_TRUE(usage && usage->weekly);
    EXPECT_EQ(usage->weekly->utilization, 0);
}

// Minutes that cannot be used cost the window its minutes and nothing more. What counts is the
// value, not how it is written: 300.0 is whole and gives 300, 300.5 gives none. Both 1e300 and the
// twenty-digit number exceed the 64-bit range. A null windowMinutes hides the window_minutes of 60
// beside it. Negative minutes are kept at this stage; it is label() that turns them away.
TEST(CodexUsageNotification, WindowMinutesOnlyWhenWhole) {
    struct Row {
        const char* params;
        std::optional<std::int64_t> minutes;
    } rows[] = {
        {R"({"secondary":{"usedPercent":1,"windowMinutes":300}})", 300},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":300.0}})", 300},
        {R"({"secondary":{"usedPercent":1,"window_minutes":45}})", 45},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":300.5}})", std::nullopt},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":"300"}})", std::nullopt},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":null,"window_minutes":60}})", std::nullopt},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":1e300}})", std::nullopt}, // out of range
        {R"({"secondary":{"usedPercent":1,"windowMinutes":99999999999999999999}})", std::nullopt},
        {R"({"secondary":{"usedPercent":1,"windowMinutes":-60}})", -60},
        {R"({"secondary":{"usedPercent":1}})", std::nullopt},
    };
    for (const Row& r : rows) {
        const CodexUsageWindow w = windowOf(r.params); // the window is built either way
        EXPECT_EQ(w.windowMinutes, r.minutes) << r.params;
        EXPECT_EQ(w.utilization, 1) << r.params;
    }
    // Dropped minutes leave label() nothing to work from, so it is empty as well.
    EXPECT_FALSE(windowOf(R"({"secondary":{"usedPercent":1,"windowMinutes":300.5}})").label());
}

// The offset is added to the time passed in, fractions included. A negative offset is accepted and
// gives a reset time already past, here ten seconds before now.
TEST(CodexUsageNotification, ResetsAtIsCountedFromTheGivenTime) {
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":1,"resetsInSeconds":3600}})").resetsAt,
              now.addingSeconds(3600));
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":1,"resets_in_seconds":1.5}})").resetsAt,
              now.addingSeconds(1.5));
    EXPECT_EQ(windowOf(R"({"secondary":{"usedPercent":1,"resetsInSeconds":-10}})").resetsAt,
              now.addingSeconds(-10));
    // A string is not converted to a number. The window itself survives, or windowOf would have
    // recorded a failure.
    EXPECT_FALSE(windowOf(R"({"secondary":{"usedPercent":1,"resetsInSeconds":"3600"}})").resetsAt);
    // The null camel case key is the one found, so the 5 under the other spelling is not used.
    EXPECT_FALSE(
        windowOf(R"({"secondary":{"usedPercent":1,"resetsInSeconds":null,"resets_in_seconds":5}})").resetsAt);

    // A reset time that could not be written out again is no reset time.
    JSONObject window{{"usedPercent", 1}, {"resetsInSeconds", std::numeric_limits<double>::infinity()}};
    const auto usage =
        CodexUsage::fromRateLimitsNotification(JSONValue::object({{"secondary", window}}), now);
    // The infinite offset must cost the reset time alone; the window is still expected.
    ASSERT_TRUE(usage && usage->weekly);
    EXPECT_FALSE(usage->weekly->resetsAt);
}

// The served app server's names, read only when neither older spelling of the member is there.
TEST(CodexUsageNotification, ServedNamesComeAfterTheOlderOnes) {
    // resetsAt is an absolute time in Unix seconds, unlike resetsInSeconds, so the expected date
    // does not depend on now.
    const Date at = Date::fromUnixSeconds(1766000000);
    struct Row {
        const char* params;
        std::optional<std::int64_t> minutes;
        std::optional<Date> resetsAt;
    } rows[] = {
        {R"({"rateLimits":{"secondary":{"usedPercent":7,"windowDurationMins":10080,"resetsAt":1766000000}}})",
         10080, at},
        {R"({"secondary":{"usedPercent":7,"windowMinutes":300,"windowDurationMins":10080}})", 300,
         std::nullopt},
        {R"({"secondary":{"usedPercent":7,"window_minutes":null,"windowDurationMins":10080}})", std::nullopt,
         std::nullopt},
        {R"({"secondary":{"usedPercent":7,"resetsInSeconds":60,"resetsAt":1766000000}})", std::nullopt,
         now.addingSeconds(60)},
        {R"({"secondary":{"usedPercent":7,"resetsAt":"1766000000"}})", std::nullopt, std::nullopt},
        // Milliseconds taken for seconds land far outside the dates a text can hold.
        {R"({"secondary":{"usedPercent":7,"resetsAt":1766000000000000}})", std::nullopt, std::nullopt},
    };
    // The second row shows the precedence: windowMinutes gives 300 although windowDurationMins
    // says 10080. In the third a null window_minutes is enough to block the served name. In the
    // fourth the offset of 60 beats the absolute time, giving now plus 60 seconds.
    for (const Row& r : rows) {
        const CodexUsageWindow w = windowOf(r.params);
        EXPECT_EQ(w.windowMinutes, r.minutes) << r.params;
        EXPECT_EQ(w.resetsAt, r.resetsAt) << r.params;
    }
}

// ---------------------------------------------------------------------------------------------
// Derived values.

TEST(CodexUsageWindow, Labels) {
    // Exactly 10080 minutes is "Weekly"; other whole days are divided by 1440, so 20160 gives
    // "14-day" and not two weeks. Hours are cut, not rounded: 90 / 60 gives 1 and 1439 / 60 gives
    // 23. Below 60 the minutes stand as they are, and zero, negative or absent minutes have no
    // label.
    struct Row {
        std::optional<std::int64_t> minutes;
        std::optional<std::string> label;
    } rows[] = {
        {10080, "Weekly"},     {1440, "1-day"},
        {2880, "2-day"},       {20160, "14-day"},
        {300, "5-hour"},       {90, "1-hour"},
        {60, "1-hour"},        {1439, "23-hour"},
        {59, "59-min"},        {45, "45-min"},
        {1, "1-min"},          {0, std::nullopt},
        {-1440, std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(withMinutes(r.minutes).label(), r.label)
            << (r.minutes ? std::to_string(*r.minutes) : "none");
}

TEST(CodexUsageWindow, UtilizationDropsToZeroAtTheReset) {
    // The reset instant belongs to the new period: one second before it the stored 42 still holds,
    // at the instant itself the answer is 0.
    const Date resets = now.addingSeconds(3600);
    const CodexUsageWindow w{42, 10080, resets};
    EXPECT_EQ(w.utilizationAt(resets.addingSeconds(-1)), 42);
    EXPECT_EQ(w.utilizationAt(resets), 0);
    EXPECT_EQ(w.utilizationAt(resets.addingSeconds(86400)), 0);
    // Without a reset time the stored value never expires, however late the time asked about.
    const CodexUsageWindow noReset{42, 10080, std::nullopt};
    EXPECT_EQ(noReset.utilizationAt(Date::fromReferenceSeconds(1e12)), 42);
}

TEST(CodexUsage, HasDataAndPeakUtilization) {
    // Decoding an empty object also shows that weekly may be missing from a stored record.
    const CodexUsage empty = fromJSON<CodexUsage>(JSONValue::parse("{}"));
    EXPECT_FALSE(empty.hasData());
    EXPECT_FALSE(empty.peakUtilization());
    // The peak is the stored value, not adjusted for a reset that has passed.
    const CodexUsage used{CodexUsageWindow{77.5, 300, now.addingSeconds(-60)}};
    EXPECT_TRUE(used.hasData());
    EXPECT_EQ(used.peakUtilization(), 77.5);
}

// ---------------------------------------------------------------------------------------------
// Coding.

TEST(CodexUsageCoding, RoundTripsWithAndWithoutOptionalFields) {
    // The expected texts have their keys in sorted order, which is not the order of the
    // initialisers: resetsAt comes first in the text and last in the braces. Absent optionals are
    // left out, not written as null.
    struct Row {
        CodexUsage usage;
        const char* json;
    } rows[] = {
        {CodexUsage{}, "{}"},
        {CodexUsage{CodexUsageWindow{12.5, std::nullopt, std::nullopt}},
         R"({"weekly":{"utilization":12.5}})"},
        {CodexUsage{CodexUsageWindow{100, 10080, Date::fromReferenceSeconds(760003600.5)}},
         R"({"weekly":{"resetsAt":760003600.5,"utilization":100,"windowMinutes":10080}})"},
    };
    for (const Row& r : rows) {
        // Comparing the exact text as well as the decoded value catches a change of form that a
        // round trip alone would hide.
        EXPECT_EQ(toJSONText(r.usage), r.json);
        EXPECT_EQ(fromJSON<CodexUsage>(JSONValue::parse(r.json)), r.usage) << r.json;
    }
}

TEST(CodexUsageCoding, ResetsAtTakesTheCodersDateForm) {
    // A whole second, because the plain ISO form drops fractions and the decoded value would then
    // differ. The same options must be given to both directions.
    const CodexUsage usage{CodexUsageWindow{5, std::nullopt, Date::fromUnixSeconds(1714564800)}};
    const CodingOptions iso{DateCoding::iso8601};
    EXPECT_EQ(toJSONText(usage, iso), R"({"weekly":{"resetsAt":"2024-05-01T12:00:00Z","utilization":5}})");
    EXPECT_EQ(fromJSON<CodexUsage>(toJSON(usage, iso), iso), usage);
}

TEST(CodexUsageCoding, NullsAndUnknownKeysReadAsAbsent) {
    // A "label" in the input is ignored, since labels are worked out from the minutes; "primary"
    // has no place in the record either.
    const CodexUsage usage = fromJSON<CodexUsage>(JSONValue::parse(
        R"({"weekly":{"utilization":3,"windowMinutes":null,"resetsAt":null,"label":"Weekly"},"primary":{}})"));
    EXPECT_EQ(usage, (CodexUsage{CodexUsageWindow{3, std::nullopt, std::nullopt}}));
    EXPECT_EQ(fromJSON<CodexUsage>(JSONValue::parse(R"({"weekly":null})")), CodexUsage{});
}

TEST(CodexUsageCoding, UtilizationIsRequired) {
    // Missing, null and wrongly typed values fail alike, and the path runs from the root of the
    // record down to the field.
    for (const char* json : {R"({"weekly":{"windowMinutes":300}})", R"({"weekly":{"utilization":null}})",
                             R"({"weekly":{"utilization":"5"}})", R"({"weekly":{}})"}) {
        try {
            (void)fromJSON<CodexUsage>(JSONValue::parse(json));
            ADD_FAILURE() << json;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.codingPath(), "weekly.utilization") << json;
        }
    }
    // The same fraction in a notification merely drops the minutes; in a stored record it is an
    // error.
    EXPECT_THROW(
        (void)fromJSON<CodexUsage>(JSONValue::parse(R"({"weekly":{"utilization":1,"windowMinutes":1.5}})")),
        CodingError);
}

// Inside an agent event, "weekly" stands beside "type" in the kind object.
struct UsageKindLike : TaggedUnion<Case<"codexUsage", CodexUsage>> {
    using TaggedUnion::TaggedUnion;
};

TEST(CodexUsageCoding, MergesIntoAKindObject) {
    const UsageKindLike kind =
        Case<"codexUsage", CodexUsage>{CodexUsage{CodexUsageWindow{9, 300, std::nullopt}}};
    // The payload's keys are merged beside "type" with no object of their own, so a payload key
    // named "type" would collide with the tag.
    EXPECT_EQ(toJSONText(kind), R"({"type":"codexUsage","weekly":{"utilization":9,"windowMinutes":300}})");
    // The tag alone is enough because weekly is optional; a payload with a required member would
    // throw here.
    EXPECT_EQ(fromJSON<UsageKindLike>(JSONValue::parse(R"({"type":"codexUsage"})")),
              UsageKindLike(Case<"codexUsage", CodexUsage>{}));
}

TEST(CodexUsageCoding, EqualityIsFieldWise) {
    // Each unequal window below differs from this one in a single field, so a field left out of
    // the comparison shows up by itself. The extra parentheses keep the commas inside braces from
    // splitting the macro's arguments.
    const CodexUsageWindow w{10, 300, now};
    EXPECT_EQ((CodexUsage{w}), (CodexUsage{w}));
    EXPECT_NE((CodexUsage{w}), CodexUsage{});
    EXPECT_NE(w, (CodexUsageWindow{10.5, 300, now}));
    EXPECT_NE(w, (CodexUsageWindow{10, std::nullopt, now}));
    EXPECT_NE(w, (CodexUsageWindow{10, 300, std::nullopt}));
    EXPECT_NE(w, (CodexUsageWindow{10, 300, now.addingSeconds(1)}));
}

} // namespace
} // namespace morvane
