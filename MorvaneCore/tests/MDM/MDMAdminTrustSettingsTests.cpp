#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "../Support/TempDir.h"
#include "MDMCryptoTestSupport.h"
#include "MorvaneCore/MDM/MDMAdminTrustSettings.h"

namespace morvane {
namespace {

using testing::mdmCryptoHex;
using testing::mdmCryptoWrite;
using testing::mdmRunProgram;

// The list as python's plistlib reads it, flattened to lines the test compares.
const char* trustSettingsTestScript = R"PY(
import plistlib, sys, datetime
data = open(sys.argv[1], "rb").read()
top = plistlib.loads(data, fmt=plistlib.FMT_XML)
print("keys", sorted(top))
print("trustVersion", type(top["trustVersion"]).__name__, top["trustVersion"])
(fingerprint, entry), = top["trustList"].items()
print("fingerprint", fingerprint)
print("entryKeys", sorted(entry))
print("issuerName", entry["issuerName"].hex())
print("serialNumber", entry["serialNumber"].hex())
print("modDate", int(entry["modDate"].replace(tzinfo=datetime.timezone.utc).timestamp()))
print("trustSettings", entry["trustSettings"])
)PY";

class MDMAdminTrustSettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new MDMCertificateAuthority(MDMCertificateAuthority::generate(
            "Morvane MDM Root CA", "Morvane", 10, Date::now(), {"mdm.test", {}}));
    }
    static void TearDownTestSuite() { delete ca_; }
    static MDMCertificateAuthority* ca_;

    testing::TempDir dir_{"mdm-trust"};

    std::string readBack(const std::vector<std::uint8_t>& plist) {
        const auto file = mdmCryptoWrite(dir_.path, "Admin.plist", plist);
        const auto script = mdmCryptoWrite(dir_.path, "read.py", std::string(trustSettingsTestScript));
        const auto result = mdmRunProgram({"python3", script.string(), file.string()}, dir_.path);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
};
MDMCertificateAuthority* MDMAdminTrustSettingsTest::ca_ = nullptr;

TEST_F(MDMAdminTrustSettingsTest, TrustsTheRootByItsUpperCaseSHA1Fingerprint) {
    const Date now = Date::fromUnixSeconds(1767225600.75);
    const std::vector<std::uint8_t> plist = MDMAdminTrustSettings::plist(ca_->rootCertificate(), now);
    ASSERT_GT(plist.size(), 6u);
    EXPECT_EQ(std::string(plist.begin(), plist.begin() + 5), "<?xml") << "XML, not the binary form";

    const std::vector<std::uint8_t> der = ca_->rootCertificateDER();
    unsigned char digest[20];
    EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha1(), nullptr);
    std::string fingerprint = mdmCryptoHex({digest, digest + 20});
    for (char& c : fingerprint)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string expected = "keys ['trustList', 'trustVersion']\n"
                                 "trustVersion int 1\n"
                                 "fingerprint " +
                                 fingerprint +
                                 "\n"
                                 "entryKeys ['issuerName', 'modDate', 'serialNumber', 'trustSettings']\n"
                                 "issuerName " +
                                 mdmCryptoHex(ca_->caName()) +
                                 "\n"
                                 "serialNumber 01\n"
                                 "modDate 1767225600\n"
                                 "trustSettings [{'kSecTrustSettingsResult': 1}]\n";
    EXPECT_EQ(readBack(plist), expected);

    // The guest's own converter takes it too.
    const auto converted = mdmRunProgram({"plistutil", "-i", (dir_.path / "Admin.plist").string(), "-o",
                                          (dir_.path / "Admin.bplist").string()},
                                         dir_.path);
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
}

TEST_F(MDMAdminTrustSettingsTest, TwoListsForOneCertificateDifferOnlyInTheDate) {
    const std::string a =
        readBack(MDMAdminTrustSettings::plist(ca_->rootCertificate(), Date::fromUnixSeconds(1000000000)));
    const std::string b =
        readBack(MDMAdminTrustSettings::plist(ca_->rootCertificate(), Date::fromUnixSeconds(1700000000)));
    EXPECT_NE(a, b);
    auto withoutDate = [](std::string text) {
        const std::size_t at = text.find("modDate ");
        return text.erase(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(withoutDate(a), withoutDate(b));

    // A leaf's entry names its issuer, not itself, and its full serial.
    const auto leaf = ca_->issueProfileSigningCertificate("Signer", 1, Date::now());
    const std::string leafList = readBack(MDMAdminTrustSettings::plist(leaf.certificate, Date::now()));
    EXPECT_NE(leafList.find("issuerName " + mdmCryptoHex(ca_->caName()) + "\n"), std::string::npos)
        << leafList;
    EXPECT_NE(leafList.find("serialNumber " + mdmCryptoHex(leaf.certificate.serialNumberBytes()) + "\n"),
              std::string::npos)
        << leafList;
}

} // namespace
} // namespace morvane
