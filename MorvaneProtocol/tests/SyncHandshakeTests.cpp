// The hello and the welcome: what each must hold, the kinds they name, and the rules each end
// applies: one exact protocol version, compatible release channels, and a scope that a
// device's claim can lower but never raise.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

Hello minimalHello() {
    Hello hello;
    hello.deviceID = "phone-1";
    hello.deviceLabel = "Phone";
    hello.scopeClaim = DeviceScope::approve;
    return hello;
}

Welcome sampleWelcome() {
    return makeWelcome(DeviceScope::control, HostInfo{"host-1", "Studio"}, macHostCapabilities({}),
                       WireModelCatalog::empty(), ReleaseChannel::release, std::nullopt, std::nullopt,
                       SyncedSettings{true});
}

TEST(HelloCoding, OnlyTheFourRequiredFieldsWhenNothingElseIsGiven) {
    const CBORValue tree = toCBOR(minimalHello());
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string>{"protocolVersion", "deviceID", "deviceLabel", "scopeClaim"}));
    EXPECT_EQ(throughBytes<Hello>(tree), minimalHello());

    Hello full = minimalHello();
    full.pushToken = "tok";
    full.pushTopic = "topic";
    full.channel = ReleaseChannel::releaseCandidate;
    full.deviceKind = "mac";
    full.clientCaps = WireClientCapabilities{.mesh = 1, .canSyncRoster = true};
    full.addresses = PeerAddresses{.lanHint = "10.0.0.2:7000"};
    EXPECT_EQ(keysOf(toCBOR(full)).size(), 10u);
    EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(full), "channel")->textValue(), "rc");
    EXPECT_EQ(throughBytes<Hello>(toCBOR(full)), full);

    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"no protocolVersion", with(tree, "protocolVersion", std::nullopt)},
        {"no deviceID", with(tree, "deviceID", std::nullopt)},
        {"no deviceLabel", with(tree, "deviceLabel", std::nullopt)},
        {"no scopeClaim", with(tree, "scopeClaim", std::nullopt)},
        {"a scope that names none", with(tree, "scopeClaim", CBORValue("admin"))},
        {"a scope in another case", with(tree, "scopeClaim", CBORValue("Control"))},
        {"a channel that names none", with(tree, "channel", CBORValue("releaseCandidate"))},
        {"malformed client capabilities", with(tree, "clientCaps", CBORValue("all"))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<Hello>(value), CodingError) << what;
}

TEST(HelloAndWelcome, KindsTheyClaim) {
    struct Row {
        std::optional<std::string> text;
        std::string helloKind, welcomeKind;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, "iphone", "mac"},
                                           {"mac", "mac", "mac"},
                                           {"iphone", "iphone", "iphone"},
                                           {"Toaster 3", "Toaster 3", "Toaster 3"},
                                           {"", "", ""}}) {
        Hello hello = minimalHello();
        hello.deviceKind = row.text;
        EXPECT_EQ(fromCBOR<Hello>(toCBOR(hello)).kind().rawValue(), row.helloKind);
        Welcome welcome = sampleWelcome();
        welcome.hostKind = row.text;
        EXPECT_EQ(fromCBOR<Welcome>(toCBOR(welcome)).kind().rawValue(), row.welcomeKind);
    }
}

TEST(WelcomeCoding, TheCatalogIsAlwaysWrittenAndAnOlderHostsMissingOneReadsEmpty) {
    const Welcome welcome = sampleWelcome();
    const CBORValue tree = toCBOR(welcome);
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"protocolVersion", "grantedScope", "host", "capabilities",
                                                   "modelCatalog", "channel", "settings"}));
    EXPECT_EQ(throughBytes<Welcome>(tree), welcome);

    const Welcome older = fromCBOR<Welcome>(with(tree, "modelCatalog", std::nullopt));
    EXPECT_EQ(older.modelCatalog, WireModelCatalog::empty());
    EXPECT_EQ(older.modelCatalog.orchestraSentinel, "orchestra");
    EXPECT_TRUE(keysOf(toCBOR(older)).contains("modelCatalog"));

    for (const std::string key : {"protocolVersion", "grantedScope", "host", "capabilities"})
        EXPECT_THROW(fromCBOR<Welcome>(with(tree, key, std::nullopt)), CodingError) << key;
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"capabilities without their required flag",
         with(tree, "capabilities", with(toCBOR(welcome.capabilities), "canModifyToolInput", std::nullopt))},
        {"a host without its name", with(tree, "host", with(toCBOR(welcome.host), "hostName", std::nullopt))},
        {"an unknown granted scope", with(tree, "grantedScope", CBORValue("owner"))},
        {"an unknown channel", with(tree, "channel", CBORValue("nightly"))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<Welcome>(value), CodingError) << what;
}

