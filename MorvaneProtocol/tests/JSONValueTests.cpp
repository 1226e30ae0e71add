/*
 * Pins down the behaviour of JSONValue from building and parsing through reading, comparing,
 * hashing and rendering. Many tests meet in the canonical text: values reached by different routes
 * must render to the same bytes, and that text must parse back to an equal value. Numbers get the
 * most attention, because a value holds a double and sometimes also the exact digits of an
 * integer, and equality, hashing, readers and rendering must agree on which one counts. Most tests
 * walk a table of cases, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

using morvane::JSONArray;
using morvane::JSONError;
using morvane::JSONObject;
using morvane::JSONValue;

namespace {

// JSON has no spelling for these two, so the tests use them to provoke failures in rendering and
// in the integer readers.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Builds from the inside out with a loop: depth 0 gives 1 and depth 2 gives [[1]]. Depth counts
// the arrays, not the number inside, which is how the tests compare it with the parser's and
// writer's bounds.
JSONValue nestedArrays(std::size_t depth) {
    JSONValue value = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        JSONArray wrapper;
        // The value moves into its wrapper and is assigned again on the next line, so a deep tree
        // is not copied at each level.
        wrapper.push_back(std::move(value));
        value = JSONValue(std::move(wrapper));
    }
    return value;
}

// The text of nestedArrays at the same depth, [[1]] for 2; the two must stay in step because the
// tests compare one with the other.
std::string nestedArrayText(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// Turns the outcome of a parse into text, so a test can compare the message itself. Text that
// parses gives "(parsed)", which then shows in the failed comparison; exceptions other than
// JSONError pass through.
std::string parseErrorMessage(std::string_view text) {
    try {
        JSONValue::parse(text);
    } catch (const JSONError& error) {
        return error.what();
    }
    return "(parsed)";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Objects

TEST(JSONValueObject, MembersRenderInKeyByteOrderWhateverTheArrivalOrder) {
    JSONObject bThenA;
    // Set in falling order on purpose, so rendering in arrival order would be caught.
    bThenA.set("b", 1);
    bThenA.set("a", 2);
    EXPECT_EQ(JSONValue(bThenA).canonicalString(), R"({"a":2,"b":1})");

    // A key that is a prefix of another first; non-ASCII after ASCII (UTF-8 lead bytes are high).
    JSONObject mixed;
    // Bytes decide the order: "B" (0x42) comes before "a" (0x61), and "a0" before "ab" because 0
    // is 0x30 and b is 0x62. The empty key is a prefix of all others and comes first.
    for (const char* key : {"é", "b", "ab", "a", "B", "a0", ""})
        mixed.appendUnsorted(key, true);
    // Sorts the members and settles repeats after a run of appendUnsorted; the tests call it
    // before they read or render the object.
    mixed.finishAppending();
    EXPECT_EQ(JSONValue(mixed).canonicalString(),
              R"({"":true,"B":true,"a":true,"a0":true,"ab":true,"b":true,"é":true})");
}

TEST(JSONValueObject, SameMembersInAnyOrderAreEqualHashAlikeAndRenderAlike) {
    JSONValue literal = JSONValue::object({{"b", 1}, {"a", JSONValue::array({1, "x"})}, {"c", nullptr}});
    JSONObject bySet;
    bySet.set("c", nullptr);
    bySet.set("a", JSONValue::array({1, "x"}));
    bySet.set("b", 1);
    JSONValue parsed = JSONValue::parse(R"({"a":[1,"x"],"c":null,"b":1})");

    // A list literal, separate set calls and the parser must all end in the same state. Equal
    // values need equal hashes, or lookups in hashed containers would miss them.
    for (const JSONValue& other : {JSONValue(bySet), parsed}) {
        EXPECT_EQ(literal, other);
        EXPECT_EQ(literal.hash(), other.hash());
        EXPECT_EQ(literal.canonicalString(), other.canonicalString());
    }
    EXPECT_EQ(literal.canonicalString(), R"({"a":[1,"x"],"b":1,"c":null})");
}

TEST(JSONValueObject, SetFindAndErase) {
    JSONObject object{{"m", 1}, {"a", 2}};
    // Replaces the value in place, so the size grows only through "z": 2 + 1 = 3.
    object.set("m", "replaced");
    object.set("z", 3);
    EXPECT_EQ(object.size(), 3u);
    // Stops before the next line would dereference a null pointer.
    ASSERT_NE(object.find("m"), nullptr);
    EXPECT_EQ(*object.find("m"), JSONValue("replaced"));
    EXPECT_EQ(object.find("q"), nullptr);
    // "ma" sorts right after "m", so this catches a search that takes the nearest key or a prefix
    // as a match.
    EXPECT_EQ(object.find("ma"), nullptr);

    // The result tells whether a member was removed, so the second call for the same key gives
    // false.
    EXPECT_TRUE(object.erase("a"));
    EXPECT_FALSE(object.erase("a"));
    EXPECT_FALSE(object.contains("a"));
    EXPECT_EQ(JSONValue(object).canonicalString(), R"({"m":"replaced","z":3})");
}

TEST(JSONValueObject, FinishAppendingKeepsTheLastOfRepeatedKeys) {
    struct Case {
        std::vector<std::pair<std::string, int>> appended;
        std::string canonical;
    };
    // The last value appended for a key wins, wherever its repeats stand. In the second row b
    // arrives as 1, 3 and 5 and a as 2 and 4, which leaves a as 4 and b as 5.
    const Case cases[] = {
        {{{"a", 1}, {"a", 2}}, R"({"a":2})"},
        {{{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"b", 5}}, R"({"a":4,"b":5})"},
        {{{"a", 1}, {"c", 2}, {"b", 3}, {"c", 4}}, R"({"a":1,"b":3,"c":4})"},
        {{{"x", 1}, {"x", 2}, {"x", 3}}, R"({"x":3})"},
        {{{"a", 1}, {"b", 2}}, R"({"a":1,"b":2})"},
    };
    for (const Case& c : cases) {
        JSONObject object;
        for (const auto& [key, value] : c.appended)
            object.appendUnsorted(key, value);
        object.finishAppending();
        EXPECT_EQ(JSONValue(object).canonicalString(), c.canonical);
    }

    // Large objects take another sorting path; repeats there must settle the same way.
    JSONObject large;
    std::string expected = "{";
    // The first round gives the keys in falling order with booleans, the second in rising order
    // with numbers. A boolean in the result would therefore show that an older repeat was kept.
    for (int i = 39; i >= 0; --i)
        large.appendUnsorted("k" + std::to_string(10 + i), i % 2 == 0);
    for (int i = 0; i < 40; ++i)
        large.appendUnsorted("k" + std::to_string(10 + i), i);
    // The keys run from k10 to k49, all with two digits, so byte order and counting order are the
    // same and the expected text can be built in a plain loop.
    for (int i = 0; i < 40; ++i)
        expected += (i ? ",\"k" : "\"k") + std::to_string(10 + i) + "\":" + std::to_string(i);
    large.finishAppending();
    // Eighty appended members settle to forty.
    EXPECT_EQ(large.size(), 40u);
    EXPECT_EQ(JSONValue(large).canonicalString(), expected + "}");
}

// ---------------------------------------------------------------------------------------------
// Canonical text

TEST(JSONValueCanonical, Numbers) {
    struct Case {
        double value;
        const char* text;
    };
    // Small numbers change to exponent form between 1e-6, written 0.000001, and 1e-7, written
    // 1e-07 with at least two exponent digits. Negative zero loses its sign. Just below 1e15 a
    // fraction still prints in plain form, as 999999999999999.9 shows.
    const Case cases[] = {
        {1.0, "1"},
        {2.5, "2.5"},
        {-3, "-3"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {-0.000123, "-0.000123"},
        {1e-6, "0.000001"},
        {1e-7, "1e-07"},
        {1.5e-10, "1.5e-10"},
        {5e-324, "5e-324"},
        {999999999999999, "999999999999999"},
        {-999999999999999, "-999999999999999"},
        {999999999999999.9, "999999999999999.9"},
        // From 1e15 on, whole numbers are doubles in shortest form, not integers.
        {1e15, "1e+15"},
        {-1e15, "-1e+15"},
        {1000000000000000.5, "1.0000000000000005e+15"},
        {1152921504606846976.0, "1.152921504606847e+18"}, // 2^60
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JSONValue(c.value).canonicalString(), c.text);
    }
}

TEST(JSONValueCanonical, Strings) {
    struct Case {
        // A std::string rather than a C string, so that a row can hold a zero byte.
        std::string value;
        const char* text;
    };
    const Case cases[] = {
        {"a/b", R"("a/b")"},
        {"\t", R"("\t")"},
        {"\x1f", R"("\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01\x0b", R"("\u0001\u000b")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\x7f", "\"\x7f\""},
        {"é😀", "\"é😀\""},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JSONValue(c.value).canonicalString(), c.text);
        // Keys take the same escapes.
        EXPECT_EQ(JSONValue::object({{c.value, 0}}).canonicalString(), std::string("{") + c.text + ":0}");
    }
}

TEST(JSONValueCanonical, CompactStructure) {
    // Empty containers have no inner space, and a default-constructed value is null.
    EXPECT_EQ(JSONValue(JSONObject()).canonicalString(), "{}");
    EXPECT_EQ(JSONValue(JSONArray()).canonicalString(), "[]");
    EXPECT_EQ(JSONValue().canonicalString(), "null");
    // "list" is given first but must render after "inner".
    JSONValue value = JSONValue::object({
        {"list", JSONValue::array({1, true, false, nullptr, "x", JSONArray(), JSONObject()})},
        {"inner", JSONValue::object({{"k", 2.5}})},
    });
    EXPECT_EQ(value.canonicalString(), R"({"inner":{"k":2.5},"list":[1,true,false,null,"x",[],{}]})");
    EXPECT_EQ(value.encodedData(), value.canonicalString());

    // Starts with text in place to show that appendCanonical adds to the string instead of
    // replacing it.
    std::string appended = "prefix:";
    EXPECT_TRUE(value.appendCanonical(appended));
    EXPECT_EQ(appended, "prefix:" + value.canonicalString());
}

TEST(JSONValueCanonical, NonFiniteAnywhereFailsTheWholeRendering) {
    // The last two rows hide the bad number inside containers: one deep value spoils the whole
    // text, not just its own place.
    const JSONValue cases[] = {
        JSONValue(notANumber),
        JSONValue(infinity),
        JSONValue(-infinity),
        JSONValue::array({1, notANumber}),
        JSONValue::object({{"a", 1}, {"b", JSONValue::array({"x", JSONValue::object({{"c", infinity}})})}}),
    };
    for (const JSONValue& value : cases) {
        // The two string forms report failure as "null", the same text a real null gives. A caller
        // that must tell them apart uses encodedData, which throws, or appendCanonical, which
        // returns false.
        EXPECT_EQ(value.canonicalString(), "null");
        EXPECT_EQ(value.prettyString(), "null");
        EXPECT_THROW(value.encodedData(), JSONError);
        // Only the result is checked; what a failed call leaves in the string is not promised
        // here.
        std::string out;
        EXPECT_FALSE(value.appendCanonical(out));
    }
}

// The writer's bound is the one our own texts are read back with, which leaves room for the
// records that wrap an outside value of the parse bound's depth.
TEST(JSONValueCanonical, NestingBeyondMaxRecordDepthFailsLikeNonFinite) {
    static_assert(JSONValue::maxRecordDepth > JSONValue::maxDepth);
    // Exactly at the bound still renders, and reads back only when the parser is given the same
    // larger bound.
    JSONValue deepest = nestedArrays(JSONValue::maxRecordDepth);
    EXPECT_EQ(deepest.canonicalString(), nestedArrayText(JSONValue::maxRecordDepth));
    EXPECT_EQ(JSONValue::parse(deepest.canonicalString(), JSONValue::maxRecordDepth), deepest);
    // The second argument counts levels already open around the value. One outer level plus a
    // value at the full bound is one too many, so the call fails although the value alone would
    // render.
    std::string inside;
    EXPECT_FALSE(nestedArrays(JSONValue::maxRecordDepth).appendCanonical(inside, 1));

    // A single level over the bound is enough for failure, reported in the same three ways as a
    // non-finite number.
    JSONValue tooDeep = nestedArrays(JSONValue::maxRecordDepth + 1);
    EXPECT_EQ(tooDeep.canonicalString(), "null");
    EXPECT_EQ(tooDeep.prettyString(), "null");
    EXPECT_THROW(tooDeep.encodedData(), JSONError);
}

TEST(JSONValuePretty, IndentsTwoSpacesPerLevel) {
    // Members are sorted here as in canonical text. Empty containers stay on one line, and the
    // colon has a space on both sides.
    JSONValue value = JSONValue::parse(R"({"b":{},"a":[1,"x/y",{"k":null}],"c":[]})");
    EXPECT_EQ(value.prettyString(), "{\n"
                                    "  \"a\" : [\n"
                                    "    1,\n"
                                    "    \"x/y\",\n"
                                    "    {\n"
                                    "      \"k\" : null\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"b\" : {},\n"
                                    "  \"c\" : []\n"
                                    "}");
    // A scalar at the top has no indentation or line break, so it looks the same as in canonical
    // form.
    EXPECT_EQ(JSONValue(2.5).prettyString(), "2.5");
    EXPECT_EQ(JSONValue("\t").prettyString(), R"("\t")");
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST(JSONValueReaders, IntValue) {
    struct Case {
        const char* name;
        JSONValue value;
        std::optional<std::int64_t> expected;
    };
    // The range is the signed 64-bit one: -2^63 is exactly its minimum, while 2^63 is one past its
    // maximum. 2^53+1 and int64 max are not doubles and would round to 2^53 and 2^63, so the
    // reader must use the kept digits to give them back exactly.
    const Case cases[] = {
        {"3.0", 3.0, 3},
        {"3.5", 3.5, std::nullopt},
        {"-3.5", -3.5, std::nullopt},
        {"1e300", 1e300, std::nullopt},
        {"string 3", "3", std::nullopt},
        {"true", true, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"NaN", notANumber, std::nullopt},
        {"infinity", infinity, std::nullopt},
        {"-infinity", -infinity, std::nullopt},
        {"-0", -0.0, 0},
        {"-2^63", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {"2^63", 9223372036854775808.0, std::nullopt},
        {"2^53+1 parsed", JSONValue::parse("9007199254740993"), 9007199254740993},
        {"int64 max", JSONValue(std::numeric_limits<std::int64_t>::max()),
         std::numeric_limits<std::int64_t>::max()},
        {"2^63+1 parsed", JSONValue::parse("9223372036854775809"), std::nullopt},
        {"huge parsed", JSONValue::parse("12345678901234567890123"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.intValue(), c.expected);
    }
}

TEST(JSONValueReaders, Uint64Value) {
    struct Case {
        const char* name;
        JSONValue value;
        std::optional<std::uint64_t> expected;
    };
    // 2^63 fits here though not in the signed reader, and 2^64 is the first whole number too
    // large. As a double uint64 max would round to 2^64 and be refused, so its kept digits are
    // what make it readable.
    const Case cases[] = {
        {"7", 7, 7},
        {"-1", -1, std::nullopt},
        {"-0", -0.0, 0},
        {"0.5", 0.5, std::nullopt},
        {"2^63", 9223372036854775808.0, 9223372036854775808ULL},
        {"2^64", 18446744073709551616.0, std::nullopt},
        {"NaN", notANumber, std::nullopt},
        {"uint64 max", JSONValue(std::numeric_limits<std::uint64_t>::max()),
         std::numeric_limits<std::uint64_t>::max()},
        {"negative exact text", JSONValue::parse("-9223372036854775809"), std::nullopt},
        {"string", "1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.uint64Value(), c.expected);
    }
}

TEST(JSONValueReaders, SubscriptsReadOnlyTheirOwnCase) {
    // The subscripts return a pointer, null when nothing is there, so a miss can be tested without
    // an exception.
    JSONValue array = JSONValue::array({10, 20});
    ASSERT_NE(array[0], nullptr);
    EXPECT_EQ(*array[1], JSONValue(20));
    EXPECT_EQ(array[-1], nullptr);
    EXPECT_EQ(array[2], nullptr);
    // An index of 2^40 cut down to 32 bits would become 0 and wrongly find the first element.
    EXPECT_EQ(array[std::int64_t(1) << 40], nullptr);
    // Text does not act as an index, even when it spells a number.
    EXPECT_EQ(array["0"], nullptr);

    JSONValue object = JSONValue::object({{"a", 1}});
    ASSERT_NE(object["a"], nullptr);
    EXPECT_EQ(*object["a"], JSONValue(1));
    EXPECT_EQ(object["b"], nullptr);
    EXPECT_EQ(object[0], nullptr);

    // A string is neither a container of characters nor a match for a key equal to its own text.
    JSONValue scalar = "a";
    EXPECT_EQ(scalar["a"], nullptr);
    EXPECT_EQ(scalar[0], nullptr);
}

TEST(JSONValueReaders, AccessorsNeverConvertBetweenCases) {
    // Numbers and booleans come back as optionals, while strings, arrays and objects come back as
    // pointers; the wrong kind gives an empty optional or a null pointer.
    EXPECT_FALSE(JSONValue("3").numberValue());
    EXPECT_FALSE(JSONValue(1).boolValue());
    EXPECT_FALSE(JSONValue(false).numberValue());
    EXPECT_EQ(JSONValue(nullptr).stringValue(), nullptr);
    EXPECT_EQ(JSONValue(JSONArray()).objectValue(), nullptr);
    EXPECT_EQ(JSONValue(JSONObject()).arrayValue(), nullptr);
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_FALSE(JSONValue(0).isNull());
    // Comparing with false proves that the optional is filled; EXPECT_FALSE would also pass for an
    // empty one.
    EXPECT_EQ(JSONValue(false).boolValue(), false);
    EXPECT_EQ(JSONValue(2.5).numberValue(), 2.5);
}

// ---------------------------------------------------------------------------------------------
// Equality and hashing

TEST(JSONValueEquality, NumbersCompareAsDoubles) {
    EXPECT_EQ(JSONValue(-0.0), JSONValue(0.0));
    // The two zeros differ in their sign bit but compare equal, so hashing the raw bits would
    // break the rule that equal values hash alike.
    EXPECT_EQ(JSONValue(-0.0).hash(), JSONValue(0.0).hash());
    EXPECT_EQ(JSONValue(1), JSONValue(1.0));
    EXPECT_EQ(JSONValue(1).hash(), JSONValue(1.0).hash());
    EXPECT_NE(JSONValue(notANumber), JSONValue(notANumber));
    // The value is compared with itself, so equality may not take a shortcut through the address:
    // an array holding NaN differs even from itself.
    JSONValue withNan = JSONValue::array({notANumber});
    EXPECT_NE(withNan, withNan);
}

TEST(JSONValueEquality, KeptIntegerTextEqualsOnlyTheSameText) {
    // 2^53+1 lies halfway between two doubles, so both the parser and the integer constructor must
    // keep its digits, and keep them in the same form.
    JSONValue parsed = JSONValue::parse("9007199254740993");
    JSONValue constructed = JSONValue(std::int64_t(9007199254740993));
    EXPECT_EQ(parsed, constructed);
    EXPECT_EQ(parsed.hash(), constructed.hash());
    // The double the text rounds to is a different number.
    EXPECT_NE(parsed, JSONValue(9007199254740992.0));
    // The same comparison with the sides swapped: the answer must not depend on which operand kept
    // its digits.
    EXPECT_NE(JSONValue(9007199254740992.0), parsed);
    EXPECT_NE(parsed, JSONValue::parse("9007199254740995"));
}

TEST(JSONValueEquality, CasesNeverEqualEachOther) {
    // The emptiest value of each kind, the ones a loose comparison would take for one another.
    const JSONValue values[] = {
        JSONValue(),   JSONValue(false),       JSONValue(0),
        JSONValue(""), JSONValue(JSONArray()), JSONValue(JSONObject()),
    };
    // Runs through all ordered pairs, so symmetry is covered, and so is each value being equal to
    // itself.
    for (std::size_t i = 0; i < std::size(values); ++i)
        for (std::size_t j = 0; j < std::size(values); ++j)
            EXPECT_EQ(values[i] == values[j], i == j) << i << j;
}

TEST(JSONValueEquality, ContainersCompareElementwise) {
    // Order counts in arrays, a shorter array does not equal a longer one that starts alike, and
    // objects must agree in both keys and values.
    EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
    EXPECT_NE(JSONValue::array({1}), JSONValue::array({1, 1}));
    EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 2}}));
    EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"b", 1}}));
    EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}, {"b", 1}}));
    // Strings are compared by their bytes.
    EXPECT_NE(JSONValue("é"), JSONValue("e\xcc\x81"));
    // Nested numbers follow the same rule as top-level ones, so -0 and 0 are equal at depth too.
    EXPECT_EQ(JSONValue::array({"x", JSONValue::object({{"k", -0.0}})}),
              JSONValue::array({"x", JSONValue::object({{"k", 0}})}));
}

// ---------------------------------------------------------------------------------------------
// Integers beyond a double

TEST(JSONValueExactInteger, ConstructorsKeepTextOnlyWhenTheDoubleIsInexact) {
    struct Case {
        const char* name;
        JSONValue value;
        const char* text;
    };
    // Powers of two such as 2^53 and int64 min (-2^63) are exact doubles, so they keep no digits
    // and render in exponent form. Their neighbours 2^53+1 and int64 max are not, so their digits
    // are kept and printed in full.
    const Case cases[] = {
        {"2^53", JSONValue(std::int64_t(1) << 53), "9.007199254740992e+15"},
        {"2^53+1", JSONValue(std::int64_t(9007199254740993)), "9007199254740993"},
        {"-(2^53+1)", JSONValue(std::int64_t(-9007199254740993)), "-9007199254740993"},
        {"int64 min", JSONValue(std::numeric_limits<std::int64_t>::min()), "-9.223372036854776e+18"},
        {"int64 max", JSONValue(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {"uint64 max", JSONValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"small uint64", JSONValue(std::uint64_t(42)), "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.canonicalString(), c.text);
    }
    // The empty text is the sign that the double alone is the whole number.
    EXPECT_TRUE(JSONValue(std::int64_t(1) << 53).numberStorage()->exactInteger.empty());
}

TEST(JSONValueExactInteger, IntegerTokensPassThroughParsingUnaltered) {
    // The list goes just past the signed and unsigned 64-bit limits and far beyond them, so the
    // digits cannot have travelled through a 64-bit integer.
    const char* texts[] = {
        "12345678901234567890123",
        "-12345678901234567890123",
        "9007199254740993",
        "9223372036854775809",
        "-9223372036854775809",
        "18446744073709551615",
        "-18446744073709551615",
        "100000000000000000000000",
        R"({"id":12345678901234567890123,"list":[9007199254740993]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        JSONValue value = JSONValue::parse(text);
        EXPECT_EQ(value.canonicalString(), text);
        EXPECT_EQ(JSONValue::parse(value.canonicalString()), value);
    }
    JSONValue big = JSONValue::parse("12345678901234567890123");
    // The number is still available as the nearest double, while the text keeps the digits that
    // the double cannot hold.
    EXPECT_EQ(big.numberValue(), 12345678901234567890123.0);
}

// Outside literals keep their digits at any size; only numbers made by code from a double take
// the canonical exponent form. Everything below 1e15 and every non-integer keeps its old form.
TEST(JSONValueExactInteger, IntegerLiteralsKeepTheirDigitsThroughParseAndRender) {
    struct Case {
        const char* text;
        const char* rendered;
    };
    // The spelling decides, not the value: 1000000000000000 keeps its digits, while 1e15 and
    // 1000000000000000.0 become 1e+15. Below 1e15 both rules give the same text.
    const Case cases[] = {
        {"1000000000000000", "1000000000000000"}, // 1e15, exactly a double
        {"-1000000000000000", "-1000000000000000"},
        {"20000000000000000000", "20000000000000000000"}, // exactly a double, was 2e+19
        {"9223372036854775808", "9223372036854775808"},   // 2^63
        {"-9223372036854775809", "-9223372036854775809"},
        {"18446744073709551616", "18446744073709551616"}, // 2^64
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"999999999999999", "999999999999999"},
        {"1.5", "1.5"},
        {"1e300", "1e+300"},
        {"1e15", "1e+15"}, // not an integer literal
        {"1000000000000000.0", "1e+15"},
        {"-0", "0"},
        {R"({"id":20000000000000000000,"n":[1e15,1000000000000000]})",
         R"({"id":20000000000000000000,"n":[1e+15,1000000000000000]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONValue value = JSONValue::parse(c.text);
        EXPECT_EQ(value.canonicalString(), c.rendered);
        // Rendering must settle after one pass: the text reads back equal, hashes alike and
        // renders the same again. For "-0" the text is "0", which is still equal because the two
        // zeros are.
        const JSONValue again = JSONValue::parse(value.canonicalString());
        EXPECT_EQ(again, value);
        EXPECT_EQ(again.canonicalString(), c.rendered);
        EXPECT_EQ(again.hash(), value.hash());
    }
    // Passes for plain zero as well, since the zeros compare equal; the signbit check on the next
    // line is what proves that the sign survived.
    EXPECT_EQ(JSONValue::parse("-0").numberValue(), -0.0);
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-0").numberValue()));

    // Computed numbers keep the canonical rule.
    EXPECT_EQ(JSONValue(1e15).canonicalString(), "1e+15");
    // The same value parsed from twenty digits would print in full, so equal numbers can have
    // different canonical texts depending on where they came from.
    EXPECT_EQ(JSONValue(2e19).canonicalString(), "2e+19");
    EXPECT_EQ(JSONValue(18446744073709551616.0).canonicalString(), "1.8446744073709552e+19");
}

// A literal that kept its digits is the same number as the double it is exactly, and hashes
// alike, but never the double it only rounds to.
TEST(JSONValueExactInteger, KeptDigitsEqualTheDoubleTheyAreExactly) {
    struct Case {
        const char* text;
        double value;
        bool equal;
    };
    // The last two rows are one more than a double can hold at that size. They round to the same
    // double as the row for 2^53 or 2^64, yet must not equal it.
    const Case cases[] = {
        {"1000000000000000", 1e15, true},
        {"9007199254740992", 9007199254740992.0, true},
        {"-9223372036854775808", -9223372036854775808.0, true},
        {"18446744073709551616", 18446744073709551616.0, true},
        {"9007199254740993", 9007199254740992.0, false},
        {"18446744073709551617", 18446744073709551616.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONValue value = JSONValue::parse(c.text);
        ASSERT_NE(value.numberStorage(), nullptr);
        // The parser keeps the digits even when the double is exact, unlike the integer
        // constructors, which keep them only when it is not.
        EXPECT_EQ(value.numberStorage()->exactInteger, c.text);
        // Holds for the unequal rows too: 9007199254740993 reads as 9007199254740992.0, so only
        // the kept digits can tell the two apart.
        EXPECT_EQ(value.numberValue(), c.value);
        EXPECT_EQ(value == JSONValue(c.value), c.equal);
        EXPECT_EQ(JSONValue(c.value) == value, c.equal);
        // Unequal values may share a hash, so the hashes are compared only where equality demands
        // it.
        if (c.equal) EXPECT_EQ(value.hash(), JSONValue(c.value).hash());
    }
    EXPECT_EQ(JSONValue::parse("1000000000000000").intValue(), 1000000000000000);
    // uint64 max is read from its digits; the next whole number, 2^64, is out of range and gives
    // nothing.
    EXPECT_EQ(JSONValue::parse("18446744073709551615").uint64Value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(JSONValue::parse("18446744073709551616").uint64Value(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JSONValueParse, BareTopLevelScalars) {
    struct Case {
        const char* text;
        JSONValue expected;
    };
    // A number too small for a double becomes zero, while one too large is an error. The last row
    // joins a surrogate pair into one character and accepts the escaped slash.
    const Case cases[] = {
        {R"("text")", "text"},
        {"42", 42},
        {"-2.5", -2.5},
        {"1.0", 1.0},
        {"1E2", 100},
        {"true", true},
        {"false", false},
        {"null", nullptr},
        {" \t\r\n7 \n", 7},
        {"1e-400", 0},
        {R"("\u00e9\ud83d\ude00\/")", "é😀/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JSONValue::parse(c.text), c.expected);
    }
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-0").numberValue()));
    // The sign of zero is kept for both spellings, integer and decimal.
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-0.0").numberValue()));
}

TEST(JSONValueParse, RepeatedKeyKeepsOneValue) {
    JSONValue value = JSONValue::parse(R"({"a":1,"b":true,"a":2})");
    // Ends the test early, since the next line reads through the pointer.
    ASSERT_NE(value.objectValue(), nullptr);
    EXPECT_EQ(value.objectValue()->size(), 2u);
    EXPECT_EQ(*value["a"], JSONValue(2));
    EXPECT_EQ(value.canonicalString(), R"({"a":2,"b":true})");
}

TEST(JSONValueParse, EveryObjectSortsAndSettlesItsOwnMembers) {
    struct Case {
        std::string text;
        std::string canonical;
    };
    // Past the parser's buffer, with an escape: it arrives in parts.
    const std::string longKey = std::string(5000, 'k') + "\\n" + std::string(5000, 'k');
    const Case cases[] = {
        {R"({"z":{"y":2,"x":[{"w":1,"v":{}}]},"a":[[],{"c":1,"b":2}]})",
         R"({"a":[[],{"b":2,"c":1}],"z":{"x":[{"v":{},"w":1}],"y":2}})"},
        // Repeats settle within their own object only, the last one kept.
        {R"({"a":{"a":1,"a":2},"b":[{"a":3,"b":4,"a":5}],"a":{"c":6,"c":7}})",
         R"({"a":{"c":7},"b":[{"a":5,"b":4}]})"},
        // Escaped keys are read whole, and sort by the bytes they stand for.
        {R"({"\u0062":1,"a\tb":2,"a":{"\u00e9":3,"e":4},"":5})",
         "{\"\":5,\"a\":{\"e\":4,\"\xc3\xa9\":3},\"a\\tb\":2,\"b\":1}"},
        {"{\"b\":{\"" + longKey + "\":1,\"a\":2},\"a\":0}",
         "{\"a\":0,\"b\":{\"a\":2,\"" + longKey + "\":1}}"},
    };
    for (const Case& c : cases) {
        // The long key makes one text over ten thousand characters, so only its start goes into
        // the trace.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(JSONValue::parse(c.text).canonicalString(), c.canonical);
    }

    // More members than the small sort takes, in falling order with every key twice.
    std::string text = "{";
    JSONObject expected;
    for (int round = 0; round < 2; ++round)
        for (int i = 40; i > 0; --i) {
            // k1 to k40 do not have equal lengths, so their byte order (k1, k10, k11) is not the
            // counting order either.
            const std::string key = "k" + std::to_string(i);
            text += "\"" + key + "\":" + std::to_string(round * 100 + i) + ",";
            // set replaces a value already there, so the second round leaves 101 to 140, as the
            // parser must do by keeping the last.
            expected.set(key, JSONValue(round * 100 + i));
        }
    // Turns the comma after the last member into the closing brace.
    text.back() = '}';
    EXPECT_EQ(JSONValue::parse(text), JSONValue(expected));
}

TEST(JSONValueParse, AFailedParseLeavesNothingBehindForTheNext) {
    const JSONValue expected =
        JSONValue::object({{"a", JSONValue::array({1, JSONValue::object({{"b", 2}})})}});
    // The failures strike at different moments: after a key with no value yet, on a number out of
    // range inside two objects, after a comma in an open array, and after a key with an escape.
    const std::string failing[] = {
        R"({"x":{"y":[1,{"z":)",
        R"({"x":{"y":1e400}})",
        R"([{"k":"v","k2":[true,)",
        R"({"long key with an \n escape":)",
    };
    for (const std::string& text : failing) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JSONValue::parse(text), JSONError);
        // Leftover members, keys or open levels from the failed text would show up in this nested
        // value, or in the bare number that follows.
        EXPECT_EQ(JSONValue::parse(R"({"a":[1,{"b":2}]})"), expected);
        EXPECT_EQ(JSONValue::parse("7"), JSONValue(7));
    }
}

TEST(JSONValueParse, NumbersBeyondTheLargestDoubleAreUnsupported) {
    // 1.7976931348623159e308 is just above the largest double. The exponent 99999999999 does not
    // even fit in 32 bits. The row of 400 nines shows that an integer literal, though it may keep
    // its digits, must still be within the range of a double.
    const std::string texts[] = {
        "1e400",
        "-1e400",
        R"([1,{"a":1e400}])",
        "1.7976931348623159e308",
        "1e99999999999",
        std::string(400, '9'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseErrorMessage(text), "Unsupported JSON value");
    }
    // The largest double itself is accepted, so the limit lies right above it.
    EXPECT_EQ(JSONValue::parse("1.7976931348623157e308"), JSONValue(std::numeric_limits<double>::max()));
}

TEST(JSONValueParse, InvalidTextThrows) {
    // Common extensions such as comments, trailing commas, single quotes and unquoted keys are
    // refused. So are the byte 0xff, which does not occur in UTF-8, a lead byte 0xc3 with nothing
    // after it, a raw tab inside a string, and a high surrogate without its partner.
    const std::string texts[] = {
        "",
        "   ",
        "[1,]",
        R"({"a":1,})",
        "// comment\n1",
        "/* comment */ 1",
        "NaN",
        "Infinity",
        "-Infinity",
        "'single'",
        R"("unterminated)",
        "[1] 2",
        "01",
        "+1",
        ".5",
        "1.",
        R"({"a"})",
        R"({a:1})",
        "[1 2]",
        "tru",
        R"("\x")",
        "\"\xff\"",
        "\"\xc3\"",
        "\"tab\there\"",
        R"("\ud800")",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JSONValue::parse(text), JSONError);
    }
}

