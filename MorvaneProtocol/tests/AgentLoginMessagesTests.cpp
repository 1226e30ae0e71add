// The records of a brokered agent sign-in and of the host's sign-in status: the keys they
// travel under, what a peer's message must hold to be read, and the messages that carry them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CBORPeer.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The quarter second is exact in binary, so the tests can compare this date by equality. It needs
// 32 significant bits, which a 64-bit float holds and a 32-bit float does not, so a coder that
// narrowed the value would be noticed.
const Date expiry = Date::fromReferenceSeconds(760000600.25);

// The optional port is filled in here; tests of the shorter form reset it on their own copy.
WireAgentLoginBegin sampleBegin() {
    return WireAgentLoginBegin{
        .requestID = "R-1", .provider = AgentLoginProvider::claude(), .boundLoopbackPort = 54545};
}

// The loopback form of capture is used because it fills port and path as well as mode, which lets
// the shared checks cover the nested record in full. The port is the one sampleBegin names.
WireAgentLoginChallenge sampleChallenge() {
    return WireAgentLoginChallenge{.requestID = "R-1",
                                   .authorizeURL = "https://vendor.test/oauth/authorize?state=s1&code=true",
                                   .capture = AgentLoginCapture::loopback(54545, "/callback"),
                                   .expiresAt = expiry};
}

// The state is optional, but it is filled in here so that a round trip that lost it would not
// compare equal.
WireAgentLoginCallback sampleCallback() {
    return WireAgentLoginCallback{.requestID = "R-1", .code = "c0de", .state = "s1"};
}

// This is the failure form: the error is present and the account label is not, so its tree holds
// only requestID and error.
WireAgentLoginResult sampleResult() {
    return WireAgentLoginResult{.requestID = "R-1",
                                .error = "Claude sign-in is unavailable on this host.",
                                .accountLabel = std::nullopt};
}

// Both optional texts are present and the three flags are true. A missing flag reads as false and
// a missing name as empty, so a field dropped in coding shows up as a difference instead of hiding
// behind its default.
WireProviderAuthStatus sampleStatus() {
    return WireProviderAuthStatus{.provider = AgentLoginProvider::codex(),
                                  .name = "Codex",
                                  .installed = true,
                                  .authenticated = true,
                                  .method = "apiKey",
                                  .accountLabel = "me@example.test",
                                  .canBrokerLogin = true};
}

// One record type, with a full sample, for the checks every record shares.
struct RecordRow {
    // Used only in failure output, to tell which record a looped check was on.
    std::string name;
    // The sample is held as an encoded tree, not as the record, so that a test can add, remove or
    // replace single keys before it is read.
    CBORValue sample;
    // Keys whose absence or null must make reading throw. Optional keys do not belong here,
    // because a null there simply reads as no value.
    std::set<std::string> requiredKeys;
    // Reads the tree as the record; true when it reads back as the sample.
    std::function<bool(const CBORValue&)> readsAsSample;
};

// Hides the record type behind a plain function so that different records fit in one vector. The
// lambda keeps its own copy of the sample, since the argument is usually a temporary that is gone
// before the check runs. A record that reads differently gives false, while an unreadable one lets
// CodingError through, so the same function serves both EXPECT_TRUE and EXPECT_THROW.
template <class T> RecordRow row(std::string name, const T& sample, std::set<std::string> requiredKeys) {
    return RecordRow{std::move(name), toCBOR(sample), std::move(requiredKeys),
                     [sample](const CBORValue& tree) { return throughBytes<T>(tree) == sample; }};
}

// A record type listed here gets the round trip, unknown key, missing key, null and wrong shape
// checks of the next two tests. The required keys are written by hand, so making a field optional
// or required in the coder means changing its row too. For a begin, boundLoopbackPort is left off
// the list because it may be absent.
std::vector<RecordRow> records() {
    return {
        row("capture", sampleChallenge().capture, {"mode"}),
        row("begin", sampleBegin(), {"requestID", "provider"}),
        row("challenge", sampleChallenge(), {"requestID", "authorizeURL", "capture", "expiresAt"}),
        row("callback", sampleCallback(), {"requestID", "code"}),
        row("result", sampleResult(), {"requestID"}),
        row("status", sampleStatus(), {"provider"}),
    };
}

