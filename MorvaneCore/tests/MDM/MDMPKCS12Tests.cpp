/*
 * Checks the PKCS#12 container built for a device or server identity, both through outside readers
 * and by its raw bytes. One CA and one device identity are generated for the whole suite and
 * shared by its tests. Finished containers go to the openssl tool and to python's cryptography
 * package, which must open them with the password and refuse a wrong one. A fixed random source
 * makes the output repeatable, so salts and attribute order can be found by byte pattern. The key
 * derivation is compared with a separate python implementation, run as a child process.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMCryptoTestSupport.h"
#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneCore/MDM/MDMPKCS12.h"

namespace morvane {
namespace {

using testing::mdmCryptoHex;
using testing::mdmCryptoWrite;
using testing::mdmRunProgram;
using PFXTestBytes = std::vector<std::uint8_t>;

// RFC 7292 appendix B.2 written again in python with hashlib, apart from OpenSSL: the derived
// bytes in hex for a password given as hex UTF-8.
const char* pfxTestKDFScript = R"PY(
import hashlib, sys
password = bytes.fromhex(sys.argv[1]).decode("utf-8")
salt, ident, iterations, length = bytes.fromhex(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
p0 = b"".join((0xFFFD if ord(c) > 0xFFFF else ord(c)).to_bytes(2, "big") for c in password) + b"\0\0"
fill = lambda data: (data * (64 // len(data) + 2))[: 64 * ((len(data) + 63) // 64)] if data else b""
D, I = bytes([ident]) * 64, bytearray(fill(salt) + fill(p0))
out = b""
while len(out) < length:
    a = hashlib.sha1(D + bytes(I)).digest()
    for _ in range(iterations - 1): a = hashlib.sha1(a).digest()
    out += a
    b = int.from_bytes((a * 4)[:64], "big")
    for j in range(0, len(I), 64):
        v = (int.from_bytes(I[j:j+64], "big") + b + 1) % (1 << 512)
        I[j:j+64] = v.to_bytes(64, "big")
print(out[:length].hex())
)PY";

// The container as python's cryptography package imports it.
const char* pfxTestLoadScript = R"PY(
import sys
from cryptography.hazmat.primitives.serialization import pkcs12, Encoding, PublicFormat
data = open(sys.argv[1], "rb").read()
try:
    loaded = pkcs12.load_pkcs12(data, sys.argv[2].encode())
except ValueError as error:
    print("refused:", error); sys.exit(3)
cert = loaded.cert.certificate
same = cert.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo) == \
       loaded.key.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
print("name=%s matches=%s extra=%d" % (loaded.cert.friendly_name.decode(), same, len(loaded.additional_certs)))
)PY";

class MDMPKCS12Test : public ::testing::Test {
protected:
    // gtest calls this once before the suite's first test. The CA has to exist first because the
    // device certificate is issued by it, and both are dated from the same `now`.
    static void SetUpTestSuite() {
        const Date now = Date::now();
        ca_ = new MDMCertificateAuthority(MDMCertificateAuthority::generate(
            "Morvane MDM Root CA", "Morvane", 10, now, {"mdm.test", {"10.0.2.2"}}));
        device_ = new MDMDeviceIdentity(MDMDeviceIdentity::issue(*ca_, "Morvane macOS Guest", now));
    }
    static void TearDownTestSuite() {
        delete device_;
        delete ca_;
    }
    static MDMCertificateAuthority* ca_;
    static MDMDeviceIdentity* device_;

    testing::TempDir dir_{"mdm-pkcs12"};

    // Runs the python derivation and returns its hex output. Password and salt travel as hex
    // arguments, so bytes such as C3 A4 or an empty password reach the script unchanged by any
    // locale or shell. The result is lowercase hex, twice `length` characters long.
    std::string expectedKDF(const std::string& password, const PFXTestBytes& salt, int id, int iterations,
                            std::size_t length) {
        const auto script = mdmCryptoWrite(dir_.path, "kdf.py", std::string(pfxTestKDFScript));
        const auto result = mdmRunProgram(
            {"python3", script.string(), mdmCryptoHex(PFXTestBytes(password.begin(), password.end())),
             mdmCryptoHex(salt), std::to_string(id), std::to_string(iterations), std::to_string(length)},
            dir_.path);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns a string. After a failure the comparison in the
        // caller fails as well.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out.substr(0, result.out.find('\n'));
    }
};
MDMCertificateAuthority* MDMPKCS12Test::ca_ = nullptr;
MDMDeviceIdentity* MDMPKCS12Test::device_ = nullptr;

// A source that hands out 8-byte patterns 0x11.., 0x22.., ... and records each request.
struct PFXTestSource {
    std::vector<std::size_t> requests;
    // The returned function captures `this` and writes to `requests`, so the source must outlive
    // every call. A temporary PFXTestSource is enough inside one full expression, as it lives
    // until the end of that statement.
    MDMPKCS12::RandomBytes function() {
        return [this](std::size_t count) {
            // Recorded before the pattern is computed, so the first request already counts as 1
            // and yields 0x11 bytes, the second 0x22. This is what ties a salt found in the
            // container to the order in which it was asked for.
            requests.push_back(count);
            return PFXTestBytes(count, static_cast<std::uint8_t>(0x11 * requests.size()));
        };
    }
};

// Plain subsequence search. With `at` given, it receives the offset of the first match, or the
// haystack's size when there is none, so callers check the return value before using the offset.
bool pfxTestContains(const PFXTestBytes& haystack, const PFXTestBytes& needle, std::size_t* at = nullptr) {
    const auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (at) *at = static_cast<std::size_t>(found - haystack.begin());
    return found != haystack.end();
}

TEST_F(MDMPKCS12Test, OpenSSLReadsVerifiesAndDecryptsTheContainer) {
    const PFXTestBytes pfx = device_->pkcs12();
    const auto file = mdmCryptoWrite(dir_.path, "identity.p12", pfx);
    const auto info = mdmRunProgram({"openssl", "pkcs12", "-info", "-nodes", "-in", file.string(), "-passin",
                                     "pass:" + device_->password},
                                    dir_.path);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // Both streams are joined because openssl spreads the -info report and the bags over stdout
    // and stderr; the searches below then do not depend on which line goes where.
    const std::string all = info.out + info.err;
    EXPECT_NE(all.find("MAC: sha1, Iteration 2048"), std::string::npos) << all;
    EXPECT_NE(all.find("MAC length: 20, salt length: 8"), std::string::npos) << all;
    EXPECT_NE(all.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("Encrypted data"), std::string::npos) << "the certificate safe is plain data";

    // Both bags carry the same name and the key ID SHA-256(certificate)[0, 20).
    unsigned char digest[32];
    const PFXTestBytes certificateDER = device_->certificate.der();
    EVP_Digest(certificateDER.data(), certificateDER.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string keyID;
    // Builds the text openssl prints for the key ID: uppercase pairs with one space between them.
    // Digest bytes 0x0A 0xF3 become "0A F3", and only the first 20 of the 32 bytes are used.
    for (int i = 0; i < 20; ++i) {
        static constexpr char digits[] = "0123456789ABCDEF";
        keyID += std::string(i ? " " : "") + digits[digest[i] >> 4] + digits[digest[i] & 0x0F];
    }
    std::size_t names = 0, ids = 0;
    // Stepping `at` one past each hit makes the next search move on; without it the loop would
    // find the same place for ever. Two hits are expected, one from the certificate bag and one
    // from the key bag.
    for (std::size_t at = 0;
         (at = all.find("friendlyName: Morvane Device Identity", at)) != std::string::npos; ++at)
        ++names;
    for (std::size_t at = 0; (at = all.find("localKeyID: " + keyID, at)) != std::string::npos; ++at)
        ++ids;
    EXPECT_EQ(names, 2u) << all;
    EXPECT_EQ(ids, 2u) << keyID << "\n" << all;

    // The decrypted key is the certificate's.
    const auto keyMatches = mdmRunProgram(
        {"bash", "-c",
         "cmp <(openssl pkcs12 -in \"$1\" -passin \"pass:$2\" -nocerts -nodes | openssl pkey -pubout) "
         "<(openssl pkcs12 -in \"$1\" -passin \"pass:$2\" -nokeys | openssl x509 -noout -pubkey)",
         "bash", file.string(), device_->password},
        dir_.path);
    // The second "bash" in the arguments fills $0, so the path arrives as $1 and the password as
    // $2. cmp exits with 0 when the public key computed from the private key equals the one in the
    // certificate.
    EXPECT_EQ(keyMatches.exitCode, 0) << keyMatches.out << keyMatches.err;

    const auto wrong = mdmRunProgram(
        {"openssl", "pkcs12", "-info", "-nodes", "-in", file.string(), "-passin", "pass:not-the-password"},
        dir_.path);
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_NE((wrong.out + wrong.err).find("Mac verify error"), std::string::npos) << wrong.out << wrong.err;
}

TEST_F(MDMPKCS12Test, PythonImportsItWithThePasswordOnly) {
    const auto file = mdmCryptoWrite(dir_.path, "identity.p12", device_->pkcs12());
    const auto script = mdmCryptoWrite(dir_.path, "load.py", std::string(pfxTestLoadScript));
    const auto loaded =
        mdmRunProgram({"python3", script.string(), file.string(), device_->password}, dir_.path);
    // The name is read from the certificate's bag, and extra=0 shows that the container holds the
    // leaf alone, without the CA's certificate.
    EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "name=Morvane Device Identity matches=True extra=0\n");
    const auto refused = mdmRunProgram({"python3", script.string(), file.string(), "wrong"}, dir_.path);
    // Exit code 3 comes from the script's own ValueError branch. An uncaught python exception
    // would exit with 1, so a broken import cannot pass for a refused password.
    EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;

    // A server identity with a password of unusual characters imports the same way.
    const auto server = ca_->issueServerCertificate("mdm.test", {"10.0.2.2"}, 30, Date::now());
    // Nine characters in twelve UTF-8 bytes: the a-umlaut takes two and the euro sign three.
    // Python encodes the argument as UTF-8 too, so the import works only if both sides turn it
    // into the same two-byte characters.
    const std::string password = "p\xC3\xA4ss w\xE2\x82\xACrd";
    const auto serverFile =
        mdmCryptoWrite(dir_.path, "server.p12",
                       MDMPKCS12::exportIdentity(server.certificate, server.privateKey, password, 1));
    const auto serverLoaded =
        mdmRunProgram({"python3", script.string(), serverFile.string(), password}, dir_.path);
    EXPECT_EQ(serverLoaded.out, "name=Morvane Device Identity matches=True extra=0\n") << serverLoaded.err;
}

TEST_F(MDMPKCS12Test, AnInjectedSourceGivesIdenticalContainersWithTheSaltsInPlace) {
    PFXTestSource first, second;
    const PFXTestBytes a =
        MDMPKCS12::exportIdentity(device_->certificate, device_->privateKey, "pw", 2048, first.function());
    const PFXTestBytes b =
        MDMPKCS12::exportIdentity(device_->certificate, device_->privateKey, "pw", 2048, second.function());
    EXPECT_EQ(a, b);
    // Exactly two draws of 8 bytes, key-bag salt first and MAC salt second. There is no draw for
    // an IV, since this scheme derives it from the password and salt.
    EXPECT_EQ(first.requests, (std::vector<std::size_t>{8, 8}));

    // Key-bag parameters: OCTET STRING salt 0x11.., INTEGER 2048; the MAC salt 0x22.. closes the file.
    PFXTestBytes keyBagParameters{0x30, 0x0E, 0x04, 0x08};
    keyBagParameters.insert(keyBagParameters.end(), 8, 0x11);
    // INTEGER 0x0800 is 2048. The SEQUENCE length 0x0E adds up as 10 bytes of salt with its header
    // plus these 4.
    keyBagParameters.insert(keyBagParameters.end(), {0x02, 0x02, 0x08, 0x00});
    EXPECT_TRUE(pfxTestContains(a, keyBagParameters));
    PFXTestBytes tail{0x04, 0x08};
    tail.insert(tail.end(), 8, 0x22);
    tail.insert(tail.end(), {0x02, 0x02, 0x08, 0x00});
    // Must be an ASSERT: for a container shorter than the 14-byte tail, the iterator below would
    // point before its start.
    ASSERT_GE(a.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), a.end() - static_cast<std::ptrdiff_t>(tail.size())));
    // a[2] and a[3] are compared with themselves, so the length may take any value as long as it
    // needs the two-byte form 0x82. The byte after it has to be the tag of an INTEGER.
    EXPECT_EQ(PFXTestBytes(a.begin(), a.begin() + 5), (PFXTestBytes{0x30, 0x82, a[2], a[3], 0x02}))
        << "SEQUENCE, version";

    // Bag attributes keep the order friendlyName, localKeyID in both bags, unsorted.
    const PFXTestBytes friendlyOID{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
    // Differs from the friendlyName OID only in its last byte, 0x15 against 0x14. Sorting the set
    // as DER asks would put this attribute first, as it is the shorter one, so the order checked
    // here shows that no sorting took place.
    const PFXTestBytes localKeyOID{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};
    std::size_t from = 0;
    for (int bag = 0; bag < 2; ++bag) {
        std::size_t friendly = 0, local = 0;
        const PFXTestBytes rest(a.begin() + static_cast<std::ptrdiff_t>(from), a.end());
        ASSERT_TRUE(pfxTestContains(rest, friendlyOID, &friendly)) << bag;
        ASSERT_TRUE(pfxTestContains(rest, localKeyOID, &local)) << bag;
        EXPECT_LT(friendly, local) << bag;
        // `local` is an offset into `rest`, which itself starts at `from`, hence the addition.
        // Moving past the first bag's localKeyID makes the second pass find the attributes of the
        // next bag.
        from += local + localKeyOID.size();
    }

    // A new source repeats the salts 0x11 and 0x22, so the password is the only input that differs
    // from the first container.
    const PFXTestBytes again = MDMPKCS12::exportIdentity(device_->certificate, device_->privateKey, "other",
                                                         2048, PFXTestSource().function());
    EXPECT_NE(again, a) << "the password reaches the key and the MAC";
}

TEST_F(MDMPKCS12Test, KeyDerivationMatchesAnIndependentImplementation) {
    struct Case {
        const char* name;
        std::string password;
        int id;
        int iterations;
        std::size_t length;
    };
    // SHA-1 gives 20 bytes a round, so 24 bytes need a second round and with it the update of the
    // salt and password blocks, while 20 or 8 bytes stop after one. Forty characters become 82
    // bytes with the terminator and are filled up to 128.
    const Case cases[] = {
        {"3DES key: two blocks", "correct horse", 1, 2048, 24},
        {"IV: one block", "correct horse", 2, 2048, 8},
        {"MAC key: one block", "correct horse", 3, 2048, 20},
        {"empty password derives from 00 00", "", 1, 1, 24},
        {"above U+FFFF", "a\xF0\x9F\x98\x80", 3, 3, 20},
        {"long password spans two 64-byte blocks", std::string(40, 'x'), 1, 2, 24},
    };
    const PFXTestBytes salt{1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases)
        EXPECT_EQ(mdmCryptoHex(MDMPKCS12::pkcs12KDF(c.password, salt, static_cast<std::uint8_t>(c.id),
                                                    c.iterations, c.length)),
                  expectedKDF(c.password, salt, c.id, c.iterations, c.length))
            << c.name;
    // U+1F600 does not fit in two bytes and is replaced by U+FFFD, so both passwords derive from
    // 00 61 FF FD 00 00.
    EXPECT_EQ(MDMPKCS12::pkcs12KDF("a\xF0\x9F\x98\x80", salt, 1, 5, 24),
              MDMPKCS12::pkcs12KDF("a\xEF\xBF\xBD", salt, 1, 5, 24));
    // The 8-byte IV is the head of the same derivation's first block.
    const PFXTestBytes twenty = MDMPKCS12::pkcs12KDF("pw", salt, 2, 7, 20);
    EXPECT_EQ(MDMPKCS12::pkcs12KDF("pw", salt, 2, 7, 8), PFXTestBytes(twenty.begin(), twenty.begin() + 8));
}

TEST_F(MDMPKCS12Test, BMPStringsUseTwoBytesPerCharacter) {
    // Tag 0x1E, then the length in bytes rather than characters, then big-endian pairs. Unlike the
    // password in the key derivation, the string gets no 00 00 terminator, so the empty one is
    // just 1E 00.
    EXPECT_EQ(MDMPKCS12::bmpString("abc"), (PFXTestBytes{0x1E, 0x06, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63}));
    EXPECT_EQ(MDMPKCS12::bmpString("\xC3\xA9\xF0\x9F\x98\x80"),
              (PFXTestBytes{0x1E, 0x04, 0x00, 0xE9, 0xFF, 0xFD}));
    EXPECT_EQ(MDMPKCS12::bmpString(""), (PFXTestBytes{0x1E, 0x00}));
}

TEST_F(MDMPKCS12Test, RefusesABadIterationCountOrRandomSource) {
    EXPECT_THROW(MDMPKCS12::exportIdentity(device_->certificate, device_->privateKey, "pw", 0), PKCS12Error);
    // Returns 4 bytes whatever count is asked for, so the request for an 8-byte salt comes back
    // short and the export has to throw instead of going on with it.
    const MDMPKCS12::RandomBytes shortSource = [](std::size_t) { return PFXTestBytes(4, 0); };
    try {
        MDMPKCS12::exportIdentity(device_->certificate, device_->privateKey, "pw", 1, shortSource);
        ADD_FAILURE() << "a short salt was used";
    } catch (const PKCS12Error& error) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(std::string(error.what()).rfind("PKCS#12 build failed: ", 0), 0u) << error.what();
    }
}

} // namespace
} // namespace morvane
