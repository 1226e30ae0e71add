#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneProtocol/CBORValue.h"

using morvane::CBORArray;
using morvane::CBORBytes;
using morvane::CBORMap;
using morvane::CBORParseError;
using morvane::CBORValue;
using Kind = CBORParseError::Kind;

namespace {

CBORBytes written(const CBORValue& v) {
    CBORBytes out;
    v.write(out);
    return out;
}

CBORValue parsedWhole(const CBORBytes& bytes) {
    std::int64_t pos = 0;
    CBORValue v = CBORValue::parseItem(bytes, pos);
    EXPECT_EQ(pos, static_cast<std::int64_t>(bytes.size()));
    return v;
}

CBORParseError parseError(const CBORBytes& bytes) {
    try {
        std::int64_t pos = 0;
        (void)CBORValue::parseItem(bytes, pos);
    } catch (const CBORParseError& e) {
        return e;
    }
    ADD_FAILURE() << "parsed without error";
    return CBORParseError(Kind::trailingBytes);
}

CBORValue u(std::uint64_t n) {
    return CBORValue(CBORValue::Unsigned{n});
}
CBORValue neg(std::uint64_t n) {
    return CBORValue(CBORValue::Negative{n});
}
CBORValue bits(std::uint64_t pattern) {
    return CBORValue(std::bit_cast<double>(pattern));
}

TEST(CBORValueWrite, EveryCaseInShortestForm) {
    struct Row {
        CBORValue value;
        CBORBytes bytes;
    };
    const std::vector<Row> rows = {
        {u(0), {0x00}},
        {u(23), {0x17}},
        {u(24), {0x18, 0x18}},
        {u(255), {0x18, 0xFF}},
        {u(256), {0x19, 0x01, 0x00}},
        {u(65535), {0x19, 0xFF, 0xFF}},
        {u(65536), {0x1A, 0x00, 0x01, 0x00, 0x00}},
        {u(4294967295u), {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {u(4294967296u), {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {u(UINT64_MAX), {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {neg(0), {0x20}},
        {neg(24), {0x38, 0x18}},
        {neg(0x7FFFFFFFFFFFFFFF), {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {CBORValue::integer(-128), {0x38, 0x7F}},
        {CBORValue::integer(INT64_MIN), {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {CBORValue("abc"), {0x63, 0x61, 0x62, 0x63}},
        {CBORValue(""), {0x60}},
        {CBORValue(CBORBytes{}), {0x40}},
        {CBORValue(CBORBytes{0x01, 0xFF}), {0x42, 0x01, 0xFF}},
        {CBORValue(CBORArray{}), {0x80}},
        {CBORValue(CBORMap{}), {0xA0}},
        {CBORValue(false), {0xF4}},
        {CBORValue(true), {0xF5}},
        {CBORValue(), {0xF6}},
        {CBORValue::undefined(), {0xF7}},
        {CBORValue(1.5), {0xFB, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Never shortened, not even where a half would hold the value exactly.
        {CBORValue(0.0), {0xFB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {CBORValue(-0.0), {0xFB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // A NaN's payload is written as held.
        {bits(0x7FF8000000000001), {0xFB, 0x7F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {CBORValue(CBORArray{u(1), CBORValue(CBORArray{u(2)})}), {0x82, 0x01, 0x81, 0x02}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(written(row.value), row.bytes) << row.value.description();
}

TEST(CBORValueWrite, MapsSortByEncodedKeyShortestFirst) {
    const CBORValue map(CBORMap{{"b", u(1)}, {"aa", u(0)}, {"a", u(2)}});
    EXPECT_EQ(written(map), (CBORBytes{0xA3, 0x61, 0x61, 0x02, 0x61, 0x62, 0x01, 0x62, 0x61, 0x61, 0x00}));

    // Keys of any case sort by their bytes: 0x01 < 0x20 (-1) < 0x61 "a".
    const CBORValue mixed(CBORMap{{"a", u(0)}, {neg(0), u(1)}, {u(1), u(2)}});
    EXPECT_EQ(written(mixed), (CBORBytes{0xA3, 0x01, 0x02, 0x20, 0x01, 0x61, 0x61, 0x00}));

    // A repeated key is written twice, in the order given; nested maps are sorted too.
    const CBORValue repeated(
        CBORMap{{"k", u(2)}, {"k", u(1)}, {"a", CBORValue(CBORMap{{"z", u(0)}, {"y", u(1)}})}});
    EXPECT_EQ(written(repeated), (CBORBytes{0xA3, 0x61, 0x61, 0xA2, 0x61, 0x79, 0x01, 0x61, 0x7A, 0x00, 0x61,
                                            0x6B, 0x02, 0x61, 0x6B, 0x01}));
}

TEST(CBORValueWrite, EqualValuesWriteIdenticalBytesWhateverTheBuildOrder) {
    const CBORValue a(CBORMap{{"seq", u(7)}, {"kind", "note"}, {"at", CBORValue(1.0)}});
    const CBORValue b(CBORMap{{"at", CBORValue(1.0)}, {"kind", "note"}, {"seq", u(7)}});
    EXPECT_EQ(written(a), written(b));
    EXPECT_EQ(parsedWhole(written(a)), parsedWhole(written(b)));
}

TEST(CBORValueParse, AcceptedForms) {
    struct Row {
        CBORBytes bytes;
        CBORValue value;
    };
    const std::vector<Row> rows = {
        {{0xF9, 0x3C, 0x00}, CBORValue(1.0)},
        {{0xF9, 0x7C, 0x00}, CBORValue(std::numeric_limits<double>::infinity())},
        {{0xF9, 0xFC, 0x00}, CBORValue(-std::numeric_limits<double>::infinity())},
        {{0xF9, 0x7E, 0x00}, bits(0x7FF8000000000000)},
        {{0xF9, 0xFE, 0x00}, bits(0xFFF8000000000000)},
        {{0xF9, 0x00, 0x01}, CBORValue(std::ldexp(1.0, -24))},
        {{0xF9, 0x80, 0x00}, CBORValue(-0.0)},
        {{0xF9, 0x7B, 0xFF}, CBORValue(65504.0)},
        {{0xFA, 0x3F, 0xC0, 0x00, 0x00}, CBORValue(1.5)},
        {{0xFA, 0x3D, 0xCC, 0xCC, 0xCD}, CBORValue(static_cast<double>(0.1f))},
        {{0xFB, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, CBORValue(1.5)},
        // Heads longer than needed are read for their value.
        {{0x18, 0x05}, u(5)},
        {{0x19, 0x00, 0x01}, u(1)},
        {{0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, u(2)},
        {{0x38, 0x18}, neg(24)},
        {{0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, neg(UINT64_MAX)},
        {{0x42, 0x01, 0xFF}, CBORValue(CBORBytes{0x01, 0xFF})},
        {{0x62, 0xC3, 0xA9}, CBORValue("\xC3\xA9")},
        {{0xF7}, CBORValue::undefined()},
        // Keys of any case, repeats kept in the order read.
        {{0xA1, 0x01, 0x02}, CBORValue(CBORMap{{u(1), u(2)}})},
        {{0xA2, 0x61, 0x61, 0x01, 0x61, 0x61, 0x02}, CBORValue(CBORMap{{"a", u(1)}, {"a", u(2)}})},
        {{0x82, 0x80, 0xA0}, CBORValue(CBORArray{CBORValue(CBORArray{}), CBORValue(CBORMap{})})},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parsedWhole(row.bytes), row.value) << row.value.description();
}

TEST(CBORValueParse, StopsAfterOneItem) {
    const CBORBytes bytes{0x01, 0x02, 0xFF};
    std::int64_t pos = 0;
    EXPECT_EQ(CBORValue::parseItem(bytes, pos), u(1));
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(CBORValue::parseItem(bytes, pos), u(2));
    EXPECT_EQ(pos, 2);
}

TEST(CBORValueParse, RejectsMalformedAndUnsupportedInput) {
    struct Row {
        CBORBytes bytes;
        CBORParseError error;
    };
    const auto unsupported = [](std::uint8_t major, std::uint8_t info) {
        return CBORParseError(Kind::unsupportedAdditionalInfo, major, info);
    };
    const std::vector<Row> rows = {
        {{}, CBORParseError(Kind::truncated)},
        {{0x19, 0x01}, CBORParseError(Kind::truncated)},
        {{0x1B, 0x00, 0x00}, CBORParseError(Kind::truncated)},
        {{0x62, 0x61}, CBORParseError(Kind::truncated)},
        {{0x82, 0x01}, CBORParseError(Kind::truncated)},
        // Inside an array of bytes: a one-byte argument missing, and a longer head cut short.
        {{0x83, 0x01, 0x02, 0x18}, CBORParseError(Kind::truncated)},
        {{0x82, 0x18, 0xFF, 0x19, 0x01}, CBORParseError(Kind::truncated)},
        {{0x82, 0x01, 0x1C}, unsupported(0, 28)},
        {{0xA1, 0x61, 0x61}, CBORParseError(Kind::truncated)},
        {{0xF9, 0x3C}, CBORParseError(Kind::truncated)},
        {{0xFA, 0x3F, 0xC0, 0x00}, CBORParseError(Kind::truncated)},
        {{0xFB, 0x3F}, CBORParseError(Kind::truncated)},
        // A length past the input, also one too large for a signed 64-bit count.
        {{0x5B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, CBORParseError(Kind::truncated)},
        {{0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61}, CBORParseError(Kind::truncated)},
        // A count of 2^36 items followed by a few: nothing is reserved for the claimed count.
        {{0x9B, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03},
         CBORParseError(Kind::truncated)},
        {{0xBB, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}, CBORParseError(Kind::truncated)},
        {{0x9B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, CBORParseError(Kind::truncated)},
        {{0x9B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, CBORParseError(Kind::truncated)},
        {{0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03},
         CBORParseError(Kind::truncated)},
        {{0x81, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x9B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         CBORParseError(Kind::truncated)},
        {{0x5F}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0x7F}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0x9F}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0xBF}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0x1F}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0x3F}, CBORParseError(Kind::indefiniteLengthUnsupported)},
        {{0x1C}, unsupported(0, 28)},
        {{0x3D}, unsupported(1, 29)},
        {{0x5E}, unsupported(2, 30)},
        {{0xC1, 0x01}, unsupported(6, 1)},
        {{0xD8, 0x20}, unsupported(6, 24)},
        {{0xF8, 0x20}, unsupported(7, 24)},
        {{0xE0}, unsupported(7, 0)},
        {{0xF3}, unsupported(7, 19)},
        {{0xFC}, unsupported(7, 28)},
        {{0xFF}, unsupported(7, 31)},
        // Errors deep inside containers end the parse as well.
        {{0x81, 0x81, 0xFF}, unsupported(7, 31)},
        {{0x62, 0xC3, 0x28}, CBORParseError(Kind::invalidUTF8)},
        {{0x61, 0xFF}, CBORParseError(Kind::invalidUTF8)},
        {{0xA1, 0x62, 0xC3, 0x28, 0x01}, CBORParseError(Kind::invalidUTF8)},
    };
    for (const auto& row : rows) {
        const CBORParseError error = parseError(row.bytes);
        EXPECT_EQ(error, row.error) << "input of " << row.bytes.size() << " bytes, got: " << error.what();
    }
}

TEST(CBORValueParse, NestingIsBoundedWithoutExhaustingTheStack) {
    auto nested = [](std::size_t depth) {
        CBORBytes bytes(depth, 0x81);
        bytes.push_back(0x00);
        return bytes;
    };
    EXPECT_NO_THROW(parsedWhole(nested(CBORValue::maxDepth - 1)));
    EXPECT_EQ(parseError(nested(CBORValue::maxDepth)), CBORParseError(Kind::nestingTooDeep));
    // Far deeper input fails the same way rather than crashing.
    EXPECT_EQ(parseError(nested(1'000'000)), CBORParseError(Kind::nestingTooDeep));
    CBORBytes maps;
    for (int i = 0; i < 100'000; ++i)
        maps.insert(maps.end(), {0xA1, 0x00});
    EXPECT_EQ(parseError(maps), CBORParseError(Kind::nestingTooDeep));
}

// A parse with an item budget refuses input that holds more items than it allows, wherever they
// sit, before it builds them; the budget counts every item, containers and keys included.
TEST(CBORValueParse, AnItemBudgetBoundsWhatIsBuilt) {
    struct Row {
        const char* name;
        CBORBytes bytes;
        std::uint64_t maxItems;
        bool refused;
    };
    CBORBytes wide{0x9A, 0x00, 0x01, 0x00, 0x00}; // an array of 65,536 zeros
    wide.resize(wide.size() + 65'536, 0x00);
    const std::vector<Row> rows = {
        {"a scalar within one", {0x00}, 1, false},
        {"an array and its two items", {0x82, 0x00, 0x00}, 3, false},
        {"one item over", {0x82, 0x00, 0x00}, 2, true},
        {"bytes of two-byte heads, all in", {0x83, 0x18, 0xFF, 0x00, 0x18, 0x18}, 4, false},
        {"bytes of two-byte heads, one over", {0x83, 0x18, 0xFF, 0x00, 0x18, 0x18}, 3, true},
        {"a map's keys count", {0xA1, 0x61, 0x61, 0x00}, 2, true},
        {"deep inside", {0x81, 0x81, 0x81, 0x81, 0x00}, 4, true},
        {"a wide array", wide, 64, true},
        {"a wide array without a budget", wide, CBORValue::unlimitedItems, false},
    };
    for (const auto& row : rows) {
        std::int64_t pos = 0;
        try {
            (void)CBORValue::parseItem(row.bytes, pos, row.maxItems);
            EXPECT_FALSE(row.refused) << row.name;
        } catch (const CBORParseError& error) {
            EXPECT_TRUE(row.refused) << row.name << ": " << error.what();
            EXPECT_EQ(error, CBORParseError(Kind::tooManyItems)) << row.name << ": " << error.what();
        }
    }
}

// What parsing `bytes` ends with when the process may map at most `headroom` bytes more than it
// already has: "ok", the parse error's text, or "out of memory". It runs in a forked child, so
// the limit binds nothing else.
std::string outcomeWithAddressSpaceHeadroom(const CBORBytes& bytes, rlim_t headroom) {
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        std::ifstream statm("/proc/self/statm");
        rlim_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        try {
            std::int64_t pos = 0;
            (void)CBORValue::parseItem(bytes, pos);
            _exit(0);
        } catch (const CBORParseError& e) {
            _exit(e.kind() == Kind::truncated ? 1 : 11);
        } catch (const std::bad_alloc&) {
            _exit(2);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child did not exit";
    switch (WEXITSTATUS(status)) {
    case 0:
        return "ok";
    case 1:
        return CBORParseError(Kind::truncated).what();
    case 2:
        return "out of memory";
    default:
        return "child failed with " + std::to_string(WEXITSTATUS(status));
    }
}

TEST(CBORValueParse, NestedHugeCountsReserveNoMoreThanTheInputHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings defeat an address-space limit";
#endif
    // Every level of headers declares far more items than follow, then 256 KiB of one-byte
    // items: the rest of the input that each level alone could believe it gets. Reserving that
    // much per level takes over 5 GiB at the nesting allowed; the input holds 10 MiB of items.
    constexpr std::size_t body = 256u << 10;
    const auto head = [](CBORBytes& out, std::uint8_t major, std::uint64_t count) {
        out.push_back(static_cast<std::uint8_t>(major << 5 | 27));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(count >> shift));
    };
    struct Row {
        const char* name;
        std::uint8_t outerMajor, innerMajor;
        std::uint64_t outerCount, innerCount;
        const char* outcome;
    };
    const std::string truncated = CBORParseError(Kind::truncated).what();
    const std::vector<Row> rows = {
        {"arrays of 2^63", 4, 4, std::uint64_t{1} << 63, std::uint64_t{1} << 63, truncated.c_str()},
        {"maps of 2^32 around arrays", 5, 4, std::uint64_t{1} << 32, std::uint64_t{1} << 32,
         truncated.c_str()},
        {"maps of 2^63", 5, 5, std::uint64_t{1} << 63, std::uint64_t{1} << 63, truncated.c_str()},
        // The same shape with counts that match the input still reads whole.
        {"well-formed", 4, 4, 1, body, "ok"},
        {"well-formed maps", 5, 5, 1, body / 2, "ok"},
    };
    for (const auto& row : rows) {
        CBORBytes bytes;
        for (std::size_t level = 0; level + 2 < CBORValue::maxDepth; ++level) {
            head(bytes, row.outerMajor, row.outerCount);
            // An outer map's one pair: this key, then the next header as its value.
            if (row.outerMajor == 5 && row.outerCount == 1) bytes.push_back(0x00);
        }
        head(bytes, row.innerMajor, row.innerCount);
        bytes.resize(bytes.size() + body, 0x00);
        EXPECT_EQ(outcomeWithAddressSpaceHeadroom(bytes, rlim_t{1} << 30), row.outcome) << row.name;
    }
}

TEST(CBORValueParse, HalfFloatsDecodeAcrossTheirRange) {
    EXPECT_EQ(CBORValue::decodeFloat16(0x3C, 0x00), 1.0);
    EXPECT_EQ(CBORValue::decodeFloat16(0xC0, 0x00), -2.0);
    EXPECT_EQ(CBORValue::decodeFloat16(0x03, 0xFF), std::ldexp(1023.0, -24)); // largest subnormal
    EXPECT_EQ(CBORValue::decodeFloat16(0x04, 0x00), std::ldexp(1.0, -14));    // smallest normal
    EXPECT_EQ(CBORValue::decodeFloat16(0x35, 0x55), 0.333251953125);
    EXPECT_TRUE(std::isnan(CBORValue::decodeFloat16(0x7C, 0x01)));
    EXPECT_TRUE(std::signbit(CBORValue::decodeFloat16(0x80, 0x00)));
}

TEST(CBORValueEquality, CasesPayloadsAndOrder) {
    EXPECT_EQ(bits(0x7FF8000000000000), bits(0x7FF8000000000000));
    EXPECT_NE(bits(0x7FF8000000000000), bits(0x7FF8000000000001));
    EXPECT_NE(CBORValue(0.0), CBORValue(-0.0));
    EXPECT_NE(CBORValue(CBORMap{{"a", u(1)}, {"b", u(2)}}), CBORValue(CBORMap{{"b", u(2)}, {"a", u(1)}}));
    EXPECT_NE(CBORValue(), CBORValue::undefined());
    EXPECT_EQ(CBORValue::undefined(), CBORValue::undefined());
    // The same number in different cases is different.
    EXPECT_NE(u(1), CBORValue(1.0));
    EXPECT_NE(u(0), neg(0));
    EXPECT_NE(CBORValue("ab"), CBORValue(CBORBytes{0x61, 0x62}));
    // Text compares by canonical equivalence: precomposed e-acute equals e + combining acute.
    EXPECT_EQ(CBORValue("caf\xC3\xA9"), CBORValue("cafe\xCC\x81"));
    EXPECT_NE(CBORValue("cafe"), CBORValue("caf\xC3\xA9"));
    EXPECT_NE(CBORValue(CBORArray{u(1)}), CBORValue(CBORArray{u(1), u(1)}));
}

CBORValue unsignedItems(const CBORBytes& bytes) {
    CBORArray items;
    for (std::uint8_t byte : bytes)
        items.push_back(u(byte));
    return CBORValue(std::move(items));
}

// An array held as bytes, built by the coder or read by the parser, is the array of those
// unsigned integers wherever a value is looked at: its bytes on the wire, its case, its
// description, its items, and equality with the same array built item by item, either way round.
TEST(CBORValueByteItems, AreTheArrayOfTheirBytesInEveryRespect) {
    struct Row {
        CBORBytes bytes;
        CBORBytes wire;
    };
    const std::vector<Row> rows = {
        {{}, {0x80}},
        {{0x00}, {0x81, 0x00}},
        {{0x17}, {0x81, 0x17}},
        {{0x18}, {0x81, 0x18, 0x18}},
        {{0xFF}, {0x81, 0x18, 0xFF}},
        {{0x00, 0x17, 0x18, 0xFF}, {0x84, 0x00, 0x17, 0x18, 0x18, 0x18, 0xFF}},
    };
    for (const auto& row : rows) {
        const CBORValue items = unsignedItems(row.bytes);
        const CBORValue held = CBORValue::byteItems(row.bytes);
        const CBORValue parsed = parsedWhole(row.wire);
        const std::string name = "bytes: " + std::to_string(row.bytes.size());
        EXPECT_EQ(written(items), row.wire) << name;
        EXPECT_EQ(written(held), row.wire) << name;
        for (const CBORValue* v : {&held, &parsed}) {
            EXPECT_EQ(v->type(), CBORValue::Type::array) << name;
            EXPECT_EQ(v->description(), items.description()) << name;
            EXPECT_TRUE(*v == items && items == *v) << name;
            ASSERT_NE(v->arrayValue(), nullptr) << name;
            EXPECT_EQ(*v->arrayValue(), *items.arrayValue()) << name;
            EXPECT_EQ(v->byteItemsValue() != nullptr, !row.bytes.empty()) << name;
            if (v->byteItemsValue()) EXPECT_EQ(*v->byteItemsValue(), row.bytes) << name;
        }
        EXPECT_EQ(held, parsed) << name;
        // As a map key it sorts by those same bytes.
        const CBORValue keyed(CBORMap{{held, u(1)}, {u(24), u(2)}});
        EXPECT_EQ(written(keyed), written(CBORValue(CBORMap{{items, u(1)}, {u(24), u(2)}}))) << name;
    }

    const CBORValue held = CBORValue::byteItems({1, 2});
    const std::vector<CBORValue> others = {
        CBORValue::byteItems({1, 3}),
        CBORValue::byteItems({1}),
        CBORValue::byteItems({1, 2, 0}),
        CBORValue(CBORArray{u(1), neg(1)}),
        CBORValue(CBORArray{u(1), CBORValue(2.0)}),
        CBORValue(CBORArray{u(1), u(258)}),
        CBORValue(CBORArray{u(1)}),
        CBORValue(CBORArray{}),
        CBORValue(CBORBytes{1, 2}),
    };
    for (const CBORValue& other : others) {
        EXPECT_NE(held, other) << other.description();
        EXPECT_NE(other, held) << other.description();
    }
}

// Arrays of anything else, an unsigned integer of 256 or above or a head longer than two bytes
// included, are read as arrays of values; a byte read before the first other item is that
// array's item as well.
TEST(CBORValueByteItems, OtherArraysAreReadItemByItem) {
    struct Row {
        const char* name;
        CBORBytes wire;
        CBORValue value;
    };
    const std::vector<Row> rows = {
        {"a larger integer last",
         {0x83, 0x01, 0x02, 0x19, 0x01, 0x00},
         CBORValue(CBORArray{u(1), u(2), u(256)})},
        {"text", {0x82, 0x01, 0x61, 0x61}, CBORValue(CBORArray{u(1), "a"})},
        {"a negative integer", {0x82, 0x01, 0x20}, CBORValue(CBORArray{u(1), neg(0)})},
        {"a whole float", {0x82, 0x01, 0xF9, 0x3C, 0x00}, CBORValue(CBORArray{u(1), CBORValue(1.0)})},
        {"a nested array", {0x82, 0x01, 0x81, 0x02}, CBORValue(CBORArray{u(1), CBORValue(CBORArray{u(2)})})},
        {"a small integer in a long head first", {0x82, 0x19, 0x00, 0x05, 0x01}, unsignedItems({5, 1})},
    };
    for (const auto& row : rows) {
        const CBORValue parsed = parsedWhole(row.wire);
        EXPECT_EQ(parsed, row.value) << row.name;
        EXPECT_EQ(parsed.byteItemsValue(), nullptr) << row.name;
        EXPECT_EQ(*parsed.arrayValue(), *row.value.arrayValue()) << row.name;
    }
    // The nested array of bytes inside is held as bytes itself.
    EXPECT_NE(parsedWhole({0x82, 0x61, 0x61, 0x82, 0x00, 0x18, 0xFF}).arrayValue()->back().byteItemsValue(),
              nullptr);
}

// The items of an array held as bytes are built on first demand; readers on several threads at
// once all see the one array.
TEST(CBORValueByteItems, ItemsAreBuiltOnceForConcurrentReaders) {
    CBORBytes bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    const CBORValue held = CBORValue::byteItems(bytes);
    const CBORValue copy = held;
    std::vector<const CBORArray*> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t n = 0; n < seen.size(); ++n)
        readers.emplace_back([&, n] { seen[n] = (n % 2 ? copy : held).arrayValue(); });
    for (auto& reader : readers)
        reader.join();
    for (const CBORArray* items : seen)
        EXPECT_EQ(items, seen.front());
    EXPECT_EQ(*seen.front(), *unsignedItems(bytes).arrayValue());
}

} // namespace