TEST(AgentLoginRecords, FullRecordsRoundTripAndIgnoreKeysTheyDoNotKnow) {
    for (const RecordRow& record : records()) {
        EXPECT_TRUE(record.readsAsSample(record.sample)) << record.name;
        // One unknown key holds a list and the other a null, so the reader has to pass over nested
        // and empty values alike. Equality with the sample also shows that neither leaks into a
        // known field.
        const CBORValue extra = with(
            with(record.sample, "later", CBORValue(CBORArray{CBORValue::integer(1)})), "note", CBORValue());
        EXPECT_TRUE(record.readsAsSample(extra)) << record.name;
    }
}

TEST(AgentLoginRecords, ARecordMissingARequiredKeyOrHoldingNullThereIsUnreadable) {
    for (const RecordRow& record : records()) {
        for (const std::string& key : record.requiredKeys) {
            // Passing std::nullopt takes the key out of the map, whereas CBORValue() below leaves
            // the key in place with a null under it. The two reach the reader as different trees,
            // and both must be refused for a required key.
            EXPECT_THROW(record.readsAsSample(with(record.sample, key, std::nullopt)), CodingError)
                << record.name << " without " << key;
            EXPECT_THROW(record.readsAsSample(with(record.sample, key, CBORValue())), CodingError)
                << record.name << " with a null " << key;
        }
        // The outermost value has to be a map: an empty list or a bare text is refused before any
        // key could be looked up.
        EXPECT_THROW(record.readsAsSample(CBORValue(CBORArray{})), CodingError)
            << record.name << " as a list";
        EXPECT_THROW(record.readsAsSample(CBORValue("R-1")), CodingError) << record.name << " as text";
    }
}

// The trees are encoded once and stay const; with hands back an edited one, so the cases do not
// affect each other. The lambdas hold the trees by reference, which is sound because they run at
// the end of this same scope.
TEST(AgentLoginRecords, MistypedValuesAreUnreadable) {
    const CBORValue begin = toCBOR(sampleBegin());
    const CBORValue challenge = toCBOR(sampleChallenge());
    const CBORValue capture = toCBOR(sampleChallenge().capture);
    const CBORValue callback = toCBOR(sampleCallback());
    const CBORValue result = toCBOR(sampleResult());
    const CBORValue status = toCBOR(sampleStatus());
    // Nearly every case puts one wrong value into an otherwise readable record, so the throw can
    // be traced to that field. The port cases guard against silent narrowing: cut to 16 bits,
    // 70000 would turn into 4464 and -1 into 65535, both of which look like usable ports.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a numeric request",
         [&] { fromCBOR<WireAgentLoginBegin>(with(begin, "requestID", CBORValue::integer(1))); }},
        {"a provider map",
         [&] { fromCBOR<WireAgentLoginBegin>(with(begin, "provider", CBORValue(CBORMap{}))); }},
        {"a port of 70000",
         [&] { fromCBOR<WireAgentLoginBegin>(with(begin, "boundLoopbackPort", CBORValue::integer(70000))); }},
        {"a negative port",
         [&] { fromCBOR<WireAgentLoginBegin>(with(begin, "boundLoopbackPort", CBORValue::integer(-1))); }},
        {"a port as text",
         [&] { fromCBOR<WireAgentLoginBegin>(with(begin, "boundLoopbackPort", CBORValue("54545"))); }},
        {"a capture port of 70000",
         [&] { fromCBOR<AgentLoginCapture>(with(capture, "port", CBORValue::integer(70000))); }},
        {"a capture path as a number",
         [&] { fromCBOR<AgentLoginCapture>(with(capture, "path", CBORValue::integer(7))); }},
        {"a capture as text",
         [&] { fromCBOR<WireAgentLoginChallenge>(with(challenge, "capture", CBORValue("loopback"))); }},
        {"a capture without its mode",
         [&] {
             // The edit is made inside the nested capture, which is then put back into the
             // challenge. A fault there must surface through the outer record and not leave a
             // half-filled capture.
             fromCBOR<WireAgentLoginChallenge>(
                 with(challenge, "capture", with(capture, "mode", std::nullopt)));
         }},
        {"an expiry as text",
         [&] { fromCBOR<WireAgentLoginChallenge>(with(challenge, "expiresAt", CBORValue("soon"))); }},
        {"a numeric code",
         [&] { fromCBOR<WireAgentLoginCallback>(with(callback, "code", CBORValue::integer(42))); }},
        {"a state flag", [&] { fromCBOR<WireAgentLoginCallback>(with(callback, "state", CBORValue(true))); }},
        {"an error flag", [&] { fromCBOR<WireAgentLoginResult>(with(result, "error", CBORValue(true))); }},
        {"installed as text",
         [&] { fromCBOR<WireProviderAuthStatus>(with(status, "installed", CBORValue("yes"))); }},
        {"a numeric name",
         [&] { fromCBOR<WireProviderAuthStatus>(with(status, "name", CBORValue::integer(3))); }},
        {"brokering as a number",
         [&] { fromCBOR<WireProviderAuthStatus>(with(status, "canBrokerLogin", CBORValue::integer(1))); }},
    };
    // Nothing is decoded until this loop calls the stored functions, so a throw lands inside
    // EXPECT_THROW and not while the table is being built.
    for (const auto& [what, read] : cases)
        EXPECT_THROW(read(), CodingError) << what;
}

