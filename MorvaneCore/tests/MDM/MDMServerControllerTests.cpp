/*
 * Tests MDMServerController through what it hands out: the enrollment profile, the state file, the
 * artifacts staged into a share directory, the enrollment script and a running server. The suite
 * generates one controller and shares it through a static pointer, so a test that changes fields
 * works on its own copy and gives that copy a new queue before queueing commands. Results are read
 * back with the project's plist parser and also with outside programs (plistutil, openssl, bash,
 * python3), which have to be installed where the tests run. The last test joins the parts: it
 * stages, takes the identity out of the staged profile and enrolls with it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "../Support/SourceTree.h"
#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/MDMEnrollmentProfile.h"
#include "MorvaneCore/MDM/MDMPlist.h"
#include "MorvaneCore/MDM/MDMServerController.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

using testing::mdmBytes;
using testing::mdmRunProgram;
using testing::mdmTestReadFile;
using testing::mdmTestWriteFile;
using testing::mdmText;

// Four separately made UUIDs, so that a reference from one payload to another can match only the
// payload it is meant for.
MDMEnrollmentProfile::UUIDs mdmControllerTestUUIDs() {
    return {makeUUIDString(), makeUUIDString(), makeUUIDString(), makeUUIDString()};
}

unsigned mdmControllerTestMode(const std::filesystem::path& path) {
    // The struct starts zeroed, so a path that stat cannot read gives mode 0, which matches none
    // of the expected modes.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file with st_mode 0100600 gives 0600.
    return info.st_mode & 07777;
}

// The object must hold a dictionary, as the result of as() is dereferenced directly. The reference
// is good only while the object lives.
const MDMPlistDictionary& mdmControllerTestDict(const MDMPlistObject& object) {
    return *object.as<MDMPlistDictionary>();
}

// One fresh state for the suite: it makes two RSA keys.
class MDMControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The name, port, organization and final UUID return in the layout test as parts of the
        // URLs, PayloadOrganization and Topic, so a change here has to be made there too.
        const auto config = MDMConfiguration::generate("mdm.guest.test", 8443, "Acme Labs", "Morvane Guest",
                                                       "8d3f0c1a-2b4e-4f6a-9c8d-7e6f5a4b3c2d");
        controller_ = new MDMServerController(MDMServerController::makeFresh(config, Date::now()));
    }
    // GoogleTest calls this once after the last test of the suite, so the pointer is valid in each
    // test body.
    static void TearDownTestSuite() { delete controller_; }
    // Shared by the whole suite. A test that edits config or queue copies the controller first;
    // editing through this pointer would make the other tests depend on their order.
    static MDMServerController* controller_;
    // GoogleTest builds a new fixture object for each test, so files of one test are never seen by
    // another.
    testing::TempDir dir_{"mdm-controller"};
};
MDMServerController* MDMControllerTest::controller_ = nullptr;

TEST_F(MDMControllerTest, EnrollmentProfileLayout) {
    const auto uuids = mdmControllerTestUUIDs();
    // The UUIDs are kept in a local because the checks below compare the payloads with the very
    // values passed in.
    const auto bytes = controller_->enrollmentProfile(uuids);
    mdmTestWriteFile(dir_.path / "p.mobileconfig", mdmText(bytes));
    // A real reader takes it.
    const auto read =
        mdmRunProgram({"plistutil", "-i", (dir_.path / "p.mobileconfig").string(), "-f", "xml"}, dir_.path);
    ASSERT_EQ(read.exitCode, 0) << read.err;

    const auto profile = MDMPlist::parse(bytes);
    // The size checks, here and on the three payloads, catch a key that was added or lost even
    // where no line below compares its value.
    EXPECT_EQ(profile.size(), 10u);
    EXPECT_EQ(profile.at("PayloadType"), MDMPlistObject("Configuration"));
    EXPECT_EQ(profile.at("PayloadIdentifier"), MDMPlistObject("xyz.ferrowind.morvane.mdm.enroll"));
    EXPECT_EQ(profile.at("PayloadUUID"), MDMPlistObject(uuids.profile));
    EXPECT_EQ(profile.at("PayloadOrganization"), MDMPlistObject("Acme Labs"));
    EXPECT_EQ(profile.at("PayloadDescription"), MDMPlistObject(MDMEnrollmentProfile::description));
    EXPECT_EQ(profile.at("PayloadRemovalDisallowed"), MDMPlistObject(false));
    // The payload order is part of the checked layout: 0 is the root certificate, 1 the device
    // identity, 2 the MDM settings. Other tests here fetch the identity with at(1).
    const auto& content = *profile.at("PayloadContent").as<MDMPlistArray>();
    ASSERT_EQ(content.size(), 3u);
    const auto& root = mdmControllerTestDict(content[0]);
    const auto& identity = mdmControllerTestDict(content[1]);
    const auto& mdm = mdmControllerTestDict(content[2]);
    EXPECT_EQ(root.size(), 7u);
    EXPECT_EQ(identity.size(), 8u);
    EXPECT_EQ(mdm.size(), 16u);
    EXPECT_EQ(root.at("PayloadType"), MDMPlistObject("com.apple.security.root"));
    EXPECT_EQ(root.at("PayloadIdentifier"), MDMPlistObject("xyz.ferrowind.morvane.mdm.enroll.root"));
    // The root travels as DER bytes, the same ones that are staged as the .cer file.
    EXPECT_EQ(root.at("PayloadContent"), MDMPlistObject(MDMPlistData{controller_->caCertificateDER()}));
    EXPECT_EQ(identity.at("PayloadType"), MDMPlistObject("com.apple.security.pkcs12"));
    EXPECT_EQ(identity.at("Password"), MDMPlistObject(controller_->deviceIdentity.password));
    EXPECT_EQ(identity.at("PayloadUUID"), MDMPlistObject(uuids.identity));
    // The MDM payload names its client identity by the UUID of the identity payload. If the two
    // differed, the device could not tell which certificate to use.
    EXPECT_EQ(mdm.at("IdentityCertificateUUID"), MDMPlistObject(uuids.identity));
    EXPECT_EQ(root.at("PayloadUUID"), MDMPlistObject(uuids.root));
    // Both pinning lists hold one entry, the UUID of the root payload, which ties the check-in and
    // command URLs to the CA carried in the same profile.
    const MDMPlistObject pinned(MDMPlistArray{MDMPlistObject(uuids.root)});
    EXPECT_EQ(mdm.at("CheckInURLPinningCertificateUUIDs"), pinned);
    EXPECT_EQ(mdm.at("ServerURLPinningCertificateUUIDs"), pinned);
    EXPECT_EQ(mdm.at("CheckInURL"), MDMPlistObject("https://mdm.guest.test:8443/checkin"));
    EXPECT_EQ(mdm.at("ServerURL"), MDMPlistObject("https://mdm.guest.test:8443/server"));
    EXPECT_EQ(mdm.at("Topic"),
              MDMPlistObject("com.apple.mgmt.External.8d3f0c1a-2b4e-4f6a-9c8d-7e6f5a4b3c2d"));
    EXPECT_EQ(mdm.at("AccessRights"), MDMPlistObject(8191));
    // With SignMessage the device sends an Mdm-Signature header with its requests, which is what a
    // strict server checks.
    EXPECT_EQ(mdm.at("SignMessage"), MDMPlistObject(true));
    EXPECT_EQ(mdm.at("CheckOutWhenRemoved"), MDMPlistObject(true));
    EXPECT_EQ(mdm.at("PinningRevocationCheckRequired"), MDMPlistObject(false));

    // The identity opens with the profile's own password and is the controller's device.
    const auto& pkcs12 = identity.at("PayloadContent").as<MDMPlistData>()->bytes;
    // The bundle comes from the parsed profile and not from the controller, so the check covers
    // the bytes a device would receive.
    mdmTestWriteFile(dir_.path / "device.p12", mdmText(pkcs12));
    const auto opened =
        mdmRunProgram({"openssl", "pkcs12", "-in", (dir_.path / "device.p12").string(), "-passin",
                       "pass:" + controller_->deviceIdentity.password, "-nokeys", "-clcerts"},
                      dir_.path);
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    // openssl may print bag attributes ahead of the certificate, so the PEM text is searched for
    // and not compared whole.
    EXPECT_NE(opened.out.find(controller_->deviceIdentity.certificate.pem()), std::string::npos);
}

// Two profiles of one controller are compared twice, raw and with the parts that may vary removed,
// so any other difference between builds fails the test.
TEST_F(MDMControllerTest, FreshUUIDsChangeOnlyTheUUIDsAndTheSalts) {
    const auto a = MDMPlist::parse(controller_->enrollmentProfile(mdmControllerTestUUIDs()));
    const auto b = MDMPlist::parse(controller_->enrollmentProfile(mdmControllerTestUUIDs()));
    // Takes the profile by value: the erasing happens on a copy, and a and b stay whole for the
    // bundle comparison at the end.
    const auto strip = [](MDMPlistDictionary profile) {
        profile.erase("PayloadUUID");
        // std::get gives a mutable reference into the copy, so the loop edits the payloads in
        // place.
        auto& content = std::get<MDMPlistArray>(profile.at("PayloadContent").value);
        for (auto& payload : content) {
            auto& dict = std::get<MDMPlistDictionary>(payload.value);
            // Besides its own UUID a payload may hold UUIDs of other payloads, and those change
            // with them.
            dict.erase("PayloadUUID");
            dict.erase("IdentityCertificateUUID");
            dict.erase("CheckInURLPinningCertificateUUIDs");
            dict.erase("ServerURLPinningCertificateUUIDs");
            // Only the PKCS#12 payload loses its content, since its salts are new on each export.
            // The root payload keeps its content and must be equal in both profiles.
            if (dict.at("PayloadType") == MDMPlistObject("com.apple.security.pkcs12"))
                dict.erase("PayloadContent");
        }
        return profile;
    };
    // Without this line the next one could pass on two identical profiles and prove nothing about
    // the stripping.
    EXPECT_NE(a, b);
    EXPECT_EQ(strip(a), strip(b));
    const auto p12 = [](const MDMPlistDictionary& profile) {
        return mdmControllerTestDict(profile.at("PayloadContent").as<MDMPlistArray>()->at(1))
            .at("PayloadContent");
    };
    // The same key and certificate are packed both times, yet the bytes must differ, which shows
    // that the bundle is built anew for each profile.
    EXPECT_NE(p12(a), p12(b));
}

TEST_F(MDMControllerTest, StateFileRoundTripsPrivately) {
    // Neither "bundle" nor "deeper" exists yet, so writing the state has to create both.
    const auto file = dir_.path / "bundle" / "deeper" / "mdm-state.json";
    // The result is a separate controller. The shared one keeps its empty identifier list, which
    // the second write below relies on.
    const auto withProfiles = controller_->withProfileIdentifiers({"one.profile", "two.profile"});
    withProfiles.writePersistedState(file);
    EXPECT_EQ(mdmControllerTestMode(file), 0600u);
    EXPECT_EQ(mdmControllerTestMode(file.parent_path()), 0700u);
    // The queue is not read from the file: the caller supplies it, and the loaded controller must
    // hold this same object, as the pointer comparison below checks.
    const auto queue = std::make_shared<MDMCommandQueue>();
    const auto loaded = MDMServerController::loadPersistedState(file, queue);
    EXPECT_EQ(loaded.caCertificateDER(), controller_->caCertificateDER());
    // The keys are compared by their PKCS#8 encoding, so the private key itself has to survive the
    // round trip, not just the certificate.
    EXPECT_EQ(loaded.ca.rootKey().pkcs8DER(), controller_->ca.rootKey().pkcs8DER());
    EXPECT_EQ(loaded.deviceIdentity.certificate, controller_->deviceIdentity.certificate);
    EXPECT_EQ(loaded.deviceIdentity.password, controller_->deviceIdentity.password);
    EXPECT_EQ(loaded.config, controller_->config);
    EXPECT_EQ(loaded.profileIdentifiers, (std::vector<std::string>{"one.profile", "two.profile"}));
    EXPECT_EQ(loaded.queue, queue);
    // Keys sorted at every level.
    const auto text = mdmTestReadFile(file);
    // Holds the position of the key found before. Each key must lie further on than the last.
    std::size_t last = 0;
    // The keys are listed depth first: "ca", then its three members, then "config" with its five,
    // and so on. The quotes are part of the search, so "ca" cannot match inside a longer word.
    for (const char* key : {"\"ca\"", "\"nextSerial\"", "\"rootCertPEM\"", "\"rootKeyPEM\"", "\"config\"",
                            "\"deviceName\"", "\"organization\"", "\"port\"", "\"serverDNSName\"",
                            "\"topic\"", "\"deviceIdentity\"", "\"certificatePEM\"", "\"password\"",
                            "\"privateKeyPEM\"", "\"profileIdentifiers\"", "\"version\""}) {
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last == 0 ? 0 : last) << key;
        last = at;
    }
    // Written again, it is replaced whole, still private, with no temporary left beside it.
    controller_->writePersistedState(file);
    EXPECT_EQ(mdmControllerTestMode(file), 0600u);
    // The first write stored two identifiers and this one none, so an empty list shows that
    // nothing of the old content remained.
    EXPECT_TRUE(MDMServerController::loadPersistedState(file, queue).profileIdentifiers.empty());
    // Counts the directory entries; the one allowed is the state file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(MDMControllerTest, StateFileOfAnotherVersionOrShapeIsRefused) {
    // Starts from valid state and damages one thing at a time, so each refusal has a single cause.
    auto json = boost::json::parse(toJSONText(controller_->persisted())).as_object();
    json["version"] = 2;
    mdmTestWriteFile(dir_.path / "v2.json", boost::json::serialize(json));
    // A try block is used because the message is checked as well as the type; it must name the
    // version that was found.
    try {
        MDMServerController::loadPersistedState(dir_.path / "v2.json", std::make_shared<MDMCommandQueue>());
        FAIL();
    } catch (const MDMServerControllerPersistenceError& error) {
        EXPECT_STREQ(error.what(), "unsupported MDM controller state version 2");
    }
    // The version goes back to 1, otherwise the version check would hide the missing key.
    json["version"] = 1;
    json.erase("profileIdentifiers");
    mdmTestWriteFile(dir_.path / "missing.json", boost::json::serialize(json));
    // A null queue is enough here, since loading throws before there is a controller to use it.
    EXPECT_THROW(MDMServerController::loadPersistedState(dir_.path / "missing.json", nullptr), CodingError);
    mdmTestWriteFile(dir_.path / "bad.json", "{not json");
    EXPECT_ANY_THROW(MDMServerController::loadPersistedState(dir_.path / "bad.json", nullptr));
    // An absent file is an error of its own and is not taken as empty state.
    EXPECT_THROW(MDMServerController::loadPersistedState(dir_.path / "absent.json", nullptr),
                 std::filesystem::filesystem_error);
}

TEST_F(MDMControllerTest, StagesThreeArtifactsAndTheScript) {
    const auto share = dir_.path / "share";
    // The return value is the path of the script, the artifact that is run to enroll.
    const auto script = controller_->stageArtifacts(share, mdmControllerTestUUIDs());
    EXPECT_EQ(script, share / "mdm-enroll.sh");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(share))
        names.insert(entry.path().filename());
    // Comparing whole sets also fails on an extra file left in the share.
    EXPECT_EQ(names, (std::set<std::string>{"morvane-mdm-ca.cer", "morvane-mdm-enroll.mobileconfig",
                                            "mdm-enroll.sh"}));
    EXPECT_EQ(mdmBytes(mdmTestReadFile(share / "morvane-mdm-ca.cer")), controller_->caCertificateDER());
    const auto text = mdmTestReadFile(script);
    EXPECT_EQ(text, controller_->enrollScript());
    std::vector<std::string> lines;
    // Splits at each newline; at the last piece end is npos and substr stops at the end of the
    // text. A final newline would add an empty last line, so 35 lines with the echo at index 34
    // means the script ends without one.
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[0], "#!/bin/bash");
    EXPECT_EQ(lines[5], "HOSTNAME_PIN=\"mdm.guest.test\"");
    EXPECT_EQ(lines[34], "echo \"MDM_ENROLL_STAGED\"");
    // Inside the double quotes bash expands $HOSTNAME_PIN but turns \$ into a plain $, which sed
    // reads as the end of the line. Only lines that end in white space and the name are deleted,
    // so a rerun does not pile up entries.
    EXPECT_EQ(lines[20],
              "sudo /usr/bin/sed -i '' \"/[[:space:]]$HOSTNAME_PIN\\$/d\" /etc/hosts 2>/dev/null || true");
    // The script parses as bash.
    const auto parsed = mdmRunProgram({"bash", "-n", script.string()}, dir_.path);
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;

    // A name that could change the root command is never written into it.
    for (const std::string name : {"x\"; rm -rf /; \"", "a$(id)", "name with space", "", "-rf"}) {
        // The bad name goes into a copy, so the shared controller keeps its own.
        auto hostile = *controller_;
        hostile.config.serverDNSName = name;
        EXPECT_THROW(hostile.enrollScript(), std::invalid_argument) << name;
    }
}

TEST_F(MDMControllerTest, OpenCommandAndQueuedProfiles) {
    // The path is single-quoted because the share's name contains spaces, and the marker follows
    // &&, so it is printed only if open succeeded.
    EXPECT_EQ(MDMServerController::openEnrollmentProfileCommand("/Volumes/My Shared Files/morvane-provision"),
              "open '/Volumes/My Shared Files/morvane-provision/morvane-mdm-enroll.mobileconfig' && echo "
              "MDM_ENROLL_PROFILE_OPENED");
    // A trailing slash is not trimmed: "/d/" gives "/d//", which a POSIX path lookup treats as one
    // slash.
    EXPECT_EQ(MDMServerController::openEnrollmentProfileCommand("/d/"),
              "open '/d//morvane-mdm-enroll.mobileconfig' && echo MDM_ENROLL_PROFILE_OPENED");
    // A quote in the path stays inside the argument.
    EXPECT_EQ(MDMServerController::openEnrollmentProfileCommand("/it's"),
              "open '/it'\\''s/morvane-mdm-enroll.mobileconfig' && echo MDM_ENROLL_PROFILE_OPENED");

    auto controller = *controller_;
    // A copied shared_ptr still points to the same queue, so the copy gets a new one and the
    // counts below start at zero.
    controller.queue = std::make_shared<MDMCommandQueue>();
    EXPECT_TRUE(controller.queueInstallProfiles({}).empty());
    const auto uuids = controller.queueInstallProfiles({mdmBytes("one"), mdmBytes("two")});
    ASSERT_EQ(uuids.size(), 2u);
    EXPECT_NE(uuids[0], uuids[1]);
    // Parsing gives back the same text, so the queued UUID is already in canonical form.
    EXPECT_EQ(parseUUIDString(uuids[0]), uuids[0]);
    EXPECT_EQ(controller.queue->pendingCount(), 2);
    // An Idle report names no command, so it is given the oldest one waiting.
    const auto first = controller.queue->next({"Idle", std::nullopt, "U", std::nullopt});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->uuid, uuids[0]);
    EXPECT_EQ(first->requestType, "InstallProfile");
    EXPECT_EQ(first->fields.at(0).second, PlistValue::data(mdmBytes("one")));
    // Acknowledging the first command settles it, and the same call returns the second.
    EXPECT_EQ(controller.queue->next({"Acknowledged", uuids[0], "U", std::nullopt})->uuid, uuids[1]);
    // The root's organization is the system's own, whatever the configuration says.
    EXPECT_NE(controller_->ca.rootCertificate().subjectText().find("O=Morvane"), std::string::npos)
        << controller_->ca.rootCertificate().subjectText();
}

// The profile carries the device's key bundle and its password: every staged file is the
// owner's alone, also when a staging before left it (or something else) readable by others.
TEST_F(MDMControllerTest, StagedFilesAreReadableOnlyByTheirOwner) {
    // The directory does not exist at first; the first pass creates it and the second reuses it.
    const auto share = dir_.path / "share";
    // The order matters: the pass over stale files needs the files that the pass before it staged.
    for (const bool overStaleFiles : {false, true}) {
        SCOPED_TRACE(overStaleFiles ? "over 0644 files" : "into an empty share");
        if (overStaleFiles)
            for (const auto& entry : std::filesystem::directory_iterator(share))
                ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0);
        controller_->stageArtifacts(share, mdmControllerTestUUIDs());
        for (const char* name :
             {MDMServerController::Artifact::caCert, MDMServerController::Artifact::profile,
              MDMServerController::Artifact::enrollScript}) {
            struct stat status {};
            ASSERT_EQ(::stat((share / name).c_str(), &status), 0) << name;
            // An exact comparison: a missing owner bit fails as well as an extra group or other
            // bit.
            EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
        }
    }
}

// The identity a guest takes from the staged profile is the one the controller's server accepts.
TEST_F(MDMControllerTest, GuestEnrollsWithTheIdentityFromTheStagedProfile) {
    auto config = controller_->config;
    // Port 0 lets the system choose a free port, so the test cannot collide with one in use. The
    // client is given the real port on its command line.
    config.port = 0;
    auto controller = *controller_;
    controller.config = config;
    controller.queue = std::make_shared<MDMCommandQueue>();
    const auto share = dir_.path / "share";
    controller.stageArtifacts(share, mdmControllerTestUUIDs());
    // Reads the file from disk and not the profile in memory, as a guest would.
    const auto profile =
        MDMPlist::parse(mdmBytes(mdmTestReadFile(share / "morvane-mdm-enroll.mobileconfig")));
    const auto& identity = mdmControllerTestDict(profile.at("PayloadContent").as<MDMPlistArray>()->at(1));
    mdmTestWriteFile(dir_.path / "device.p12",
                     mdmText(identity.at("PayloadContent").as<MDMPlistData>()->bytes));
    const auto password = *identity.at("Password").as<std::string>();
    // The bundle is split into a certificate file and a key file because the client takes them as
    // separate arguments.
    const auto cert = mdmRunProgram({"openssl", "pkcs12", "-in", (dir_.path / "device.p12").string(),
                                     "-passin", "pass:" + password, "-nokeys", "-clcerts", "-out",
                                     (dir_.path / "device.pem").string()},
                                    dir_.path);
    ASSERT_EQ(cert.exitCode, 0) << cert.err;
    // With -nodes the key is written unencrypted, so the client needs no passphrase.
    const auto key =
        mdmRunProgram({"openssl", "pkcs12", "-in", (dir_.path / "device.p12").string(), "-passin",
                       "pass:" + password, "-nocerts", "-nodes", "-out", (dir_.path / "device.key").string()},
                      dir_.path);
    ASSERT_EQ(key.exitCode, 0) << key.err;
    // The staged root is DER, and it is converted to PEM for the client's --ca argument.
    const auto rootPEM =
        mdmRunProgram({"openssl", "x509", "-inform", "DER", "-in", (share / "morvane-mdm-ca.cer").string(),
                       "-out", (dir_.path / "root.pem").string()},
                      dir_.path);
    ASSERT_EQ(rootPEM.exitCode, 0) << rootPEM.err;

    const auto uuids = controller.queueInstallProfiles({mdmBytes("policy profile")});
    // Declared before the server, whose callback holds a reference to it, so it is destroyed after
    // the server.
    std::vector<std::string> progress;
    const auto server =
        controller.makeServer(true, nullptr, [&](const std::string& line) { progress.push_back(line); });
    // boundPort() is 0 until start() has bound a socket; the port to connect to is the return
    // value of start().
    EXPECT_EQ(server->boundPort(), 0);
    const auto port = server->start("127.0.0.1", {});
    const auto run =
        mdmRunProgram({"python3", (testing::sourceTree() / "MorvaneCore/tests/MDM/mdm_client.py").string(),
                       "enroll", "--port", std::to_string(port), "--dns", config.serverDNSName, "--ca",
                       (dir_.path / "root.pem").string(), "--cert", (dir_.path / "device.pem").string(),
                       "--key", (dir_.path / "device.key").string(), "--topic", config.topic},
                      dir_.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    server->stop();
    EXPECT_EQ(boost::json::parse(run.out).at("checkin"), boost::json::parse("[200, 200]"));
    // The one queued profile must have been fetched and acknowledged over the connection, and not
    // merely handed out.
    EXPECT_EQ(controller.queue->completionStatuses(uuids),
              (std::map<std::string, std::string>{{uuids[0], "Acknowledged"}}));
}

} // namespace
} // namespace morvane
