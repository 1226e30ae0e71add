#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../Support/TempDir.h"
#include "MDMCryptoTestSupport.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

using testing::mdmCryptoDescribe;
using testing::mdmCryptoInt;
using testing::mdmCryptoText;
using testing::mdmCryptoWrite;
using testing::mdmRunProgram;

class MDMDeviceIdentityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new MDMCertificateAuthority(
            MDMCertificateAuthority::generate("Morvane MDM Root CA", "Morvane", 10, now(), {"mdm.test", {}}));
        device_ = new MDMDeviceIdentity(MDMDeviceIdentity::issue(*ca_, "Morvane macOS Guest", now()));
    }
    static void TearDownTestSuite() {
        delete device_;
        delete ca_;
    }
    static Date now() { return Date::fromUnixSeconds(1767225600); }
    static MDMCertificateAuthority* ca_;
    static MDMDeviceIdentity* device_;

    testing::TempDir dir_{"mdm-device"};
};
MDMCertificateAuthority* MDMDeviceIdentityTest::ca_ = nullptr;
MDMDeviceIdentity* MDMDeviceIdentityTest::device_ = nullptr;

TEST(MDMDeviceIdentityPassword, ThirtyTwoURLSafeCharactersFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string password = MDMDeviceIdentity::randomPassword();
        ASSERT_EQ(password.size(), 32u) << password;
        EXPECT_EQ(
            password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
            << password;
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(MDMDeviceIdentityTest, IssuedCertificateIsTheCAsClientCertificateForTheOwnKey) {
    const JSONValue described = mdmCryptoDescribe(dir_.path, device_->certificate.der());
    EXPECT_EQ(mdmCryptoText(described, "subject"), "CN=Morvane macOS Guest");
    EXPECT_EQ(mdmCryptoText(described, "issuer"), "O=Morvane,CN=Morvane MDM Root CA");
    EXPECT_EQ(mdmCryptoInt(described, "notBefore"), 1767225600 - 3600);
    EXPECT_EQ(mdmCryptoInt(described, "notAfter"), 1767225600 + 1825LL * 86400);
    EXPECT_EQ(mdmCryptoInt(described, "keyBits"), 2048);
    EXPECT_EQ(device_->privateKey.bits(), 2048);
    const auto root = mdmCryptoWrite(dir_.path, "root.pem", ca_->rootCertificate().pem());
    const auto leaf = mdmCryptoWrite(dir_.path, "device.pem", device_->certificate.pem());
    const auto verified = mdmRunProgram({"openssl", "verify", "-attime", "1767225700", "-purpose",
                                         "sslclient", "-CAfile", root.string(), leaf.string()},
                                        dir_.path);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    const auto key = mdmCryptoWrite(dir_.path, "device.key", device_->persisted().privateKeyPEM);
    const auto matches = mdmRunProgram(
        {"bash", "-c", "cmp <(openssl x509 -noout -pubkey -in \"$1\") <(openssl pkey -pubout -in \"$2\")",
         "bash", leaf.string(), key.string()},
        dir_.path);
    EXPECT_EQ(matches.exitCode, 0) << "the certificate carries the identity's own key";

    const MDMDeviceIdentity unnamed = MDMDeviceIdentity::issue(*ca_, "", now());
    EXPECT_EQ(mdmCryptoText(mdmCryptoDescribe(dir_.path, unnamed.certificate.der()), "subject"), "CN=")
        << "an empty device name is not replaced by the fallback";
    EXPECT_NE(unnamed.password, device_->password);
}

TEST_F(MDMDeviceIdentityTest, StoredFormRoundTrips) {
    const MDMDeviceIdentity::Persisted stored = device_->persisted();
    EXPECT_EQ(stored.certificatePEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(stored.privateKeyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(stored.certificatePEM.back(), '\n');
    EXPECT_NE(stored.privateKeyPEM.back(), '\n');
    EXPECT_EQ(stored.password, device_->password);

    const MDMDeviceIdentity loaded =
        MDMDeviceIdentity::fromPersisted(fromJSONText<MDMDeviceIdentity::Persisted>(toJSONText(stored)));
    EXPECT_EQ(loaded.certificate.der(), device_->certificate.der());
    EXPECT_EQ(loaded.privateKey.pkcs1PEM(), device_->privateKey.pkcs1PEM());
    EXPECT_EQ(loaded.password, device_->password);
    for (const char* key : {"certificatePEM", "privateKeyPEM", "password"}) {
        JSONValue partial = toJSON(stored);
        partial.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<MDMDeviceIdentity::Persisted>(partial), CodingError) << key;
    }
}

TEST_F(MDMDeviceIdentityTest, TheCertificateLabelIsCheckedButTheKeyLabelIsNot) {
    const MDMDeviceIdentity::Persisted stored = device_->persisted();
    auto relabel = [](std::string pem, const std::string& from, const std::string& to) {
        for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size())
            pem.replace(at, from.size(), to);
        return pem;
    };
    EXPECT_THROW(
        MDMDeviceIdentity::fromPersisted({stored.privateKeyPEM, stored.privateKeyPEM, stored.password}),
        std::runtime_error);
    EXPECT_THROW(MDMDeviceIdentity::fromPersisted({"not pem", stored.privateKeyPEM, stored.password}),
                 std::runtime_error);
    EXPECT_THROW(MDMDeviceIdentity::fromPersisted({stored.certificatePEM, "not pem", stored.password}),
                 std::runtime_error);
    const MDMDeviceIdentity relabelled = MDMDeviceIdentity::fromPersisted(
        {stored.certificatePEM, relabel(stored.privateKeyPEM, "RSA PRIVATE KEY", "CERTIFICATE"),
         stored.password});
    EXPECT_EQ(relabelled.privateKey.pkcs1PEM(), device_->privateKey.pkcs1PEM());
}

TEST_F(MDMDeviceIdentityTest, PKCS12ExportOpensWithTheIdentitysPassword) {
    const auto file = mdmCryptoWrite(dir_.path, "device.p12", device_->pkcs12());
    const auto info = mdmRunProgram({"openssl", "pkcs12", "-info", "-nodes", "-in", file.string(), "-passin",
                                     "pass:" + device_->password},
                                    dir_.path);
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE((info.out + info.err).find("subject=CN = Morvane macOS Guest"), std::string::npos) << info.out;
    EXPECT_NE((info.out + info.err).find("Iteration 2048"), std::string::npos);
}

} // namespace
} // namespace morvane
