// Replicated-history heads and the fetch, data, refusal and acknowledgement messages.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Kept in upper case because projects are read into that form; a lower-case constant would not
// equal what comes back from a round trip.
const char* const davevaProject = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// Heads built here share project, stream and manifest and differ only in position and session, so
// a test that compares two of them isolates those parts unless it changes a field itself.
DavevaHead davevaHeadAt(std::uint64_t generation, std::uint64_t seq,
                        std::optional<std::string> session = "S-1") {
    return DavevaHead{DavevaStreamKey{davevaProject, DavevaStreamKind::worktreeSnapshot, std::move(session)},
                      std::string(64, 'a'), generation, seq, false};
}

TEST(DavevaHead, NewerByGenerationThenSnapshot) {
    struct Case {
        std::uint64_t genA, seqA, genB, seqB;
        bool aNewer, bNewer;
    };
    // The generation decides first: 3/1 beats 2/99 despite the lower sequence. The last case sets
    // the largest 64-bit generation against 1; compared as signed numbers it would be -1 and lose.
    for (const Case& c :
         {Case{3, 1, 2, 99, true, false}, Case{2, 5, 2, 4, true, false}, Case{2, 4, 2, 4, false, false},
          Case{0, 0, 1, 0, false, true}, Case{~0ull, 0, 1, ~0ull, true, false}}) {
        EXPECT_EQ(davevaHeadAt(c.genA, c.seqA).isNewer(davevaHeadAt(c.genB, c.seqB)), c.aNewer)
            << c.genA << "/" << c.seqA;
        // Asks the reverse question as well. Equal positions must answer false both ways, or two
        // equal heads would each count as newer than the other.
        EXPECT_EQ(davevaHeadAt(c.genB, c.seqB).isNewer(davevaHeadAt(c.genA, c.seqA)), c.bNewer)
            << c.genB << "/" << c.seqB;
    }
}

// Two heads at one position: on a lock stream the greater manifest ID is the newer, on any
// other stream neither; the same manifest is never newer than itself.
TEST(DavevaHead, ATieOnTheLockStreamGoesToTheGreaterManifest) {
    struct Case {
        DavevaStreamKind stream;
        char manifestA, manifestB;
        bool aNewer, bNewer;
    };
    for (const Case& c : {Case{DavevaStreamKind::lock, 'b', 'a', true, false},
                          Case{DavevaStreamKind::lock, 'a', 'a', false, false},
                          Case{DavevaStreamKind::worktreeSnapshot, 'b', 'a', false, false},
                          Case{DavevaStreamKind::history, 'a', 'b', false, false}}) {
        // Same position and no session on either side, leaving the stream kind and the manifest as
        // the only things that can decide.
        DavevaHead a = davevaHeadAt(2, 4, std::nullopt), b = davevaHeadAt(2, 4, std::nullopt);
        a.key.stream = b.key.stream = c.stream;
        a.manifestID = std::string(64, c.manifestA);
        b.manifestID = std::string(64, c.manifestB);
        EXPECT_EQ(a.isNewer(b), c.aNewer) << rawValue(c.stream) << " " << c.manifestA << "/" << c.manifestB;
        EXPECT_EQ(b.isNewer(a), c.bNewer) << rawValue(c.stream) << " " << c.manifestB << "/" << c.manifestA;
    }
    // Position still comes first.
    DavevaHead older = davevaHeadAt(2, 3, std::nullopt), newer = davevaHeadAt(2, 4, std::nullopt);
    older.key.stream = newer.key.stream = DavevaStreamKind::lock;
    // The older head gets the greater manifest, f against a, so comparing manifests before
    // positions would pick the wrong one.
    older.manifestID = std::string(64, 'f');
    EXPECT_TRUE(newer.isNewer(older));
}

TEST(DavevaHead, KeysWithoutASessionAndHeadsWithoutTheFlag) {
    const DavevaHead projectWide = davevaHeadAt(1, 1, std::nullopt);
    const CBORValue keyTree = toCBOR(projectWide.key);
    // An absent session leaves its key out of the map altogether.
    EXPECT_EQ(keysOf(keyTree), (std::set<std::string>{"projectUUID", "stream"}));
    EXPECT_EQ(throughBytes<DavevaStreamKey>(keyTree), projectWide.key);
    EXPECT_NE(projectWide.key, davevaHeadAt(1, 1, "").key) << "absent and empty sessions are different keys";

    // This head has keyMissing false, so reading it back equal, with the flag left out or null,
    // shows that both mean false.
    const DavevaHead head = davevaHeadAt(1, 2);
    for (std::optional<CBORValue> flag : {std::optional<CBORValue>(), std::optional<CBORValue>(CBORValue())})
        EXPECT_EQ(throughBytes<DavevaHead>(with(toCBOR(head), "keyMissing", flag)), head);
    for (const char* required : {"key", "manifestID", "ownerGeneration", "snapshotSeq"})
        EXPECT_THROW(throughBytes<DavevaHead>(with(toCBOR(head), required, std::nullopt)), CodingError)
            << required;
    // Stream names must match in full and in case: a reader that ignored case or accepted a known
    // name as a prefix would take one of these.
    for (const char* stream : {"History", "historyx", "lockEvent"})
        EXPECT_THROW(throughBytes<DavevaStreamKey>(with(keyTree, "stream", CBORValue(stream))), CodingError)
            << stream;

    // Four keys go in and head.key is there twice, which leaves three. That needs a hash that
    // agrees with equality, and equality that keeps an absent session apart from an empty one.
    std::unordered_set<DavevaStreamKey> keys{projectWide.key, head.key, davevaHeadAt(1, 1, "").key, head.key};
    EXPECT_EQ(keys.size(), 3u);
    // The two distinct heads differ only in snapshotSeq, 2 against 3, so the sequence has to take
    // part in equality.
    std::unordered_set<DavevaHead> heads{head, davevaHeadAt(1, 3), head};
    EXPECT_EQ(heads.size(), 2u);
}

