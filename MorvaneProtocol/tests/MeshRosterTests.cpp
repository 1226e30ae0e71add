// The roster a device pushes to the others and the peer list a host shows a client.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Builds a member with each optional part present except the third address field, which stays
// empty. Only the id varies, so two calls with the same id give equal members, and a test can
// change one field and know that nothing else differs.
MeshMember rosterMember(std::string id) {
    return MeshMember{std::move(id),
                      "Studio",
                      PeerKind::mac(),
                      PeerCapabilities::hostAndAgents(),
                      {1, 2, 255},
                      PeerAddresses{"10.0.0.5:7420", "studio", std::nullopt, Date::fromReferenceSeconds(90)},
                      Date::fromReferenceSeconds(80),
                      Date::fromReferenceSeconds(100)};
}

// Follows a record with only its three required keys through decoding and back out, then removes
// or damages keys of a full record to show which ones it can't do without.
TEST(MeshRosterCoding, AMemberWithoutItsOptionalKeysReadsTheDefaults) {
    const CBORValue bare(
        CBORMap{{CBORValue("deviceID"), CBORValue("d1")},
                {CBORValue("label"), CBORValue("Phone")},
                {CBORValue("staticPublicKey"), CBORValue(CBORArray{CBORValue::integer(7)})}});
    const MeshMember member = throughBytes<MeshMember>(bare);
    EXPECT_EQ(member.kind, PeerKind::iphone());
    EXPECT_EQ(member.capabilities, PeerCapabilities::none());
    EXPECT_EQ(member.addresses, std::nullopt);
    EXPECT_EQ(member.lastSeenAt, std::nullopt);
    // Reference dates count from 2001-01-01, and 11323 days of 86400 seconds lie between
    // 1970-01-01 and that day, hence -978307200. A missing "pairedAt" therefore reads as a real
    // date, unlike "lastSeenAt", which stays empty.
    EXPECT_EQ(member.pairedAt.secondsSinceReferenceDate(), -978307200.0) << "1970-01-01, sent on as such";
    // Sent on: no addresses or last sighting, "pairedAt" always.
    EXPECT_EQ(keysOf(toCBOR(member)), (std::set<std::string>{"deviceID", "label", "kind", "capabilities",
                                                             "staticPublicKey", "pairedAt"}));

    const MeshMember full = rosterMember("d2");
    EXPECT_EQ(throughBytes<MeshMember>(toCBOR(full)), full);
    // One key is taken out at a time while the rest of the record stays whole, so a throw can only
    // come from the key named in the failure message.
    for (const char* required : {"deviceID", "label", "staticPublicKey"})
        EXPECT_THROW(throughBytes<MeshMember>(with(toCBOR(full), required, std::nullopt)), CodingError)
            << required;
    // The default for "kind" covers an absent key only. A key that is there with a value of the
    // wrong shape, here a map, is an error and does not fall back to iphone.
    EXPECT_THROW(throughBytes<MeshMember>(with(toCBOR(full), "kind", CBORValue(CBORMap{}))), CodingError);
}

TEST(MeshRosterCoding, OneBadMemberOrAMissingListFailsThePush) {
    const MeshRosterPush push{{rosterMember("a"), rosterMember("b")},
                              {MeshTombstone{"gone", Date::fromReferenceSeconds(5)}}};
    EXPECT_EQ(throughBytes<MeshRosterPush>(toCBOR(push)), push);
    // Empty lists are valid and survive the round trip. That differs from a list whose key is
    // absent, which is refused further down.
    EXPECT_EQ(throughBytes<MeshRosterPush>(toCBOR(MeshRosterPush{})), MeshRosterPush{});

    const CBORValue keyless = with(toCBOR(rosterMember("b")), "staticPublicKey", std::nullopt);
    // The first member is good and the second lacks its key. The whole push has to fail, since a
    // decoder that skipped the bad entry would quietly hand on a shorter roster.
    EXPECT_THROW(throughBytes<MeshRosterPush>(
                     with(toCBOR(push), "members", CBORValue(CBORArray{toCBOR(rosterMember("a")), keyless}))),
                 CodingError);
    // A member without its kind still reads inside a push.
    const CBORValue kindless = with(toCBOR(rosterMember("b")), "kind", std::nullopt);
    EXPECT_EQ(throughBytes<MeshRosterPush>(with(toCBOR(push), "members", CBORValue(CBORArray{kindless})))
                  .members.at(0)
                  .kind,
              PeerKind::iphone());
    EXPECT_THROW(throughBytes<MeshRosterPush>(with(toCBOR(push), "tombstones", std::nullopt)), CodingError);
    EXPECT_THROW(throughBytes<MeshTombstone>(with(toCBOR(push.tombstones[0]), "revokedAt", std::nullopt)),
                 CodingError);
}

