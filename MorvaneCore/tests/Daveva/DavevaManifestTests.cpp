// The manifest's canonical CBOR: the byte example every computer must produce, python3-cbor2's
// canonical encoding of the same records, decoding rules, sealing into a manifest ID, and the
// head a manifest makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DavevaPythonPeer.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {
namespace {

using testing::davevaHex;
using testing::davevaUnhex;

// The python script at the end of the manifest tests repeats this text as P, and the lower-case
// decoding case spells the same UUID in small letters. A change here has to be made in both, or
// the comparisons fail.
constexpr const char* davevaManifestTestProject = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D";

// Every optional absent, no shards: the smallest manifest a producer writes.
DavevaManifest davevaManifestMinimal() {
    // indexUnavailable and shards are not named and keep their defaults, yet both are still
    // written, as false and as an empty list: they are required keys, not optionals. snapshotSeq
    // is 23 because that is the largest number CBOR fits into the head byte itself; 24 would
    // already take a second byte.
    return DavevaManifest{
        .v = 1,
        .project = {.uuid = davevaManifestTestProject, .localOnly = true},
        .stream = DavevaStreamKind::history,
        .ownerDeviceID = "device-1",
        .ownerGeneration = 1,
        .snapshotSeq = 23,
        .payloadKind = DavevaPayloadKind::gitPack,
        .createdAtMs = 0,
    };
}

// Every optional present; numbers at the edges of each head width.
DavevaManifest davevaManifestFull() {
    // Each commit or hash field has its own fill character, so two fields swapped in the encoder
    // or decoder would show up as a difference. transcriptStreams stays unset here and has a test
    // of its own. The numbers sit on width changes: 24 is the first value needing one extra byte,
    // 4294967296 the first needing eight. The same record stands in the python script as "full",
    // so both have to change together.
    return DavevaManifest{
        .v = 1,
        .project = {.uuid = davevaManifestTestProject,
                    .rootCommitSHA = std::string(40, 'a'),
                    .normalizedRemote = "github.com/owner/repo",
                    .cloneURL = "https://github.com/owner/repo.git",
                    .localOnly = false},
        .stream = DavevaStreamKind::nativeTranscript,
        .sessionID = "S-1",
        .branch = "morvane/feature",
        .baseSHA = std::string(40, 'b'),
        .ownerDeviceID = "device-1",
        .ownerGeneration = 1,
        .snapshotSeq = 4294967296ULL,
        .parentManifest = std::string(64, 'c'),
        .branchTipSHA = std::string(40, '1'),
        .wtCommitSHA = std::string(40, '2'),
        .worktreeTreeSHA = std::string(40, '3'),
        .idxCommitSHA = std::string(40, '4'),
        .indexTreeSHA = std::string(40, '5'),
        .indexUnavailable = true,
        .payloadKind = DavevaPayloadKind::jsonlSegment,
        .segmentOffset = 24,
        .backendSessionID = "native-7",
        .shards = {{.id = std::string(64, 'd'), .byteCount = 2097180},
                   {.id = std::string(64, 'e'), .byteCount = 29}},
        .createdAtMs = 1766300000123ULL,
    };
}

// A lock-ledger entry: no session, the domain's ref as the branch.
DavevaManifest davevaManifestLock() {
    // Starts from the minimal record, so whatever is not assigned below, the session among it,
    // stays absent; the python script derives its "lock" dictionary in the same way.
    DavevaManifest manifest = davevaManifestMinimal();
    manifest.stream = DavevaStreamKind::lock;
    manifest.branch = "refs/heads/main";
    manifest.parentManifest = std::string(64, 'f');
    manifest.payloadKind = DavevaPayloadKind::lockEvent;
    manifest.snapshotSeq = 24;
    // 2^32 - 1 is the largest number that fits a four-byte argument, one below the eight-byte
    // snapshotSeq of the full record.
    manifest.createdAtMs = 4294967295ULL;
    manifest.shards = {{.id = std::string(64, '0'), .byteCount = 120}};
    return manifest;
}

// Returns the keys in the order in which the parsed map holds them, not sorted, because that order
// is what the tests compare. The value has to be a map whose keys are all texts: both results are
// dereferenced unchecked.
std::vector<std::string> davevaManifestKeys(const CBORValue& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : *map.mapValue())
        keys.push_back(*key.textValue());
    return keys;
}

