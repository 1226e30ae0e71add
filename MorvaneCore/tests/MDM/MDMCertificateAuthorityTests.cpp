#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMCryptoTestSupport.h"
#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

using testing::mdmCryptoDescribe;
using testing::mdmCryptoExtensions;
using testing::mdmCryptoHex;
using testing::mdmCryptoInt;
using testing::mdmCryptoText;
using testing::mdmCryptoTexts;
using testing::mdmCryptoWrite;
using testing::mdmRunProgram;

// 2026-01-01T00:00:00.6Z: validity times round to the nearest second.
constexpr double caTestNowUnix = 1767225600.6;
const Date caTestNow = Date::fromUnixSeconds(caTestNowUnix);
constexpr std::int64_t caTestWholeNow = 1767225601;

constexpr const char* caTestBasicConstraints = "2.5.29.19";
constexpr const char* caTestKeyUsage = "2.5.29.15";
constexpr const char* caTestExtKeyUsage = "2.5.29.37";
constexpr const char* caTestSubjectAltName = "2.5.29.17";
constexpr const char* caTestSubjectKeyID = "2.5.29.14";
constexpr const char* caTestAuthorityKeyID = "2.5.29.35";
constexpr const char* caTestNameConstraints = "2.5.29.30";

// One authority for the suite: RSA key generation is the slow part.
class MDMCertificateAuthorityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new MDMCertificateAuthority(
            MDMCertificateAuthority::generate("Morvane MDM Root CA", "Morvane", 10, caTestNow,
                                              {"mdm.morvane.internal", {"192.168.64.1", "10.0.0.1"}}));
    }
    static void TearDownTestSuite() { delete ca_; }
    static MDMCertificateAuthority* ca_;

    testing::TempDir dir_{"mdm-ca"};

    std::filesystem::path rootFile() {
        return mdmCryptoWrite(dir_.path, "root.pem", ca_->rootCertificate().pem() + "\n");
    }

    // `openssl verify` of a leaf against the root alone, at the fixture's time.
    testing::MDMProgramResult verify(const MDMCertificate& leaf, const std::string& purpose) {
        const auto leafFile = mdmCryptoWrite(dir_.path, "leaf.pem", leaf.pem() + "\n");
        return mdmRunProgram({"openssl", "verify", "-attime", std::to_string(caTestWholeNow + 60), "-purpose",
                              purpose, "-CAfile", rootFile().string(), leafFile.string()},
                             dir_.path);
    }
};
MDMCertificateAuthority* MDMCertificateAuthorityTest::ca_ = nullptr;

