// The sync session records as bytes: exact encodings of small records (which fix key names,
// key order and head widths at once), and every record's fixtures read by an independent
// decoder after a check of their deterministic form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/Subscribe.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/WireError.h"
#include "MorvaneProtocol/WireMacPairRequest.h"
#include "MorvaneProtocol/WireRelayMembership.h"
#include "SyncWirePeer.h"

namespace morvane {
namespace {

using syncwire::fixture;
using syncwire::Fixture;

Hello fourFieldHello() {
    Hello hello;
    hello.deviceID = "phone-1";
    hello.deviceLabel = "Phone";
    hello.scopeClaim = DeviceScope::approve;
    return hello;
}

// Each row: a record, its exact bytes, and that the bytes read back as the record.
template <class T>
void expectExactBytes(const std::string& what, const T& value, const std::string& hexText) {
    EXPECT_EQ(syncwire::hex(CBOREncoder().encode(value)), hexText) << what;
    EXPECT_EQ(CBORDecoder().decode<T>(syncwire::fromHex(hexText)), value) << what;
}

TEST(SyncWireBytes, SmallRecordsEncodeExactly) {
    // {"code": "unknownSession", "message": "no such session"}: the two keys alone.
    expectExactBytes(
        "error without a session", WireError(WireError::Code::unknownSession, "no such session"),
        "a264636f64656e756e6b6e6f776e53657373696f6e676d6573736167656f6e6f20737563682073657373696f6e");
    expectExactBytes(
        "error with a session", WireError(WireError::Code::unauthorized, "scope too low", SessionID("S-1")),
        "a364636f64656c756e617574686f72697a6564676d6573736167656d73636f706520746f6f206c6f77697365737369"
        "6f6e494463532d31");
    expectExactBytes("subscribe without sinceSeq",
                     Subscribe{SessionID("S-1"), std::nullopt, Verbosity::coalesced},
                     "a26973657373696f6e494463532d3169766572626f7369747969636f616c6573636564");
    expectExactBytes("subscribe from 0", Subscribe{SessionID("S-1"), 0, Verbosity::full},
                     "a36873696e6365536571006973657373696f6e494463532d3169766572626f736974796466756c6c");
    expectExactBytes("mac pairing request", WireMacPairRequest{"mac-2", "Studio"},
                     "a2656c6162656c6653747564696f686465766963654944656d61632d32");
    expectExactBytes("relay membership", WireRelayMembership{"room-1", "tok", std::nullopt, std::nullopt},
                     "a265746f6b656e63746f6b66726f6f6d494466726f6f6d2d31");
    // The expiry is a full eight-byte double even where a shorter float would hold it.
    expectExactBytes("relay membership with expiry",
                     WireRelayMembership{"room-1", "tok", std::nullopt, 1767225600.5},
                     "a363657870fb41da556e4020000065746f6b656e63746f6b66726f6f6d494466726f6f6d2d31");
    expectExactBytes("tool summary line", ToolSummaryLine{"call-1", "Ran the tests"},
                     "a2646c696e656d52616e207468652074657374736a746f6f6c43616c6c49446663616c6c2d31");
    expectExactBytes(
        "tool summary batch",
        ToolSummaryBatch{SessionID("S-1"), {ToolSummaryLine{"call-1", "Ran the tests"}}},
        "a26973657373696f6e494463532d316973756d6d617269657381a2646c696e656d52616e207468652074657374736a"
        "746f6f6c43616c6c49446663616c6c2d31");
    expectExactBytes(
        "transcript fetch", TranscriptFetch{"R-1", SessionID("S-1"), 0, 1},
        "a4686166746572536571006972657175657374494463522d316973657373696f6e494463532d316d666f726d617456"
        "657273696f6e01");
    expectExactBytes(
        "transcript unavailable",
        TranscriptUnavailable{"R-1", SessionID("S-1"), TranscriptUnavailable::Reason::notHeld()},
        "a366726561736f6e676e6f7448656c646972657175657374494463522d316973657373696f6e494463532d31");
    expectExactBytes("transcript complete", TranscriptFetchComplete{"R-1", SessionID("S-1"), 9, {}, {}},
                     "a36972657175657374494463522d316973657373696f6e494463532d316a7468726f75676853657109");
    expectExactBytes("rewind without epoch", TranscriptReverted{SessionID("S-1"), 12, std::nullopt},
                     "a26973657373696f6e494463532d316a7468726f7567685365710c");
    expectExactBytes("rewind with epoch", TranscriptReverted{SessionID("S-1"), 12, 3},
                     "a36973657373696f6e494463532d316a7468726f7567685365710c6b72657665727445706f636803");
    expectExactBytes("host info", HostInfo{"host-1", "Studio"},
                     "a266686f7374494466686f73742d3168686f73744e616d656653747564696f");
    expectExactBytes(
        "hello with only its required fields", fourFieldHello(),
        "a46864657669636549446770686f6e652d316a73636f7065436c61696d67617070726f76656b6465766963654c6162"
        "656c6550686f6e656f70726f746f636f6c56657273696f6e01");
}

class SyncWireRecordsPeer : public syncwire::SyncWirePeer {};

TEST_F(SyncWireRecordsPeer, AnIndependentDecoderReadsEveryRecordInDeterministicForm) {
    const AgentEvent event{
        SessionID("S-1"),
        (std::uint64_t{1} << 40) + 7,
        Date::fromReferenceSeconds(760000000.25),
        BackendID::claudeCode,
        std::nullopt,
        kind::AssistantText{{.messageID = "m-1", .text = "Caf\xC3\xA9 ready", .isPartial = false}}};

    wire::SessionSummary summary;
    summary.sessionID = SessionID("S-1");
    summary.projectID = "P-1";
    summary.projectName = "Morvane";
    summary.status = SessionStatus::awaitingInput;
    summary.disposition = TurnDisposition::completed;
    summary.title = "Fix the build";
    summary.lastSeq = 70000;
    summary.revertEpoch = 2;
    summary.diffStat = DiffStat{2, 300, 1};
    summary.pendingApprovalCount = 1;
    summary.firstApprovalID = ApprovalID("A-1");
    summary.firstApprovalIsHighRisk = true;
    summary.queuedMessages = {
        QueuedMessage{.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF", .text = "then this"}};
    summary.auto_ = true;
    summary.updatedAt = Date::fromReferenceSeconds(760000001);
    summary.movedTo = MovedDestination{"mac-2", "another Mac"};

    SessionSnapshot snapshot;
    snapshot.summary = summary;
    snapshot.recentEvents = {event};
    snapshot.pendingApprovals = {ApprovalRequest{.id = ApprovalID("A-1"),
                                                 .sessionID = SessionID("S-1"),
                                                 .toolName = "Bash",
                                                 .input = JSONValue::object({{"command", "ls"}}),
                                                 .title = "Run ls",
                                                 .risk = Risk::hostExec,
                                                 .createdAt = Date::fromReferenceSeconds(760000000.5)}};
    snapshot.cursor = event.seq;
    snapshot.toolSummaries = {ToolSummaryLine{"call-1", "Listed files"}};

    Hello hello = fourFieldHello();
    hello.channel = ReleaseChannel::releaseCandidate;
    hello.deviceKind = "mac";
    hello.clientCaps = WireClientCapabilities{.mesh = 1, .canHost = true, .canSyncRoster = true};
    hello.addresses =
        PeerAddresses{.lanHint = "studio.local:7000", .updatedAt = Date::fromReferenceSeconds(5)};

    const std::vector<Fixture> fixtures{
        fixture("error",
                WireError(WireError::Code::backpressure, "integrate failed: conflict", SessionID("S-1"))),
        fixture("capabilities", macHostCapabilities({.canKeepCasts = true})),
        fixture("hello", hello),
        fixture("welcome",
                makeWelcome(DeviceScope::approve, HostInfo{"host-1", "Studio"}, macHostCapabilities({}),
                            WireModelCatalog::empty(), ReleaseChannel::beta,
                            PeerAddresses{.tailnet = "studio"}, "mac", SyncedSettings{true})),
        fixture("summary", summary),
        fixture("snapshot", snapshot),
        fixture("snapshot without lines", SessionSnapshot{summary, {}, {}, 3, {}}),
        fixture("event batch", EventBatch{SessionID("S-1"), {event, event.withSeq(event.seq + 1)}}),
        fixture("rewind", TranscriptReverted{SessionID("S-1"), 0, 0}),
        fixture("tool summaries", ToolSummaryBatch{SessionID("S-1"), snapshot.toolSummaries}),
        fixture("subscribe", Subscribe{SessionID("S-1"), 4294967296, Verbosity::statusOnly}),
        fixture("mac pairing request", WireMacPairRequest{"mac-2", "Studio"}),
        fixture("relay membership",
                WireRelayMembership{"room-1", "tok", "https://relay.example.test/v1", 1767225600.0}),
        fixture("transcript fetch", TranscriptFetch{"R-1", SessionID("S-1"), 65536, -1}),
        fixture("transcript chunk", TranscriptChunk{"R-1", SessionID("S-1"), 255, {event}}),
        fixture("transcript complete", TranscriptFetchComplete{"R-1", SessionID("S-1"), 256,
                                                               std::vector<std::uint8_t>{'{', 0xC3, '}'}, 1}),
        fixture("transcript unavailable",
                TranscriptUnavailable{"R-1", SessionID("S-1"), TranscriptUnavailable::Reason("archived")}),
    };
    expectPeerReadsAsWritten(fixtures);

    // A few values as the peer sees them, independent of our own reading of the bytes.
    const std::vector<JSONValue> read = peerRead({fixtures[2], fixtures[15]});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(*read[0]["channel"], JSONValue("rc"));
    EXPECT_EQ(*read[0]["protocolVersion"], JSONValue(1));
    EXPECT_EQ(*(*read[0]["addresses"])["updatedAt"], JSONValue(5.0));
    EXPECT_EQ(*read[1]["headerJSON"], JSONValue::array({123, 195, 125}));
}

} // namespace
} // namespace morvane