// Throws where the lookup gives null, so callers can dereference the result at once and a missing
// key fails the test by its name. Callers keep the parsed tree in a named local for as long as
// they use the result.
const CBORValue* davevaManifestMember(const CBORValue& map, std::string_view key) {
    const CBORValue* member = CodingFormat<CBORValue>::member(map, key);
    if (!member) throw std::runtime_error("no key " + std::string(key));
    return member;
}

// Pins the encoding in two ways: the opening bytes exactly, and the rest through the key list
// after parsing. Because the default values are part of the ten entries, a producer that dropped a
// false or an empty list would fail here.
TEST(DavevaManifestCoding, AMinimalManifestIsTheTenEntriesOfTheByteExample) {
    const std::vector<std::uint8_t> bytes = davevaManifestMinimal().canonicalCBOR();
    const std::vector<std::uint8_t> start = {0xAA, 0x61, 0x76, 0x01, 0x66, 0x73, 0x68, 0x61, 0x72,
                                             0x64, 0x73, 0x80, 0x66, 0x73, 0x74, 0x72, 0x65, 0x61,
                                             0x6D, 0x67, 0x68, 0x69, 0x73, 0x74, 0x6F, 0x72, 0x79};
    // Has to stop the test, not merely record a failure: first() on a span shorter than the count
    // asked for is undefined.
    ASSERT_GE(bytes.size(), start.size());
    EXPECT_EQ(davevaHex(std::span(bytes).first(start.size())), davevaHex(start));
    const CBORValue parsed = CBORDecoder::parse(bytes);
    // The order is by key length first and by byte value among equal lengths: "v" has 1 character,
    // "shards" and "stream" have 6 with h before t, "project" has 7, then come three keys of 11,
    // and "indexUnavailable" with 16 is last. It does not follow the order of the struct's fields.
    EXPECT_EQ(
        davevaManifestKeys(parsed),
        (std::vector<std::string>{"v", "shards", "stream", "project", "createdAtMs", "payloadKind",
                                  "snapshotSeq", "ownerDeviceID", "ownerGeneration", "indexUnavailable"}));
    // The nested map follows the same rule, "uuid" with 4 characters before "localOnly" with 9,
    // and its three absent optionals leave no key behind.
    const CBORValue& project = *davevaManifestMember(parsed, "project");
    EXPECT_EQ(davevaManifestKeys(project), (std::vector<std::string>{"uuid", "localOnly"}));
    // No null anywhere: 0xF6 would be one, and no text or number of this manifest contains it.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xF6), 0);
}