TEST(JSONValueParse, NestingIsBoundedByMaxDepth) {
    // The bound is inclusive: maxDepth levels parse and one more throws.
    EXPECT_EQ(JSONValue::parse(nestedArrayText(JSONValue::maxDepth)), nestedArrays(JSONValue::maxDepth));
    EXPECT_THROW(JSONValue::parse(nestedArrayText(JSONValue::maxDepth + 1)), JSONError);
    const std::string recordDeep = nestedArrayText(JSONValue::maxRecordDepth);
    EXPECT_EQ(JSONValue::parse(recordDeep, JSONValue::maxRecordDepth),
              nestedArrays(JSONValue::maxRecordDepth));
    // Without a second argument the parser uses the smaller bound, so text the writer accepts is
    // not always readable by default.
    EXPECT_THROW(JSONValue::parse(recordDeep), JSONError);

    // Unclosed bombs: refused at the bound, without recursing through the rest.
    EXPECT_THROW(JSONValue::parse(std::string(100000, '[')), JSONError);
    // Objects count towards the same bound as arrays, so a chain of them must be refused as well.
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += R"({"a":)";
    EXPECT_THROW(JSONValue::parse(objects), JSONError);
}

TEST(JSONValueParse, CanonicalTextOfParsedDocument) {
    // Brings the rules together in one document: spaces go, keys are sorted, 1.0 becomes 1, 2.5e0
    // becomes 2.5, the escaped slash becomes plain and -0 loses its sign.
    JSONValue value = JSONValue::parse(R"( { "b" : [ 1.0 , 2.5e0, "x\/y" ] , "a" : { } , "c\t" : -0 } )");
    EXPECT_EQ(value.canonicalString(), R"({"a":{},"b":[1,2.5,"x/y"],"c\t":0})");
}

