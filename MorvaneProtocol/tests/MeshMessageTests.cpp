// The records that ride on the mesh's own channels, read by their type identifier.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MeshRecordTestSupport.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastPayload.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/Text.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Written in capitals because IDs are normalised to that form when read. Tests that feed in lower
// case expect this exact string back.
const char* const meshMessageID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Builds a map by hand, so a test can leave out keys or give them the wrong type, which encoding a
// real record would not allow.
CBORValue meshMapOf(std::initializer_list<std::pair<const char*, CBORValue>> pairs) {
    CBORMap map;
    for (const auto& [key, value] : pairs)
        map.emplace_back(CBORValue(key), value);
    return CBORValue(std::move(map));
}

// Missing keys become defaults, but a key that is present must have the right type. Leniency
// towards unknown values is limited to names in the backend list.
TEST(RunnerPresenceCoding, EveryKeyMayBeMissingAndUnknownBackendsAreSkipped) {
    const auto bare = throughBytes<RunnerPresence>(meshMapOf({{"hostName", CBORValue("Studio")}}));
    EXPECT_EQ(bare.kind, PeerKind::mac());
    EXPECT_FALSE(bare.canRunAgents);
    EXPECT_FALSE(bare.acceptsMeshDispatch);
    EXPECT_EQ(bare.activeSessionCount, 0);
    EXPECT_EQ(bare.maxConcurrent, std::nullopt);
    EXPECT_TRUE(bare.backends.empty());
    EXPECT_TRUE(bare.projects.empty());
    EXPECT_FALSE(bare.canCreateProjects);
    // A card without a date reads as roughly two thousand years before the reference date, so it
    // looks old and not fresh.
    EXPECT_EQ(bare.updatedAt.secondsSinceReferenceDate(), -63114076800.0);
    EXPECT_EQ(bare.hostName, "Studio");
    EXPECT_EQ(throughBytes<RunnerPresence>(CBORValue(CBORMap{})).hostName, "");

    const auto mixed = throughBytes<RunnerPresence>(meshMapOf(
        {{"backends",
          CBORValue(CBORArray{CBORValue("codex"), CBORValue("futureAgent"), CBORValue("claudeCode")})}}));
    // "futureAgent" is dropped, and the known names keep their order.
    EXPECT_EQ(mixed.backends, (KnownBackendList{BackendID::codex, BackendID::claudeCode}));
    // A bare string in place of the list throws, and so does a list holding something other than
    // strings. Neither is skipped the way an unknown name is.
    EXPECT_THROW(throughBytes<RunnerPresence>(meshMapOf({{"backends", CBORValue("codex")}})), CodingError);
    EXPECT_THROW(
        throughBytes<RunnerPresence>(meshMapOf({{"backends", CBORValue(CBORArray{CBORValue(true)})}})),
        CodingError);

    // Written whole but for an absent limit, and read back equal.
    RunnerPresence presence = bare;
    presence.backends = {BackendID::acp};
    presence.projects = {ProjectDescriptor{ProjectID("p"), "app", "abc", std::nullopt, "main"}};
    // Nine keys, because the absent limit is left out. False flags and a zero count are still
    // written.
    EXPECT_EQ(keysOf(toCBOR(presence)),
              (std::set<std::string>{"hostName", "kind", "canRunAgents", "acceptsMeshDispatch",
                                     "activeSessionCount", "backends", "projects", "canCreateProjects",
                                     "updatedAt"}));
    EXPECT_EQ(throughBytes<RunnerPresence>(toCBOR(presence)), presence);
    // Repeats the round trip with the optional limit present, which the first pass could not
    // cover.
    presence.maxConcurrent = 3;
    EXPECT_EQ(throughBytes<RunnerPresence>(toCBOR(presence)), presence);
}

TEST(ComposerTypingState, BuildingCutsAtTwoThousandCharactersAndReadingDoesNot) {
    // Five code points, three people and two joiners, in 4 + 3 + 4 + 3 + 4 = 18 bytes. A cut that
    // counted bytes or code points would split it.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one character
    struct Case {
        const char* what;
        std::string text;
        std::string kept;
    };
    // The limit counts whole characters. 1999 letters plus the emoji are 2000 characters in 2017
    // bytes and stay whole; after 2000 letters the emoji is the 2001st character and is dropped
    // entirely.
    for (const Case& c : {
             Case{"longer", std::string(2500, 'x'), std::string(2000, 'x')},
             Case{"exactly the limit", std::string(2000, 'y'), std::string(2000, 'y')},
             Case{"a joined emoji as the last character", std::string(1999, 'z') + family,
                  std::string(1999, 'z') + family},
             Case{"a joined emoji past the limit", std::string(2000, 'z') + family, std::string(2000, 'z')},
         }) {
        // The cut happens in this constructor.
        const ComposerTypingState state(SessionID("s"), "d", "Phone", c.text, Date());
        EXPECT_EQ(state.text, c.kept) << c.what;
    }
    ComposerTypingState long_(SessionID("s"), "d", "", "", Date());
    // Assigning the field after construction bypasses the cut, which gives an over-long state to
    // encode. All 2500 characters come back, so a reader must not rely on the limit.
    long_.text = std::string(2500, 'q');
    EXPECT_EQ(throughBytes<ComposerTypingState>(toCBOR(long_)).text.size(), 2500u);

    const auto bare = throughBytes<ComposerTypingState>(meshMapOf({{"sessionID", CBORValue("s")}}));
    // An absent date becomes `meshDistantPast`, and the texts become empty. The session ID has no
    // default, so without it reading throws.
    EXPECT_EQ(bare, ComposerTypingState(SessionID("s"), "", "", "", meshDistantPast));
    EXPECT_THROW(throughBytes<ComposerTypingState>(CBORValue(CBORMap{})), CodingError);
}