TEST(DavevaManifestCoding, WritesEveryPresentFieldInTheCanonicalKeyOrder) {
    const std::vector<std::uint8_t> bytes = davevaManifestFull().canonicalCBOR();
    // The record is built and encoded a second time, so equality cannot come from a shared object
    // or a cached result.
    EXPECT_EQ(bytes, davevaManifestFull().canonicalCBOR()) << "deterministic";
    const CBORValue parsed = CBORDecoder::parse(bytes);
    // Ten required keys and the eleven optionals outside the project make 21. Ties in length are
    // settled by the first differing byte: of the three keys with 12 characters, "branchTipSHA"
    // comes first, then "idxCommitSHA" before "indexTreeSHA", since d is below n.
    EXPECT_EQ(davevaManifestKeys(parsed), (std::vector<std::string>{"v",
                                                                    "branch",
                                                                    "shards",
                                                                    "stream",
                                                                    "baseSHA",
                                                                    "project",
                                                                    "sessionID",
                                                                    "createdAtMs",
                                                                    "payloadKind",
                                                                    "snapshotSeq",
                                                                    "wtCommitSHA",
                                                                    "branchTipSHA",
                                                                    "idxCommitSHA",
                                                                    "indexTreeSHA",
                                                                    "ownerDeviceID",
                                                                    "segmentOffset",
                                                                    "parentManifest",
                                                                    "ownerGeneration",
                                                                    "worktreeTreeSHA",
                                                                    "backendSessionID",
                                                                    "indexUnavailable"}));
    EXPECT_EQ(
        davevaManifestKeys(*davevaManifestMember(parsed, "project")),
        (std::vector<std::string>{"uuid", "cloneURL", "localOnly", "rootCommitSHA", "normalizedRemote"}));
    // Looks at the first shard only; front() needs a non-empty list, which the full record
    // provides with its two shards.
    EXPECT_EQ(davevaManifestKeys(davevaManifestMember(parsed, "shards")->arrayValue()->front()),
              (std::vector<std::string>{"id", "byteCount"}));
    // "snapshotSeq" = 2^32 in 8 bytes, "segmentOffset" = 24 in one, 23 in the head byte itself.
    const std::string hex = davevaHex(bytes);
    // The search pattern begins with the last letters of the key, so that the number found is the
    // one stored under that key and not an equal number elsewhere. 0x1B announces eight bytes,
    // highest first, which puts the single 1 of 2^32 in the fourth of them.
    EXPECT_NE(hex.find(davevaHex(std::vector<std::uint8_t>{'S', 'e', 'q', 0x1B, 0, 0, 0, 1, 0, 0, 0, 0})),
              std::string::npos);
    EXPECT_NE(hex.find(davevaHex(std::vector<std::uint8_t>{'s', 'e', 't', 0x18, 24})), std::string::npos);
    const std::string minimal = davevaHex(davevaManifestMinimal().canonicalCBOR());
    EXPECT_NE(minimal.find(davevaHex(std::vector<std::uint8_t>{'S', 'e', 'q', 0x17})), std::string::npos);
}

// Encodes and decodes 2^14 = 16384 manifests, so an optional that is only handled correctly beside
// another one is found too. An optional added to this mix needs its own bit in the calls below and
// a higher loop limit.
TEST(DavevaManifestCoding, DecodesWhatItEncodesForAnyMixOfOptionals) {
    // Each of the fourteen optionals present or absent, every combination.
    const DavevaManifest full = davevaManifestFull();
    for (unsigned mask = 0; mask < (1u << 14); ++mask) {
        DavevaManifest m = full;
        // A set bit keeps the field and a clear bit resets it. Mask 5, for example, has bits 0 and
        // 2 set and leaves only rootCommitSHA and cloneURL; mask 0 leaves none of the fourteen.
        const auto keep = [&](unsigned bit, auto& field) {
            if (!(mask & (1u << bit))) field.reset();
        };
        keep(0, m.project.rootCommitSHA), keep(1, m.project.normalizedRemote), keep(2, m.project.cloneURL);
        keep(3, m.sessionID), keep(4, m.branch), keep(5, m.baseSHA), keep(6, m.parentManifest);
        keep(7, m.branchTipSHA), keep(8, m.wtCommitSHA), keep(9, m.worktreeTreeSHA), keep(10, m.idxCommitSHA);
        keep(11, m.indexTreeSHA), keep(12, m.segmentOffset), keep(13, m.backendSessionID);
        const DavevaManifest decoded = DavevaManifest::decode(m.canonicalCBOR());
        // Stops at the first mismatch, whose mask tells which fields were present, instead of
        // reporting up to thousands of failures with the same cause.
        ASSERT_EQ(decoded, m) << "mask " << mask;
    }
}