// ---------------------------------------------------------------------------------------------
// Round trip

TEST(JSONValueRoundTrip, CanonicalTextReadsBackAsTheSameDouble) {
    // The picked values sit where forms change or precision is tight: around 1e-6 and 1e15, at
    // 2^53, and at the smallest and largest doubles, including subnormal ones.
    std::vector<double> values = {
        0.1,
        1.0 / 3,
        -2.0 / 3,
        3.141592653589793,
        1e-6,
        9.99e-7,
        1e-7,
        5e-324,
        std::numeric_limits<double>::denorm_min() * 3,
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        std::nextafter(1e15, 0.0),
        1e15,
        1e15 + 0.5,
        9007199254740992.0,
        9007199254740994.0,
        1152921504606846976.0,
        1e21,
        1e22,
        1e23,
        123456789.125,
        -1e-300,
        0.30000000000000004,
        2.2250738585072011e-308,
    };
    // Random bit patterns reach digit strings that no hand-picked table does.
    std::mt19937_64 random(20240601);
    while (values.size() < 20000) {
        // Taking 64 random bits as a double spreads the values over all exponents, where a uniform
        // range would give mostly large ones. NaN and the infinities are skipped because they have
        // no text to read back.
        double x = std::bit_cast<double>(random());
        if (std::isfinite(x)) values.push_back(x);
    }
    for (double x : values) {
        std::string text = JSONValue(x).canonicalString();
        JSONValue back = JSONValue::parse(text);
        // ASSERT ends the test at the first bad value instead of reporting thousands; the rendered
        // text is printed with it.
        ASSERT_EQ(back.numberValue(), x) << text;
        ASSERT_EQ(back, JSONValue(x)) << text;
        ASSERT_EQ(back.canonicalString(), text);
    }
}