// The provider is an open set of texts, not an enumeration. A name without a constant, such as
// "grok", and even the empty text are kept as sent, so a peer that knows more providers can still
// be read.
TEST(AgentLoginProviderCoding, AnyTextIsAProviderCodedAsBareText) {
    EXPECT_EQ(fromCBOR<AgentLoginProvider>(CBORValue("claude")), AgentLoginProvider::claude());
    EXPECT_EQ(fromCBOR<AgentLoginProvider>(CBORValue("codex")), AgentLoginProvider::codex());
    EXPECT_EQ(fromCBOR<AgentLoginProvider>(CBORValue("grok")).rawValue(), "grok");
    EXPECT_EQ(fromCBOR<AgentLoginProvider>(CBORValue("")).rawValue(), "");
    // Providers compare by exact spelling; nothing folds case, so "Claude" is a different provider
    // from "claude".
    EXPECT_NE(AgentLoginProvider("Claude"), AgentLoginProvider::claude());
    EXPECT_EQ(*toCBOR(AgentLoginProvider::codex()).textValue(), "codex");
}

TEST(AgentLoginProviderCoding, OnlyTheClaudeAndCodexBackendsHaveABrokeredProvider) {
    // The codex and codexExec backends share one provider, so a provider cannot be turned back
    // into a single backend. The other backends give no value: "grok" is readable as provider
    // text, yet BackendID::grok has no brokered sign-in.
    const std::vector<std::pair<BackendID, std::optional<AgentLoginProvider>>> cases{
        {BackendID::claudeCode, AgentLoginProvider::claude()},
        {BackendID::codex, AgentLoginProvider::codex()},
        {BackendID::codexExec, AgentLoginProvider::codex()},
        {BackendID::grok, std::nullopt},
        {BackendID::opencode, std::nullopt},
        {BackendID::hermes, std::nullopt},
        {BackendID::cursorAgent, std::nullopt},
        {BackendID::openclaw, std::nullopt},
        {BackendID::acp, std::nullopt},
    };
    // The raw name is printed on failure to show which backend was mapped wrongly.
    for (const auto& [backend, provider] : cases)
        EXPECT_EQ(AgentLoginProvider::forBackend(backend), provider) << rawValue(backend);
}

