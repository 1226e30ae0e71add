/*
 * Checks detached CMS signatures over device messages and the signed form of configuration
 * profiles. The suite shares one CA and one enrolled device, and tests create further CAs, devices
 * and leaves to act as wrong signers. Signatures are made both by the code under test and by the
 * openssl tool, and openssl also verifies what the code produced. MDMSignatureVerifier checks a
 * message from scratch, optionally pinned to one certificate, while MDMDeviceSignatureVerifier is
 * an object bound to one device. The later tests run the object both new and after an accepted
 * message, and expect the same verdicts.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneCore/MDM/MDMProfileSigning.h"

namespace morvane {
namespace {

using testing::mdmBytes;
using testing::mdmRunProgram;
using testing::mdmTestReadFile;
using testing::mdmTestWriteFile;
using testing::mdmText;

// Each call generates a new CA with its own key, so a second one is foreign to the suite's CA even
// though its other settings are the same.
MDMCertificateAuthority mdmSigningTestCA(const std::string& name) {
    return MDMCertificateAuthority::generate(name, "Morvane", 10, Date::now(), {"mdm.test", {"127.0.0.1"}});
}

// One CA and its device for the whole suite: RSA keys are the slow part.
class MDMSignatureTest : public ::testing::Test {
protected:
    // The device is issued by *ca_, so the CA is created first. The pointers stay null until gtest
    // calls this before the first test of the suite.
    static void SetUpTestSuite() {
        ca_ = new MDMCertificateAuthority(mdmSigningTestCA("Morvane MDM Root CA"));
        device_ = new MDMDeviceIdentity(MDMDeviceIdentity::issue(*ca_, "Morvane Guest", Date::now()));
    }
    static void TearDownTestSuite() {
        delete device_;
        delete ca_;
    }
    static MDMCertificateAuthority* ca_;
    static MDMDeviceIdentity* device_;

    testing::TempDir dir_{"mdm-signing"};
    // Returns the path so that it can go straight into an openssl command line. Names are reused,
    // for instance "body" and "signed.der", so a path stands for the bytes written last under that
    // name.
    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        mdmTestWriteFile(dir_.path / name, bytes);
        return dir_.path / name;
    }

    // A detached signature over `body` by `signer`, made by the openssl tool with `extra` options,
    // so that its shape comes from outside this code.
    std::vector<std::uint8_t> opensslSignature(const std::vector<std::uint8_t>& body,
                                               const MDMDeviceIdentity& signer,
                                               std::vector<std::string> extra) {
        // With these options alone openssl makes a detached signature that has signed attributes
        // and carries the signer's certificate. -binary keeps it from rewriting line ends, which
        // would change the digest of the body.
        std::vector<std::string> argv = {
            "openssl",  "cms",
            "-sign",    "-binary",
            "-md",      "sha256",
            "-outform", "DER",
            "-in",      writeFile("body", mdmText(body)).string(),
            "-signer",  writeFile("signer.pem", signer.certificate.pem() + "\n").string(),
            "-inkey",   writeFile("signer.key", signer.privateKey.pkcs1PEM() + "\n").string(),
            "-out",     (dir_.path / "out.der").string()};
        // Callers change the shape through `extra`: -noattr drops the signed attributes, -nocerts
        // the certificate, -certfile adds another one and -nodetach puts the body inside the
        // message.
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto run = mdmRunProgram(argv, dir_.path);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The bytes are read back before returning, so the next call may write out.der again
        // without touching a signature already handed out.
        return mdmBytes(mdmTestReadFile(dir_.path / "out.der"));
    }
};
MDMCertificateAuthority* MDMSignatureTest::ca_ = nullptr;
MDMDeviceIdentity* MDMSignatureTest::device_ = nullptr;

TEST_F(MDMSignatureTest, DeviceSignatureVerifiesOnlyForItsBodyAndItsDevice) {
    const auto body =
        mdmBytes("<plist><dict><key>MessageType</key><string>Authenticate</string></dict></plist>");
    const auto signature = MDMSignatureVerifier::sign(body, *device_);
    EXPECT_TRUE(MDMSignatureVerifier::verify(body, signature, *ca_));
    // The optional last argument pins the signer: the chain to the CA must hold and the signing
    // certificate must also be this one.
    EXPECT_TRUE(MDMSignatureVerifier::verify(body, signature, *ca_, &device_->certificate));
    // First, middle and last byte, one bit each, so a digest that left out either end of the body
    // would show up.
    for (std::size_t i : {std::size_t{0}, body.size() / 2, body.size() - 1}) {
        auto changed = body;
        changed[i] ^= 0x01;
        EXPECT_FALSE(MDMSignatureVerifier::verify(changed, signature, *ca_)) << "byte " << i;
    }
    auto longer = body;
    // Appending a byte leaves everything that was signed intact as a prefix, so this fails only if
    // the length of the body counts too.
    longer.push_back('\n');
    EXPECT_FALSE(MDMSignatureVerifier::verify(longer, signature, *ca_));
    // Another device of the same CA is not the enrolled one.
    const auto other = MDMDeviceIdentity::issue(*ca_, "Other Guest", Date::now());
    // Both devices chain to the same CA, so the pin alone decides here; the same call without it
    // succeeded above.
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, signature, *ca_, &other.certificate));

    // An independent verifier accepts the same signature for client authentication.
    const auto root = writeFile("root.pem", ca_->rootCertificate().pem() + "\n");
    const auto content = writeFile("body", mdmText(body));
    const auto sig = writeFile("sig.der", mdmText(signature));
    // -content supplies the body, which a detached signature does not hold. -purpose sslclient
    // replaces the S/MIME signing purpose that openssl cms checks by default, so the device
    // certificate is judged as a client certificate.
    const auto checked = mdmRunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                        sig.string(), "-content", content.string(), "-CAfile", root.string(),
                                        "-purpose", "sslclient", "-out", "/dev/null"},
                                       dir_.path);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
}

TEST_F(MDMSignatureTest, RefusesSignersThatAreNotTheCAsDevice) {
    const auto body = mdmBytes("status report");
    const auto foreignCA = mdmSigningTestCA("Somebody Else");
    struct Case {
        const char* what;
        MDMCertificate certificate;
        MDMPrivateKey key;
        bool passesWithoutPin;
    };
    // Has the same common name as the suite's device, so a check that went by the subject name
    // would let it through.
    const auto foreignDevice = MDMDeviceIdentity::issue(foreignCA, "Morvane Guest", Date::now());
    const auto serverLeaf = ca_->issueServerCertificate("mdm.test", {}, 30, Date::now());
    const auto profileLeaf = ca_->issueProfileSigningCertificate("Morvane Profile Signing", 30, Date::now());
    // Each signature is valid for the key that made it, so what is tested is who the signer is.
    // The profile-signing leaf is the one entry that passes on its chain alone, and it takes the
    // pin to refuse it.
    const std::vector<Case> cases = {
        {"a self-signed root of its own", foreignCA.rootCertificate(), foreignCA.rootKey(), false},
        {"a device of another CA", foreignDevice.certificate, foreignDevice.privateKey, false},
        {"the CA root itself", ca_->rootCertificate(), ca_->rootKey(), false},
        // Issued by the right CA, for another purpose.
        {"the server's TLS leaf", serverLeaf.certificate, serverLeaf.privateKey, false},
        {"a profile-signing leaf", profileLeaf.certificate, profileLeaf.privateKey, true},
    };
    for (const auto& c : cases) {
        // Puts any certificate and key into the shape sign() takes, so a root or a server leaf can
        // sign just as a device does.
        const MDMDeviceIdentity signer{c.certificate, c.key, "unused"};
        const auto signature = MDMSignatureVerifier::sign(body, signer);
        EXPECT_EQ(MDMSignatureVerifier::verify(body, signature, *ca_), c.passesWithoutPin) << c.what;
        EXPECT_FALSE(MDMSignatureVerifier::verify(body, signature, *ca_, &device_->certificate)) << c.what;
    }
}

TEST_F(MDMSignatureTest, RefusesMalformedAttachedAndMultiSignerMessages) {
    const auto body = mdmBytes("check-in body");
    std::vector<std::uint8_t> random(512);
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    // An empty signature and the random bytes after it must give false rather than an exception,
    // which would end the test.
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, {}, *ca_));
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, random, *ca_));
    auto signature = MDMSignatureVerifier::sign(body, *device_);
    auto truncated = signature;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, truncated, *ca_));
    // The complete message is still there, and a parser that stops at the outer length would
    // accept it. The verifier has to notice that one byte is left over.
    auto trailing = signature;
    trailing.push_back(0);
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, trailing, *ca_));

    // Made by the openssl tool, so the shapes come from outside this code.
    const auto devicePEM = writeFile("device.pem", device_->certificate.pem() + "\n");
    const auto deviceKey = writeFile("device.key", device_->privateKey.pkcs1PEM() + "\n");
    const auto second = MDMDeviceIdentity::issue(*ca_, "Second", Date::now());
    const auto secondPEM = writeFile("second.pem", second.certificate.pem() + "\n");
    const auto secondKey = writeFile("second.key", second.privateKey.pkcs1PEM() + "\n");
    const auto content = writeFile("body", mdmText(body));
    // Signs `body` with the openssl tool and returns the DER. The signers come in through `extra`,
    // and repeating -signer and -inkey gives a message with several signers.
    const auto cms = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"openssl",  "cms",
                                         "-sign",    "-binary",
                                         "-noattr",  "-nosmimecap",
                                         "-md",      "sha256",
                                         "-outform", "DER",
                                         "-in",      content.string(),
                                         "-out",     (dir_.path / "out.der").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto run = mdmRunProgram(argv, dir_.path);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return mdmBytes(mdmTestReadFile(dir_.path / "out.der"));
    };
    const auto detached = cms({"-signer", devicePEM.string(), "-inkey", deviceKey.string()});
    // The control for the two refusals that follow: the same options with one signer and no
    // content are accepted, so those fail because of the attached body or the second signer and
    // not because of the tool's format.
    EXPECT_TRUE(MDMSignatureVerifier::verify(body, detached, *ca_, &device_->certificate));
    // Holds the very body that is passed in, and is refused all the same: only a detached message
    // counts as a signature.
    const auto attached = cms({"-nodetach", "-signer", devicePEM.string(), "-inkey", deviceKey.string()});
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, attached, *ca_));
    const auto twoSigners = cms({"-signer", devicePEM.string(), "-inkey", deviceKey.string(), "-signer",
                                 secondPEM.string(), "-inkey", secondKey.string()});
    // Both signers are devices of this CA and each signature is good, so the number of signers is
    // what gets the message refused.
    EXPECT_FALSE(MDMSignatureVerifier::verify(body, twoSigners, *ca_));
}

TEST_F(MDMSignatureTest, SignedProfileCarriesTheProfileAndOneFreshSigningLeaf) {
    const auto profile = mdmBytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    const auto first = MDMProfileSigner::sign(profile, *ca_);
    const auto second = MDMProfileSigner::sign(profile, *ca_);
    const auto root = writeFile("root.pem", ca_->rootCertificate().pem() + "\n");
    std::vector<std::string> signers;
    for (const auto& signedProfile : {first, second}) {
        // Written again under the same name for the second profile, as are the output files; each
        // pass reads its results before the next one starts.
        const auto in = writeFile("signed.der", mdmText(signedProfile));
        const auto out = dir_.path / "content";
        const auto checked = mdmRunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                            in.string(), "-CAfile", root.string(), "-out", out.string(),
                                            "-certsout", (dir_.path / "certs.pem").string()},
                                           dir_.path);
        ASSERT_EQ(checked.exitCode, 0) << checked.err;
        // The content taken out by openssl must equal the profile byte for byte, so signing may
        // not reformat the XML.
        EXPECT_EQ(mdmTestReadFile(out), mdmText(profile));
        const auto certs = mdmTestReadFile(dir_.path / "certs.pem");
        std::size_t count = 0;
        // Counts PEM headers in the file of certificates the message carried; the END lines do not
        // match the search text. One means the root is left out, and the receiver has to have it
        // already.
        for (auto at = certs.find("BEGIN CERTIFICATE"); at != std::string::npos;
             at = certs.find("BEGIN CERTIFICATE", at + 1))
            ++count;
        EXPECT_EQ(count, 1u);
        const auto subject =
            mdmRunProgram({"openssl", "x509", "-in", (dir_.path / "certs.pem").string(), "-noout", "-subject",
                           "-issuer", "-nameopt", "RFC2253", "-fingerprint"},
                          dir_.path);
        // RFC2253 order prints the last name component first, so the common name directly follows
        // "subject=".
        EXPECT_NE(subject.out.find("subject=CN=Morvane Profile Signing"), std::string::npos) << subject.out;
        const auto rootSubject = mdmRunProgram(
            {"openssl", "x509", "-in", root.string(), "-noout", "-subject", "-nameopt", "RFC2253"},
            dir_.path);
        // Cuts "subject=" off the root's line and looks for the remainder after "issuer=". The
        // line break stays in the text, so the whole issuer name has to match and not just its
        // beginning.
        EXPECT_NE(subject.out.find("issuer=" + rootSubject.out.substr(std::string("subject=").size())),
                  std::string::npos)
            << subject.out << rootSubject.out;
        signers.push_back(subject.out);
    }
    // Subject and issuer are the same both times, so a difference can come only from the
    // fingerprint: each signing has its own certificate.
    EXPECT_NE(signers[0], signers[1]);
}

// The device's verifier keeps what it learnt from the device's first message; every message must
// still get the verdict the whole check gives it, before anything was kept and after.
TEST_F(MDMSignatureTest, DeviceVerifierDecidesAsTheWholeCheckBeforeAndAfterTheDeviceIsKnown) {
    const auto body = mdmBytes("check-in body");
    // Same length as `body` and one bit away from it, 'y' 0x79 against 'Y' 0x59.
    const auto otherBody = mdmBytes("check-in bodY");
    const auto signature = MDMSignatureVerifier::sign(body, *device_);
    const auto foreignCA = mdmSigningTestCA("Somebody Else");
    const auto foreignDevice = MDMDeviceIdentity::issue(foreignCA, "Morvane Guest", Date::now());
    const auto sameCADevice = MDMDeviceIdentity::issue(*ca_, "Another Guest", Date::now());
    const auto serverLeaf = ca_->issueServerCertificate("mdm.test", {}, 30, Date::now());
    const MDMDeviceIdentity serverSigner{serverLeaf.certificate, serverLeaf.privateKey, "unused"};
    const MDMDeviceIdentity rootSigner{ca_->rootCertificate(), ca_->rootKey(), "unused"};
    auto lastByteFlipped = signature; // inside the signature value, which ends the message
    lastByteFlipped.back() ^= 0x01;
    // The last octet of the certificate the message carries: its CA's signature no longer holds.
    auto certificateChanged = signature;
    // The message carries the certificate as unchanged DER, which lets a plain byte search find
    // it. The ASSERT below guards the write, since a failed search would leave `carried` at the
    // end.
    const auto deviceDER = device_->certificate.der();
    const auto carried =
        std::search(certificateChanged.begin(), certificateChanged.end(), deviceDER.begin(), deviceDER.end());
    ASSERT_NE(carried, certificateChanged.end());
    *(carried + static_cast<std::ptrdiff_t>(deviceDER.size()) - 1) ^= 0x01;
    auto trailing = signature;
    trailing.push_back(0);
    auto truncated = signature;
    truncated.resize(truncated.size() - 1);
    // The same message in BER: its outermost length left open and closed by end-of-contents.
    const std::size_t header = signature[1] & 0x80 ? 2 + (signature[1] & 0x7F) : 2;
    // 30 80 opens a SEQUENCE of indefinite length, the old contents follow without their header,
    // and 00 00 closes it. Nothing inside changes, so the signature still holds.
    std::vector<std::uint8_t> indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), signature.begin() + static_cast<std::ptrdiff_t>(header),
                      signature.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    const auto otherCertificate = writeFile("other.pem", sameCADevice.certificate.pem() + "\n");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        std::vector<std::uint8_t> signature;
        bool valid;
    };
    // `valid` is one verdict for three checks: the whole check, a new verifier and one that
    // already knows the device. A message without a certificate is refused by all of them, even
    // though the verifier was given that certificate, while an additional one does no harm.
    const std::vector<Case> cases = {
        {"the device's signature", body, signature, true},
        {"the device's signature over another body", otherBody, signature, false},
        {"the device's signature of another body", otherBody, MDMSignatureVerifier::sign(otherBody, *device_),
         true},
        {"a signature value changed", body, lastByteFlipped, false},
        {"a certificate byte changed", body, certificateChanged, false},
        {"a byte after the message", body, trailing, false},
        {"the message cut short", body, truncated, false},
        {"a device of another CA", body, MDMSignatureVerifier::sign(body, foreignDevice), false},
        {"another device of the same CA", body, MDMSignatureVerifier::sign(body, sameCADevice), false},
        {"the server's TLS leaf", body, MDMSignatureVerifier::sign(body, serverSigner), false},
        {"the CA root itself", body, MDMSignatureVerifier::sign(body, rootSigner), false},
        {"signed attributes", body, opensslSignature(body, *device_, {}), true},
        {"signed attributes over another body", otherBody, opensslSignature(body, *device_, {}), false},
        {"a second certificate beside the device's", body,
         opensslSignature(body, *device_, {"-noattr", "-certfile", otherCertificate.string()}), true},
        {"no certificate", body, opensslSignature(body, *device_, {"-noattr", "-nocerts"}), false},
        {"the outer length indefinite", body, indefinite, true},
        {"the content attached", body, opensslSignature(body, *device_, {"-noattr", "-nodetach"}), false},
    };
    const MDMDeviceSignatureVerifier known(*ca_, device_->certificate);
    // Accepting one message makes this verifier the "device known" side of the comparison. If it
    // failed, the loop would only test new verifiers twice, hence the ASSERT.
    ASSERT_TRUE(known.verify(body, signature, Date::now()));
    for (const auto& c : cases) {
        const bool whole = MDMSignatureVerifier::verify(c.body, c.signature, *ca_, &device_->certificate);
        EXPECT_EQ(whole, c.valid) << c.what;
        // Made anew for every case, so the message under test is the first one it sees, including
        // those that must be refused.
        const MDMDeviceSignatureVerifier fresh(*ca_, device_->certificate);
        EXPECT_EQ(fresh.verify(c.body, c.signature, Date::now()), c.valid) << c.what << " (first message)";
        EXPECT_EQ(known.verify(c.body, c.signature, Date::now()), c.valid) << c.what << " (device known)";
        // Other signers come and go without taking the device's place.
        EXPECT_TRUE(known.verify(body, signature, Date::now())) << "after " << c.what;
    }
}

TEST_F(MDMSignatureTest, DeviceVerifierRefusesOutsideTheValidityOfTheCertificateItAccepted) {
    const auto body = mdmBytes("status report");
    const auto signature = MDMSignatureVerifier::sign(body, *device_);
    // The times are passed to verify(), so both ends of the validity can be tested with one
    // signature and without waiting or changing the clock.
    const auto notBefore = device_->certificate.notBefore();
    const auto notAfter = device_->certificate.notAfter();
    const MDMDeviceSignatureVerifier known(*ca_, device_->certificate);
    ASSERT_TRUE(known.verify(body, signature, Date::now()));
    struct Case {
        const char* what;
        Date at;
        bool valid;
    };
    // The period is half open: notBefore itself is accepted and notAfter itself is not, so the
    // last good second is notAfter minus 1. The final entry shows that refusals in between do not
    // spoil the verifier for a message at a valid time.
    const std::vector<Case> cases = {
        {"the first second", notBefore, true},
        {"a second before", notBefore.addingSeconds(-1), false},
        {"the last second", notAfter.addingSeconds(-1), true},
        {"the end", notAfter, false},
        {"a day after", notAfter.addingSeconds(86400), false},
        {"now again", Date::now(), true},
    };
    for (const auto& c : cases) {
        const MDMDeviceSignatureVerifier fresh(*ca_, device_->certificate);
        EXPECT_EQ(fresh.verify(body, signature, c.at), c.valid) << c.what << " (first message)";
        // A verifier that had accepted the device once and then looked only at the signature would
        // answer true for every row. The date has to be checked on each message.
        EXPECT_EQ(known.verify(body, signature, c.at), c.valid) << c.what << " (device known)";
    }
}

// A verifier made for a certificate whose chain does not hold has nothing to keep: its own
// signatures fail however often they come.
TEST_F(MDMSignatureTest, DeviceVerifierNeverKeepsAChainThatFailed) {
    const auto body = mdmBytes("check-in body");
    const auto foreignCA = mdmSigningTestCA("Somebody Else");
    const auto serverLeaf = ca_->issueServerCertificate("mdm.test", {}, 30, Date::now());
    struct Case {
        const char* what;
        MDMDeviceIdentity device;
    };
    // The first certificate comes from the wrong CA, the second from the right CA but for another
    // purpose, so both ways for the chain check to fail are covered.
    const std::vector<Case> cases = {
        {"a device of another CA", MDMDeviceIdentity::issue(foreignCA, "Morvane Guest", Date::now())},
        {"the server's TLS leaf", {serverLeaf.certificate, serverLeaf.privateKey, "unused"}},
    };
    for (const auto& c : cases) {
        // Pinned to the signer's own certificate, so the pin matches and the signature itself is
        // good; only the chain check is left to refuse it.
        const MDMDeviceSignatureVerifier verifier(*ca_, c.device.certificate);
        const auto signature = MDMSignatureVerifier::sign(body, c.device);
        // The first attempt is the one that could store something by mistake. The second and third
        // would then find it and answer true, so a single call would not be enough.
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_FALSE(verifier.verify(body, signature, Date::now())) << c.what << " attempt " << attempt;
    }
}

} // namespace
} // namespace morvane