TEST_F(MDMCertificateAuthorityTest, RootIsASelfSignedV3CAWithExactExtensionsInOrder) {
    const JSONValue root = mdmCryptoDescribe(dir_.path, ca_->rootCertificateDER());
    EXPECT_EQ(mdmCryptoText(root, "version"), "v3");
    EXPECT_EQ(mdmCryptoText(root, "serial"), "1");
    EXPECT_EQ(mdmCryptoText(root, "subject"), "O=Morvane,CN=Morvane MDM Root CA");
    EXPECT_EQ(mdmCryptoText(root, "issuer"), mdmCryptoText(root, "subject"));
    EXPECT_EQ(mdmCryptoTexts(root, "subjectOIDs"), (std::vector<std::string>{"2.5.4.3", "2.5.4.10"}))
        << "common name first, then organization";
    EXPECT_EQ(mdmCryptoInt(root, "notBefore"), caTestWholeNow - 3600);
    EXPECT_EQ(mdmCryptoInt(root, "notAfter"), caTestWholeNow + 315'360'000) << "3650 days, no leap days";
    EXPECT_EQ(mdmCryptoText(root, "signature"), "1.2.840.113549.1.1.11");
    EXPECT_EQ(mdmCryptoInt(root, "keyBits"), 2048);
    EXPECT_EQ(mdmCryptoInt(root, "exponent"), 65537);

    const auto extensions = mdmCryptoExtensions(root);
    ASSERT_EQ(extensions.size(), 4u);
    EXPECT_EQ(extensions[0].oid, caTestBasicConstraints);
    EXPECT_TRUE(extensions[0].critical);
    EXPECT_EQ(extensions[0].der, "30060101ff020101");
    EXPECT_EQ(extensions[1].oid, caTestKeyUsage);
    EXPECT_TRUE(extensions[1].critical);
    EXPECT_EQ(extensions[1].der, "03020106");
    EXPECT_EQ(extensions[2].oid, caTestSubjectKeyID);
    EXPECT_FALSE(extensions[2].critical);
    EXPECT_EQ(mdmCryptoText(root, "ski"), mdmCryptoText(root, "keyIdFromKey"))
        << "SHA-1 of the key's bit string";
    EXPECT_EQ(extensions[3].oid, caTestNameConstraints);
    EXPECT_TRUE(extensions[3].critical);
    EXPECT_EQ(mdmCryptoTexts(root, "permitted"),
              (std::vector<std::string>{"mdm.morvane.internal", "192.168.64.1/32", "10.0.0.1/32"}));
    EXPECT_TRUE(mdmCryptoTexts(root, "excluded").empty());

    // Every name attribute is a UTF8String in an RDN of its own.
    const auto nameFile = mdmCryptoWrite(dir_.path, "name.der", ca_->caName());
    const auto parsed =
        mdmRunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", nameFile.string()}, dir_.path);
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("UTF8STRING        :Morvane MDM Root CA"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("UTF8STRING        :Morvane\n"), std::string::npos) << parsed.out;
    const JSONValue* sizes = root["rdnSizes"];
    ASSERT_TRUE(sizes && sizes->arrayValue());
    ASSERT_EQ(sizes->arrayValue()->size(), 2u);
    for (const JSONValue& size : *sizes->arrayValue())
        EXPECT_EQ(size.intValue(), 1) << "one attribute per RDN";
    EXPECT_EQ(ca_->caName(), ca_->rootCertificate().subjectNameDER());
    EXPECT_EQ(ca_->rootCertificate().subjectText(), "O=Morvane,CN=Morvane MDM Root CA")
        << "as openssl's RFC 2253 form";
    EXPECT_EQ(ca_->nextSerial(), 2);

    const auto selfCheck = mdmRunProgram({"openssl", "verify", "-attime", std::to_string(caTestWholeNow),
                                          "-CAfile", rootFile().string(), rootFile().string()},
                                         dir_.path);
    EXPECT_EQ(selfCheck.exitCode, 0) << selfCheck.out << selfCheck.err;
}