TEST(MakeWelcome, SettingsTravelExactlyWhenTheHostSyncsThem) {
    EXPECT_EQ(sampleWelcome().settings, std::optional<SyncedSettings>(SyncedSettings{true}));
    EXPECT_EQ(sampleWelcome().protocolVersion, SyncProtocol::version);
    WireCapabilities quiet = macHostCapabilities({});
    quiet.canSyncSettings = false;
    const Welcome welcome = makeWelcome(DeviceScope::view, HostInfo{"host-1", "Studio"}, quiet,
                                        WireModelCatalog::empty(), std::nullopt, std::nullopt, "cloud", {});
    EXPECT_FALSE(welcome.settings);
    EXPECT_FALSE(keysOf(toCBOR(welcome)).contains("settings"));
    EXPECT_EQ(welcome.kind(), PeerKind::cloud());
}

TEST(DeviceScopeOrder, ViewBelowApproveBelowControl) {
    EXPECT_LT(DeviceScope::view, DeviceScope::approve);
    EXPECT_LT(DeviceScope::approve, DeviceScope::control);
    EXPECT_GE(DeviceScope::control, DeviceScope::control);
    EXPECT_GT(DeviceScope::approve, DeviceScope::view);
    EXPECT_LE(DeviceScope::view, DeviceScope::view);
    for (const std::string text : {"view", "approve", "control"})
        EXPECT_EQ(rawValue(fromCBOR<DeviceScope>(CBORValue(text))), text);
}