TEST(DavevaManifestCoding, ReadsOtherVersionsAndUnknownKeysButNotAMissingRequiredKey) {
    // Edits the CBOR tree and not the struct, because the struct has no place for a key it does
    // not know.
    CBORValue tree = toCBOR(davevaManifestMinimal());
    CodingFormat<CBORValue>::set(tree, "v", CBORValue::integer(2));
    // The unknown value is an array and not a plain number, so the decoder has to pass over a
    // nested value as well.
    CodingFormat<CBORValue>::set(tree, "futureField", CBORValue(CBORArray{CBORValue(true)}));
    CBORBytes bytes;
    tree.write(bytes);
    DavevaManifest expected = davevaManifestMinimal();
    expected.v = 2;
    // Version 2 is kept as read, neither refused nor turned back into 1, and the unknown key
    // leaves no trace in the decoded struct.
    EXPECT_EQ(DavevaManifest::decode(bytes), expected);

    // A lower-case project from another device reads as the upper-case text this side compares.
    CBORValue lower = toCBOR(davevaManifestMinimal());
    // The project is a map inside the manifest, so it is built and changed on its own and then put
    // into the outer tree as a whole.
    CBORValue project = toCBOR(davevaManifestMinimal().project);
    CodingFormat<CBORValue>::set(project, "uuid", CBORValue("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d"));
    CodingFormat<CBORValue>::set(lower, "project", project);
    // The buffer still holds the manifest of the previous step; it is emptied so that only the
    // lower-case one is decoded.
    bytes.clear();
    lower.write(bytes);
    EXPECT_EQ(DavevaManifest::decode(bytes), davevaManifestMinimal());

    // Inputs that are sound CBOR but no valid manifest, each with one thing wrong. The name
    // appears in the trace when a case fails.
    struct Broken {
        const char* name;
        CBORBytes bytes;
    };
    std::vector<Broken> broken;
    // Removes one pair from the tree and encodes what is left, so the missing key is the only
    // thing wrong with the bytes. The keys it is called with include indexUnavailable and shards:
    // a reader must not fill in false or an empty list for them.
    const auto without = [](std::string_view key) {
        CBORValue tree = toCBOR(davevaManifestMinimal());
        std::erase_if(*tree.mutableMap(), [&](const auto& pair) { return *pair.first.textValue() == key; });
        CBORBytes out;
        tree.write(out);
        return out;
    };
    broken.push_back({"no ownerDeviceID", without("ownerDeviceID")});
    broken.push_back({"no indexUnavailable", without("indexUnavailable")});
    broken.push_back({"no shards", without("shards")});
    CBORValue wrongType = toCBOR(davevaManifestMinimal());
    // The text "23" has the right digits but the wrong type; the decoder must refuse it and not
    // convert it.
    CodingFormat<CBORValue>::set(wrongType, "snapshotSeq", CBORValue("23"));
    broken.push_back({"text snapshotSeq", {}});
    // Writes straight into the entry just added. The reference from back() is used before the next
    // push_back, which could move the elements.
    wrongType.write(broken.back().bytes);
    CBORValue badUUID = toCBOR(davevaManifestMinimal());
    CBORValue badProject = toCBOR(davevaManifestMinimal().project);
    // Still a text, so the type check has nothing to object to and the failure has to come from
    // reading it as a UUID.
    CodingFormat<CBORValue>::set(badProject, "uuid", CBORValue("not-a-uuid"));
    CodingFormat<CBORValue>::set(badUUID, "project", badProject);
    broken.push_back({"project uuid no UUID", {}});
    badUUID.write(broken.back().bytes);
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        EXPECT_THROW(DavevaManifest::decode(b.bytes), CodingError);
    }

    // Damage to the bytes themselves, below the level of keys. The added 0x00 would be a complete
    // CBOR number, so it counts as a second item after the manifest. The cut removes the one-byte
    // false of indexUnavailable, the last entry, and leaves its key without a value. Empty input
    // counts as truncated too, not as an empty manifest.
    CBORBytes trailing = davevaManifestMinimal().canonicalCBOR();
    trailing.push_back(0x00);
    CBORBytes cut = davevaManifestMinimal().canonicalCBOR();
    cut.pop_back();
    for (const auto& [input, kind] : {std::pair{trailing, CBORParseError::Kind::trailingBytes},
                                      std::pair{cut, CBORParseError::Kind::truncated},
                                      std::pair{CBORBytes{}, CBORParseError::Kind::truncated}}) {
        // Caught by hand because the kind inside the error matters and not just its type. Any
        // other exception leaves the loop and fails the test.
        try {
            DavevaManifest::decode(input);
            ADD_FAILURE() << "decoded";
        } catch (const CBORParseError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
    }
}