TEST_F(MDMCertificateAuthorityTest, ServerLeafCarriesTheDNSNameAndOnlyTheIPv4SANs) {
    const MDMIssuedCertificate leaf =
        ca_->issueServerCertificate("mdm.morvane.internal",
                                    {"192.168.64.1", "fe80::1", "10.0.0.256", "1.2.3", "10..0.0.1",
                                     "+1.2.3.4", "1.2.3.4.5", "a.b.c.d", "010.0.0.01"},
                                    397, caTestNow);
    const JSONValue described = mdmCryptoDescribe(dir_.path, leaf.certificate.der());
    EXPECT_EQ(mdmCryptoText(described, "subject"), "CN=mdm.morvane.internal");
    EXPECT_EQ(mdmCryptoText(described, "issuer"), "O=Morvane,CN=Morvane MDM Root CA");
    EXPECT_EQ(mdmCryptoTexts(described, "san"),
              (std::vector<std::string>{"DNS:mdm.morvane.internal", "IP:192.168.64.1", "IP:10.0.0.1",
                                        "IP:10.0.0.1"}))
        << "leading zeros read as decimal";
    EXPECT_EQ(mdmCryptoTexts(described, "eku"), (std::vector<std::string>{"1.3.6.1.5.5.7.3.1"}));
    EXPECT_EQ(mdmCryptoInt(described, "notBefore"), caTestWholeNow - 3600);
    EXPECT_EQ(mdmCryptoInt(described, "notAfter"), caTestWholeNow + 397 * 86400);
    EXPECT_EQ(leaf.privateKey.publicKeyDER().size(), 294u) << "a 2048-bit RSA key";

    const auto extensions = mdmCryptoExtensions(described);
    const std::vector<std::string> order{caTestBasicConstraints, caTestKeyUsage,     caTestExtKeyUsage,
                                         caTestSubjectAltName,   caTestSubjectKeyID, caTestAuthorityKeyID};
    ASSERT_EQ(extensions.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(extensions[i].oid, order[i]) << i;
        EXPECT_EQ(extensions[i].critical, i == 0) << "only basicConstraints is critical, " << order[i];
    }
    EXPECT_EQ(extensions[0].der, "3000");
    EXPECT_EQ(extensions[1].der, "030205a0");
    const JSONValue root = mdmCryptoDescribe(dir_.path, ca_->rootCertificateDER());
    EXPECT_EQ(mdmCryptoText(described, "aki"), mdmCryptoText(root, "ski"));
    EXPECT_EQ(described["akiIssuer"]->boolValue(), false);
    EXPECT_EQ(described["akiSerial"]->boolValue(), false);
    EXPECT_EQ(mdmCryptoText(described, "ski"), mdmCryptoText(described, "keyIdFromKey"));

    const auto verified = verify(leaf.certificate, "sslserver");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    const auto dnsOnly = ca_->issueServerCertificate("mdm.morvane.internal", {}, 1, caTestNow);
    const JSONValue dnsOnlyDescribed = mdmCryptoDescribe(dir_.path, dnsOnly.certificate.der());
    EXPECT_EQ(mdmCryptoTexts(dnsOnlyDescribed, "san"),
              (std::vector<std::string>{"DNS:mdm.morvane.internal"}));
    EXPECT_EQ(mdmCryptoInt(dnsOnlyDescribed, "notAfter"), caTestWholeNow + 86400);
}