TEST(HelloRefusal, OneExactVersionAndCompatibleChannels) {
    struct Row {
        std::string what;
        std::int64_t version;
        std::optional<ReleaseChannel> client, host;
        std::optional<WireError> refusal;
    };
    const WireError mismatch(WireError::Code::protocolVersion, "protocol mismatch");
    const std::vector<Row> rows{
        {"version 1", 1, std::nullopt, std::nullopt, std::nullopt},
        {"version 0", 0, std::nullopt, std::nullopt, mismatch},
        {"version 2", 2, std::nullopt, std::nullopt, mismatch},
        {"version -1", -1, ReleaseChannel::release, ReleaseChannel::release, mismatch},
        {"canary to local", 1, ReleaseChannel::canary, ReleaseChannel::local, std::nullopt},
        {"beta to beta", 1, ReleaseChannel::beta, ReleaseChannel::beta, std::nullopt},
        {"beta to release", 1, ReleaseChannel::beta, ReleaseChannel::release,
         WireError(WireError::Code::channelMismatch, "remote is a beta build; this host is release")},
        {"rc to release", 1, ReleaseChannel::releaseCandidate, ReleaseChannel::release,
         WireError(WireError::Code::channelMismatch, "remote is a rc build; this host is release")},
        {"no client channel", 1, std::nullopt, ReleaseChannel::release, std::nullopt},
        {"no host channel", 1, ReleaseChannel::beta, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        Hello hello = minimalHello();
        hello.protocolVersion = row.version;
        hello.channel = row.client;
        EXPECT_EQ(helloRefusal(hello, row.host), row.refusal) << row.what;
    }
}

TEST(WelcomeRefusal, TheClientChecksTheVersionAndTheHostsChannel) {
    struct Row {
        std::string what;
        std::int64_t version;
        std::optional<ReleaseChannel> host, own;
        std::optional<WireError> refusal;
    };
    const std::vector<Row> rows{
        {"version 1, same channel", 1, ReleaseChannel::release, ReleaseChannel::release, std::nullopt},
        {"another version", 2, ReleaseChannel::release, ReleaseChannel::release,
         WireError(WireError::Code::protocolVersion, "protocol mismatch")},
        {"local host, canary client", 1, ReleaseChannel::local, ReleaseChannel::canary, std::nullopt},
        {"release host, beta client", 1, ReleaseChannel::release, ReleaseChannel::beta,
         WireError(WireError::Code::channelMismatch, "host is release build; this remote is beta")},
        {"no host channel", 1, std::nullopt, ReleaseChannel::beta, std::nullopt},
        {"no own channel", 1, ReleaseChannel::release, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        Welcome welcome = sampleWelcome();
        welcome.protocolVersion = row.version;
        welcome.channel = row.host;
        EXPECT_EQ(welcomeRefusal(welcome, row.own), row.refusal) << row.what;
    }
}

TEST(AcceptHello, KindAndScopeComeFromTheTermsAndTheClaimOnlyLowers) {
    struct Row {
        std::string what;
        DeviceScope allowed, claimed, granted;
    };
    for (const Row& row : std::vector<Row>{
             {"a view device claiming control stays at view", DeviceScope::view, DeviceScope::control,
              DeviceScope::view},
             {"an approve device claiming control", DeviceScope::approve, DeviceScope::control,
              DeviceScope::approve},
             {"a control device asking only to view", DeviceScope::control, DeviceScope::view,
              DeviceScope::view},
             {"a control device claiming control", DeviceScope::control, DeviceScope::control,
              DeviceScope::control},
         }) {
        Hello hello = minimalHello();
        hello.scopeClaim = row.claimed;
        // A phone that says it is a Mac is still the phone it was paired as.
        hello.deviceKind = "mac";
        const AcceptedHello accepted = acceptHello(hello, HelloPeerTerms{PeerKind::iphone(), row.allowed});
        EXPECT_EQ(accepted.grantedScope, row.granted) << row.what;
        EXPECT_EQ(accepted.kind, PeerKind::iphone()) << row.what;
        EXPECT_EQ(grantedScope(row.allowed, row.claimed), row.granted) << row.what;
    }
}

TEST(AcceptHello, TheClientFlagsAndItsWorkerProfile) {
    Hello hello = minimalHello();
    AcceptedHello none = acceptHello(hello, HelloPeerTerms{PeerKind::mac(), DeviceScope::control});
    EXPECT_FALSE(none.canSyncRoster || none.canCast || none.canMirrorDaveva);
    EXPECT_FALSE(none.intelligenceProfile);

    hello.clientCaps =
        WireClientCapabilities{.canSyncRoster = true, .canCast = true, .canMirrorDaveva = true};
    const AcceptedHello flags = acceptHello(hello, HelloPeerTerms{PeerKind::mac(), DeviceScope::control});
    EXPECT_TRUE(flags.canSyncRoster && flags.canCast && flags.canMirrorDaveva);
    EXPECT_FALSE(flags.intelligenceProfile) << "offers no model work";

    // Offering model work without a profile: one made from the recorded kind, with no chip.
    hello.clientCaps = WireClientCapabilities{.canProvideIntelligence = true};
    for (const auto& [kind, deviceClass] : std::vector<std::pair<PeerKind, IntelligenceDeviceClass>>{
             {PeerKind::mac(), IntelligenceDeviceClass::desktop()},
             {PeerKind::iphone(), IntelligenceDeviceClass::mobile()},
             {PeerKind("tablet"), IntelligenceDeviceClass::mobile()}}) {
        hello.deviceKind = "mac";
        const AcceptedHello made = acceptHello(hello, HelloPeerTerms{kind, DeviceScope::view});
        ASSERT_TRUE(made.intelligenceProfile) << kind.rawValue();
        EXPECT_EQ(made.intelligenceProfile->deviceClass, deviceClass) << kind.rawValue();
        EXPECT_FALSE(made.intelligenceProfile->chip);
    }
    const IntelligenceWorkerProfile own(IntelligenceDeviceClass::desktop(), "Apple M4 Max");
    hello.clientCaps->intelligenceProfile = own;
    EXPECT_EQ(acceptHello(hello, HelloPeerTerms{PeerKind::iphone(), DeviceScope::view}).intelligenceProfile,
              own);
}

// The settings a host hands out: an older host's empty map is the flag off, and the flag is
// always written, off included.
TEST(SyncedSettingsCoding, AbsentFlagReadsOffAndTheFlagIsAlwaysWritten) {
    EXPECT_EQ(fromCBOR<SyncedSettings>(CBORValue(CBORMap{})), SyncedSettings{});
    EXPECT_EQ(keysOf(toCBOR(SyncedSettings{})), (std::set<std::string>{"resolveApprovalsViaCloud"}));
    EXPECT_EQ(throughBytes<SyncedSettings>(toCBOR(SyncedSettings{true})), SyncedSettings{true});
    EXPECT_THROW(fromCBOR<SyncedSettings>(CBORValue(CBORMap{{"resolveApprovalsViaCloud", "yes"}})),
                 CodingError);
}

// A transport is coded as its bare raw value, matched exactly; each has its label.
TEST(SyncTransportHintCoding, BareRawValuesMatchedExactlyWithTheirLabels) {
    const std::vector<std::pair<SyncTransportHint, std::string>> labels{
        {SyncTransportHint::lan, "Direct (LAN)"},
        {SyncTransportHint::tailnet, "Tailnet"},
        {SyncTransportHint::relay, "Relay"},
        {SyncTransportHint::direct, "Direct"}};
    const auto cases = allCases<SyncTransportHint>();
    ASSERT_EQ(cases.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(cases[i], labels[i].first) << "declaration order";
        EXPECT_EQ(label(cases[i]), labels[i].second);
        EXPECT_EQ(toCBOR(cases[i]), CBORValue(std::string(rawValue(cases[i]))));
        EXPECT_EQ(fromCBOR<SyncTransportHint>(CBORValue(std::string(rawValue(cases[i])))), cases[i]);
    }
    EXPECT_EQ(enumFromRaw<SyncTransportHint>("lan"), SyncTransportHint::lan);
    EXPECT_EQ(enumFromRaw<SyncTransportHint>("LAN"), std::nullopt);
    EXPECT_THROW(fromCBOR<SyncTransportHint>(CBORValue("Relay")), CodingError);
}

} // namespace
} // namespace morvane