TEST(AgentLoginCaptureCoding, PasteCodeIsTheModeAloneAndLoopbackCarriesPortAndPath) {
    EXPECT_EQ(keysOf(toCBOR(AgentLoginCapture::pasteCode())), (std::set<std::string>{"mode"}));
    // With mode as the sole key, the first map entry is the one to look at.
    EXPECT_EQ(*toCBOR(AgentLoginCapture::pasteCode()).mapValue()->front().second.textValue(), "pasteCode");

    const AgentLoginCapture loopback = AgentLoginCapture::loopback(1455, "/auth/callback");
    // The mode is kept as text, which is what lets the next test hold modes that have no factory
    // function.
    EXPECT_EQ(loopback.mode, "loopback");
    EXPECT_EQ(keysOf(toCBOR(loopback)), (std::set<std::string>{"mode", "port", "path"}));
    EXPECT_EQ(throughBytes<AgentLoginCapture>(toCBOR(loopback)), loopback);
    // The path takes part in equality, so two captures on the same port with different paths are
    // not the same.
    EXPECT_NE(loopback, AgentLoginCapture::loopback(1455, "/callback"));
}

TEST(AgentLoginCaptureCoding, TheModeIsNotCheckedAgainstPortAndPath) {
    // A paste-code capture that names a port reads exactly as sent, and so does a mode this
    // side does not know.
    const AgentLoginCapture odd{.mode = "pasteCode", .port = 8080, .path = std::nullopt};
    EXPECT_EQ(fromCBOR<AgentLoginCapture>(toCBOR(odd)), odd);
    const AgentLoginCapture unknown{.mode = "deviceCode", .port = std::nullopt, .path = "/x"};
    EXPECT_EQ(fromCBOR<AgentLoginCapture>(toCBOR(unknown)), unknown);
    // Even for loopback only the mode is required. Code that uses such a capture must be ready for
    // a missing port or path, because reading does not reject it.
    const AgentLoginCapture bare =
        fromCBOR<AgentLoginCapture>(CBORValue(CBORMap{{CBORValue("mode"), CBORValue("loopback")}}));
    EXPECT_FALSE(bare.port);
    EXPECT_FALSE(bare.path);
    // The edges of the port range.
    for (const std::int64_t port : {0, 65535})
        EXPECT_EQ(fromCBOR<AgentLoginCapture>(with(toCBOR(odd), "port", CBORValue::integer(port))).port,
                  static_cast<std::uint16_t>(port));
}

// Only an absent port shortens the message. The key is left out on writing, not written as null,
// but both forms are accepted on reading.
TEST(WireAgentLoginBeginCoding, ABeginWithoutAPortIsTwoKeys) {
    WireAgentLoginBegin begin = sampleBegin();
    begin.boundLoopbackPort.reset();
    const CBORValue tree = toCBOR(begin);
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"requestID", "provider"}));
    EXPECT_FALSE(throughBytes<WireAgentLoginBegin>(tree).boundLoopbackPort);
    // A null port reads as none, as a missing one does.
    EXPECT_FALSE(
        fromCBOR<WireAgentLoginBegin>(with(tree, "boundLoopbackPort", CBORValue())).boundLoopbackPort);
    // The port counts in equality, so the begin that lost it no longer equals the full sample. The
    // round trip checks depend on this.
    EXPECT_NE(begin, sampleBegin());
}

TEST(WireAgentLoginChallengeCoding, TheChallengeNestsItsCaptureAndKeepsTheExpiryExactly) {
    const CBORValue tree = toCBOR(sampleChallenge());
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"requestID", "authorizeURL", "capture", "expiresAt"}));
    // Both pointers stay null if their key is not found, and the assertions below then end the
    // test before either is dereferenced.
    const CBORValue* capture = nullptr;
    const CBORValue* expiresAt = nullptr;
    for (const auto& [key, value] : *tree.mapValue()) {
        if (*key.textValue() == "capture") capture = &value;
        if (*key.textValue() == "expiresAt") expiresAt = &value;
    }
    // Checks two things in turn: that the key was found and that its value is a map. ASSERT is
    // needed because the next line dereferences the pointer.
    ASSERT_TRUE(capture && capture->mapValue());
    EXPECT_EQ(keysOf(*capture), (std::set<std::string>{"mode", "port", "path"}));
    ASSERT_TRUE(expiresAt && expiresAt->floatValue());
    // The expiry is seconds since the reference date as a float. Exact comparison is intended:
    // rounding to whole seconds would give 760000600 and lose the .25.
    EXPECT_EQ(*expiresAt->floatValue(), 760000600.25);
    // A peer that writes a whole number of seconds is read too.
    const WireAgentLoginChallenge whole =
        fromCBOR<WireAgentLoginChallenge>(with(tree, "expiresAt", CBORValue::integer(760000600)));
    // An integer 760000600 has to give the same date as the float would, since a peer may pick the
    // shorter form for a value without a fraction.
    EXPECT_EQ(whole.expiresAt, Date::fromReferenceSeconds(760000600));
}

