#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMTripleDES.h"

namespace morvane {
namespace {

using DESTestBytes = std::vector<std::uint8_t>;

DESTestBytes desTestHex(const std::string& hex) {
    DESTestBytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

DESTestBytes desTestBlock(const DESTestBytes& bytes, std::size_t index) {
    return DESTestBytes(bytes.begin() + static_cast<std::ptrdiff_t>(8 * index),
                        bytes.begin() + static_cast<std::ptrdiff_t>(8 * index + 8));
}

const DESTestBytes desTestZeroIV(8, 0);

// With a zero IV the first CBC block is the bare block cipher, so published ECB vectors apply.
TEST(TripleDES, PublishedKnownAnswerVectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string plaintext;
        std::string ciphertext;
    };
    const Case cases[] = {
        // Single DES: K1 = K2 = K3 makes the middle decryption cancel the first encryption.
        {"single DES", "133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF",
         "85E813540F0AB405"},
        {"single DES, parity ignored", "123457799BBCDFF0133457799BBCDFF1123457799BBCDFF0", "0123456789ABCDEF",
         "85E813540F0AB405"},
        // The three-key TDEA example of NIST SP 800-67, its three blocks one at a time.
        {"TDEA block 1", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663",
         "A826FD8CE53B855F"},
        {"TDEA block 2", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "6B2062726F776E20",
         "CCE21C8112256FE6"},
        {"TDEA block 3", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "666F78206A756D70",
         "68D5C05DD9B6B900"},
    };
    for (const Case& c : cases) {
        const DESTestBytes out =
            TripleDES::encryptCBC(desTestHex(c.plaintext), desTestHex(c.key), desTestZeroIV);
        ASSERT_EQ(out.size(), 16u) << c.name;
        EXPECT_EQ(desTestBlock(out, 0), desTestHex(c.ciphertext)) << c.name;
    }
}

TEST(TripleDES, EveryPlaintextGainsOneToEightBytesOfPadding) {
    const DESTestBytes key = desTestHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const DESTestBytes iv = desTestHex("0011223344556677");
    for (std::size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 1217u}) {
        const DESTestBytes plaintext(length, 0x5A);
        const DESTestBytes out = TripleDES::encryptCBC(plaintext, key, iv);
        const std::size_t pad = 8 - length % 8;
        ASSERT_EQ(out.size(), length + pad) << length;

        // Decrypting without stripping shows the pad bytes themselves.
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()), 1);
        EVP_CIPHER_CTX_set_padding(context, 0);
        DESTestBytes clear(out.size() + 8);
        int n = 0;
        ASSERT_EQ(EVP_DecryptUpdate(context, clear.data(), &n, out.data(), static_cast<int>(out.size())), 1);
        EVP_CIPHER_CTX_free(context);
        clear.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(clear.size(), out.size()) << length;
        EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), clear.begin())) << length;
        for (std::size_t i = length; i < clear.size(); ++i)
            EXPECT_EQ(clear[i], pad) << "pad byte " << i << " of a " << length << "-byte plaintext";
    }
}

TEST(TripleDES, EmptyPlaintextIsOneBlockOfEightPadBytesChainedWithTheIV) {
    const DESTestBytes key = desTestHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const DESTestBytes iv = desTestHex("0102030405060708");
    DESTestBytes xored(8);
    for (int i = 0; i < 8; ++i)
        xored[i] = static_cast<std::uint8_t>(0x08 ^ iv[i]);
    const DESTestBytes bare = TripleDES::encryptCBC(xored, key, desTestZeroIV);
    EXPECT_EQ(TripleDES::encryptCBC({}, key, iv), desTestBlock(bare, 0));
}

TEST(TripleDES, AFlippedBitChangesItsBlockAndEveryLaterOne) {
    const DESTestBytes key = desTestHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    DESTestBytes plaintext(32, 0x33);
    const DESTestBytes before = TripleDES::encryptCBC(plaintext, key, desTestZeroIV);
    plaintext[9] ^= 0x10;
    const DESTestBytes after = TripleDES::encryptCBC(plaintext, key, desTestZeroIV);
    EXPECT_EQ(desTestBlock(before, 0), desTestBlock(after, 0));
    for (std::size_t block = 1; block < before.size() / 8; ++block)
        EXPECT_NE(desTestBlock(before, block), desTestBlock(after, block)) << block;
}

TEST(TripleDES, KeyLengthIsCheckedBeforeIVLength) {
    struct Case {
        std::size_t keyLength;
        std::size_t ivLength;
        TripleDESError::Kind kind;
        std::size_t count;
        const char* message;
    };
    const Case cases[] = {
        {23, 16, TripleDESError::Kind::badKeyLength, 23, "3DES needs a 24-byte key, got 23"},
        {0, 8, TripleDESError::Kind::badKeyLength, 0, "3DES needs a 24-byte key, got 0"},
        {16, 8, TripleDESError::Kind::badKeyLength, 16, "3DES needs a 24-byte key, got 16"},
        {24, 16, TripleDESError::Kind::badIVLength, 16, "3DES-CBC needs an 8-byte IV, got 16"},
        {24, 0, TripleDESError::Kind::badIVLength, 0, "3DES-CBC needs an 8-byte IV, got 0"},
    };
    for (const Case& c : cases) {
        try {
            TripleDES::encryptCBC(DESTestBytes(5), DESTestBytes(c.keyLength, 1), DESTestBytes(c.ivLength, 2));
            ADD_FAILURE() << "no error for key " << c.keyLength << ", IV " << c.ivLength;
        } catch (const TripleDESError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.count(), c.count);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
} // namespace morvane