// The bound is strict: 7.9 seconds is fresh and 8 is not. There is no lower bound, so a state
// dated 30 seconds ahead of the reader's clock still counts as fresh.
TEST(ComposerTypingState, FreshForLessThanEightSeconds) {
    const Date at = Date::fromReferenceSeconds(1000);
    const ComposerTypingState state(SessionID("s"), "d", "", "hi", at);
    struct Case {
        double after;
        bool fresh;
    };
    for (const Case& c : {Case{0, true}, Case{7.9, true}, Case{8, false}, Case{60, false}, Case{-30, true}})
        EXPECT_EQ(state.isFresh(at.addingSeconds(c.after)), c.fresh) << c.after;
    // A default-constructed state must be stale even when the clock stands at the reference date
    // itself, so its date has to lie well before zero.
    EXPECT_FALSE(ComposerTypingState().isFresh(Date::fromReferenceSeconds(0))) << "read without a date";
}

// A missing text reads as empty and a missing `active` as false, so a bare session ID means that
// nobody is typing.
TEST(WireComposerTypingCoding, OnlyTheSessionIsRequired) {
    EXPECT_EQ(throughBytes<WireComposerTyping>(meshMapOf({{"sessionID", CBORValue("s")}})),
              (WireComposerTyping{SessionID("s"), "", false}));
    EXPECT_THROW(throughBytes<WireComposerTyping>(meshMapOf({{"text", CBORValue("x")}})), CodingError);
    const WireComposerTyping typing{SessionID("s"), "draft", true};
    EXPECT_EQ(throughBytes<WireComposerTyping>(toCBOR(typing)), typing);
}

TEST(MeshMessageCoding, RequiredKeysAndTheDefaultHostName) {
    // The three optional fields are left empty, so nine fields give the six keys expected below.
    const MeshMessage message{meshMessageID,
                              SessionID("from"),
                              std::nullopt,
                              "Studio",
                              "builds",
                              std::nullopt,
                              std::nullopt,
                              "done",
                              Date::fromReferenceSeconds(3)};
    EXPECT_EQ(keysOf(toCBOR(message)),
              (std::set<std::string>{"id", "fromSessionID", "fromHostName", "topic", "body", "at"}));
    EXPECT_EQ(throughBytes<MeshMessage>(toCBOR(message)), message);
    // Passing no value to `with` takes the key out of the map, here and in the loop below.
    EXPECT_EQ(throughBytes<MeshMessage>(with(toCBOR(message), "fromHostName", std::nullopt)).fromHostName,
              "");
    for (const char* required : {"id", "body", "at"})
        EXPECT_THROW(throughBytes<MeshMessage>(with(toCBOR(message), required, std::nullopt)), CodingError)
            << required;
    // A string of the wrong form is refused, not kept as an opaque ID.
    EXPECT_THROW(throughBytes<MeshMessage>(with(toCBOR(message), "id", CBORValue("not-a-uuid"))),
                 CodingError);
    // Lower case is accepted and comes back in capitals, so IDs from writers with different habits
    // compare equal as strings.
    EXPECT_EQ(
        throughBytes<MeshMessage>(with(toCBOR(message), "id", CBORValue(text::lowercased(meshMessageID)))).id,
        meshMessageID);
}