// Success is decided by whether an error is present, not by what it says or by whether an account
// label came along.
TEST(WireAgentLoginResultCoding, OnlyAnAbsentErrorIsASuccess) {
    const WireAgentLoginResult bare =
        fromCBOR<WireAgentLoginResult>(CBORValue(CBORMap{{CBORValue("requestID"), CBORValue("R-1")}}));
    // The label is missing here as well, which shows that a success need not name an account.
    EXPECT_TRUE(bare.succeeded());
    EXPECT_FALSE(bare.accountLabel);
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"requestID"}));

    WireAgentLoginResult empty = bare;
    // An empty text is still a present error. Treating it like an absent one, on writing or in
    // succeeded(), would turn this failure into a success.
    empty.error = "";
    EXPECT_FALSE(empty.succeeded());
    // The empty error is written, so the requester sees a failure too.
    EXPECT_FALSE(throughBytes<WireAgentLoginResult>(toCBOR(empty)).succeeded());
    EXPECT_FALSE(sampleResult().succeeded());
    // A null error is no error.
    EXPECT_TRUE(
        fromCBOR<WireAgentLoginResult>(with(toCBOR(sampleResult()), "error", CBORValue())).succeeded());
}

TEST(WireProviderAuthStatusCoding, OnlyTheProviderIsRequired) {
    const WireProviderAuthStatus grok =
        fromCBOR<WireProviderAuthStatus>(CBORValue(CBORMap{{CBORValue("provider"), CBORValue("grok")}}));
    EXPECT_EQ(grok.provider, AgentLoginProvider("grok"));
    // The name is a plain text and falls back to empty when missing, and the flags fall back to
    // false. The method and account label are optional and stay without a value, so for them
    // absent and empty remain distinct.
    EXPECT_EQ(grok.name, "");
    EXPECT_FALSE(grok.installed);
    EXPECT_FALSE(grok.authenticated);
    EXPECT_FALSE(grok.canBrokerLogin);
    EXPECT_FALSE(grok.method);
    EXPECT_FALSE(grok.accountLabel);
    // A readable name does not make up for the missing provider.
    EXPECT_THROW(fromCBOR<WireProviderAuthStatus>(CBORValue(CBORMap{{CBORValue("name"), CBORValue("Grok")}})),
                 CodingError);

    // The name and every flag are written even when empty or false; absent texts are left out.
    EXPECT_EQ(keysOf(toCBOR(grok)),
              (std::set<std::string>{"provider", "name", "installed", "authenticated", "canBrokerLogin"}));
    EXPECT_EQ(throughBytes<WireProviderAuthStatus>(toCBOR(grok)), grok);
    // The five keys that are written in any case, plus method and accountLabel, make seven.
    EXPECT_EQ(keysOf(toCBOR(sampleStatus())).size(), 7u);
}

