#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORByteItemCoding.h"
#include "MorvaneProtocol/CBORValue.h"

namespace {

namespace byteItemCoding = morvane::cbor_byte_items;
using ByteItemBytes = std::vector<std::uint8_t>;

// The form spelled out one byte at a time: the byte below 24, else 24 and the byte.
ByteItemBytes byteItemsOneByOne(const ByteItemBytes& bytes) {
    ByteItemBytes out;
    for (std::uint8_t byte : bytes) {
        if (byte >= 24) out.push_back(24);
        out.push_back(byte);
    }
    return out;
}

ByteItemBytes byteItemsWritten(const ByteItemBytes& bytes) {
    ByteItemBytes out(byteItemCoding::mostWireBytes(bytes.size()));
    out.resize(byteItemCoding::write(bytes, out.data()));
    return out;
}

struct ByteItemsReadBack {
    ByteItemBytes bytes;
    std::size_t wireBytes = 0;
};

ByteItemsReadBack byteItemsReadBack(const ByteItemBytes& wire, std::size_t most) {
    ByteItemsReadBack out;
    out.bytes.resize(most);
    const byteItemCoding::Read read = byteItemCoding::read(wire, most, out.bytes.data());
    out.bytes.resize(read.items);
    out.wireBytes = read.wireBytes;
    return out;
}

// Lengths around the steps the coding takes several bytes at a time, and contents whose bytes
// take one wire byte, two, or either at random, with runs of 24 (which is both a head and a byte).
std::vector<std::pair<std::string, ByteItemBytes>> byteItemInputs() {
    std::mt19937 random(104);
    std::vector<std::pair<std::string, ByteItemBytes>> out;
    for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 63, 64, 65, 1000, 65'537}) {
        ByteItemBytes any(length), small(length), large(length), prefixes(length, 24), mixed(length);
        for (std::size_t i = 0; i < length; ++i) {
            any[i] = static_cast<std::uint8_t>(random());
            small[i] = static_cast<std::uint8_t>(random() % 24);
            large[i] = static_cast<std::uint8_t>(24 + random() % 232);
            // 23, 24 and 25 at random: the edge of the two widths.
            mixed[i] = static_cast<std::uint8_t>(23 + random() % 3);
        }
        const std::string n = std::to_string(length);
        out.emplace_back("random " + n, any);
        out.emplace_back("below 24 " + n, small);
        out.emplace_back("24 and over " + n, large);
        out.emplace_back("all 24 " + n, prefixes);
        out.emplace_back("23 to 25 " + n, mixed);
    }
    return out;
}

} // namespace

TEST(CBORByteItemCoding, WritesTheFormByteByByteAndReadsItBack) {
    for (const auto& [name, bytes] : byteItemInputs()) {
        const ByteItemBytes wire = byteItemsWritten(bytes);
        EXPECT_EQ(wire, byteItemsOneByOne(bytes)) << name;
        const ByteItemsReadBack back = byteItemsReadBack(wire, bytes.size());
        EXPECT_EQ(back.bytes, bytes) << name;
        EXPECT_EQ(back.wireBytes, wire.size()) << name;

        // Through the value: the array's head, then the same items, and the bytes held again.
        ByteItemBytes encoded;
        morvane::CBORValue::byteItems(bytes).write(encoded);
        std::int64_t pos = 0;
        const morvane::CBORValue parsed = morvane::CBORValue::parseItem(encoded, pos);
        EXPECT_EQ(static_cast<std::size_t>(pos), encoded.size()) << name;
        EXPECT_TRUE(encoded.size() >= wire.size() &&
                    ByteItemBytes(encoded.end() - static_cast<std::ptrdiff_t>(wire.size()), encoded.end()) ==
                        wire)
            << name;
        if (bytes.empty())
            EXPECT_EQ(parsed.arrayValue()->size(), 0u) << name;
        else
            ASSERT_TRUE(parsed.byteItemsValue() && *parsed.byteItemsValue() == bytes) << name;
    }
}

TEST(CBORByteItemCoding, AReadEndsAtTheFirstItemThatIsNoByte) {
    // What follows the byte items: an item that is no byte, or a 24 whose byte the input lacks.
    const std::vector<std::pair<std::string, ByteItemBytes>> stops{
        {"an unsigned of two bytes", {0x19, 0x01, 0x00}},
        {"a negative integer", {0x20}},
        {"a text", {0x61, 'a'}},
        {"an array", {0x80}},
        {"a 24 at the end", {0x18}},
    };
    std::mt19937 random(7);
    ByteItemBytes bytes(48);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    for (const auto& [name, stop] : stops)
        for (std::size_t before = 0; before <= 40; ++before) {
            const ByteItemBytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
            ByteItemBytes wire = byteItemsOneByOne(head);
            const std::size_t itemsEnd = wire.size();
            wire.insert(wire.end(), stop.begin(), stop.end());
            // Items after the stop are never read, even when they are bytes.
            if (name != "a 24 at the end") {
                const ByteItemBytes after = byteItemsOneByOne(ByteItemBytes(16, 200));
                wire.insert(wire.end(), after.begin(), after.end());
            }
            const ByteItemsReadBack back = byteItemsReadBack(wire, bytes.size() + 32);
            EXPECT_EQ(back.bytes, head) << name << " after " << before;
            EXPECT_EQ(back.wireBytes, itemsEnd) << name << " after " << before;
        }
}

TEST(CBORByteItemCoding, AReadTakesNoMoreItemsThanAsked) {
    std::mt19937 random(11);
    ByteItemBytes bytes(64);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    const ByteItemBytes wire = byteItemsOneByOne(bytes);
    for (std::size_t most = 0; most <= bytes.size(); ++most) {
        const ByteItemsReadBack back = byteItemsReadBack(wire, most);
        const ByteItemBytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(most));
        EXPECT_EQ(back.bytes, head) << most;
        EXPECT_EQ(back.wireBytes, byteItemsOneByOne(head).size()) << most;
    }
}