// `decodeCastPayload` reports a failure as an empty optional, unlike the decoding helpers above,
// which throw. A receiver can therefore pass over a cast it cannot read.
TEST(CastPayload, ReadByTypeIdentifierNeverByChannel) {
    const FeedEvent event{meshMessageID,
                          FeedEvent::Kind::finished(),
                          SessionID("s"),
                          "",
                          "",
                          "",
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          Date::fromReferenceSeconds(1)};
    const std::vector<std::uint8_t> payload = *encodedCastPayload(event);
    // Just the channel, type identifier, bytes and deleted flag vary. The other cast fields stay
    // fixed, since these checks do not depend on them.
    auto castOf = [&](const char* channel, std::string_view typeID, std::vector<std::uint8_t> bytes,
                      bool deleted) {
        return WireCast{
            "o",     channel, 1, CastMode::stream(), std::nullopt, std::string(typeID), std::move(bytes),
            deleted, Date()};
    };
    std::vector<std::uint8_t> trailing = payload;
    // 0x00 is a complete CBOR item, the integer 0. The event in front of it is intact, yet
    // anything left over makes the whole payload unreadable.
    trailing.push_back(0x00);
    // An unexpected channel does not matter as long as the type matches, and in the next check the
    // deleted flag does not stop the reading either.
    EXPECT_EQ(decodeCastPayload<FeedEvent>(castOf("messages", FeedEvent::typeID, payload, false)), event);
    EXPECT_EQ(decodeCastPayload<FeedEvent>(castOf("activity", FeedEvent::typeID, payload, true)), event);
    // The bytes are a valid event, but the identifier names another record, so they are not
    // decoded as one.
    EXPECT_EQ(decodeCastPayload<FeedEvent>(castOf("activity", MeshMessage::typeID, payload, false)),
              std::nullopt);
    EXPECT_EQ(decodeCastPayload<FeedEvent>(castOf("activity", FeedEvent::typeID, trailing, false)),
              std::nullopt);
    // 0xA1 opens a map with one pair and nothing follows, which is a truncated payload.
    EXPECT_EQ(decodeCastPayload<FeedEvent>(castOf("activity", FeedEvent::typeID, {0xA1}, false)),
              std::nullopt);
    // 0xA0 is an empty map. It suffices for a presence card, where all keys may be missing, but
    // not for a typing state, which needs its session ID.
    EXPECT_EQ(
        decodeCastPayload<RunnerPresence>(castOf("runner.presence", RunnerPresence::typeID, {0xA0}, false)),
        RunnerPresence{});
    EXPECT_EQ(decodeCastPayload<ComposerTypingState>(
                  castOf("composer.typing", ComposerTypingState::typeID, {0xA0}, false)),
              std::nullopt)
        << "a state without its chat";
}

// Checks the encoding against a separate CBOR implementation, so a mistake shared by our own
// encoder and decoder would still show up.
TEST_F(CBORPeer, ReadsMeshPayloadsCanonically) {
    RunnerPresence presence;
    presence.hostName = "Studio";
    presence.canRunAgents = true;
    presence.activeSessionCount = 2;
    presence.backends = {BackendID::codexExec};
    presence.updatedAt = Date::fromReferenceSeconds(12.5);
    CBORBytes stream = CBOREncoder().encode(presence);
    const CBORBytes typing = CBOREncoder().encode(
        ComposerTypingState(SessionID("s"), "d", "Phone", "héllo", Date::fromReferenceSeconds(1)));
    const CBORBytes wire = CBOREncoder().encode(WireComposerTyping{SessionID("s"), "", true});
    // CBOR items mark their own end, so the three records can stand back to back in one stream
    // without separators and yield one output line each.
    for (const CBORBytes* more : {&typing, &wire})
        stream.insert(stream.end(), more->begin(), more->end());
    // The dates print as 12.5 and 1.0, which shows that whole seconds are written as floating
    // point too, not as integers. The absent `maxConcurrent` has no key, and the non-ASCII text
    // arrives unchanged.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"acceptsMeshDispatch\": false, \"activeSessionCount\": 2, \"backends\": [\"codexExec\"], "
        "\"canCreateProjects\": false, \"canRunAgents\": true, \"hostName\": \"Studio\", \"kind\": \"mac\", "
        "\"projects\": [], \"updatedAt\": 12.5}\n"
        "{\"at\": 1.0, \"deviceID\": \"d\", \"deviceName\": \"Phone\", \"sessionID\": \"s\", \"text\": "
        "\"héllo\"}\n"
        "{\"active\": true, \"sessionID\": \"s\", \"text\": \"\"}\n");
}

// The opposite direction, with the liberties another writer may take: an ID in lower case, an
// explicit null, an unknown key holding a nested map, and no topic or sender fields.
TEST_F(CBORPeer, WeReadAMeshMessageThePeerWrites) {
    const std::string out = runPython(R"(
import cbor2
print(cbor2.dumps({"body": "ship it", "at": 2.0, "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                   "toHostID": "mac-2", "toSessionID": None, "later": {"x": 1}}).hex())
)");
    // Decoding must skip the nested "later" value as a whole to stay in step with the keys of the
    // outer map.
    const MeshMessage message = CBORDecoder().decode<MeshMessage>(meshBytesFromHex(out));
    EXPECT_EQ(message.id, meshMessageID);
    EXPECT_EQ(message.toHostID, "mac-2");
    // The peer wrote None here, which reads the same as a missing key.
    EXPECT_EQ(message.toSessionID, std::nullopt);
    EXPECT_EQ(message.fromHostName, "");
    EXPECT_EQ(message.body, "ship it");
}

} // namespace
} // namespace morvane