// Each comparison differs in one respect only: the order of the members, then lastSeenAt by one
// second (100 to 101), then the nested address time by one second (90 to 91). An equality operator
// that forgot one of these would fail here.
TEST(MeshRosterCoding, EqualityIsOrderedAndCoversEveryField) {
    const MeshRosterPush ab{{rosterMember("a"), rosterMember("b")}, {}};
    const MeshRosterPush ba{{rosterMember("b"), rosterMember("a")}, {}};
    EXPECT_NE(ab, ba);
    MeshMember seenLater = rosterMember("a");
    seenLater.lastSeenAt = Date::fromReferenceSeconds(101);
    EXPECT_NE(seenLater, rosterMember("a"));
    MeshMember addressTime = rosterMember("a");
    addressTime.addresses->updatedAt = Date::fromReferenceSeconds(91);
    EXPECT_NE(addressTime, rosterMember("a"));
}

TEST(PeerSummaryCoding, ReadsOfflineIphoneWithoutCapabilitiesByDefault) {
    const PeerSummary summary = throughBytes<PeerSummary>(
        CBORValue(CBORMap{{CBORValue("deviceID"), CBORValue("d")}, {CBORValue("label"), CBORValue("L")}}));
    EXPECT_EQ(summary,
              (PeerSummary{"d", "L", PeerKind::iphone(), PeerCapabilities::none(), false, std::nullopt}));
    // Defaults are written out when the summary is sent on, so four of the five keys here would be
    // there even for a plain record, "online" as false among them. The empty sixth field leaves no
    // key at all.
    EXPECT_EQ(keysOf(toCBOR(summary)),
              (std::set<std::string>{"deviceID", "label", "kind", "capabilities", "online"}));
    EXPECT_THROW(throughBytes<PeerSummary>(CBORValue(CBORMap{{CBORValue("deviceID"), CBORValue("d")}})),
                 CodingError);
}

// Hands our encoded bytes to a Python reader and compares its printed text, so that an error
// shared by our own encoder and decoder can't hide behind a round trip.
TEST_F(CBORPeer, ReadsARosterCanonically) {
    MeshMember member = rosterMember("mac-1");
    member.addresses->relayRoomID = "r";
    const MeshRosterPush push{{member}, {MeshTombstone{"old", Date::fromReferenceSeconds(-1.25)}}};
    // Two top-level values, the push and then the peer list, are joined into one stream. The
    // script prints one line for each, which also shows that the first value ends exactly where
    // the second begins.
    CBORBytes stream = CBOREncoder().encode(push);
    const CBORBytes peers = CBOREncoder().encode(std::vector<PeerSummary>{
        {"p", "Pad", PeerKind("tablet"), PeerCapabilities::none(), true, std::nullopt}});
    stream.insert(stream.end(), peers.begin(), peers.end());
    // Map keys appear in sorted order in the expected text. Dates print as floating point (90.0,
    // -1.25) while key bytes print as integers (1, 2, 255), so a change of number type on the wire
    // shows up here. The kind "tablet" passes through as its own string.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"members\": [{\"addresses\": {\"lanHint\": \"10.0.0.5:7420\", \"relayRoomID\": \"r\", "
        "\"tailnet\": "
        "\"studio\", \"updatedAt\": 90.0}, \"capabilities\": {\"canHost\": true, \"canRunAgents\": true}, "
        "\"deviceID\": \"mac-1\", \"kind\": \"mac\", \"label\": \"Studio\", \"lastSeenAt\": 100.0, "
        "\"pairedAt\": "
        "80.0, \"staticPublicKey\": [1, 2, 255]}], \"tombstones\": [{\"deviceID\": \"old\", \"revokedAt\": "
        "-1.25}]}\n"
        "[{\"capabilities\": {\"canHost\": false, \"canRunAgents\": false}, \"deviceID\": \"p\", \"kind\": "
        "\"tablet\", \"label\": \"Pad\", \"online\": true}]\n");
}

} // namespace
} // namespace morvane
