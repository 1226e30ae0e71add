#include <gtest/gtest.h>

#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

// Sets all 11 members, optional ones included. The member counts in the coding tests (11 here, 5
// once the six optionals are gone) rest on that, so a new field changes them too.
Todo releaseNotesTodo() {
    Todo t;
    t.id = TodoID("T-1");
    t.text = "Write the release notes";
    t.projectID = ProjectID("p1");
    t.status = TodoStatus::dispatched;
    t.dispatchedSessionID = SessionID("S-1");
    t.summary = "Release notes";
    t.triageLevel = TriageLevel::high;
    // Zero is a present rank, not an absent one; the coding test expects to find it in the JSON as
    // 0.
    t.triageRank = 0;
    t.triageReason = "blocks the launch";
    // The fractions .125 and .5 are exact in binary floating point, so the round trip can be held
    // to strict equality.
    t.createdAt = Date::fromUnixSeconds(1714564800.125);
    t.updatedAt = Date::fromUnixSeconds(1714564900.5);
    return t;
}

TEST(Todo, CodingUsesFieldNamesAndRoundTrips) {
    const Todo t = releaseNotesTodo();
    const JSONValue json = toJSON(t);
    EXPECT_EQ(json.objectValue()->size(), 11u);
    EXPECT_EQ(*json["id"], JSONValue("T-1"));
    EXPECT_EQ(*json["projectID"], JSONValue("p1"));
    EXPECT_EQ(*json["status"], JSONValue("dispatched"));
    EXPECT_EQ(*json["dispatchedSessionID"], JSONValue("S-1"));
    EXPECT_EQ(*json["triageLevel"], JSONValue("high"));
    EXPECT_EQ(*json["triageRank"], JSONValue(0));
    EXPECT_EQ(fromJSON<Todo>(json), t);
}

TEST(Todo, AbsentOptionalsStayAbsentThroughCoding) {
    JSONValue json = toJSON(releaseNotesTodo());
    for (const char* key :
         {"projectID", "dispatchedSessionID", "summary", "triageLevel", "triageRank", "triageReason"})
        json.mutableObject()->erase(key);
    const Todo t = fromJSON<Todo>(json);
    EXPECT_FALSE(t.projectID || t.dispatchedSessionID || t.summary || t.triageLevel || t.triageRank ||
                 t.triageReason);
    const JSONValue again = toJSON(t);
    // 11 members less the 6 erased leaves 5: an absent optional must be left out altogether, as a
    // written null would raise the count.
    EXPECT_EQ(again.objectValue()->size(), 5u);
    for (const char* key : {"summary", "triageLevel", "triageRank", "triageReason"})
        EXPECT_EQ(again[key], nullptr) << key;
}

TEST(Todo, DecodingFailures) {
    const JSONValue json = toJSON(releaseNotesTodo());
    // The five members a record cannot do without. Each is erased from a fresh copy, so every
    // throw is owed to one missing key.
    for (const char* key : {"id", "text", "status", "createdAt", "updatedAt"}) {
        JSONValue without = json;
        without.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<Todo>(without), CodingError) << key;
    }
    struct Case {
        const char* key;
        JSONValue value;
    };
    const Case bad[] = {
        {"triageLevel", "urgent"}, // stored records read levels exactly
        {"triageLevel", "High"},
        {"status", "closed"},
        {"triageRank", 1.5},
    };
    for (const auto& c : bad) {
        JSONValue changed = json;
        changed.mutableObject()->set(c.key, c.value);
        EXPECT_THROW(fromJSON<Todo>(changed), CodingError) << c.key << " " << c.value.canonicalString();
    }
}

TEST(Todo, EqualityCoversEveryField) {
    const Todo a = releaseNotesTodo();
    Todo b = a;
    EXPECT_EQ(a, b);
    // One millisecond is enough to tell a full comparison from one that looks at whole seconds.
    b.updatedAt = b.updatedAt.addingSeconds(0.001);
    EXPECT_NE(a, b);
    b = a;
    b.triageReason.reset();
    EXPECT_NE(a, b);
}

TEST(TriageLevel, CasesAndDerivedValues) {
    struct Row {
        TriageLevel level;
        std::string_view raw;
        int severity;
        std::string_view plain;
        std::string_view encouraging;
    };
    // Rows stand in the order allCases must return, because the loop pairs the two by index.
    const Row rows[] = {
        {TriageLevel::critical, "critical", 3, "Critical", "Max Impact"},
        {TriageLevel::high, "high", 2, "High", "High Impact"},
        {TriageLevel::medium, "medium", 1, "Medium", "Worthwhile"},
        {TriageLevel::low, "low", 0, "Low", "Someday"},
    };
    const auto all = allCases<TriageLevel>();
    // Stops the test on a mismatch, since the loop below would index past the four rows if there
    // were more cases.
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(all[i], r.level);
        EXPECT_EQ(rawValue(r.level), r.raw);
        EXPECT_EQ(enumFromRaw<TriageLevel>(r.raw), r.level);
        EXPECT_EQ(severity(r.level), r.severity);
        EXPECT_EQ(label(r.level, false), r.plain);
        EXPECT_EQ(label(r.level, true), r.encouraging);
    }
    // The short form is no raw value; only the token parser tested below accepts it.
    EXPECT_FALSE(enumFromRaw<TriageLevel>("crit").has_value());
}

TEST(TriageLevel, FromToken) {
    struct Case {
        std::string token;
        std::optional<TriageLevel> expected;
    };
    // Surrounding blanks and letter case are ignored and "med" and "crit" count as short forms,
    // but the whole token must then match: "high impact" gives nothing.
    const Case cases[] = {
        {" HIGH\t", TriageLevel::high},
        {"Med", TriageLevel::medium},
        {"medium", TriageLevel::medium},
        {"CRIT", TriageLevel::critical},
        {"Critical", TriageLevel::critical},
        {"low", TriageLevel::low},
        {"\xE3\x80\x80low\xC2\xA0", TriageLevel::low}, // ideographic and no-break spaces are horizontal
        {"high\n", std::nullopt},                      // line breaks are not trimmed
        {"\nlow", std::nullopt},
        {"hi", std::nullopt},
        {"urgent", std::nullopt},
        {"high impact", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(triageLevelFromToken(c.token), c.expected) << c.token;
}

} // namespace
} // namespace morvane