// A worktree snapshot names the chat's transcript streams its computer held: a list of texts
// written under the last key, left out when absent, so that every manifest made before keeps its
// bytes and its name.
TEST(DavevaManifestCoding, TheTranscriptStreamsOfASnapshotAreAListLeftOutWhenAbsent) {
    DavevaManifest m = davevaManifestMinimal();
    m.stream = DavevaStreamKind::worktreeSnapshot;
    // Encoded before the list is set, to compare against at the end once the list has been taken
    // away again.
    const std::vector<std::uint8_t> without = m.canonicalCBOR();
    m.transcriptStreams = std::vector<std::string>{"S-1", "S-1/chat"};
    const CBORValue parsed = CBORDecoder::parse(m.canonicalCBOR());
    const std::vector<std::string> keys = davevaManifestKeys(parsed);
    // back() on an empty vector is undefined, so an empty key list has to end the test here.
    ASSERT_FALSE(keys.empty());
    // With 17 characters the key is one longer than "indexUnavailable", which puts it last under
    // the length-first order without any special handling.
    EXPECT_EQ(keys.back(), "transcriptStreams");
    const CBORValue& streams = *davevaManifestMember(parsed, "transcriptStreams");
    ASSERT_TRUE(streams.arrayValue());
    EXPECT_EQ(streams.arrayValue()->size(), 2u);
    EXPECT_EQ(DavevaManifest::decode(m.canonicalCBOR()), m);
    // An absent list must write no key at all. An empty list or a null would change the bytes and
    // with them the ID made from the sealed manifest.
    m.transcriptStreams.reset();
    EXPECT_EQ(m.canonicalCBOR(), without);
}

// Sealing must be repeatable: the same manifest under the same key gives the same ciphertext and
// so the same ID, which a random value mixed into each sealing would break. The ID is taken from
// the ciphertext, so it can be checked without the key. Raising snapshotSeq by one is enough for
// another ID. The last case seals 0xA0, an empty CBOR map, which decrypts and parses but lacks the
// required keys.
TEST(DavevaManifestSealing, NamesEqualContentAlikeAndOpensOnlyUnderItsKey) {
    const DavevaCrypto crypto(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 1)));
    const DavevaCrypto other(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 2)));
    const DavevaManifest manifest = davevaManifestFull();
    const DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
    EXPECT_EQ(sealed, manifest.sealed(crypto));
    EXPECT_EQ(sealed.id, DavevaCrypto::blobID(sealed.ciphertext));
    EXPECT_EQ(crypto.open(sealed.ciphertext), manifest.canonicalCBOR());
    EXPECT_EQ(DavevaManifest::open(sealed.ciphertext, crypto), manifest);
    DavevaManifest next = manifest;
    next.snapshotSeq += 1;
    EXPECT_NE(next.sealed(crypto).id, sealed.id);
    EXPECT_THROW(DavevaManifest::open(sealed.ciphertext, other), DavevaCryptoError);
    // A blob that opens but holds no manifest fails in the decoder, not as a damaged blob.
    EXPECT_THROW(DavevaManifest::open(crypto.seal(std::vector<std::uint8_t>{0xA0}).ciphertext, crypto),
                 CodingError);
}

// The manifest ID is handed in by the caller and copied into the head, not computed from the
// manifest; that is why the plain text "id" does below. The project, stream, session, generation
// and position come from the manifest itself.
TEST(DavevaManifestHead, IsTheStreamKeyAndPositionOfTheManifest) {
    const DavevaHead lockHead = davevaManifestLock().head(std::string(64, '9'));
    EXPECT_EQ(lockHead,
              (DavevaHead{.key = {.projectUUID = davevaManifestTestProject, .stream = DavevaStreamKind::lock},
                          .manifestID = std::string(64, '9'),
                          .ownerGeneration = 1,
                          .snapshotSeq = 24,
                          .keyMissing = false}));
    // An absent session stays absent in the key and does not become an empty text.
    EXPECT_FALSE(lockHead.key.sessionID.has_value());
    const DavevaHead sessionHead = davevaManifestFull().head("id");
    EXPECT_EQ(sessionHead.key.sessionID, "S-1");
    EXPECT_EQ(sessionHead.key.stream, DavevaStreamKind::nativeTranscript);
    EXPECT_EQ(sessionHead.snapshotSeq, 4294967296ULL);
}

