/*
 * Checks DERBuilder's output octet by octet against hand-written DER encodings, then has the
 * openssl command line parse a nested one. Each builder call returns a complete element as a byte
 * vector, so the results of one call can be passed as children to another, and the tests compose
 * them that way. The cases cluster where the encoding changes shape: length 128, tag number 31,
 * and integers whose top bit would flip the sign. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/DERBuilder.h"

namespace morvane {
namespace {

using DERTestBytes = std::vector<std::uint8_t>;

// The count is clamped to the element's size, so an element that is too short gives a shorter
// vector and a failed comparison instead of a read past its end.
DERTestBytes derTestHead(const DERTestBytes& element, std::size_t count) {
    return DERTestBytes(element.begin(),
                        element.begin() + static_cast<std::ptrdiff_t>(std::min(count, element.size())));
}

TEST(DERBuilder, OctetStringLengthsSwitchToTheMinimalLongFormAt128) {
    struct Case {
        std::size_t length;
        DERTestBytes head;
    };
    // Lengths up to 127 fit in one octet. From 128 on, the first octet is 0x80 plus the number of
    // length octets that follow, so 256 becomes 0x82 0x01 0x00.
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {1, {0x04, 0x01}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        DERTestBytes content(c.length);
        // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so content shifted
        // by a few octets would not compare equal.
        for (std::size_t i = 0; i < c.length; ++i)
            content[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const DERTestBytes element = DERBuilder::octetString(content);
        // This has to be an ASSERT: the std::equal below reads c.length bytes after the header and
        // would run off the end of a shorter element.
        ASSERT_EQ(element.size(), c.head.size() + c.length) << c.length;
        EXPECT_EQ(derTestHead(element, c.head.size()), c.head) << c.length;
        EXPECT_TRUE(std::equal(content.begin(), content.end(),
                               element.begin() + static_cast<std::ptrdiff_t>(c.head.size())))
            << "content moved intact past the long-form length, " << c.length;
    }
}

TEST(DERBuilder, ConstructedKeepsTheCallersOrderAndWrapsChildrenUnchanged) {
    EXPECT_EQ(DERBuilder::constructed(DERBuilder::sequenceTag, {}), (DERTestBytes{0x30, 0x00}));
    // B would sort before A in a DER SET; the builder must not reorder.
    const DERTestBytes a = DERBuilder::octetString(DERTestBytes{0x05, 0x06, 0x07});
    const DERTestBytes b = DERBuilder::null();
    // The content length is 7: five octets for the octet string plus two for the null.
    EXPECT_EQ(DERBuilder::constructed(DERBuilder::setTag, {a, b}),
              (DERTestBytes{0x31, 0x07, 0x04, 0x03, 0x05, 0x06, 0x07, 0x05, 0x00}));
    EXPECT_EQ(DERBuilder::constructed(DERBuilder::contextZeroTag, {b}),
              (DERTestBytes{0xA0, 0x02, 0x05, 0x00}));
    // A constructed element whose children exceed 127 octets takes the long form too.
    const DERTestBytes big = DERBuilder::octetString(DERTestBytes(200, 0xAB));
    const DERTestBytes wrapped = DERBuilder::constructed(DERBuilder::sequenceTag, {big, big});
    // Each child is 203 octets, a 3-octet header plus 200 of content, so the pair makes 406, or
    // 0x0196.
    EXPECT_EQ(derTestHead(wrapped, 4), (DERTestBytes{0x30, 0x82, 0x01, 0x96}));
    EXPECT_EQ(wrapped.size(), 4u + 2 * big.size());
}

TEST(DERBuilder, PrimitiveIdentifiersIncludingTheHighTagNumberForm) {
    EXPECT_EQ(DERBuilder::primitive(DERBuilder::bmpStringTag,
                                    [](DERTestBytes& out) {
                                        // The callback assigns the whole vector, yet the expected
                                        // element still starts with its tag and length, so the
                                        // callback must supply content octets only.
                                        out = {0x00, 0x41};
                                    }),
              (DERTestBytes{0x1E, 0x02, 0x00, 0x41}));
    EXPECT_EQ(DERBuilder::null(), (DERTestBytes{0x05, 0x00}));
    // Tag numbers from 31 up set the low five identifier bits to ones and follow in base 128. For
    // 200 that is 1 * 128 + 72, giving 0x81 0x48.
    EXPECT_EQ(DERBuilder::constructed(DERIdentifier::contextSpecific(31), {}),
              (DERTestBytes{0xBF, 0x1F, 0x00}));
    EXPECT_EQ(DERBuilder::constructed(DERIdentifier::contextSpecific(200), {}),
              (DERTestBytes{0xBF, 0x81, 0x48, 0x00}));
    // 30 is the largest tag number that still fits in the identifier octet: 0xC0 for the private
    // class plus 0x1E.
    EXPECT_EQ(DERBuilder::primitive({DERTagClass::privateUse, 30}, [](DERTestBytes&) {}),
              (DERTestBytes{0xDE, 0x00}));
    EXPECT_EQ(DERBuilder::primitive({DERTagClass::application, 1}, [](DERTestBytes&) {}),
              (DERTestBytes{0x41, 0x00}));
}

TEST(DERBuilder, ObjectIdentifiersInBase128) {
    // The first two arcs share one value, 40 * 1 + 2 = 0x2A. 840 is 6 * 128 + 72, giving 0x86
    // 0x48, with the high bit set on all but the last octet of an arc.
    EXPECT_EQ(DERBuilder::objectIdentifier("1.2.840.113549.1.7.1"),
              (DERTestBytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
    EXPECT_EQ(DERBuilder::objectIdentifier("1.3.14.3.2.26"),
              (DERTestBytes{0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}));
    // Under a first arc of 2 the second may exceed 39: 80 + 999 = 1079, which is 8 * 128 + 55, or
    // 0x88 0x37.
    EXPECT_EQ(DERBuilder::objectIdentifier("2.999.3"), (DERTestBytes{0x06, 0x03, 0x88, 0x37, 0x03}));
    EXPECT_EQ(DERBuilder::objectIdentifier("0.0"), (DERTestBytes{0x06, 0x01, 0x00}));
    // Besides malformed text, this covers a first arc above 2, an arc too big for 64 bits, and
    // 1.40, which would encode to the same 80 as 2.0.
    for (const char* bad : {"", "1", "1..2", "3.1", "1.40", "1.2.x", "1.2.", "1.2.99999999999999999999999"})
        EXPECT_THROW(DERBuilder::objectIdentifier(bad), std::invalid_argument) << bad;
}

TEST(DERBuilder, IntegersAreMinimalTwosComplement) {
    struct Case {
        std::int64_t value;
        DERTestBytes der;
    };
    // 128 needs a leading zero octet because 0x80 alone reads as -128, while -129 is the first
    // negative value to need two octets.
    const Case cases[] = {
        {0, {0x02, 0x01, 0x00}},
        {3, {0x02, 0x01, 0x03}},
        {127, {0x02, 0x01, 0x7F}},
        {128, {0x02, 0x02, 0x00, 0x80}},
        {2048, {0x02, 0x02, 0x08, 0x00}},
        {-1, {0x02, 0x01, 0xFF}},
        {-128, {0x02, 0x01, 0x80}},
        {-129, {0x02, 0x02, 0xFF, 0x7F}},
        {INT64_MAX, {0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MIN, {0x02, 0x08, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DERBuilder::integer(c.value), c.der) << c.value;
}

// OpenSSL's parser reads a nested structure the way it was meant.
TEST(DERBuilder, OpenSSLParsesANestedStructure) {
    testing::TempDir dir("der-builder");
    const DERTestBytes element =
        DERBuilder::constructed(DERBuilder::sequenceTag,
                                {DERBuilder::integer(3), DERBuilder::objectIdentifier("1.2.840.113549.1.7.1"),
                                 DERBuilder::constructed(DERBuilder::contextZeroTag,
                                                         {DERBuilder::octetString(DERTestBytes(300, 0x11))}),
                                 DERBuilder::constructed(DERBuilder::setTag, {DERBuilder::null()})});
    testing::mdmTestWriteFile(dir.path / "x.der", testing::mdmText(element));
    const auto parsed = testing::mdmRunProgram(
        {"openssl", "asn1parse", "-inform", "DER", "-in", (dir.path / "x.der").string()}, dir.path);
    // The output checks below mean nothing unless openssl ran and accepted the file, so a nonzero
    // exit stops here and prints its error text.
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("INTEGER           :03"), std::string::npos) << parsed.out;
    // OpenSSL prints the name it knows for this identifier, so finding it shows that the arcs
    // decoded to the intended value.
    EXPECT_NE(parsed.out.find(":pkcs7-data"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("cont [ 0 ]"), std::string::npos) << parsed.out;
    // The header length of 4 is one tag octet plus 0x82 0x01 0x2C for 300.
    EXPECT_NE(parsed.out.find("hl=4 l= 300 prim: OCTET STRING"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("cons: SET"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("prim: NULL"), std::string::npos) << parsed.out;
}

} // namespace
} // namespace morvane
