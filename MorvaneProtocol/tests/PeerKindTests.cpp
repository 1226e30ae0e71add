// The values that describe one device of the mesh to the others: its kind, what it can do, how
// to reach it and which protocol features a connecting client declares.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MeshRecordTestSupport.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/PeerKind.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// A kind is open text. Two exact names own sessions, some have a display name of their own, and
// any other text is shown with its words capitalised. So "mac" shows as "Computer", while "Mac" is
// an unknown kind that merely capitalises to "Mac".
TEST(PeerKind, OwnershipAndDisplayNameOfNamedAndUnknownKinds) {
    struct Case {
        const char* raw;
        bool ownsSessions;
        const char* displayName;
    };
    // Capitalising also lowers the rest of each word, keeps tabs and repeated spaces, and reaches
    // beyond ASCII, as é becoming É shows. Empty text has nothing to capitalise and falls back to
    // "Device".
    for (const Case& c : {
             Case{"mac", true, "Computer"},
             Case{"iphone", false, "iPhone"},
             Case{"cloud", true, "Cloud"},
             Case{"", false, "Device"},
             Case{"tablet", false, "Tablet"},
             Case{"Mac", false, "Mac"}, // only the exact text is the Mac kind
             Case{"MAC", false, "Mac"},
             Case{"CLOUD RUNNER", false, "Cloud Runner"},
             Case{"big\ttable  box", false, "Big\tTable  Box"},
             Case{"éCLAIR", false, "Éclair"},
         }) {
        const PeerKind kind(c.raw);
        EXPECT_EQ(kind.canOwnSessions(), c.ownsSessions) << c.raw;
        EXPECT_EQ(kind.displayName(), c.displayName) << c.raw;
        // Any text reads back exactly as it was sent.
        EXPECT_EQ(CBORDecoder().decode<PeerKind>(CBOREncoder().encode(kind)).rawValue(), c.raw);
    }
    EXPECT_EQ(PeerKind::iphone().rawValue(), "iphone");
    // An unknown text is accepted, but a value that is not text is an error.
    EXPECT_THROW(CBORDecoder().decode<PeerKind>(CBOREncoder().encode(true)), CodingError);
}

TEST(PeerCapabilities, MissingOrNullKeysReadFalseAndBothAreAlwaysWritten) {
    EXPECT_EQ(fromCBOR<PeerCapabilities>(CBORValue(CBORMap{})), PeerCapabilities::none());
    // The null canHost reads as false while canRunAgents keeps its true, so one null does not
    // reset the whole record.
    EXPECT_EQ(fromCBOR<PeerCapabilities>(CBORValue(CBORMap{{CBORValue("canRunAgents"), CBORValue(true)},
                                                           {CBORValue("canHost"), CBORValue()}})),
              (PeerCapabilities{false, true}));
    // {"canHost": false, "canRunAgents": false}, the shorter key first.
    EXPECT_EQ(meshHex(CBOREncoder().encode(PeerCapabilities::none())),
              "a26763616e486f7374f46c63616e52756e4167656e7473f4");
    // Null and absent are forgiven, a wrong type is not: the text "yes" is never taken for true.
    EXPECT_THROW(fromCBOR<PeerCapabilities>(CBORValue(CBORMap{{CBORValue("canHost"), CBORValue("yes")}})),
                 CodingError);
    // Unequal values may share a hash in general. This pair is checked to catch a hash that
    // ignores the fields.
    EXPECT_NE(std::hash<PeerCapabilities>{}(PeerCapabilities::none()),
              std::hash<PeerCapabilities>{}(PeerCapabilities::hostAndAgents()));
}