TEST(JSONValuePretty, BoundedFormCutsAtACharacterBoundary) {
    const JSONValue small = JSONValue::object({{"a", 1}});
    // A limit larger than the text changes nothing and adds no mark.
    EXPECT_EQ(small.prettyString(1000), small.prettyString());

    // Each item is three letters of two bytes, so the full text is far longer than the limit and
    // full of places where a cut could split a letter.
    JSONArray items;
    for (int i = 0; i < 1000; ++i)
        items.push_back(JSONValue("\xC3\xA9\xC3\xA9\xC3\xA9"));
    const std::string cut = JSONValue(std::move(items)).prettyString(101);
    ASSERT_TRUE(cut.ends_with("\n\xE2\x80\xA6"));
    // The mark is a newline and a three-byte ellipsis, four bytes in all. It comes on top of the
    // limit, so only the text before it is measured.
    const std::string body = cut.substr(0, cut.size() - 4);
    EXPECT_LE(body.size(), 101u);
    // No half of a two-byte letter before the mark.
    EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xE0, 0xC0);

    // A limit does not soften the failure rule: the result is "null", not a cut text of the part
    // before the bad number.
    const JSONValue nonFinite = JSONValue::array({JSONValue(std::nan(""))});
    EXPECT_EQ(nonFinite.prettyString(1000), "null");
}
