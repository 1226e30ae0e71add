#include <gtest/gtest.h>

#include <fstream>

#include "MDMEnrollmentTestSupport.h"
#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/MDM/MDMPlist.h"
#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMPolicyProfiles.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(MDMBaseEnrollment, ValidatesGatewayAddresses) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {" 192.168.64.1\n", "192.168.64.1"},
        {"192.168.064.001", "192.168.64.1"},
        {"10.0.2.2", "10.0.2.2"},
        {"223.255.255.254", "223.255.255.254"},
        {"192.168.64.1 extra", std::nullopt},
        {"192.168.64", std::nullopt},
        {"192.168..1", std::nullopt},
        {"192.168.64.256", std::nullopt},
        {"0.1.2.3", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.8.9.10", std::nullopt},
        {"224.0.0.1", std::nullopt},
        {"255.255.255.255", std::nullopt},
        {"", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(validatedMDMGateway(input), expected) << '"' << input << '"';
}

TEST(MDMBaseEnrollment, ReadsTheEnrollmentStatus) {
    EXPECT_TRUE(mdmEnrollmentStatusApproved("Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\n"));
    EXPECT_TRUE(mdmEnrollmentStatusApproved("MDM ENROLLMENT: YES"));
    EXPECT_FALSE(mdmEnrollmentStatusApproved("Enrolled via DEP: No\nMDM enrollment: No\n"));
}

TEST(MDMBaseEnrollment, GatewayDiscoveryFailuresQuoteTheGuest) {
    testing::ThreadLoop loop(std::chrono::seconds(60));
    const auto failure = [&](MacVMRunResult answer) {
        testing::MDMScriptedEngine engine;
        engine.rules = {{"route -n get default", answer}};
        try {
            loop.run(discoverMDMHostBindAddress(engine, MDMGuestTarget{"base-mdm-policy"}));
        } catch (const MDMOrchestrationError& error) {
            EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::guestCommandFailed);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure({0, "", ""}), "MDM guest step failed: could not discover a usable IPv4 NAT gateway");
    EXPECT_EQ(failure({0, "127.0.0.1\n", " warn \n"}),
              "MDM guest step failed: could not discover a usable IPv4 NAT gateway: 127.0.0.1\n warn");
    const std::string long_ = failure({1, std::string(900, 'x'), ""});
    EXPECT_EQ(long_.size(),
              std::string("MDM guest step failed: could not discover a usable IPv4 NAT gateway: ").size() +
                  400);

    testing::MDMScriptedEngine engine;
    engine.rules = {{"route -n get default", MacVMRunResult{0, " 192.168.064.001\n", ""}}};
    EXPECT_EQ(loop.run(discoverMDMHostBindAddress(engine, MDMGuestTarget{"g"})), "192.168.64.1");
}

TEST(MDMBaseEnrollment, HostsRepinKeepsTheNameOutOfTheShell) {
    const std::string command = mdmHostsRepinCommand("mdm.morvane.internal");
    EXPECT_NE(command.find("sudo sed -i '' '/[[:space:]]mdm\\.morvane\\.internal$/d' /etc/hosts"),
              std::string::npos)
        << command;
    EXPECT_NE(command.find("printf '%s %s\\n' \"$GW\" 'mdm.morvane.internal' | sudo tee -a /etc/hosts"),
              std::string::npos)
        << command;
    for (const char* hostile : {"a'b", "x; rm -rf /", "name$(id)", ""})
        EXPECT_THROW(mdmHostsRepinCommand(hostile), std::invalid_argument) << hostile;
}

// ---- Policy profiles -----------------------------------------------------------------------

MDMPlistDictionary policyTestAgentEntry() {
    return {{"Identifier", std::string(mdmVMAgentIdentifier)}, {"Allowed", true}};
}

Bytes policyTestProfile(const std::string& identifier, MDMPlistDictionary services) {
    MDMPlistDictionary payload{{"PayloadType", std::string(mdmPrivacyPayloadType)},
                               {"Services", std::move(services)}};
    return MDMPlist::serialize({{"PayloadType", "Configuration"},
                                {"PayloadIdentifier", identifier},
                                {"PayloadContent", MDMPlistArray{payload}}});
}

Bytes policyTestPlainProfile(const std::string& identifier) {
    return MDMPlist::serialize({{"PayloadType", "Configuration"}, {"PayloadIdentifier", identifier}});
}

std::string policyTestError(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(MDMPolicyProfiles, WritesTheRequirementIntoExactlyTwoAgentEntries) {
    const MDMPlistDictionary both{{"SystemPolicyAllFiles", MDMPlistArray{policyTestAgentEntry()}},
                                  {"SystemPolicyNetworkVolumes", MDMPlistArray{policyTestAgentEntry()}},
                                  {"Camera", MDMPlistArray{policyTestAgentEntry()}}};
    const Bytes plain = policyTestPlainProfile("b");
    const auto rewritten = policyProfiles({policyTestProfile("a", both), plain}, "identifier \"x\"");
    ASSERT_EQ(rewritten.size(), 2u);
    EXPECT_EQ(rewritten[1], plain) << "a profile without agent entries passes byte for byte";
    const auto services = *MDMPlist::parse(rewritten[0])
                               .at("PayloadContent")
                               .as<MDMPlistArray>()
                               ->at(0)
                               .as<MDMPlistDictionary>();
    const auto& table = *services.at("Services").as<MDMPlistDictionary>();
    for (const char* service : {"SystemPolicyAllFiles", "SystemPolicyNetworkVolumes"})
        EXPECT_EQ(*table.at(service)
                       .as<MDMPlistArray>()
                       ->at(0)
                       .as<MDMPlistDictionary>()
                       ->at("CodeRequirement")
                       .as<std::string>(),
                  "identifier \"x\"");
    EXPECT_FALSE(
        table.at("Camera").as<MDMPlistArray>()->at(0).as<MDMPlistDictionary>()->contains("CodeRequirement"))
        << "other services are neither rewritten nor counted";

    const MDMPlistDictionary one{{"SystemPolicyAllFiles", MDMPlistArray{policyTestAgentEntry()}}};
    EXPECT_EQ(policyTestError([&] {
                  policyProfiles({policyTestProfile("a", one), plain}, "r");
              }),
              "invalid MDM policy profile: expected exactly two VM-agent PPPC entries, rewrote 1");
    const MDMPlistDictionary three{
        {"SystemPolicyAllFiles", MDMPlistArray{policyTestAgentEntry(), policyTestAgentEntry()}},
        {"SystemPolicyNetworkVolumes", MDMPlistArray{policyTestAgentEntry()}}};
    EXPECT_EQ(policyTestError([&] { policyProfiles({policyTestProfile("a", three)}, "r"); }),
              "invalid MDM policy profile: expected exactly two VM-agent PPPC entries, rewrote 3");
}

TEST(MDMPolicyProfiles, ReadsTopLevelIdentifiers) {
    EXPECT_EQ(configurationProfileIdentifiers({policyTestPlainProfile("one"), policyTestPlainProfile("two")}),
              (std::vector<std::string>{"one", "two"}));
    const Bytes notConfiguration =
        MDMPlist::serialize({{"PayloadType", "Other"}, {"PayloadIdentifier", "x"}});
    EXPECT_EQ(policyTestError([&] {
                  configurationProfileIdentifiers({policyTestPlainProfile("a"), notConfiguration});
              }),
              "invalid MDM policy profile: profile 2 has no top-level Configuration PayloadIdentifier");
    const Bytes garbage{'n', 'o', 'p', 'e'};
    EXPECT_NE(policyTestError([&] {
                  configurationProfileIdentifiers({garbage});
              }).find("invalid MDM policy profile: profile 1 is not a property-list dictionary: "),
              std::string::npos);
}

TEST(MDMPolicyProfiles, FindsTheShippedPairAndRefusesHalfAPair) {
    testing::TempDir folder("mdm-policy-files");
    const fs::path resources = folder.path / "resources";
    fs::create_directories(resources / "macvm");
    std::ofstream(resources / "macvm" / std::string(mdmPolicyProfileFileNames[0])) << "x";
    const fs::path source = testing::sourceTree();

    const auto found = builtInMDMPolicyProfileURLs(resources, source);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[0], source / "guest" / "macvm" / std::string(mdmPolicyProfileFileNames[0]))
        << "resources holding one file give way to the source tree's pair";
    EXPECT_FALSE(builtInMDMPolicyProfileURLs(resources, std::nullopt));
    InMemorySettingsStore settings;
    settings.set(mdmAgentCodeRequirementKey, std::string("identifier \"a\" and anchor apple generic"));
    EXPECT_EQ(policyTestError(
                  [&] { resolveBuiltInMDMPolicyProfiles(resources, std::nullopt, folder.path, settings); }),
              "required MDM policy assets are missing: morvane-vmagent-fda.mobileconfig, "
              "morvane-suppress-notifications.mobileconfig");
    EXPECT_EQ(policyTestError([&] {
                  resolveBuiltInMDMPolicyProfiles(resources, source, folder.path / "none.app", settings);
              }),
              "invalid MDM policy profile: the staged VM agent is missing: " +
                  (folder.path / "none.app").string());

    // The shipped files: two agent entries between them, two identifiers.
    const auto profiles = resolveBuiltInMDMPolicyProfiles(std::nullopt, source, folder.path, settings);
    EXPECT_EQ(configurationProfileIdentifiers(profiles),
              (std::vector<std::string>{"xyz.ferrowind.morvane.vmagent.pppc",
                                        "xyz.ferrowind.morvane.notifications"}));
}

// This computer cannot read a signature, so the requirement the profiles carry is only ever the
// one the user set: none set, no profiles.
TEST(MDMPolicyProfiles, TheAgentsRequirementIsTheSettingOrNoProfilesAreMade) {
    testing::TempDir folder("mdm-policy-requirement");
    const fs::path source = testing::sourceTree();
    const std::string refusal =
        "invalid MDM policy profile: no code requirement is set for the VM agent "
        "(morvane.macvm.agentCodeRequirement): this computer cannot read the agent's signature";
    struct Case {
        const char* name;
        std::optional<SettingsStore::Value> stored;
        std::optional<std::string> written; // none: refused
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt},
        {"blank", SettingsStore::Value(std::string(" \t\n")), std::nullopt},
        {"not text", SettingsStore::Value(true), std::nullopt},
        {"set, with blanks around it",
         SettingsStore::Value(std::string("  identifier \"b\" and anchor apple\n")),
         "identifier \"b\" and anchor apple"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        if (c.stored) settings.set(mdmAgentCodeRequirementKey, *c.stored);
        if (!c.written) {
            EXPECT_EQ(policyTestError([&] {
                          resolveBuiltInMDMPolicyProfiles(std::nullopt, source, folder.path, settings);
                      }),
                      refusal);
            continue;
        }
        const auto profiles = resolveBuiltInMDMPolicyProfiles(std::nullopt, source, folder.path, settings);
        const std::string text(profiles[0].begin(), profiles[0].end());
        EXPECT_EQ(text.find("replaced at run time"), std::string::npos);
        const auto services = *MDMPlist::parse(profiles[0])
                                   .at("PayloadContent")
                                   .as<MDMPlistArray>()
                                   ->at(0)
                                   .as<MDMPlistDictionary>()
                                   ->at("Services")
                                   .as<MDMPlistDictionary>();
        for (const char* service : {"SystemPolicyAllFiles", "SystemPolicyNetworkVolumes"})
            EXPECT_EQ(*services.at(service)
                           .as<MDMPlistArray>()
                           ->at(0)
                           .as<MDMPlistDictionary>()
                           ->at("CodeRequirement")
                           .as<std::string>(),
                      *c.written)
                << service;
    }
}

TEST(MDMBaseEnrollment, CreatesTheControllerStateOnceAndReloadsIt) {
    testing::TempDir folder("mdm-controller");
    const MacVMBundle bundle{folder.path / "base"};
    const MDMServerController fresh = loadOrCreateMDMController(bundle);
    EXPECT_EQ(fresh.config.serverDNSName, mdmServerDNSName);
    EXPECT_EQ(fresh.config.port, 8443);
    EXPECT_EQ(fresh.config.organization, "Morvane");
    EXPECT_EQ(fresh.config.deviceName, "Morvane macOS Guest");
    EXPECT_TRUE(fresh.config.topic.starts_with("com.apple.mgmt.External."));
    ASSERT_TRUE(fs::exists(mdmStateFile(bundle)));
    EXPECT_EQ(fs::status(mdmStateFile(bundle)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    fresh.queueInstallProfiles({policyTestPlainProfile("queued")});
    const MDMServerController again = loadOrCreateMDMController(bundle);
    EXPECT_EQ(again.persisted().ca.rootCertPEM, fresh.persisted().ca.rootCertPEM)
        << "the CA is never replaced";
    EXPECT_EQ(again.config, fresh.config);
    EXPECT_TRUE(again.queue->isDrained()) << "the queue is never persisted";
}

// ---- The enrollment's exits, on a scripted guest --------------------------------------------

struct EnrollmentTestCase {
    const char* name;
    std::vector<testing::MDMScriptedEngine::Rule> rules;
    std::string error;              // the description, or a prefix of it ending in "…"
    std::vector<std::string> steps; // lines the transcript holds
};

std::string enrollmentTestTranscript(const MacVMBundle& bundle) {
    for (const auto& entry : fs::directory_iterator(mdmDiagnosticsDirectory(bundle)))
        if (entry.path().filename().string().starts_with("run-enroll-"))
            return testing::mdmFileText(entry.path() / "transcript.log");
    return "";
}

TEST(MDMBaseEnrollment, EachExitLeavesItsDiagnostics) {
    const MacVMRunResult staged{0, "MDM_ENROLL_STAGED\n", ""};
    const MacVMRunResult preflightOK{0, "PREFLIGHT reach=1 profile=plist ssl=0 tls=1 identity=ok\n", ""};
    const MacVMRunResult opened{0, "MDM_ENROLL_PROFILE_OPENED\n", ""};
    const MacVMRunResult approved{0, "MDM enrollment: Yes (User Approved)\n", ""};
    const MacVMRunResult notApproved{0, "MDM enrollment: No\n", ""};
    const EnrollmentTestCase cases[] = {
        {"marker absent",
         {{"mdm-enroll.sh", MacVMRunResult{0, "pinned\n", ""}}},
         "MDM guest step failed: mdm-enroll.sh exit 0 (marker absent): stdout: pinned",
         {"step mdm-enroll.sh exit 0\n  stdout:\n    pinned"}},
        {"marker present, exit 1",
         {{"mdm-enroll.sh", MacVMRunResult{1, "MDM_ENROLL_STAGED\n", "no gateway\n"}}},
         "MDM guest step failed: mdm-enroll.sh exit 1 (marker present): stdout: MDM_ENROLL_STAGED; stderr: "
         "no gateway",
         {}},
        {"pre-flight",
         {{"mdm-enroll.sh", staged}, {"PREFLIGHT", MacVMRunResult{0, "PREFLIGHT reach=0 profile=plist", ""}}},
         "MDM pre-flight failed \xE2\x80\x94 …",
         {"step [pre-flight] guest MDM state", "step preserved the staged artifacts into staged/"}},
        {"open marker missing",
         {{"mdm-enroll.sh", staged},
          {"PREFLIGHT", preflightOK},
          {"mobileconfig' && echo", MacVMRunResult{1, "", "no app"}}},
         "MDM guest step failed: could not open the enrollment profile: stderr: no app",
         {"step [open-profile] guest MDM state"}},
        {"approval times out",
         {{"mdm-enroll.sh", staged},
          {"PREFLIGHT", preflightOK},
          {"mobileconfig' && echo", opened},
          {"profiles status -type enrollment 2>&1", MacVMRunResult{}},
          {"profiles status", notApproved}},
         "MDM enrollment not approved: …",
         {"step [after-enrollment-profile] guest CA trust: ", "step [enrollment-approval] guest MDM state",
          "step FAILED at enrollment-approval: MDM enrollment not approved: "}},
        {"nothing queued",
         {{"mdm-enroll.sh", staged},
          {"PREFLIGHT", preflightOK},
          {"mobileconfig' && echo", opened},
          {"profiles status -type enrollment 2>&1", MacVMRunResult{}},
          {"profiles status", approved}},
         "",
         {"step drove System Settings enrollment approval", "step acknowledged 0 InstallProfile command(s)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder("mdm-enroll-exits");
        const MacVMBundle bundle{folder.path / "base"};
        fs::create_directories(bundle.root);
        // Port 0: the system's choice, so that no guest is needed to find the server.
        const MDMServerController controller = loadOrCreateMDMController(bundle, 0);
        testing::MDMScriptedEngine engine;
        engine.rules = c.rules;
        testing::MDMScriptedSurface surface;
        surface.screen = "blank";
        testing::MDMScriptedRecognizer recognizer;
        testing::ThreadLoop loop(std::chrono::seconds(120));
        MDMEnrollmentEnvironment environment{engine, MDMGuestTarget{"base-mdm-policy"}, surface, recognizer,
                                             [] { return std::string("pw"); }};
        std::string error;
        try {
            const MDMOutcome outcome = loop.run(
                enrollBaseInMDM(environment, bundle, folder.path / "share", "127.0.0.1", {}, controller, 2));
            EXPECT_TRUE(outcome.enrolled);
            EXPECT_EQ(outcome.profilesInstalled, 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.error.ends_with("…"))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
                << error;
        else
            EXPECT_EQ(error, c.error);
        const std::string transcript = enrollmentTestTranscript(bundle);
        for (const auto& step : c.steps)
            EXPECT_NE(transcript.find(step), std::string::npos) << step << "\n" << transcript;
        EXPECT_EQ(transcript.find("drain nudge"), std::string::npos) << "a drained queue is never nudged";
        EXPECT_TRUE(fs::exists(folder.path / "share" / "mdm-enroll.sh")) << "staged before the guest ran";
    }
}

} // namespace
} // namespace morvane
