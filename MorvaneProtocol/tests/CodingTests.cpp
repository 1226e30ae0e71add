/*
 * Drives the coders with small records that between them use the field rules, renamed and older
 * keys, enums, tagged unions, dates and a hook run after decoding. Each record is described with
 * Boost.Describe, and its static functions tell the coders how its keys behave. Values go out
 * either through toJSON and toJSONText, whose text has sorted keys, or through toJSONLine, which
 * keeps declaration order; the two must agree once parsed. Failures are checked by the kind and
 * path of the CodingError, so changing a key or rule here changes the expected texts and paths
 * below.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONCoding.h"

// The coding framework on small records of its own, so that a fault shows here rather than
// in some far-off record that happens to use the rule.
// The records live in morvane itself (not an anonymous namespace): the generic comparison is
// found through the record's own namespace.
namespace morvane {

// The enumerator names serve as the JSON text and are matched by case: "red" decodes, "Red" is an
// error.
MORVANE_ENUM(CodingColour, red, green)

enum class CodingVerb { add, remove_ };

// For text that differs from the enumerator's name; "delete" is a C++ keyword and could not be
// one. The strings are matched by position, so they must stay in the order of the enumerators,
// with one for each.
template <> struct EnumStrings<CodingVerb> {
    static constexpr std::array<std::string_view, 2> values{"add", "delete"};
};

// Serves both as a nested record and as the payload of two union cases.
struct CodingInner {
    std::int64_t n = 0;
};
// Boost.Describe knows just the members listed here, so a new field must be added to the list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(CodingInner, (), (n))

struct CodingSample {
    std::string name;
    // An optional may be missing or null on reading and is left out on writing when empty.
    std::optional<std::string> note;
    // Unsigned 64-bit, so that the largest value, 18446744073709551615, can be tested; a double
    // would round it up by one.
    std::uint64_t seq = 0;
    CodingColour colour = CodingColour::red;
    std::vector<std::string> tags;
    std::optional<CodingInner> inner;
    // Null is a proper value for this field, so a null is accepted while a missing key is still an
    // error.
    JSONValue input;
    bool pinned = false;    // a flag
    bool waiting = false;   // always written, defaults when missing
    std::int32_t limit = 7; // renamed key
    // Written as Base64 text, not as an array of numbers: the bytes 0, 1, 2 are "AAEC".
    std::vector<std::uint8_t> blob;
    std::map<std::string, std::int64_t> counts;

    // Error paths use the renamed key too: a bad limit is reported at "max_items".
    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "limit" ? std::string_view("max_items") : field;
    }
    // A flag is written when true and left out when false. A defaultWhenMissing field is always
    // written. Both read a missing or null key as their default; under the standard rule that is
    // an error unless the field is optional.
    static constexpr FieldRule fieldRule(std::string_view key) {
        if (key == "pinned") return FieldRule::flag;
        if (key == "waiting") return FieldRule::defaultWhenMissing;
        return FieldRule::standard;
    }
};
// The order of this list is the order in which toJSONLine writes the keys.
BOOST_DESCRIBE_STRUCT(CodingSample, (),
                      (name, note, seq, colour, tags, inner, input, pinned, waiting, limit, blob, counts))

struct CodingTrimmed {
    std::string branch;
    // Called by the decoder once the fields are filled. A value built directly in C++ does not
    // pass through it, so an empty branch stays empty there.
    void didDecode() {
        if (branch.empty()) branch = "main";
    }
};
BOOST_DESCRIBE_STRUCT(CodingTrimmed, (), (branch))

struct CodingEmpty {};
// A record with no fields adds no keys, so a union case holding it is written as its tag alone.
BOOST_DESCRIBE_STRUCT(CodingEmpty, (), ())

struct CodingChoice
    : TaggedUnion<Case<"first", CodingInner>, Case<"second", CodingInner>, Case<"none", CodingEmpty>> {
    using TaggedUnion::TaggedUnion;
    // The tag that was not recognised is appended to this, which is why it ends in a space:
    // "First" gives "Unknown choice First".
    static constexpr std::string_view unknownTypeDescription = "Unknown choice ";
};

struct CodingHolder {
    CodingVerb verb = CodingVerb::add;
    CodingChoice choice;
};
// The verb is declared before the choice, yet sorted text puts "choice" first; the tests use this
// to tell the two writers apart.
BOOST_DESCRIBE_STRUCT(CodingHolder, (), (verb, choice))

// A field renamed on the wire, still written under its older key for peers that know only that.
struct CodingRenamed {
    std::string origin;
    std::optional<std::string> via;
    // Takes the current key and gives the older one, so origin is also written as oldOrigin. A new
    // field without an older key falls through to the empty result.
    static constexpr std::string_view olderKey(std::string_view key) {
        if (key == "origin") return "oldOrigin";
        if (key == "via") return "oldVia";
        return {};
    }
};
BOOST_DESCRIBE_STRUCT(CodingRenamed, (), (origin, via))

namespace {

// Every field has a value other than its default, so one that is silently skipped cannot pass for
// one that was read. The key "unknown" matches no field.
const char* fullSample = R"({"name":"a","note":"n","seq":18446744073709551615,"colour":"green","tags":["x"],
  "inner":{"n":-3},"input":{"b":[1,2]},"pinned":true,"waiting":true,"max_items":9,"blob":"AAEC",
  "counts":{"k":4},"unknown":"ignored"})";

TEST(Coding, FullRecordRoundTrips) {
    CodingSample s = fromJSONText<CodingSample>(fullSample);
    EXPECT_EQ(s.name, "a");
    EXPECT_EQ(s.note, "n");
    // The exact digits must survive parsing; going through a double would give
    // 18446744073709551616.
    EXPECT_EQ(s.seq, 18446744073709551615ull);
    EXPECT_EQ(s.colour, CodingColour::green);
    EXPECT_EQ(s.inner->n, -3);
    EXPECT_EQ(s.limit, 9);
    EXPECT_EQ(s.blob, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_TRUE(s.pinned);
    // Goes through the value tree without text, so this checks the record coding apart from the
    // parser.
    CodingSample back = fromJSON<CodingSample>(toJSON(s));
    EXPECT_EQ(back, s);
    const std::string text = toJSONText(s);
    // Unknown keys are dropped on reading, not carried along to the next write.
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_NE(text.find("\"seq\":18446744073709551615"), std::string::npos);
}

TEST(Coding, OptionalsAndFlagsLeftOutWhenAbsentOrFalse) {
    CodingSample s;
    s.name = "a";
    // Missing from the text are note, inner and pinned. Empty containers and the null input are
    // still written, since a reader requires those keys.
    EXPECT_EQ(
        toJSONText(s),
        R"({"blob":"","colour":"red","counts":{},"input":null,"max_items":7,"name":"a","seq":0,"tags":[],"waiting":false})");
}

TEST(Coding, MissingAndNullKeys) {
    // The path is compared when decoding throws, so rows that should succeed leave it empty.
    struct Row {
        const char* json;
        bool ok;
        const char* path;
    };
    // Each failing object breaks one thing, so the path has one possible answer. Limits are
    // crossed narrowly where that matters: seq by one above its maximum, while 3000000000 fits 64
    // bits but not the 32 of limit. Array positions count from zero, so the 2 in ["x",2] is
    // reported as "tags.Index 1". A root of the wrong type has an empty path.
    const Row rows[] = {
        // Required key missing, or null, fails and names the key.
        {R"({"seq":1,"colour":"red","tags":[],"input":1,"max_items":1,"blob":"","counts":{}})", false,
         "name"},
        {R"({"name":null,"seq":1,"colour":"red","tags":[],"input":1,"max_items":1,"blob":"","counts":{}})",
         false, "name"},
        // A JSONValue field takes null as a value, but still must be present.
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"input":null,"max_items":1,"blob":"","counts":{}})",
         true, ""},
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"max_items":1,"blob":"","counts":{}})", false,
         "input"},
        // Flags and defaulted fields may be missing or null; optionals may be null.
        {R"({"name":"a","note":null,"pinned":null,"waiting":null,"seq":1,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"","counts":{}})",
         true, ""},
        // Wrong types, bad enum text, numbers out of range, nested failures.
        {R"({"name":"a","seq":-1,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "seq"},
        {R"({"name":"a","seq":1.5,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "seq"},
        {R"({"name":"a","seq":18446744073709551616,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "seq"},
        {R"({"name":"a","seq":1,"colour":"Red","tags":[],"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "colour"},
        {R"({"name":"a","seq":1,"colour":"red","tags":["x",2],"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "tags.Index 1"},
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"inner":{"n":"1"},"input":0,"max_items":1,"blob":"","counts":{}})",
         false, "inner.n"},
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"input":0,"max_items":3000000000,"blob":"","counts":{}})",
         false, "max_items"},
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"!!","counts":{}})",
         false, "blob"},
        {R"({"name":"a","seq":1,"colour":"red","tags":[],"input":0,"max_items":1,"blob":"","counts":{"k":true}})",
         false, "counts.k"},
        {R"([1])", false, ""},
    };
    // Both outcomes are checked: a row that decodes when it should fail is caught after the call,
    // one that throws when it should decode is caught in the handler.
    for (const auto& r : rows) {
        try {
            CodingSample s = fromJSONText<CodingSample>(r.json);
            EXPECT_TRUE(r.ok) << r.json;
            // The rows that decode have these two keys missing or null, so both must have come out
            // false.
            EXPECT_FALSE(s.pinned);
            EXPECT_FALSE(s.waiting);
        } catch (const CodingError& e) {
            EXPECT_FALSE(r.ok) << r.json << ": " << e.what();
            EXPECT_EQ(e.codingPath(), r.path) << r.json;
        }
    }
}

TEST(Coding, DidDecodeNormalises) {
    EXPECT_EQ(fromJSONText<CodingTrimmed>(R"({"branch":""})").branch, "main");
    EXPECT_EQ(fromJSONText<CodingTrimmed>(R"({"branch":"dev"})").branch, "dev");
}

TEST(Coding, TaggedUnionMergesTypeWithPayloadKeys) {
    // Starts from the second case, since its payload type is also that of the first; a coder that
    // chose by type would write the wrong tag.
    CodingHolder h{CodingVerb::remove_, CodingChoice(Case<"second", CodingInner>{CodingInner{5}})};
    EXPECT_EQ(toJSONText(h), R"({"choice":{"n":5,"type":"second"},"verb":"delete"})");
    // Here "type" comes before the payload key and an extra key follows, so neither the order nor
    // unknown keys may matter.
    CodingHolder back =
        fromJSONText<CodingHolder>(R"({"verb":"delete","choice":{"type":"second","n":5,"extra":1}})");
    EXPECT_EQ(back, h);
    EXPECT_EQ(back.choice.tag(), "second");
    using Second = Case<"second", CodingInner>;
    using First = Case<"first", CodingInner>;
    // The lookup goes by case, not by payload type: First also holds a CodingInner but gives null.
    ASSERT_NE(back.choice.payloadIf<Second>(), nullptr);
    EXPECT_EQ(back.choice.payloadIf<First>(), nullptr);

    // Same payload under two cases: the case tells them apart.
    EXPECT_FALSE(CodingChoice(Case<"first", CodingInner>{CodingInner{5}}) ==
                 CodingChoice(Case<"second", CodingInner>{CodingInner{5}}));
    EXPECT_EQ(toJSONText(CodingChoice(Case<"none", CodingEmpty>{})), R"({"type":"none"})");
}

TEST(Coding, TaggedUnionErrors) {
    struct Row {
        const char* json;
        CodingError::Kind kind;
        const char* description;
    };
    // A missing, null or wrongly typed tag has an error kind of its own, and an unknown tag is
    // corrupt data. In the last row the tag is fine and the missing key is the payload's n. A null
    // description means the text is not compared.
    const Row rows[] = {
        {R"({"type":"First","n":1})", CodingError::Kind::dataCorrupted, "Unknown choice First"},
        {R"({"type":"","n":1})", CodingError::Kind::dataCorrupted, "Unknown choice "},
        {R"({"n":1})", CodingError::Kind::keyNotFound, nullptr},
        {R"({"type":null})", CodingError::Kind::valueNotFound, nullptr},
        {R"({"type":3})", CodingError::Kind::typeMismatch, nullptr},
        {R"({"type":"first"})", CodingError::Kind::keyNotFound, nullptr}, // payload's own key missing
    };
    for (const auto& r : rows) {
        try {
            fromJSONText<CodingChoice>(r.json);
            // Reached when nothing was thrown; without it a row that decodes would pass unnoticed.
            ADD_FAILURE() << r.json;
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), r.kind) << r.json;
            if (r.description) {
                EXPECT_EQ(e.debugDescription(), r.description);
            }
        }
    }
}

TEST(Coding, DateForms) {
    // A quarter of a second is exact in binary, so forms that keep it can be compared for
    // equality. In milliseconds it adds 250.
    const Date at = Date::fromUnixSeconds(1714564800.25);
    struct Row {
        DateCoding coding;
        JSONValue expected;
        bool exact;
    };
    const Row rows[] = {
        {DateCoding::secondsSinceReferenceDate, JSONValue(at.secondsSinceReferenceDate()), true},
        {DateCoding::secondsSince1970, JSONValue(1714564800.25), true},
        {DateCoding::millisecondsSince1970, JSONValue(1714564800250.0), true},
        {DateCoding::iso8601, JSONValue("2024-05-01T12:00:00Z"), false},
        {DateCoding::iso8601FractionalSeconds, JSONValue("2024-05-01T12:00:00.250Z"), true},
    };
    for (const auto& r : rows) {
        // One set of options serves both directions, because the JSON value does not say which
        // date form it holds.
        CodingOptions o{r.coding};
        JSONValue v = toJSON(at, o);
        EXPECT_EQ(v, r.expected);
        Date back = fromJSON<Date>(v, o);
        // Whole-second forms lose the fraction, and the date comes back unequal.
        EXPECT_EQ(back == at, r.exact);
    }
    // A day without a time is not accepted as an ISO date.
    EXPECT_THROW(fromJSON<Date>(JSONValue("2024-05-01"), CodingOptions{DateCoding::iso8601}), CodingError);
    // The default form is a number of seconds, so text fails.
    EXPECT_THROW(fromJSON<Date>(JSONValue("x"), CodingOptions{}), CodingError);
}

TEST(Coding, LineWriterAgreesWithTreeEncoder) {
    CodingSample s = fromJSONText<CodingSample>(fullSample);
    const std::string line = toJSONLine(s);
    // Compared after parsing, because the two writers order their keys differently.
    EXPECT_EQ(JSONValue::parse(line), toJSON(s));
    EXPECT_EQ(fromJSONText<CodingSample>(line), s);
    // Declaration order, and integers as their exact digits.
    EXPECT_EQ(line.rfind(R"({"name":"a","note":"n","seq":18446744073709551615,)", 0), 0u) << line;

    CodingSample bare;
    EXPECT_EQ(JSONValue::parse(toJSONLine(bare)), toJSON(bare)); // flags and absent optionals left out

    CodingHolder h{CodingVerb::remove_, CodingChoice(Case<"first", CodingInner>{CodingInner{-2}})};
    // The tag is written ahead of the payload's keys, where the sorted text would put "n" first.
    EXPECT_EQ(toJSONLine(h), R"({"verb":"delete","choice":{"type":"first","n":-2}})");

    for (DateCoding d : {DateCoding::secondsSinceReferenceDate, DateCoding::iso8601FractionalSeconds,
                         DateCoding::millisecondsSince1970}) {
        const Date at = Date::fromUnixSeconds(1714564800.25);
        EXPECT_EQ(JSONValue::parse(toJSONLine(at, {d})), toJSON(at, {d}));
    }

    // The NaN sits inside an array in a free-form field, so the line writer has to check nested
    // values as well. This comes last because it spoils the sample for the comparisons above.
    s.input = JSONValue::array({JSONValue(std::nan(""))});
    EXPECT_THROW(toJSONLine(s), JSONError);
}

TEST(Coding, TextComparesByCanonicalEquivalence) {
    // The first two are the same word with its accent as one code point and as a letter plus
    // combining mark. Their bytes differ, so a plain std::string comparison would call them
    // unequal. Case is still significant, as the third shows.
    CodingTrimmed a{"caf\xC3\xA9"}, b{"cafe\xCC\x81"}, c{"Caf\xC3\xA9"};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

} // namespace
TEST(Coding, AFieldWithAnOlderKeyIsWrittenUnderBothAndReadFromEither) {
    // Both keys carry the same value, and sorting puts the older ones first.
    EXPECT_EQ(toJSONText(CodingRenamed{"a", "b"}),
              R"({"oldOrigin":"a","oldVia":"b","origin":"a","via":"b"})");
    // An absent optional leaves out its older key too.
    EXPECT_EQ(toJSONText(CodingRenamed{"a", std::nullopt}), R"({"oldOrigin":"a","origin":"a"})");
    struct Row {
        const char* json;
        const char* origin;
        std::optional<std::string> via;
    };
    // The current key wins when both hold a value, and a null one falls back to the older: the
    // last row takes "old" for origin but keeps "w" for via. The choice is made field by field.
    const Row rows[] = {
        {R"({"origin":"new","oldOrigin":"old"})", "new", std::nullopt},
        {R"({"oldOrigin":"old","oldVia":"v"})", "old", "v"},
        {R"({"origin":null,"oldOrigin":"old","via":"w","oldVia":"v"})", "old", "w"},
    };
    for (const Row& row : rows) {
        // Adds the row's text to any failure reported in this pass, including an exception thrown
        // by the decoder.
        SCOPED_TRACE(row.json);
        const auto r = fromJSONText<CodingRenamed>(row.json);
        EXPECT_EQ(r.origin, row.origin);
        EXPECT_EQ(r.via, row.via);
    }
    // An older key does not make a field optional: with neither spelling of origin present,
    // decoding fails.
    EXPECT_THROW(fromJSONText<CodingRenamed>(R"({"via":"x"})"), CodingError);
}

} // namespace morvane