// The root is trusted by the guest for every use: it must not vouch for any other server.
TEST_F(MDMCertificateAuthorityTest, NameConstraintsRefuseLeavesForOtherNamesAndAddresses) {
    struct Case {
        const char* name;
        std::string dnsName;
        std::vector<std::string> ips;
        bool accepted;
    };
    const Case cases[] = {
        {"the server", "mdm.morvane.internal", {"10.0.0.1"}, true},
        {"a name below the server's", "a.mdm.morvane.internal", {}, true},
        {"another host", "bank.example.com", {}, false},
        {"a suffix that is not a subdomain", "evilmdm.morvane.internal", {}, false},
        {"another address", "mdm.morvane.internal", {"10.9.9.9"}, false},
    };
    for (const Case& c : cases) {
        const auto leaf = ca_->issueServerCertificate(c.dnsName, c.ips, 30, caTestNow);
        const auto verified = verify(leaf.certificate, "sslserver");
        EXPECT_EQ(verified.exitCode == 0, c.accepted) << c.name << ": " << verified.out << verified.err;
        if (!c.accepted) {
            EXPECT_NE((verified.out + verified.err).find("subtree violation"), std::string::npos) << c.name;
        }
    }

    // Without a permitted address, every address is excluded rather than left unconstrained.
    const auto dnsOnlyCA =
        MDMCertificateAuthority::generate("R", "O", 1, caTestNow, {"mdm.test", {"not an ip"}});
    const JSONValue root = mdmCryptoDescribe(dir_.path, dnsOnlyCA.rootCertificateDER());
    EXPECT_EQ(mdmCryptoTexts(root, "permitted"), (std::vector<std::string>{"mdm.test"}));
    EXPECT_EQ(mdmCryptoTexts(root, "excluded"), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    const auto rootPath = mdmCryptoWrite(dir_.path, "dns-only-root.pem", dnsOnlyCA.rootCertificate().pem());
    for (const auto& [ips, accepted] :
         std::vector<std::pair<std::vector<std::string>, bool>>{{{}, true}, {{"127.0.0.1"}, false}}) {
        const auto leaf = dnsOnlyCA.issueServerCertificate("mdm.test", ips, 30, caTestNow);
        const auto leafPath = mdmCryptoWrite(dir_.path, "dns-only-leaf.pem", leaf.certificate.pem());
        const auto verified =
            mdmRunProgram({"openssl", "verify", "-attime", std::to_string(caTestWholeNow + 60), "-CAfile",
                           rootPath.string(), leafPath.string()},
                          dir_.path);
        EXPECT_EQ(verified.exitCode == 0, accepted) << ips.size() << verified.out << verified.err;
    }
    EXPECT_THROW(MDMCertificateAuthority::generate("R", "O", 1, caTestNow, {"", {"10.0.0.1"}}),
                 std::invalid_argument);
}

TEST_F(MDMCertificateAuthorityTest, LeavesNeverOutliveTheRoot) {
    const auto shortRoot = MDMCertificateAuthority::generate("Short", "O", 1, caTestNow, {"mdm.test", {}});
    const auto leaf = shortRoot.issueServerCertificate("mdm.test", {}, 397, caTestNow);
    EXPECT_EQ(leaf.certificate.notAfter(), shortRoot.rootCertificate().notAfter());
    EXPECT_EQ(leaf.certificate.notAfter().secondsSince1970(),
              static_cast<double>(caTestWholeNow + 365 * 86400));
    const auto inside = shortRoot.issueProfileSigningCertificate("P", 364, caTestNow);
    EXPECT_EQ(inside.certificate.notAfter().secondsSince1970(),
              static_cast<double>(caTestWholeNow + 364 * 86400));
}

TEST_F(MDMCertificateAuthorityTest, ProfileSigningLeafSignsOnly) {
    const MDMIssuedCertificate leaf =
        ca_->issueProfileSigningCertificate("Morvane Profile Signing", 1825, caTestNow);
    const JSONValue described = mdmCryptoDescribe(dir_.path, leaf.certificate.der());
    EXPECT_EQ(mdmCryptoText(described, "subject"), "CN=Morvane Profile Signing");
    const auto extensions = mdmCryptoExtensions(described);
    ASSERT_EQ(extensions.size(), 4u);
    EXPECT_EQ(extensions[0].oid, caTestBasicConstraints);
    EXPECT_TRUE(extensions[0].critical);
    EXPECT_EQ(extensions[1].oid, caTestKeyUsage);
    EXPECT_FALSE(extensions[1].critical);
    EXPECT_EQ(extensions[1].der, "03020780");
    EXPECT_EQ(extensions[2].oid, caTestSubjectKeyID);
    EXPECT_EQ(extensions[3].oid, caTestAuthorityKeyID);
    EXPECT_EQ(mdmCryptoInt(described, "notAfter"), caTestWholeNow + 1825 * 86400);
    const auto verified = verify(leaf.certificate, "any");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

TEST_F(MDMCertificateAuthorityTest, DeviceCertificateTakesTheRequestsSubjectAndKey) {
    // A request made by the openssl program, as one from outside would be.
    const auto made = mdmRunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     (dir_.path / "device.key").string(), "-subj", "/CN=Morvane macOS Guest",
                                     "-outform", "DER", "-out", (dir_.path / "device.csr").string()},
                                    dir_.path);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto csrBytes = testing::mdmBytes(testing::mdmTestReadFile(dir_.path / "device.csr"));
    const MDMCertificate device =
        ca_->issueDeviceCertificate(MDMCertificateRequest::fromDER(csrBytes), 1825, caTestNow);
    const JSONValue described = mdmCryptoDescribe(dir_.path, device.der());
    EXPECT_EQ(mdmCryptoText(described, "subject"), "CN=Morvane macOS Guest");
    EXPECT_EQ(mdmCryptoTexts(described, "eku"), (std::vector<std::string>{"1.3.6.1.5.5.7.3.2"}));
    const auto extensions = mdmCryptoExtensions(described);
    const std::vector<std::string> order{caTestBasicConstraints, caTestKeyUsage, caTestExtKeyUsage,
                                         caTestSubjectKeyID, caTestAuthorityKeyID};
    ASSERT_EQ(extensions.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(extensions[i].oid, order[i]);
        EXPECT_EQ(extensions[i].critical, i == 0) << order[i];
    }
    EXPECT_EQ(extensions[1].der, "030205a0");
    EXPECT_EQ(
        mdmRunProgram({"bash", "-c",
                       "cmp <(openssl x509 -noout -pubkey -in \"$1\") <(openssl pkey -pubout -in \"$2\")",
                       "bash", mdmCryptoWrite(dir_.path, "device.pem", device.pem()).string(),
                       (dir_.path / "device.key").string()},
                      dir_.path)
            .exitCode,
        0)
        << "the certificate carries the request's key";
    const auto verified = verify(device, "sslclient");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

TEST_F(MDMCertificateAuthorityTest, DeviceSubjectFallsBackOnlyForAnEmptyName) {
    const MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    const auto noName = ca_->issueDeviceCertificate(MDMCertificateRequest::make(key, nullptr), 30, caTestNow);
    EXPECT_EQ(noName.subjectText(), "CN=Morvane Managed Device");
    const std::string empty;
    const auto emptyName =
        ca_->issueDeviceCertificate(MDMCertificateRequest::make(key, &empty), 30, caTestNow);
    EXPECT_EQ(mdmCryptoText(mdmCryptoDescribe(dir_.path, emptyName.der()), "subject"), "CN=")
        << "an empty common name is still a name";
}

// The request must prove possession of its key before the CA signs for it.
TEST_F(MDMCertificateAuthorityTest, RequestWhoseSignatureDoesNotVerifyIsRefused) {
    const MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    const std::string name = "Tampered";
    std::vector<std::uint8_t> der = MDMCertificateRequest::make(key, &name).der();
    der[der.size() - 5] ^= 0x01; // inside the signature
    try {
        ca_->issueDeviceCertificate(MDMCertificateRequest::fromDER(der), 30, caTestNow);
        ADD_FAILURE() << "issued for a request with a broken signature";
    } catch (const MDMCertificateAuthority::CAError& error) {
        EXPECT_EQ(error.kind(), MDMCertificateAuthority::CAError::Kind::issuance);
        EXPECT_EQ(std::string(error.what()).rfind("certificate issuance failed: ", 0), 0u) << error.what();
    }
}

TEST_F(MDMCertificateAuthorityTest, LeafSerialsAreSixteenRandomPositiveOctets) {
    std::vector<std::vector<std::uint8_t>> serials;
    for (int i = 0; i < 3; ++i)
        serials.push_back(
            ca_->issueProfileSigningCertificate("S", 1, caTestNow).certificate.serialNumberBytes());
    for (const auto& serial : serials) {
        ASSERT_EQ(serial.size(), 16u) << mdmCryptoHex(serial);
        EXPECT_GE(serial[0], 0x01);
        EXPECT_LE(serial[0], 0x7F);
    }
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_NE(serials[1], serials[2]);
    EXPECT_EQ(ca_->nextSerial(), 2) << "issuing leaves leaves the counter alone";
    EXPECT_EQ(ca_->rootCertificate().serialNumberBytes(), (std::vector<std::uint8_t>{0x01}));
}

TEST_F(MDMCertificateAuthorityTest, StoredFormRoundTripsInTheStoredPEMLayout) {
    const MDMCertificateAuthority::Persisted stored = ca_->persisted();
    for (const std::string* pem : {&stored.rootCertPEM, &stored.rootKeyPEM}) {
        EXPECT_NE(pem->back(), '\n') << "no line feed after the end line";
        std::istringstream lines(*pem);
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);)
            all.push_back(line);
        ASSERT_GE(all.size(), 3u);
        for (std::size_t i = 1; i + 2 < all.size(); ++i)
            EXPECT_EQ(all[i].size(), 64u) << i;
        EXPECT_LE(all[all.size() - 2].size(), 64u);
    }
    EXPECT_EQ(stored.rootCertPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(stored.rootKeyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(stored.rootKeyPEM.find("\n-----END RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(stored.nextSerial, 2);

    const std::string json = toJSONText(stored);
    const MDMCertificateAuthority loaded(fromJSONText<MDMCertificateAuthority::Persisted>(json));
    EXPECT_EQ(loaded.rootCertificateDER(), ca_->rootCertificateDER());
    EXPECT_EQ(loaded.rootKey().pkcs1PEM(), ca_->rootKey().pkcs1PEM());
    EXPECT_EQ(loaded.caName(), ca_->caName());
    EXPECT_EQ(loaded.nextSerial(), 2);

    // The reloaded key still signs for the root: its leaves verify against the original root.
    const auto leaf = loaded.issueServerCertificate("mdm.morvane.internal", {"10.0.0.1"}, 30, caTestNow);
    const auto verified = verify(leaf.certificate, "sslserver");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    const auto check = mdmRunProgram({"openssl", "rsa", "-check", "-noout", "-in",
                                      mdmCryptoWrite(dir_.path, "root.key", stored.rootKeyPEM).string()},
                                     dir_.path);
    EXPECT_EQ(check.exitCode, 0) << check.err;

    for (const char* key : {"rootCertPEM", "rootKeyPEM", "nextSerial"}) {
        JSONValue partial = toJSON(stored);
        partial.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<MDMCertificateAuthority::Persisted>(partial), CodingError) << key;
    }
}

TEST_F(MDMCertificateAuthorityTest, MalformedStoredMaterialNamesWhatFailed) {
    const MDMCertificateAuthority::Persisted good = ca_->persisted();
    auto relabel = [](std::string pem, const std::string& from, const std::string& to) {
        for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size())
            pem.replace(at, from.size(), to);
        return pem;
    };
    // A PKCS #8 key under any label loads; the label of the key document is not examined.
    const auto pkcs8 = mdmRunProgram({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                                      mdmCryptoWrite(dir_.path, "k.pem", good.rootKeyPEM).string()},
                                     dir_.path);
    ASSERT_EQ(pkcs8.exitCode, 0) << pkcs8.err;
    EXPECT_NO_THROW(
        MDMCertificateAuthority({good.rootCertPEM, relabel(pkcs8.out, "PRIVATE KEY", "WHATEVER"), 2}));

    const auto ecKey = mdmRunProgram(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, dir_.path);
    ASSERT_EQ(ecKey.exitCode, 0) << ecKey.err;
    struct Case {
        const char* name;
        MDMCertificateAuthority::Persisted persisted;
        const char* prefix;
    };
    const Case cases[] = {
        {"certificate under another label",
         {relabel(good.rootCertPEM, "CERTIFICATE", "TRUSTED CERTIFICATE"), good.rootKeyPEM, 2},
         "malformed CA PEM material: root cert: "},
        {"both broken: the certificate is read first",
         {"garbage", "garbage", 2},
         "malformed CA PEM material: root cert: "},
        {"no key", {good.rootCertPEM, "garbage", 2}, "malformed CA PEM material: root key: "},
        {"1024-bit key",
         {good.rootCertPEM, MDMPrivateKey::generateRSA(1024).pkcs1PEM(), 2},
         "malformed CA PEM material: root key: "},
        {"EC key", {good.rootCertPEM, ecKey.out, 2}, "malformed CA PEM material: root key: "},
    };
    for (const Case& c : cases) {
        try {
            MDMCertificateAuthority loaded(c.persisted);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const MDMCertificateAuthority::CAError& error) {
            EXPECT_EQ(error.kind(), MDMCertificateAuthority::CAError::Kind::malformedPEM) << c.name;
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << error.what();
        }
    }
}

TEST_F(MDMCertificateAuthorityTest, ADNSNameThatIsNotASCIIFailsBeforeAnyCertificateIsBuilt) {
    EXPECT_THROW(ca_->issueServerCertificate("m\xC3\xBC.example", {}, 1, caTestNow), std::invalid_argument);
}

} // namespace
} // namespace morvane