TEST(AgentLoginMessages, TheRequesterMessagesCarryTheirPayloadUnderTheirKeys) {
    // The begin and callback messages put different record types under the same key, agentLogin,
    // so that key alone does not tell which record to read. A cancel needs no record and carries
    // the bare request ID.
    const std::vector<std::tuple<ClientMsg, std::string, std::string>> cases{
        {ClientMsg::agentLoginBegin(sampleBegin()), "agentLoginBegin", "agentLogin"},
        {ClientMsg::agentLoginCallback(sampleCallback()), "agentLoginCallback", "agentLogin"},
        {ClientMsg::agentLoginCancel("R-1"), "agentLoginCancel", "requestID"},
    };
    for (const auto& [message, name, key] : cases) {
        EXPECT_EQ(message.tag(), name);
        const CBORValue tree = toCBOR(message);
        // The whole key set is compared, so a stray extra key fails the test just as a missing one
        // does.
        EXPECT_EQ(keysOf(tree), (std::set<std::string>{"t", key})) << name;
        EXPECT_EQ(throughBytes<ClientMsg>(tree), message) << name;
    }
    const ClientMsg begin = fromCBOR<ClientMsg>(toCBOR(ClientMsg::agentLoginBegin(sampleBegin())));
    // The payload is looked up by type. The assertion ends the test when the message holds another
    // payload, which would leave the next line nothing to dereference.
    ASSERT_TRUE(begin.payloadIf<ClientMsg::AgentLoginBegin>());
    EXPECT_EQ(begin.payloadIf<ClientMsg::AgentLoginBegin>()->agentLogin, sampleBegin());
    EXPECT_EQ(fromCBOR<ClientMsg>(toCBOR(ClientMsg::agentLoginCancel("R-9")))
                  .payloadIf<ClientMsg::AgentLoginCancel>()
                  ->requestID,
              "R-9");

    // A message whose sign-in record is unreadable is unreadable as a whole.
    const CBORValue broken = with(toCBOR(ClientMsg::agentLoginCallback(sampleCallback())), "agentLogin",
                                  with(toCBOR(sampleCallback()), "requestID", std::nullopt));
    // The callback record has lost its requestID one level down. Its error has to come out of the
    // message decoder and must not yield a callback with an empty record.
    EXPECT_THROW(fromCBOR<ClientMsg>(broken), CodingError);
    EXPECT_THROW(
        fromCBOR<ClientMsg>(with(toCBOR(ClientMsg::agentLoginCancel("R-1")), "requestID", std::nullopt)),
        CodingError);
}

TEST(AgentLoginMessages, TheStatusGoesToEveryPeerAndTheCapabilityIsAnnounced) {
    // The status message is only built and inspected here, not coded. It takes a list, so one
    // message can report several providers at once.
    const HostMsg status = HostMsg::agentAuthStatus({sampleStatus()});
    EXPECT_EQ(status.tag(), "agentAuthStatus");
    EXPECT_EQ(status.payloadIf<HostMsg::AgentAuthStatus>()->authStatus,
              std::vector<WireProviderAuthStatus>{sampleStatus()});

    const WireCapabilities brokering{.canBrokerAgentLogin = true, .canServeDaveva = false};
    // This round trip comes first so that the check below starts from a tree in which the
    // capability is really true. The false it then reads can only come from the missing key.
    EXPECT_EQ(throughBytes<WireCapabilities>(toCBOR(brokering)), brokering);
    // An older host's welcome says nothing of it: no sign-in is offered.
    EXPECT_FALSE(fromCBOR<WireCapabilities>(with(toCBOR(brokering), "canBrokerAgentLogin", std::nullopt))
                     .canBrokerAgentLogin);
}

// Adds nothing to CBORPeer. TEST_F takes the suite name from a class, so this gives the two peer
// tests a suite of their own.
class AgentLoginPeer : public CBORPeer {};