// Each field is decided alone: the argument's value if it has one, otherwise the value already
// held. That includes updatedAt, so a merge can move the time backwards, here from 1000 to 5
// seconds.
TEST(PeerAddresses, MergeTakesEachPresentFieldOfTheArgument) {
    const Date t1 = Date::fromReferenceSeconds(1000);
    const Date older = Date::fromReferenceSeconds(5);
    struct Case {
        const char* what;
        PeerAddresses self, argument, merged;
    };
    // The four initialisers are the LAN hint, the tailnet name, the relay room and the time, in
    // that order.
    for (const Case& c : {
             Case{"fields mix independently",
                  {"10.0.0.1:7000", "mac-a", std::nullopt, t1},
                  {"10.0.0.2:7000", std::nullopt, "room-2", std::nullopt},
                  {"10.0.0.2:7000", "mac-a", "room-2", t1}},
             Case{"an older argument still wins: times are not compared",
                  {"a:1", "n", "r", t1},
                  {"b:2", std::nullopt, std::nullopt, older},
                  {"b:2", "n", "r", older}},
             Case{"a present empty hint replaces",
                  {"a:1", "n", "r", t1},
                  {"", "", std::nullopt, std::nullopt},
                  {"", "", "r", t1}},
             Case{"an empty argument changes nothing",
                  {"a:1", std::nullopt, "r", t1},
                  {},
                  {"a:1", std::nullopt, "r", t1}},
         }) {
        EXPECT_EQ(c.self.merged(c.argument), c.merged) << c.what;
    }

    // Emptiness asks whether there is a way to reach the device. A time alone is none, so the
    // record still counts as empty, while a present hint counts even when its text is "".
    EXPECT_TRUE(PeerAddresses{}.isEmpty());
    EXPECT_TRUE((PeerAddresses{std::nullopt, std::nullopt, std::nullopt, t1}.isEmpty()));
    EXPECT_FALSE((PeerAddresses{"", std::nullopt, std::nullopt, std::nullopt}.isEmpty()));

    // Every key is optional and an absent one is left out.
    EXPECT_EQ(fromCBOR<PeerAddresses>(CBORValue(CBORMap{})), PeerAddresses{});
    EXPECT_TRUE(keysOf(toCBOR(PeerAddresses{})).empty());
    const PeerAddresses full{"h:1", "t", "r", t1};
    EXPECT_EQ(keysOf(toCBOR(full)),
              (std::set<std::string>{"lanHint", "tailnet", "relayRoomID", "updatedAt"}));
    EXPECT_EQ(throughBytes<PeerAddresses>(toCBOR(full)), full);
    // The merged copy differs from `full` in the LAN hint alone, so the set holds two entries only
    // if equality takes that field into account.
    std::unordered_set<PeerAddresses> set{full, full.merged({"other:2"})};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(full), 1u);
}

TEST(WireClientCapabilities, AnEmptyMapDeclaresNothingAndTheNineFlagsAreAlwaysWritten) {
    const std::set<std::string> nine{
        "mesh",    "canHost",          "canRunAgents",    "canSyncRoster", "canProvideIntelligence",
        "canCast", "canDirectConnect", "canMirrorDaveva", "alwaysOn"};
    const auto none = fromCBOR<WireClientCapabilities>(CBORValue(CBORMap{}));
    EXPECT_EQ(none, WireClientCapabilities{});
    // Unlike the other eight, mesh is a number, and its default is 0.
    EXPECT_EQ(none.mesh, 0);
    EXPECT_EQ(keysOf(toCBOR(none)), nine);

    // The values go in by position, with the optional profile in sixth place, so a field added or
    // moved in the struct changes what the later ones mean.
    WireClientCapabilities mac{
        1,    true,  true, true, true, IntelligenceWorkerProfile(IntelligenceDeviceClass("desktop"), "M3"),
        true, false, true, false};
    // The profile is the one key left out when unset, which makes nine keys without it and ten
    // with it.
    std::set<std::string> ten = nine;
    ten.insert("intelligenceProfile");
    EXPECT_EQ(keysOf(toCBOR(mac)), ten);
    EXPECT_EQ(throughBytes<WireClientCapabilities>(toCBOR(mac)), mac);

    // Null flags read as their defaults too; a wrong type fails.
    EXPECT_EQ(throughBytes<WireClientCapabilities>(with(toCBOR(mac), "canCast", CBORValue())).canCast, false);
    // The text "1" is not converted to the number 1.
    EXPECT_THROW(throughBytes<WireClientCapabilities>(with(toCBOR(mac), "mesh", CBORValue("1"))),
                 CodingError);
}

TEST_F(CBORPeer, ReadsPeerRecordsCanonically) {
    // CBOR items mark their own end, so three encodings can simply be joined. The script prints
    // one line for each, in the order they were added.
    CBORBytes stream = CBOREncoder().encode(PeerCapabilities::hostAndAgents());
    // The missing tailnet name must leave no key in the printed line. Half a second is exact in
    // binary, so it prints as 0.5 with no rounding.
    const CBORBytes addresses = CBOREncoder().encode(
        PeerAddresses{"192.168.1.4:7420", std::nullopt, "room", Date::fromReferenceSeconds(0.5)});
    const CBORBytes caps = CBOREncoder().encode(WireClientCapabilities{});
    for (const CBORBytes* more : {&addresses, &caps})
        stream.insert(stream.end(), more->begin(), more->end());
    // The printed keys are in alphabetical order, with the short "mesh" last, so these lines show
    // the content and not the order of keys in the bytes.
    EXPECT_EQ(runPython(canonicalCBORScript, stream),
              "{\"canHost\": true, \"canRunAgents\": true}\n"
              "{\"lanHint\": \"192.168.1.4:7420\", \"relayRoomID\": \"room\", \"updatedAt\": 0.5}\n"
              "{\"alwaysOn\": false, \"canCast\": false, \"canDirectConnect\": false, \"canHost\": false, "
              "\"canMirrorDaveva\": false, \"canProvideIntelligence\": false, \"canRunAgents\": false, "
              "\"canSyncRoster\": false, \"mesh\": 0}\n");
}

} // namespace
} // namespace morvane
