/*
 * Checks how a cast is written and read back, mainly as CBOR and once as JSON. The tests start
 * from one sample value, edit its encoded tree to imitate what another sender might write, and
 * turn the tree into bytes for the decoder. Changing the tree matters because the encoder itself
 * does not produce a missing or null "deleted".
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {
namespace {

// Has no key and is not deleted, which is just what a missing or null entry reads as. Tests that
// remove those entries can therefore expect this same value back. The half second in sentAt is
// exact in binary, so comparing for equality is sound.
WireCast sampleCast() {
    return WireCast{.originHostID = "a1b2",
                    .channel = "activity",
                    .castSeq = 17,
                    .mode = CastMode("snapshot"),
                    .key = std::nullopt,
                    .typeID = "morvane.feed.event.v1",
                    .payload = {0xA0, 0x00, 0xFF},
                    .deleted = false,
                    .sentAt = Date::fromReferenceSeconds(760000000.5)};
}

TEST(WireCastCoding, KeyOnlyWhenPresentAndDeletedAlways) {
    const WireCast cast = sampleCast();
    const CBORValue tree = toCBOR(cast);
    std::set<std::string> keys;
    for (const auto& [key, value] : *tree.mapValue())
        keys.insert(*key.textValue());
    EXPECT_EQ(keys, (std::set<std::string>{"originHostID", "channel", "castSeq", "mode", "typeID", "payload",
                                           "deleted", "sentAt"}));
    // A mode this side does not know reads back unchanged.
    EXPECT_EQ(CBORDecoder().decode<WireCast>(CBOREncoder().encode(cast)), cast);

    WireCast keyed = cast;
    keyed.key = "S-1";
    keyed.deleted = true;
    EXPECT_EQ(CBORDecoder().decode<WireCast>(CBOREncoder().encode(keyed)), keyed);
    EXPECT_EQ(fromJSONText<WireCast>(toJSONText(keyed)), keyed);
}

TEST(WireCastCoding, DeletedMissingOrNullReadsFalse) {
    for (bool asNull : {false, true}) {
        CBORValue tree = toCBOR(sampleCast());
        CBORMap& pairs = *tree.mutableMap();
        // The entry is taken out in both passes. In the null pass it is then added again, so the
        // map never holds "deleted" twice.
        std::erase_if(pairs, [](const auto& pair) { return *pair.first.textValue() == "deleted"; });
        if (asNull) pairs.emplace_back(CBORValue("deleted"), CBORValue());
        std::vector<std::uint8_t> bytes;
        tree.write(bytes);
        EXPECT_EQ(CBORDecoder().decode<WireCast>(bytes), sampleCast()) << asNull;
    }
}

TEST(WireCastCoding, EveryFieldButKeyAndDeletedIsRequired) {
    for (const char* required :
         {"originHostID", "channel", "castSeq", "mode", "typeID", "payload", "sentAt"}) {
        CBORValue tree = toCBOR(sampleCast());
        std::erase_if(*tree.mutableMap(),
                      [&](const auto& pair) { return *pair.first.textValue() == required; });
        std::vector<std::uint8_t> bytes;
        tree.write(bytes);
        EXPECT_THROW(CBORDecoder().decode<WireCast>(bytes), CodingError) << required;
    }
    // "key" null reads absent, like a missing one.
    WireCast keyed = sampleCast();
    // Gives the tree a "key" entry to overwrite, since an absent key is not written at all.
    keyed.key = "k";
    CBORValue tree = toCBOR(keyed);
    for (auto& [key, value] : *tree.mutableMap())
        if (*key.textValue() == "key") value = CBORValue();
    std::vector<std::uint8_t> bytes;
    tree.write(bytes);
    EXPECT_EQ(CBORDecoder().decode<WireCast>(bytes), sampleCast());
}

// 18446744073709551615 is beyond the signed 64-bit range, so a decoder going through a signed
// integer would lose it.
TEST(WireCastCoding, SequenceNumbersUseTheWholeUnsignedRange) {
    WireCast cast = sampleCast();
    cast.castSeq = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(CBORDecoder().decode<WireCast>(CBOREncoder().encode(cast)).castSeq, cast.castSeq);
}

} // namespace
} // namespace morvane