// Encodes the records, has Python's cbor2 decode them and print them as JSON, then compares that
// with text written by hand. A mistake shared by our own encoder and decoder would pass a round
// trip but not this.
TEST_F(AgentLoginPeer, AnIndependentDecoderReadsTheRecordsWeWrite) {
    WireAgentLoginBegin noPort = sampleBegin();
    noPort.boundLoopbackPort.reset();
    // A paste-code capture and an expiry without a fraction, unlike sampleChallenge. The whole
    // number matters: the peer insists on a float, so writing 760000000 as an integer would fail.
    const WireAgentLoginChallenge pasteChallenge{.requestID = "R-2",
                                                 .authorizeURL = "https://vendor.test/authorize?state=s2",
                                                 .capture = AgentLoginCapture::pasteCode(),
                                                 .expiresAt = Date::fromReferenceSeconds(760000000)};
    // Neither optional field is set, so the only key the peer may see is requestID.
    const WireAgentLoginResult success{
        .requestID = "R-1", .error = std::nullopt, .accountLabel = std::nullopt};
    // A status with both optional texts absent and two flags false. The peer must see those flags
    // as false, not find them missing.
    const WireProviderAuthStatus grok{.provider = AgentLoginProvider("grok"),
                                      .name = "Grok",
                                      .installed = true,
                                      .authenticated = false,
                                      .method = std::nullopt,
                                      .accountLabel = std::nullopt,
                                      .canBrokerLogin = false};
    // Records go in pairs, the fuller form before the shorter one. The order has to match the
    // expected list entry by entry, because the comparison at the end goes by index.
    const std::vector<Bytes> written{
        CBOREncoder().encode(sampleBegin()),
        CBOREncoder().encode(noPort),
        CBOREncoder().encode(sampleChallenge()),
        CBOREncoder().encode(pasteChallenge),
        CBOREncoder().encode(sampleCallback()),
        CBOREncoder().encode(
            WireAgentLoginCallback{.requestID = "R-2", .code = "pasted", .state = std::nullopt}),
        CBOREncoder().encode(sampleResult()),
        CBOREncoder().encode(success),
        CBOREncoder().encode(sampleStatus()),
        CBOREncoder().encode(grok),
    };
    // What the peer must see, written out by hand rather than by our coder.
    const std::vector<std::string> expected{
        R"({"boundLoopbackPort": 54545, "provider": "claude", "requestID": "R-1"})",
        R"({"provider": "claude", "requestID": "R-1"})",
        R"({"authorizeURL": "https://vendor.test/oauth/authorize?state=s1&code=true", "capture": {"mode": "loopback", "path": "/callback", "port": 54545}, "expiresAt": 760000600.25, "requestID": "R-1"})",
        R"({"authorizeURL": "https://vendor.test/authorize?state=s2", "capture": {"mode": "pasteCode"}, "expiresAt": 760000000.0, "requestID": "R-2"})",
        R"({"code": "c0de", "requestID": "R-1", "state": "s1"})",
        R"({"code": "pasted", "requestID": "R-2"})",
        R"({"error": "Claude sign-in is unavailable on this host.", "requestID": "R-1"})",
        R"({"requestID": "R-1"})",
        R"({"accountLabel": "me@example.test", "authenticated": true, "canBrokerLogin": true, "installed": true, "method": "apiKey", "name": "Codex", "provider": "codex"})",
        R"({"authenticated": false, "canBrokerLogin": false, "installed": true, "name": "Grok", "provider": "grok"})",
    };
    // The items are joined without separators, since a CBOR item tells by itself where it ends. An
    // item with a wrong length would therefore throw off the ones after it, and the peer would
    // report it or print other lines.
    Bytes stream;
    for (const Bytes& one : written)
        stream.insert(stream.end(), one.begin(), one.end());

    // Besides the structure, the peer checks the CBOR types: ports are integers, flags are
    // true/false, and every expiry is a 64-bit float, as every time stamp on the mesh is.
    const std::string out = runPython(R"(
import sys, io, json, struct, cbor2
data = open(sys.argv[1], 'rb').read()
fp = io.BytesIO(data)
decoder = cbor2.CBORDecoder(fp)
while fp.tell() < len(data):
    start = fp.tell()
    v = decoder.decode()
    item = data[start:fp.tell()]
    assert isinstance(v, dict), v
    assert all(isinstance(k, str) for k in v), v
    for key in ("requestID", "provider", "authorizeURL", "code", "state", "error", "name", "method"):
        assert key not in v or isinstance(v[key], str), (key, v)
    for key in ("installed", "authenticated", "canBrokerLogin"):
        assert key not in v or type(v[key]) is bool, (key, v)
    if "boundLoopbackPort" in v:
        assert type(v["boundLoopbackPort"]) is int, v
    if "capture" in v:
        assert isinstance(v["capture"], dict), v
        assert "port" not in v["capture"] or type(v["capture"]["port"]) is int, v
    if "expiresAt" in v:
        assert type(v["expiresAt"]) is float, v
        assert b"\xfb" + struct.pack(">d", v["expiresAt"]) in item, item.hex()
    print(json.dumps(v, sort_keys=True))
)",
                                      stream);
    std::vector<std::string> lines;
    // Cuts the output at newlines. Python's print ends each line with one, so the last record is
    // not lost; text after the final newline would be ignored.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // The loop below indexes lines up to the size of expected, so a short output has to stop the
    // test here. The whole output is shown to help find the cause.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    // Both sides are parsed before comparing, so spacing in the hand-written JSON is of no
    // importance.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(JSONValue::parse(lines[i]), JSONValue::parse(expected[i])) << lines[i];
}

