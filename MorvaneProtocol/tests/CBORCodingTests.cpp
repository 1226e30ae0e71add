/*
 * Checks how records, plain values and JSON values turn into CBOR bytes and back. Small records
 * made for the tests pin exact bytes, error kinds, messages and coding paths, while approval
 * requests and agent events show that real records survive the trip. Most tests run through three
 * helpers: a value goes to bytes, bytes go to a value, or bytes go to the error they cause, with
 * hex text standing for the bytes on either side. The last two tests hand bytes to Python's cbor2
 * and read back what it writes, so that a mistake shared by our encoder and decoder would still
 * show.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"

// Records of their own live in morvane itself: the generic comparison is found through the
// record's namespace.
namespace morvane {

// The fields are declared b before a on purpose: encoded bytes that start with "a" prove that keys
// are sorted, not written in order of declaration.
struct CBORPair {
    std::int64_t b = 0;
    std::string a;
};
BOOST_DESCRIBE_STRUCT(CBORPair, (), (b, a))

struct CBOROptional {
    // An empty optional field writes no key at all, so the empty record is the one byte A0, a map
    // of no pairs.
    std::optional<std::string> a;
};
BOOST_DESCRIBE_STRUCT(CBOROptional, (), (a))

struct CBORRequiredText {
    std::string a;
};
BOOST_DESCRIBE_STRUCT(CBORRequiredText, (), (a))

struct CBORInteger {
    std::int64_t a = 0;
};
BOOST_DESCRIBE_STRUCT(CBORInteger, (), (a))

struct CBORMixed {
    // The keys run from one to five characters, with ties at lengths one and two, so their order
    // depends on both length and bytes. The field types cover narrow and wide numbers, bytes, a
    // date, a map and optional items.
    float f = 0;
    double d = 0;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::vector<std::uint8_t> blob;
    Date at;
    std::map<std::string, bool> flags;
    std::vector<std::optional<std::int32_t>> slots;
};
BOOST_DESCRIBE_STRUCT(CBORMixed, (), (f, d, i8, u16, blob, at, flags, slots))

namespace {

CBORBytes encoded(const auto& v) {
    return CBOREncoder().encode(v);
}

template <class T> T decoded(const CBORBytes& bytes) {
    return CBORDecoder().decode<T>(bytes);
}

// Returns the CodingError that decoding as T throws, so a test can look at its kind, path and
// text. An exception of another type is not caught here and fails the test in the framework.
template <class T> CodingError cborDecodeError(const CBORBytes& bytes) {
    try {
        (void)decoded<T>(bytes);
    } catch (const CodingError& e) {
        return e;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value must still be
    // returned; the caller's own checks then run against this placeholder.
    ADD_FAILURE() << "decoded without error";
    return CodingError(CodingError::Kind::invalidValue, "none");
}

// Gives upper-case digits, two per byte, so expected strings in this form must be upper case too.
std::string hex(const CBORBytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        // Two digits and the terminating null.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

// Takes digits of either case, which matters because Python's hex() gives lower case. An odd last
// digit is dropped, and a pair whose first character is no hex digit makes std::stoi throw.
// Writing the bound as i + 1 < size keeps empty text from wrapping around below zero.
CBORBytes fromHex(std::string_view text) {
    CBORBytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Every field is set, both optional ones included. The fractions .25 and 0.5 are exact in binary,
// so the round trip can be compared with plain equality.
ApprovalRequest sampleApprovalRequest() {
    return ApprovalRequest{
        .id = ApprovalID("A-1"),
        .sessionID = SessionID("S-1"),
        .toolCallID = "toolu_01",
        .toolName = "Bash",
        .input = JSONValue::object({{"command", "rm -rf build"}, {"timeout", 30}, {"ratio", 0.5}}),
        .title = "Run rm -rf build",
        .risk = Risk::destructive,
        .suggested = Decision::deny("too broad"),
        .createdAt = Date::fromReferenceSeconds(760000000.25),
    };
}

// The content mixes text outside ASCII, a null, a negative integer and 1e20, which lies above the
// largest 64-bit integer (about 1.8e19) and so can only travel as a float.
AgentEvent sampleEvent() {
    return AgentEvent{SessionID("S-1"),
                      std::uint64_t{1} << 60,
                      Date::fromReferenceSeconds(760000000.25),
                      BackendID::claudeCode,
                      "user",
                      kind::ToolResult{{.toolCallID = "toolu_01",
                                        .content = JSONValue::array({"line \xE2\x9C\x93", nullptr, -3, 1e20}),
                                        .isError = true}}};
}

TEST(CBORCoding, RecordMapsAreSortedAndShortest) {
    // A2 opens a map of two pairs; 61 61 is the key "a" with 61 78, "x"; 61 62 is the key "b" with
    // 01.
    EXPECT_EQ(hex(encoded(CBORPair{.b = 1, .a = "x"})), "A2616161786162"
                                                        "01");
    EXPECT_EQ(hex(encoded(CBOROptional{})), "A0");
    EXPECT_EQ(hex(encoded(CBOROptional{.a = "x"})), "A161616178");
    // A value that is not a record stands alone.
    EXPECT_EQ(hex(encoded(std::optional<std::string>())), "F6");
    // A negative n is carried as -1 - n: for -128 that is 127, or 7F, behind the head 38. The
    // smallest Int64 below works the same way and carries 2^63 - 1.
    EXPECT_EQ(hex(encoded(std::int8_t{-128})), "387F");
    EXPECT_EQ(hex(encoded(std::numeric_limits<std::uint64_t>::max())), "1BFFFFFFFFFFFFFFFF");
    EXPECT_EQ(hex(encoded(std::numeric_limits<std::int64_t>::min())), "3B7FFFFFFFFFFFFFFF");
    // A float is widened to a double before it is written, so the low digits are those of 0.1f (99
    // 99 A0 00 00 00), not those of the double 0.1.
    EXPECT_EQ(hex(encoded(0.1f)), "FB3FB99999A0000000");
    // Bytes become an array of integers: 82 for two items, 01 within its own head, and FF behind
    // 18 because values from 24 up need an extra byte.
    EXPECT_EQ(hex(encoded(CBORBytes{0x01, 0xFF})), "820118FF");
    EXPECT_EQ(hex(encoded(CBORBytes{})), "80");
    EXPECT_EQ(hex(encoded(Date::fromReferenceSeconds(0))), "FB0000000000000000");
    // Shorter keys go first, then bytewise: "a" with 2, "b" with 1, and "aa" with 0 last, although
    // "aa" sorts before "b" as plain text.
    EXPECT_EQ(hex(encoded(std::map<std::string, int>{{"aa", 0}, {"b", 1}, {"a", 2}})), "A3616102616201626161"
                                                                                       "00");
}

TEST(CBORCoding, StoringAKeyAgainReplacesItInPlace) {
    using F = CodingFormat<CBORValue>;
    // The tree keeps the order in which keys were first stored; sorting happens when it is
    // written. So "z" stays in front and only its value changes from 1 to 3.
    CBORValue map = F::object();
    F::set(map, "z", CBORValue::integer(1));
    F::set(map, "a", CBORValue::integer(2));
    F::set(map, "z", CBORValue::integer(3));
    ASSERT_EQ(map.mapValue()->size(), 2u);
    EXPECT_EQ(map.mapValue()->front(), (std::pair<CBORValue, CBORValue>{"z", CBORValue::integer(3)}));
}

TEST(CBORCoding, KeyedReadingRules) {
    // The last of repeated keys wins; keys of other cases are ignored.
    EXPECT_EQ(decoded<CBORInteger>(fromHex("A2616101616102")).a, 2);
    // The map pairs the integer key 1 with 0 and "a" with 5. The integer key is passed over and
    // does not make the record fail.
    EXPECT_EQ(decoded<CBORInteger>(fromHex("A20100616105")).a, 5);
    // Keys match under canonical equivalence: e + combining acute finds the precomposed letter.
    const CBORValue accented(CBORMap{{"cafe\xCC\x81", CBORValue(true)}});
    ASSERT_NE(CodingFormat<CBORValue>::member(accented, "caf\xC3\xA9"), nullptr);
    // Equivalence is not a prefix match: the stored bytes begin with "cafe", yet the plain word
    // must not find them.
    EXPECT_EQ(CodingFormat<CBORValue>::member(accented, "cafe"), nullptr);
    struct Row {
        std::string hex;
        std::optional<std::string> a;
    };
    // Null (F6), undefined (F7) and a missing key all read as no value, while empty text (60) is a
    // value of its own. The last row adds a key "b" that the record does not know, which is
    // ignored.
    for (const Row& row : std::vector<Row>{
             {"A16161F6", {}}, {"A16161F7", {}}, {"A0", {}}, {"A1616160", ""}, {"A2616161786162F5", "x"}})
        EXPECT_EQ(decoded<CBOROptional>(fromHex(row.hex)).a, row.a) << row.hex;

    const CodingError missing = cborDecodeError<CBORRequiredText>(fromHex("A0"));
    EXPECT_EQ(missing.kind(), CodingError::Kind::keyNotFound);
    // For a missing key the path names that key itself, not just the record around it.
    EXPECT_EQ(missing.codingPath(), "a");
    // A present value of the wrong kind still fails an optional field.
    const CodingError wrong = cborDecodeError<CBOROptional>(fromHex("A1616105"));
    EXPECT_EQ(wrong.kind(), CodingError::Kind::typeMismatch);
    EXPECT_EQ(wrong.debugDescription(), "Cannot decode String from unsigned(5)");
    EXPECT_EQ(wrong.codingPath(), "a");
    // A byte string is never text, nor raw bytes.
    EXPECT_EQ(cborDecodeError<CBORRequiredText>(fromHex("A161614161")).kind(),
              CodingError::Kind::typeMismatch);
    EXPECT_EQ(cborDecodeError<CBORBytes>(fromHex("4201FF")).debugDescription(),
              "Expected unkeyed container, got bytes(2 bytes)");
    // A record must come from a map; 81 01 is an array holding 1.
    EXPECT_EQ(cborDecodeError<CBORPair>(fromHex("8101")).kind(), CodingError::Kind::typeMismatch);
}

TEST(CBORCoding, NumbersReadAcrossCases) {
    // 18 05 spends an extra byte on a 5 that fits in the head. Longer heads than needed are read
    // for their value, though never written.
    EXPECT_EQ(decoded<std::int64_t>(fromHex("1805")), 5);
    EXPECT_EQ(decoded<double>(fromHex("F93C00")), 1.0);
    // 39 03 E7 carries 999, and -1 - 999 is -1000: an integer is accepted where a double is
    // wanted.
    EXPECT_EQ(decoded<double>(fromHex("3903E7")), -1000.0);
    // The float 5.0 reads as an integer because it is whole; 5.1 is refused further down.
    EXPECT_EQ(decoded<std::int64_t>(fromHex("FB4014000000000000")), 5);
    EXPECT_EQ(decoded<std::uint64_t>(fromHex("1B8000000000000000")), std::uint64_t{1} << 63);
    EXPECT_EQ(decoded<std::int64_t>(fromHex("3B7FFFFFFFFFFFFFFF")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decoded<std::uint8_t>(fromHex("18FF")), 255);
    EXPECT_EQ(decoded<std::uint64_t>(fromHex("F90000")), 0u);
    // The double nearest to 0.1 is not exactly a float, so narrowing may round here; integer
    // targets get no such leeway.
    EXPECT_EQ(decoded<float>(fromHex("FB3FB999999999999A")), 0.1f);
    EXPECT_EQ(decoded<CBORBytes>(fromHex("820118FF")), (CBORBytes{0x01, 0xFF}));
    // The items are the half floats 1.0 and 255.0. Whole floats in the range of a byte pass as
    // bytes, just as they do for a single integer.
    EXPECT_EQ(decoded<CBORBytes>(fromHex("82F93C00F95BF8")), (CBORBytes{0x01, 0xFF}));

    struct Failure {
        std::string hex;
        CodingError::Kind kind;
        std::string description; // empty: the kind is enough
    };
    const auto mismatch = CodingError::Kind::typeMismatch;
    const auto corrupted = CodingError::Kind::dataCorrupted;
    // The first argument is there only for its type, which picks the decoding target; its value is
    // never read. Each failure prints its row's hex, since all rows share one line of code.
    auto check = [](auto type, const std::vector<Failure>& rows) {
        using T = decltype(type);
        for (const auto& row : rows) {
            const CodingError e = cborDecodeError<T>(fromHex(row.hex));
            EXPECT_EQ(e.kind(), row.kind) << row.hex << ": " << e.what();
            if (!row.description.empty()) EXPECT_EQ(e.debugDescription(), row.description) << row.hex;
        }
    };
    // The kind tells two failures apart: a value that is no integer (5.1, NaN, text, a bool, null)
    // is a mismatch, while a number beyond the range, infinity included, is corrupted data. 3B 80
    // and seven zero bytes means -1 - 2^63, one below the smallest Int64.
    check(std::int64_t{}, {
                              {"FB4014666666666666", mismatch, "Cannot decode Int64 from float(5.1)"},
                              {"1B8000000000000000", corrupted, "Int64 overflow"},
                              {"3B8000000000000000", corrupted, "Int64 overflow"},
                              {"FB43E0000000000000", corrupted, ""}, // 2^63
                              {"F97C00", corrupted, ""},             // infinity
                              {"F97E00", mismatch, ""},              // NaN
                              {"6131", mismatch, "Cannot decode Int64 from text(\"1\")"},
                              {"F5", mismatch, ""},
                              {"F6", mismatch, ""},
                          });
    // Below zero counts as a mismatch, as an integer or as -1.0, while 2^64 is merely too large
    // and so corrupted. The message shows the carried number: -1 appears as negative(0).
    check(std::uint64_t{}, {
                               {"20", mismatch, "Cannot decode UInt64 from negative(0)"},
                               {"FBBFF0000000000000", mismatch, ""},  // -1.0
                               {"FB43F0000000000000", corrupted, ""}, // 2^64
                               {"FB3FE0000000000000", mismatch, ""},  // 0.5
                           });
    check(std::uint8_t{}, {{"190100", corrupted, ""}, {"20", mismatch, ""}});
    // Both values are one step outside the range: 2^31, and -1 - 2^31.
    check(std::int32_t{}, {{"1A80000000", corrupted, ""}, {"3A80000000", corrupted, ""}});
    check(double{}, {{"F5", mismatch, "Cannot decode Double from bool(true)"}, {"40", mismatch, ""}});
    // Bools and numbers never stand in for each other, in either direction: 1 is not true, and the
    // row above refuses true as a double.
    check(bool{}, {{"01", mismatch, "Cannot decode Bool from unsigned(1)"}});
    check(CBORBytes{}, {{"81190100", corrupted, ""}, {"8120", mismatch, ""}, {"A0", mismatch, ""}});
}

// A byte buffer is an array of unsigned integers, one per byte, never a byte string; an array that
// holds anything but integers from 0 to 255 fails at its first such item, by its index.
TEST(CBORCoding, ByteBuffersAreArraysOfUnsignedIntegers) {
    struct Trip {
        CBORBytes bytes;
        std::string wire;
    };
    // Holds each byte value once, from 255 down to 0. 256 items need a two-byte count, hence the
    // head 99 01 00.
    CBORBytes every(256);
    for (std::size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<std::uint8_t>(255 - i);
    std::string everyWire = "990100";
    // Builds the expected bytes by the rule itself: below 24 the value is its own head, from 24 up
    // it follows 18. The rows below probe both sides of that edge with 17 and 18 in hex.
    for (std::uint8_t byte : every)
        everyWire += byte < 24 ? hex({byte}) : "18" + hex({byte});
    for (const Trip& trip : std::vector<Trip>{{{}, "80"},
                                              {{0x00}, "8100"},
                                              {{0x17}, "8117"},
                                              {{0x18}, "811818"},
                                              {{0xFF}, "8118FF"},
                                              {{0x00, 0x17, 0x18, 0xFF}, "840017181818FF"},
                                              {every, everyWire}}) {
        EXPECT_EQ(hex(encoded(trip.bytes)), trip.wire);
        EXPECT_EQ(decoded<CBORBytes>(fromHex(trip.wire)), trip.bytes) << trip.wire;
        // The same bytes go once more through a record's field, with the other fields left at
        // their defaults.
        const CBORMixed record{.blob = trip.bytes};
        EXPECT_EQ(decoded<CBORMixed>(encoded(record)).blob, trip.bytes) << trip.wire;
    }

    struct Failure {
        std::string wire;
        CodingError::Kind kind;
        std::string description;
        std::string path;
    };
    const auto corrupted = CodingError::Kind::dataCorrupted;
    const auto mismatch = CodingError::Kind::typeMismatch;
    const std::string tooLarge = "Number does not fit in an unsigned integer.";
    // The path gives the position of the first bad item: 83 01 02 19 01 00 holds 1, 2 and 256, so
    // it fails at Index 2. When the value is no array at all, no item is reached and the path
    // stays empty. Item errors name UInt64 although the target holds bytes.
    for (const Failure& row : std::vector<Failure>{
             {"830102190100", corrupted, tooLarge, "Index 2"},
             {"811A00010000", corrupted, tooLarge, "Index 0"},
             {"8301616102", mismatch, "Cannot decode UInt64 from text(\"a\")", "Index 1"},
             {"820120", mismatch, "Cannot decode UInt64 from negative(0)", "Index 1"},
             {"8201F93E00", mismatch, "Cannot decode UInt64 from float(1.5)", "Index 1"},
             {"82018102", mismatch, "Cannot decode UInt64 from array(1 items)", "Index 1"},
             {"A0", mismatch, "Expected unkeyed container, got map(0 pairs)", ""},
             {"4201FF", mismatch, "Expected unkeyed container, got bytes(2 bytes)", ""},
         }) {
        const CodingError e = cborDecodeError<CBORBytes>(fromHex(row.wire));
        EXPECT_EQ(e.kind(), row.kind) << row.wire << ": " << e.what();
        EXPECT_EQ(e.debugDescription(), row.description) << row.wire;
        EXPECT_EQ(e.codingPath(), row.path) << row.wire;
    }
    // Inside a record, behind the field's key.
    CBORValue tree = toCBOR(CBORMixed{});
    // Starting from a complete default record leaves the blob as the only thing wrong. Its key is
    // already in the tree, so the call replaces that value.
    CodingFormat<CBORValue>::set(tree, "blob",
                                 CBORValue(CBORArray{CBORValue::integer(7), CBORValue::integer(256)}));
    CBORBytes wire;
    tree.write(wire);
    const CodingError inRecord = cborDecodeError<CBORMixed>(wire);
    EXPECT_EQ(inRecord.debugDescription(), tooLarge);
    EXPECT_EQ(inRecord.codingPath(), "blob.Index 1");
}

TEST(CBORCoding, ParseFailuresComeBeforeAnyRecordCode) {
    auto parseKind = [](const CBORBytes& bytes) {
        try {
            (void)decoded<std::int64_t>(bytes);
        } catch (const CBORParseError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no parse error";
        // No row below expects this kind, so input that parses without error fails the comparison
        // as well.
        return CBORParseError::Kind::invalidUTF8;
    };
    // The first byte alone would decode as 1, but the decoder demands that one item fill the whole
    // input.
    EXPECT_EQ(parseKind(fromHex("0100")), CBORParseError::Kind::trailingBytes);
    EXPECT_EQ(parseKind({}), CBORParseError::Kind::truncated);
    EXPECT_EQ(parseKind(fromHex("9F01FF")), CBORParseError::Kind::indefiniteLengthUnsupported);
    EXPECT_EQ(parseKind(fromHex("C11A00000000")), CBORParseError::Kind::unsupportedAdditionalInfo);
}

TEST(CBORCoding, MixedRecordRoundTripsExactly) {
    // Values at the edges: a negative zero, the smallest Int8, the largest UInt16, a negative time
    // with a fraction, and an empty slot between two filled ones. Unlike an empty optional field,
    // an empty slot must be kept, or the items after it would move up.
    const CBORMixed value{.f = 0.1f,
                          .d = -0.0,
                          .i8 = -128,
                          .u16 = 65535,
                          .blob = {0, 1, 254, 255},
                          .at = Date::fromReferenceSeconds(-978307200.5),
                          .flags = {{"on", true}, {"off", false}},
                          .slots = {1, std::nullopt, -7}};
    const CBORMixed back = decoded<CBORMixed>(encoded(value));
    EXPECT_EQ(back.f, value.f);
    // -0.0 == 0.0 is true, so only the sign bit shows whether the sign survived.
    EXPECT_TRUE(std::signbit(back.d));
    EXPECT_EQ(back.i8, -128);
    EXPECT_EQ(back.u16, 65535);
    EXPECT_EQ(back.blob, value.blob);
    EXPECT_EQ(back.at.secondsSinceReferenceDate(), value.at.secondsSinceReferenceDate());
    EXPECT_EQ(back.flags, value.flags);
    EXPECT_EQ(back.slots, value.slots);
    // Deterministic: the same record, the same bytes.
    EXPECT_EQ(encoded(back), encoded(value));
}

TEST(CBORCoding, RealRecordsRoundTrip) {
    const ApprovalRequest request = sampleApprovalRequest();
    EXPECT_EQ(decoded<ApprovalRequest>(encoded(request)), request);
    ApprovalRequest bare = request;
    bare.toolCallID.reset();
    bare.suggested.reset();
    bare.input = JSONValue(); // a null input is a value and is kept
    const CBORValue tree = toCBOR(bare);
    // The sample has nine fields; dropping the two empty optionals leaves seven, with the null
    // input still among them.
    EXPECT_EQ(tree.mapValue()->size(), 7u);
    EXPECT_EQ(decoded<ApprovalRequest>(encoded(bare)), bare);

    const AgentEvent event = sampleEvent();
    const CBORBytes bytes = encoded(event);
    EXPECT_EQ(decoded<AgentEvent>(bytes), event);
    // seq is an exact unsigned integer, far above 2^53.
    EXPECT_EQ(decoded<AgentEvent>(bytes).seq, std::uint64_t{1} << 60);
    // The kind is one nested map, its "type" beside the payload's keys.
    const CBORValue parsed = CBORDecoder::parse(bytes);
    // Reading the tree directly checks the layout on the wire, which a round trip alone would not
    // show.
    const CBORValue* kind = CodingFormat<CBORValue>::member(parsed, "kind");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(*CodingFormat<CBORValue>::member(*kind, "type"), CBORValue("toolResult"));
    EXPECT_EQ(*CodingFormat<CBORValue>::member(*kind, "isError"), CBORValue(true));
}

TEST(CBORCoding, TheDeepestOutsideValueAnEventCarriesReadsBack) {
    // The deepest JSON value outside input may hold, as a tool result's content.
    std::string text(JSONValue::maxDepth, '[');
    // As many closing brackets as opening ones: arrays nested to the limit, the innermost empty.
    text += std::string(JSONValue::maxDepth, ']');
    AgentEvent event = sampleEvent();
    // The content sits inside the kind's map, itself inside the event's map, so the bytes nest
    // deeper than the JSON text does. The CBOR depth limit must leave room for those outer levels.
    event.kind = kind::ToolResult{{.toolCallID = "t", .content = JSONValue::parse(text)}};
    const CBORBytes bytes = encoded(event);
    const AgentEvent back = decoded<AgentEvent>(bytes);
    EXPECT_EQ(back, event);
    EXPECT_EQ(toJSONText(back), toJSONText(event));
}

TEST(CBORCoding, JSONValuesTakeTheirCBORForms) {
    struct Row {
        JSONValue json;
        std::string hex;
    };
    // Whole numbers are written as integers up to 999999999999999, but 1e15 already takes the
    // float form, as do fractions and infinity.
    const std::vector<Row> rows = {
        {JSONValue(3.0), "03"},
        {JSONValue(-2.5), "FBC004000000000000"},
        {JSONValue(-1.0), "20"},
        {JSONValue(999999999999999.0), "1B00038D7EA4C67FFF"},
        {JSONValue(1e15), "FB430C6BF526340000"},
        {JSONValue(std::numeric_limits<double>::infinity()), "FB7FF0000000000000"},
        {JSONValue(), "F6"},
        {JSONValue::object({{"b", true}, {"a", JSONValue::array({"x"})}}), "A2616181617861"
                                                                           "62F5"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(hex(encoded(row.json)), row.hex) << row.json.canonicalString();

    // Integers, halves and undefined read back as JSON; a duplicate key keeps its last value.
    EXPECT_EQ(decoded<JSONValue>(fromHex("A3616101616102616282F93800F7")),
              JSONValue::object({{"a", 2}, {"b", JSONValue::array({0.5, nullptr})}}));
    // -2^63 is a power of two and therefore exact as a double, so nothing is lost here.
    EXPECT_EQ(decoded<JSONValue>(fromHex("3B7FFFFFFFFFFFFFFF")), JSONValue(-9223372036854775808.0));
    // JSON has no form for a byte string (41 01), for an integer key (A1 01 02), or for a null
    // key, here two arrays deep. The whole value is refused, not just the odd part.
    for (const char* unsupported : {"4101", "A10102", "8181A1F600"}) {
        const CodingError e = cborDecodeError<JSONValue>(fromHex(unsupported));
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted) << unsupported;
        EXPECT_EQ(e.debugDescription(), "Unsupported JSON value") << unsupported;
    }
}

// ---------------------------------------------------------------------------------------------
// Interop with an independent CBOR implementation (Python's cbor2, Debian's python3-cbor2).

TEST_F(CBORPeer, PeerReadsWhatWeWrite) {
    const CBORBytes request = encoded(sampleApprovalRequest());
    // The script gets the bytes as a file and compares plain Python values. Its error output is
    // captured along with its normal output, so a failed assert shows up in the text compared
    // below.
    const std::string out = runPython(R"(
import sys, cbor2
v = cbor2.loads(open(sys.argv[1], 'rb').read())
assert v == {"id": "A-1", "sessionID": "S-1", "toolCallID": "toolu_01", "toolName": "Bash",
             "input": {"command": "rm -rf build", "ratio": 0.5, "timeout": 30},
             "title": "Run rm -rf build", "risk": "destructive",
             "suggested": {"type": "deny", "reason": "too broad"}, "createdAt": 760000000.25}, v
# Maps come out in deterministic order (shortest key first, then bytewise); the peer keeps the
# order it read.
canonical = lambda keys: sorted(keys, key=lambda k: (len(k.encode()), k.encode()))
for m in (v, v["input"], v["suggested"]):
    assert list(m.keys()) == canonical(m.keys()), list(m.keys())
print("ok")
)",
                                      request);
    EXPECT_EQ(out, "ok\n");

    const CBORMixed mixed{.f = 0.1f,
                          .d = 1.5,
                          .i8 = -1,
                          .u16 = 300,
                          .blob = {1, 255},
                          .at = Date::fromReferenceSeconds(2.5),
                          .flags = {{"x", true}},
                          .slots = {std::nullopt, 4}};
    // The expected "f" is 0.1 packed to a single and unpacked again, the same widening our encoder
    // does. The script prints the bytes back in lower case; they must begin with a8 for eight
    // pairs, then 61 64 for the key "d".
    const std::string mixedOut = runPython(R"(
import sys, cbor2, struct
data = open(sys.argv[1], 'rb').read()
v = cbor2.loads(data)
assert v == {"f": struct.unpack('f', struct.pack('f', 0.1))[0], "d": 1.5, "i8": -1, "u16": 300,
             "blob": [1, 255], "at": 2.5, "flags": {"x": True}, "slots": [None, 4]}, v
print(data.hex())
)",
                                           encoded(mixed));
    // Keys come out shortest first, then bytewise: "d", "f", "at", "i8", "u16", "blob", "flags", "slots".
    EXPECT_EQ(mixedOut.substr(0, 6), "a86164") << mixedOut;
}

// The event carries a key that the record lacks, holding a byte string, which must be skipped. Its
// seq of 2^63 + 5 is too large for a signed integer and would be rounded by a double, whose steps
// there are 2048 wide.
TEST_F(CBORPeer, WeReadWhatThePeerWrites) {
    // The peer picks its own widths: half and single floats, non-shortest map order.
    const std::string out = runPython(R"(
import cbor2
event = {"kind": {"type": "note", "text": "hi \u2713"}, "seq": 2**63 + 5, "at": 760000000.25,
         "backend": "claudeCode", "sessionID": "S-1", "unknown": [b"\x00", 1.5]}
print(cbor2.dumps(event).hex())
print(cbor2.dumps(event, canonical=True).hex())
print(cbor2.dumps({"f": 1.5, "d": 0.1, "i8": -128, "u16": 65535, "blob": [0, 255], "at": 0,
                   "flags": {}, "slots": [None, -3]}, canonical=True).hex())
)");
    std::vector<std::string> lines;
    // Splits at newlines and takes only lines that end in one; print ends each of the three with
    // one.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // Stops the test here if a line is missing, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 3u) << out;
    const AgentEvent expected{SessionID("S-1"),
                              (std::uint64_t{1} << 63) + 5,
                              Date::fromReferenceSeconds(760000000.25),
                              BackendID::claudeCode,
                              std::nullopt,
                              kind::Note{{.text = "hi \xE2\x9C\x93"}}};
    // The first two lines hold the same event, once in the peer's default form and once in its
    // canonical form; both must give the same record.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(decoded<AgentEvent>(fromHex(lines[i])), expected) << lines[i];
    // The peer's canonical form shortens floats (F9 3E00 for 1.5); the record still reads.
    EXPECT_NE(lines[2].find("f93e00"), std::string::npos) << lines[2];
    const CBORMixed mixed = decoded<CBORMixed>(fromHex(lines[2]));
    EXPECT_EQ(mixed.f, 1.5f);
    // 0.1 has no exact shorter form, so the peer keeps it as a double and it comes back exactly.
    EXPECT_EQ(mixed.d, 0.1);
    EXPECT_EQ(mixed.i8, -128);
    EXPECT_EQ(mixed.u16, 65535);
    EXPECT_EQ(mixed.blob, (CBORBytes{0, 255}));
    // The peer wrote the time as the integer 0, not as a float; a date accepts either.
    EXPECT_EQ(mixed.at.secondsSinceReferenceDate(), 0.0);
    EXPECT_EQ(mixed.slots, (std::vector<std::optional<std::int32_t>>{std::nullopt, -3}));
}

} // namespace
} // namespace morvane