// The same three records built as python dictionaries: cbor2's canonical encoding must give our
// bytes, and cbor2's reading of our bytes must give the dictionaries.
constexpr const char* davevaManifestPeerScript = R"(import sys, cbor2
P = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D"
minimal = {"v": 1, "project": {"uuid": P, "localOnly": True}, "stream": "history",
           "ownerDeviceID": "device-1", "ownerGeneration": 1, "snapshotSeq": 23,
           "indexUnavailable": False, "payloadKind": "gitPack", "shards": [], "createdAtMs": 0}
full = {"v": 1,
        "project": {"uuid": P, "rootCommitSHA": "a" * 40, "normalizedRemote": "github.com/owner/repo",
                    "cloneURL": "https://github.com/owner/repo.git", "localOnly": False},
        "stream": "nativeTranscript", "sessionID": "S-1", "branch": "morvane/feature", "baseSHA": "b" * 40,
        "ownerDeviceID": "device-1", "ownerGeneration": 1, "snapshotSeq": 2 ** 32, "parentManifest": "c" * 64,
        "branchTipSHA": "1" * 40, "wtCommitSHA": "2" * 40, "worktreeTreeSHA": "3" * 40,
        "idxCommitSHA": "4" * 40, "indexTreeSHA": "5" * 40, "indexUnavailable": True,
        "payloadKind": "jsonlSegment", "segmentOffset": 24, "backendSessionID": "native-7",
        "shards": [{"id": "d" * 64, "byteCount": 2097180}, {"id": "e" * 64, "byteCount": 29}],
        "createdAtMs": 1766300000123}
lock = dict(minimal, stream="lock", branch="refs/heads/main", parentManifest="f" * 64,
            payloadKind="lockEvent", snapshotSeq=24, createdAtMs=2 ** 32 - 1,
            shards=[{"id": "0" * 64, "byteCount": 120}])
records = {"minimal": minimal, "full": full, "lock": lock}
for line in open(sys.argv[1]):
    name, ours = line.split()
    record = records[name]
    print(cbor2.dumps(record, canonical=True).hex(), cbor2.loads(bytes.fromhex(ours)) == record)
)";

// Each input line is a name, a space and our bytes in hex; the script answers each with one line
// holding its own encoding and whether it read ours as the same record.
TEST(DavevaManifestPeer, MatchesCbor2sCanonicalEncodingOfTheSameRecords) {
    // The names are the keys of the script's records dictionary; one that is not there ends the
    // script with a KeyError.
    const std::vector<std::pair<std::string, DavevaManifest>> cases = {
        {"minimal", davevaManifestMinimal()}, {"full", davevaManifestFull()}, {"lock", davevaManifestLock()}};
    std::string input;
    for (const auto& [name, manifest] : cases)
        input += name + " " + davevaHex(manifest.canonicalCBOR()) + "\n";
    const std::vector<std::string> answers = testing::davevaPythonRun(davevaManifestPeerScript, input);
    // The loop below indexes answers by case, so a wrong count must end the test first. The
    // message shows the first answer, if there is one, since front() needs a non-empty list.
    ASSERT_EQ(answers.size(), cases.size()) << (answers.empty() ? "" : answers.front());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        // One comparison covers both directions: the hex shows that cbor2 writes our bytes, the
        // "True" that it reads them back as the record.
        EXPECT_EQ(answers[i], davevaHex(cases[i].second.canonicalCBOR()) + " True");
    }
}

} // namespace
} // namespace morvane