TEST_F(AgentLoginPeer, WeReadTheRecordsAnIndependentEncoderWrites) {
    // The peer picks its own map order and integer widths, writes null for what it leaves out
    // and adds keys this side does not know.
    const std::string out = runPython(R"(
import cbor2
items = [
    {"provider": "codex", "requestID": "R-3", "boundLoopbackPort": 1455, "client": "phone"},
    {"expiresAt": 760000600.25, "capture": {"port": 1455, "mode": "loopback", "path": "/auth/callback"},
     "authorizeURL": "https://vendor.test/a", "requestID": "R-3", "extra": {"x": 1}},
    {"state": None, "code": "c", "requestID": "R-3"},
    {"accountLabel": None, "requestID": "R-3", "error": ""},
    {"provider": "hermes", "installed": True, "name": "Hermes", "method": None, "future": [1, 2]},
]
for item in items:
    print(cbor2.dumps(item).hex())
)");
    // The peer prints one item per line in hexadecimal, which keeps binary data out of the text
    // output.
    std::vector<Bytes> items;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        Bytes bytes;
        // Takes two digits at a time, and the bound keeps both of them before the newline. A line
        // "a10102" has its end at 6, so i runs over 0, 2 and 4 and gives the bytes a1, 01 and 02.
        for (std::size_t i = at; i + 1 < end; i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
        items.push_back(std::move(bytes));
    }
    // The checks below use items[0] to items[4], so fewer than five must end the test here.
    ASSERT_EQ(items.size(), 5u) << out;

    // The keys arrive in another order than we expect to write them, together with an unknown
    // "client" key. Neither may affect the record.
    EXPECT_EQ(CBORDecoder().decode<WireAgentLoginBegin>(items[0]),
              (WireAgentLoginBegin{
                  .requestID = "R-3", .provider = AgentLoginProvider::codex(), .boundLoopbackPort = 1455}));
    EXPECT_EQ(CBORDecoder().decode<WireAgentLoginChallenge>(items[1]),
              (WireAgentLoginChallenge{.requestID = "R-3",
                                       .authorizeURL = "https://vendor.test/a",
                                       .capture = AgentLoginCapture::loopback(1455, "/auth/callback"),
                                       .expiresAt = expiry}));
    // The peer wrote the state as null, which must read as no value and not as empty text or an
    // error.
    EXPECT_EQ(CBORDecoder().decode<WireAgentLoginCallback>(items[2]),
              (WireAgentLoginCallback{.requestID = "R-3", .code = "c", .state = std::nullopt}));
    // Here the two kinds of empty meet: the error is an empty text and so still a failure, while
    // the null account label is no label.
    const WireAgentLoginResult result = CBORDecoder().decode<WireAgentLoginResult>(items[3]);
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.accountLabel);
    // The authenticated and canBrokerLogin keys are missing and fall back to false. The method is
    // null and the account label is absent, and both end up without a value.
    EXPECT_EQ(CBORDecoder().decode<WireProviderAuthStatus>(items[4]),
              (WireProviderAuthStatus{.provider = AgentLoginProvider("hermes"),
                                      .name = "Hermes",
                                      .installed = true,
                                      .authenticated = false,
                                      .method = std::nullopt,
                                      .accountLabel = std::nullopt,
                                      .canBrokerLogin = false}));
}

} // namespace
} // namespace morvane