TEST(DavevaFetchCoding, RequiredAndOptionalKeys) {
    // With no project set, the map holds no projectUUID key, and reading it back leaves the
    // project absent.
    const DavevaHeadsFetch everything{"r1", std::nullopt, DavevaFormat::version};
    EXPECT_EQ(keysOf(toCBOR(everything)), (std::set<std::string>{"requestID", "formatVersion"}));
    EXPECT_EQ(throughBytes<DavevaHeadsFetch>(toCBOR(everything)), everything);
    // Projects read into the upper-case form both sides compare.
    const DavevaHeadsFetch lower{"r1", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", 1};
    EXPECT_EQ(throughBytes<DavevaHeadsFetch>(toCBOR(lower)).projectUUID, davevaProject);
    // A project must be a UUID for the message to be read; other text fails the whole message and
    // is not passed on as it stands.
    EXPECT_THROW(throughBytes<DavevaBlobsFetch>(toCBOR(DavevaBlobsFetch{"r", "../../etc", {}, 1})),
                 CodingError);

    // The list of ids is required too, so a fetch without the key is an error and does not read as
    // an empty list.
    const DavevaBlobsFetch fetch{"r2", davevaProject, {std::string(64, 'b')}, 1};
    for (const char* required : {"requestID", "projectUUID", "ids", "formatVersion"})
        EXPECT_THROW(throughBytes<DavevaBlobsFetch>(with(toCBOR(fetch), required, std::nullopt)), CodingError)
            << required;
    // The id is optional here: a refusal that names no blob travels with just its request and
    // reason.
    const DavevaBlobUnavailable whole{"r2", std::nullopt, DavevaBlobUnavailable::Reason::unsupportedFormat};
    EXPECT_EQ(keysOf(toCBOR(whole)), (std::set<std::string>{"requestID", "reason"}));
    EXPECT_EQ(throughBytes<DavevaBlobUnavailable>(toCBOR(whole)), whole);
    EXPECT_THROW(throughBytes<DavevaBlobUnavailable>(with(toCBOR(whole), "reason", CBORValue("gone"))),
                 CodingError);
    // An acknowledgement needs its ids as well; the request ID alone is not enough.
    EXPECT_THROW(throughBytes<DavevaShardAck>(CBORValue(CBORMap{{CBORValue("requestID"), CBORValue("r")}})),
                 CodingError);
    // Pins the limits on IDs in one fetch, so that changing either constant shows up here.
    EXPECT_EQ(DavevaBlobsFetch::maxManifestIDs, 64);
    EXPECT_EQ(DavevaBlobsFetch::maxShardIDs, 256);
}

TEST(DavevaFetchCoding, OnlySixtyFourLowerCaseHexCharactersNameABlob) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string id;
        bool wellFormed;
    };
    // The first two refused IDs have 63 and 65 characters. Those with upper-case letters, /x or
    // ../ are exactly 64 long, so a length check alone would accept them; the characters must be
    // checked too.
    for (const Case& c :
         {Case{good, true}, Case{good.substr(1), false}, Case{good + "0", false},
          Case{"0123456789ABCDEF" + good.substr(16), false}, Case{good.substr(0, 62) + "/x", false},
          Case{good.substr(0, 61) + "../", false}, Case{"", false}}) {
        EXPECT_EQ(DavevaBlobsFetch::isWellFormedID(c.id), c.wellFormed) << c.id;
    }
}

TEST_F(CBORPeer, ReadsDavevaMessagesCanonically) {
    // The sequence 300 does not fit in one byte, so the peer must also read a longer CBOR integer.
    CBORBytes stream = CBOREncoder().encode(DavevaHeadsReply{"r", {davevaHeadAt(2, 300)}});
    const CBORBytes data = CBOREncoder().encode(DavevaBlobData{"r", davevaProject, "ab", {0, 24, 255}});
    const CBORBytes refused =
        CBOREncoder().encode(DavevaBlobUnavailable{"r", "ab", DavevaBlobUnavailable::Reason::notHeld});
    const CBORBytes ack = CBOREncoder().encode(DavevaShardAck{"r", {"ab"}});
    const CBORBytes fetch = CBOREncoder().encode(DavevaHeadsFetch{"r", davevaProject, 1});
    // The messages are joined with nothing between them. CBOR items mark their own end, so the
    // peer can split the stream and print one line for each of the five.
    for (const CBORBytes* more : {&data, &refused, &ack, &fetch})
        stream.insert(stream.end(), more->begin(), more->end());
    // The expected lines list their keys in alphabetical order, not in field order. keyMissing is
    // written out even when false, although a reader would take its absence for the same.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"heads\": [{\"key\": {\"projectUUID\": \"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\", \"sessionID\": "
        "\"S-1\", \"stream\": \"worktreeSnapshot\"}, \"keyMissing\": false, \"manifestID\": \"" +
            std::string(64, 'a') +
            "\", \"ownerGeneration\": 2, \"snapshotSeq\": 300}], \"requestID\": \"r\"}\n"
            "{\"blob\": [0, 24, 255], \"id\": \"ab\", \"projectUUID\": "
            "\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\", "
            "\"requestID\": \"r\"}\n"
            "{\"id\": \"ab\", \"reason\": \"notHeld\", \"requestID\": \"r\"}\n"
            "{\"ids\": [\"ab\"], \"requestID\": \"r\"}\n"
            "{\"formatVersion\": 1, \"projectUUID\": \"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\", "
            "\"requestID\": "
            "\"r\"}\n");
}

} // namespace
} // namespace morvane
