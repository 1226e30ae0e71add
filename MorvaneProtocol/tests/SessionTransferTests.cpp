// The records two Macs exchange to move a chat session: the project's identity and the test that
// matches it, the session's record with its origin under two keys, the item descriptors and the
// five transfer messages, each against an independent CBOR reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/SessionTransferRecord.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "ProtocolTestSupport.h"
#include "SyncWirePeer.h"

namespace morvane {
namespace session_transfer_tests {

using syncwire::fixture;
using syncwire::fromHex;
using syncwire::hex;

// Name and default branch are the same for every descriptor made here, so a match between two of
// them can only come from the identifier, the root commit or the remote.
ProjectDescriptor descriptor(std::string id, std::optional<std::string> root,
                             std::optional<std::string> remote) {
    return ProjectDescriptor{ProjectID(std::move(id)), "App", std::move(root), std::move(remote), "main"};
}

// Every optional field is filled, so tests reset what they want absent. The half second in
// createdAt would expose a coder that rounds to whole seconds.
SessionTransferRecord sampleRecord() {
    return SessionTransferRecord{.sessionID = SessionID("S-1"),
                                 .backend = BackendID::codex,
                                 .backendSessionID = "native-1",
                                 .title = "Fix the build",
                                 .branch = "morvane/S-1",
                                 .baseSHA = "abc123",
                                 .model = "gpt-5",
                                 .effort = "high",
                                 .lastSeq = 300,
                                 .createdAt = Date::fromReferenceSeconds(760000000.5),
                                 .spanfieldOriginDeviceID = "mac-a"};
}

CBORValue treeOf(const SessionTransferRecord& record) {
    return toCBOR(record);
}

// ---------------------------------------------------------------------------------------------
// Project identity.

TEST(ProjectDescriptorMatch, TriesIdentifierThenRootCommitThenRemote) {
    struct Row {
        const char* what;
        ProjectDescriptor a, b;
        bool match;
    };
    // One agreeing property is enough, and a disagreement on an earlier one does not rule out a
    // later one: P1 with r1 and P2 with r2 still match through the equal remote host/a. Two absent
    // or two empty values are not an agreement, or unrelated projects without any commits would be
    // taken for the same one. A trailing ".git" is ignored, so host/a/repo.git equals host/a/repo,
    // but host/a/repo.github stays different. Remotes that are nothing but suffixes reduce to
    // nothing and match no one.
    const std::vector<Row> rows{
        {"same identifier, nothing else shared", descriptor("P", "r1", "host/a"),
         descriptor("P", "r2", "host/b"), true},
        {"same root commit, other remotes", descriptor("P1", "r1", "host/a"),
         descriptor("P2", "r1", "host/b"), true},
        {"one root commit missing, equal remotes", descriptor("P1", "r1", "host/a"),
         descriptor("P2", std::nullopt, "host/a"), true},
        {"different root commits, equal remotes", descriptor("P1", "r1", "host/a"),
         descriptor("P2", "r2", "host/a"), true},
        {"both remotes empty", descriptor("P1", std::nullopt, ""), descriptor("P2", std::nullopt, ""), false},
        {"both remotes and roots absent", descriptor("P1", std::nullopt, std::nullopt),
         descriptor("P2", std::nullopt, std::nullopt), false},
        {"remotes differ in case only", descriptor("P1", std::nullopt, "host/App"),
         descriptor("P2", std::nullopt, "host/app"), false},
        // What a probe of an empty repository, or a failed one, leaves: it names no project.
        {"both root commits empty", descriptor("P1", "", std::nullopt), descriptor("P2", "", std::nullopt),
         false},
        {"empty root commits, equal remotes", descriptor("P1", "", "host/a"), descriptor("P2", "", "host/a"),
         true},
        {"identifiers differ in case only", descriptor("p", std::nullopt, std::nullopt),
         descriptor("P", std::nullopt, std::nullopt), false},
        // An earlier release kept "…/repo.git/" as "…/repo.git"; today's form of it is "…/repo".
        {"remote in the earlier form", descriptor("P1", std::nullopt, "host/a/repo.git"),
         descriptor("P2", std::nullopt, "host/a/repo"), true},
        {"earlier form of another repository", descriptor("P1", std::nullopt, "host/a/repo.git"),
         descriptor("P2", std::nullopt, "host/a/rep"), false},
        {"remote ending in a word with git in it", descriptor("P1", std::nullopt, "host/a/repo.github"),
         descriptor("P2", std::nullopt, "host/a/repo"), false},
        {"remotes of nothing but suffixes", descriptor("P1", std::nullopt, ".git"),
         descriptor("P2", std::nullopt, "/"), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.a.matches(row.b), row.match) << row.what;
        // Each computer may ask with its own descriptor on the left, so the answer must not depend
        // on the order.
        EXPECT_EQ(row.b.matches(row.a), row.match) << row.what << " (swapped)";
    }
}

TEST(ProjectDescriptorCoding, AbsentOptionalsLeaveTheirKeysOutAndReadBack) {
    const ProjectDescriptor full = descriptor("P", "r1", "github.com/me/app");
    const ProjectDescriptor bare = descriptor("P", std::nullopt, std::nullopt);
    EXPECT_EQ(keysOf(toCBOR(full)), (std::set<std::string>{"projectID", "name", "rootCommitSHA",
                                                           "normalizedRemote", "defaultBranch"}));
    // An absent optional leaves its key out altogether; it is not written as null.
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"projectID", "name", "defaultBranch"}));
    EXPECT_EQ(throughBytes<ProjectDescriptor>(toCBOR(full)), full);
    // Reading is more lenient than writing: a null root commit is accepted and becomes an absent
    // one, with the other fields untouched.
    EXPECT_EQ(throughBytes<ProjectDescriptor>(with(toCBOR(full), "rootCommitSHA", CBORValue())),
              descriptor("P", std::nullopt, "github.com/me/app"));
    for (const char* key : {"projectID", "name", "defaultBranch"})
        EXPECT_THROW(throughBytes<ProjectDescriptor>(with(toCBOR(full), key, std::nullopt)), CodingError)
            << key;
}

// ---------------------------------------------------------------------------------------------
// The session's record.

TEST(SessionTransferRecordCoding, OriginTravelsUnderBothKeys) {
    const CBORValue tree = treeOf(sampleRecord());
    // The one field in the struct is written twice with the same value, so a reader that knows
    // only the older key still finds the origin.
    EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, "spanfieldOriginDeviceID")->textValue(), "mac-a");
    EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, "davevaOriginDeviceID")->textValue(), "mac-a");

    // Clears the four optional fields. With the origin gone, neither of its two keys may appear,
    // which leaves exactly the seven required keys.
    SessionTransferRecord bare = sampleRecord();
    bare.spanfieldOriginDeviceID.reset();
    bare.backendSessionID.reset();
    bare.model.reset();
    bare.effort.reset();
    EXPECT_EQ(keysOf(treeOf(bare)), (std::set<std::string>{"sessionID", "backend", "title", "branch",
                                                           "baseSHA", "lastSeq", "createdAt"}));
    EXPECT_EQ(throughBytes<SessionTransferRecord>(treeOf(bare)), bare);
}

TEST(SessionTransferRecordCoding, OriginIsReadFromTheCurrentKeyFirst) {
    // A base with neither origin key, onto which each row puts only what it wants to test.
    // Starting from the full record would leave "mac-a" under a key the row meant to be missing.
    const CBORValue withoutOrigin =
        with(with(treeOf(sampleRecord()), "spanfieldOriginDeviceID", std::nullopt), "davevaOriginDeviceID",
             std::nullopt);
    struct Row {
        const char* what;
        // Two kinds of nothing are kept apart: an empty optional leaves the key out, while a
        // CBORValue() inside it stores an explicit null.
        std::optional<CBORValue> current, older;
        std::optional<std::string> origin;
    };
    // A null under the current key counts as absent, so the older key is still consulted. Once the
    // current key holds a value the older one is not decoded, which is why an integer there does
    // no harm.
    const std::vector<Row> rows{
        {"older key only", std::nullopt, CBORValue("mac-old"), "mac-old"},
        {"both, different", CBORValue("mac-new"), CBORValue("mac-old"), "mac-new"},
        {"current null, older set", CBORValue(), CBORValue("mac-old"), "mac-old"},
        {"both null", CBORValue(), CBORValue(), std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        // The older key is not looked at while the current one holds a value.
        {"current set, older malformed", CBORValue("mac-new"), CBORValue::integer(7), "mac-new"},
    };
    for (const Row& row : rows) {
        CBORValue tree = withoutOrigin;
        if (row.current) tree = with(tree, "spanfieldOriginDeviceID", row.current);
        if (row.older) tree = with(tree, "davevaOriginDeviceID", row.older);
        EXPECT_EQ(throughBytes<SessionTransferRecord>(tree).spanfieldOriginDeviceID, row.origin) << row.what;
    }
    // A value of the wrong kind under the current key fails; there is no falling back.
    EXPECT_THROW(throughBytes<SessionTransferRecord>(
                     with(with(withoutOrigin, "spanfieldOriginDeviceID", CBORValue::integer(1)),
                          "davevaOriginDeviceID", CBORValue("mac-old"))),
                 CodingError);
}

TEST(SessionTransferRecordCoding, RequiredKeysAreRequired) {
    // The optional fields and both origin keys are missing from this list because a record without
    // them still reads.
    for (const char* key : {"sessionID", "backend", "title", "branch", "baseSHA", "lastSeq", "createdAt"})
        EXPECT_THROW(throughBytes<SessionTransferRecord>(with(treeOf(sampleRecord()), key, std::nullopt)),
                     CodingError)
            << key;
}

// ---------------------------------------------------------------------------------------------
// Items.

TEST(TransferItems, KindsHaveTheirStreamingOrderAndTexts) {
    // The index in this list is the streaming order, so reordering the enumerators changes the
    // order in which items are sent.
    const auto kinds = allCases<TransferItemKind>();
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(rawValue(kinds[0]), "bundle");
    EXPECT_EQ(rawValue(kinds[1]), "transcript");
    EXPECT_EQ(rawValue(kinds[2]), "nativeTranscript");
    EXPECT_EQ(enumFromRaw<TransferItemKind>("nativeTranscript"), TransferItemKind::nativeTranscript);
    // Raw texts are matched with case, and an unknown one gives an empty optional here. The
    // descriptor's decoder turns the same situation into an error.
    EXPECT_FALSE(enumFromRaw<TransferItemKind>("Bundle"));
    EXPECT_EQ(SessionTransferFormat::version, 1);
}

TEST(TransferItems, ChunkCountRoundsUpAndIsNeverZero) {
    // An item of zero bytes still has one chunk. The step falls just past a full chunk: 2'097'152
    // bytes fit in one and one byte more needs two. For 5'000'000, two full chunks cover 4'194'304
    // and the remaining 805'696 bytes take a third.
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows{
        {0, 1}, {1, 1}, {2'097'152, 1}, {2'097'153, 2}, {4'194'304, 2}, {5'000'000, 3},
    };
    for (const auto& [bytes, chunks] : rows)
        EXPECT_EQ(TransferItemDescriptor::chunkCountFor(bytes), chunks) << bytes;
    // The rows above are worked out from this size, so changing the limit means recalculating
    // them.
    EXPECT_EQ(TransferChunk::maxDataBytes, 2'097'152);
}

TEST(TransferItems, AnUnknownKindFailsTheDescriptorAndTheOffer) {
    // The 64 repeated letters have the length of a SHA-256 digest written in hex. Decoding does
    // not compare them with any data, so a filler is enough.
    const TransferItemDescriptor item{TransferItemKind::transcript, 10, std::string(64, 'a'), 1};
    EXPECT_EQ(throughBytes<TransferItemDescriptor>(toCBOR(item)), item);
    EXPECT_THROW(throughBytes<TransferItemDescriptor>(with(toCBOR(item), "kind", CBORValue("attachments"))),
                 CodingError);

    TransferOffer offer{"T-1", 1, sampleRecord(), descriptor("P", "r1", std::nullopt), 1, {"abc123"}, {item}};
    EXPECT_EQ(throughBytes<TransferOffer>(toCBOR(offer)), offer);
    CBORValue tree = toCBOR(offer);
    // Only the kind of the one listed item is altered. An offer with an item this side cannot name
    // is refused as a whole, rather than read with that item missing.
    tree =
        with(tree, "knownItems", CBORValue(CBORArray{with(toCBOR(item), "kind", CBORValue("attachments"))}));
    EXPECT_THROW(throughBytes<TransferOffer>(tree), CodingError);
}

// ---------------------------------------------------------------------------------------------
// Messages.

TEST(TransferRejectReasons, EveryReasonHasItsSentence) {
    // The last two rows are raw texts without a sentence of their own. They get a general one with
    // the raw text in brackets, so a reason from a newer peer can still be shown. "NotQuiescent"
    // differs from the known reason only in its first letter and falls into the same case. A new
    // named reason needs its row here.
    const std::vector<std::pair<TransferRejectReason, std::string>> rows{
        {TransferRejectReason::notQuiescent(),
         "The agent is still working \u2014 wait for the turn to finish or interrupt it."},
        {TransferRejectReason::skerrow(), "Shared-trunk (skerrow) sessions can't be moved yet."},
        {TransferRejectReason::nestedOrParent(),
         "This session is part of a stack of dependent sessions and can't move on its own."},
        {TransferRejectReason::shallowRepo(), "This project is a shallow clone, which can't be moved."},
        {TransferRejectReason::partialClone(), "This project is a partial clone, which can't be moved."},
        {TransferRejectReason::lfsRepo(),
         "This project uses Git LFS, which isn't supported for transfer yet."},
        {TransferRejectReason::submoduleRepo(),
         "This project has submodules, which aren't supported for transfer yet."},
        {TransferRejectReason::noWorktree(), "This session has no worktree to move."},
        {TransferRejectReason::projectNotFound(),
         "The other computer doesn't have this project. Add it there, then try again."},
        {TransferRejectReason::branchCollision(),
         "The other computer already has a branch with this session's name."},
        {TransferRejectReason::versionMismatch(),
         "The other computer is running an older version that can't read this session."},
        {TransferRejectReason::unsupportedFormat(),
         "The other computer doesn't support session transfer at this version."},
        {TransferRejectReason::alreadyTransferring(), "This session is already being transferred."},
        {TransferRejectReason::verificationFailed(), "The transfer data failed verification."},
        {TransferRejectReason::internalError(), "The other computer hit an error importing the session."},
        {TransferRejectReason("diskFull"), "This session can't be transferred (diskFull)."},
        {TransferRejectReason("NotQuiescent"), "This session can't be transferred (NotQuiescent)."},
    };
    for (const auto& [reason, sentence] : rows)
        EXPECT_EQ(reason.message(), sentence) << reason.rawValue();
}

TEST(TransferRejectCoding, AReasonOfANewerPeerDecodesUnchanged) {
    // Without a third argument make takes the message from the reason; a text passed there, as in
    // the next call, replaces it.
    const TransferReject made = TransferReject::make("T-1", TransferRejectReason::shallowRepo());
    EXPECT_EQ(made.message, "This project is a shallow clone, which can't be moved.");
    EXPECT_EQ(TransferReject::make("T-1", TransferRejectReason::verificationFailed(), "Out-of-order chunk.")
                  .message,
              "Out-of-order chunk.");

    const TransferReject newer{"T-1", TransferRejectReason("diskFull"), "No room."};
    // The reason is carried as its raw text, so one that this side has no name for survives the
    // trip through bytes. The sender's message is kept too, and not rebuilt from the reason.
    const TransferReject read = throughBytes<TransferReject>(toCBOR(newer));
    EXPECT_EQ(read, newer);
    EXPECT_EQ(read.reason, TransferRejectReason("diskFull"));
    // Reasons compare by exact text, including case.
    EXPECT_NE(read.reason, TransferRejectReason("diskfull"));
    for (const char* key : {"transferID", "reason", "message"}) {
        EXPECT_THROW(throughBytes<TransferReject>(with(toCBOR(newer), key, std::nullopt)), CodingError)
            << key;
        // A number under a text key is an error like a missing key; it is not converted to text.
        EXPECT_THROW(throughBytes<TransferReject>(with(toCBOR(newer), key, CBORValue::integer(3))),
                     CodingError)
            << key;
    }
}

TEST(TransferAcceptCoding, EmptyCollectionsAreWrittenAndMissingOnesReadEmpty) {
    // The three empty braces are the known SHAs, the resume points and the items already held.
    const TransferAccept empty{"T-1", ProjectID("P-local"), {}, {}, {}};
    const CBORValue tree = toCBOR(empty);
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"transferID", "resolvedProjectID", "haveSHAs",
                                                   "resumeFrom", "alreadyHaveItems"}));
    // Resume points are a map in memory but an array on the wire, so an empty one must come out as
    // an empty array and not as an empty CBOR map.
    EXPECT_EQ(CodingFormat<CBORValue>::member(tree, "resumeFrom")->arrayValue()->size(), 0u);
    EXPECT_EQ(CodingFormat<CBORValue>::member(tree, "alreadyHaveItems")->arrayValue()->size(), 0u);
    // Runs once with both keys removed and once with both set to null. Each form must read as
    // empty collections, equal to the original.
    for (const std::optional<CBORValue>& gone :
         {std::optional<CBORValue>(), std::optional<CBORValue>(CBORValue())})
        EXPECT_EQ(
            throughBytes<TransferAccept>(with(with(tree, "resumeFrom", gone), "alreadyHaveItems", gone)),
            empty);
    // haveSHAs gets no such leniency: an empty list is valid, but its key must be there.
    for (const char* key : {"transferID", "resolvedProjectID", "haveSHAs"})
        EXPECT_THROW(throughBytes<TransferAccept>(with(tree, key, std::nullopt)), CodingError) << key;
}

TEST(TransferAcceptCoding, ResumePointsTravelAsAlternatingKindsAndCounts) {
    // The count of 0 for the bundle is deliberate. It is an entry of its own and must come back as
    // such, not vanish as if the bundle had not been mentioned.
    const TransferAccept accept{"T-1",
                                ProjectID("P-local"),
                                {"abc123"},
                                {{TransferItemKind::transcript, 2}, {TransferItemKind::bundle, 0}},
                                {TransferItemKind::bundle, TransferItemKind::transcript}};
    EXPECT_EQ(throughBytes<TransferAccept>(toCBOR(accept)), accept);

    const CBORValue base = toCBOR(accept);
    // Replaces only the resume points of an otherwise valid message, so any error below can come
    // from nothing else.
    const auto resume = [&](CBORArray items) {
        return with(base, "resumeFrom", CBORValue(std::move(items)));
    };
    // Pairs are taken in order and a later one overwrites an earlier one: 4 is stored first, then
    // 5 replaces it.
    EXPECT_EQ(throughBytes<TransferAccept>(resume({"nativeTranscript", CBORValue::integer(4),
                                                   "nativeTranscript", CBORValue::integer(5)}))
                  .resumeFrom,
              (std::map<TransferItemKind, std::int64_t>{{TransferItemKind::nativeTranscript, 5}}))
        << "a repeated kind keeps its last count";
    // Four malformed shapes follow: a kind without its count, a kind with no known name, a count
    // given as text, and a CBOR map in place of the array. None is skipped or repaired; each fails
    // the whole message.
    EXPECT_THROW(throughBytes<TransferAccept>(resume({"bundle", CBORValue::integer(1), "transcript"})),
                 CodingError);
    EXPECT_THROW(throughBytes<TransferAccept>(resume({"attachments", CBORValue::integer(1)})), CodingError);
    EXPECT_THROW(throughBytes<TransferAccept>(resume({"bundle", "one"})), CodingError);
    EXPECT_THROW(throughBytes<TransferAccept>(with(base, "resumeFrom", CBORValue(CBORMap{}))), CodingError);
}

TEST(TransferChunkCoding, DataBytesTravelAndEveryKeyIsRequired) {
    // The data takes in both ends of the byte range, so a coder that handled bytes as signed
    // numbers would not return the same chunk.
    const TransferChunk chunk{"T-1", TransferItemKind::bundle, 2, 3, std::string(64, 'f'), {0, 1, 254, 255}};
    EXPECT_EQ(throughBytes<TransferChunk>(toCBOR(chunk)), chunk);
    TransferChunk other = chunk;
    // Changes one byte and nothing else, to show that comparing chunks looks at the data.
    // Otherwise the equality check above could pass with damaged contents.
    other.data.back() = 0;
    EXPECT_NE(other, chunk);
    for (const char* key : {"transferID", "kind", "chunkIndex", "chunkCount", "sha256", "data"})
        EXPECT_THROW(throughBytes<TransferChunk>(with(toCBOR(chunk), key, std::nullopt)), CodingError) << key;
    // Bytes are an array of integers, never a byte string.
    EXPECT_THROW(throughBytes<TransferChunk>(with(toCBOR(chunk), "data", CBORValue(CBORBytes{0, 1}))),
                 CodingError);
}

TEST(TransferChunkAckCoding, BytesAreTheCanonicalMap) {
    const TransferChunkAck ack{"T", TransferItemKind::transcript, 2};
    // Keys are sorted and do not follow the order of the fields in the struct: the shorter "kind"
    // comes first, then "chunkIndex" before "transferID", which have equal length and differ in
    // the first letter. A peer that compares bytes depends on this order staying fixed.
    const std::string expected = "a3"
                                 "646b696e64"             // "kind"
                                 "6a7472616e736372697074" // "transcript"
                                 "6a6368756e6b496e646578" // "chunkIndex"
                                 "02"
                                 "6a7472616e736665724944" // "transferID"
                                 "6154";                  // "T"
    EXPECT_EQ(hex(CBOREncoder().encode(ack)), expected);
    // The same text is read back, so an encoder and decoder that changed together would still be
    // caught by the fixed bytes.
    EXPECT_EQ(CBORDecoder().decode<TransferChunkAck>(fromHex(expected)), ack);
    for (const char* key : {"transferID", "kind", "chunkIndex"})
        EXPECT_THROW(throughBytes<TransferChunkAck>(with(toCBOR(ack), key, std::nullopt)), CodingError)
            << key;
}

// Adds nothing to the base. It gives the two tests below a suite name of their own and access to
// the base's helpers for talking to the Python peer.
class SessionTransferPeer : public syncwire::SyncWirePeer {};

TEST_F(SessionTransferPeer, ThePeerReadsEveryRecordInCanonicalForm) {
    const TransferItemDescriptor item{TransferItemKind::transcript, 5'000'000, std::string(64, 'a'), 3};
    SessionTransferRecord legacy = sampleRecord();
    // Without an origin the record has neither origin key, so the peer sees this shape as well as
    // the full one.
    legacy.spanfieldOriginDeviceID.reset();
    // Labels tell which record a failure belongs to. The numbers are spread over CBOR's integer
    // sizes: 0 and 23 fit in the first byte, 24 and 255 need one more, 300 needs two and 70000
    // needs four. An encoder that picked a wider form than necessary would differ from the
    // canonical one for some of them.
    expectPeerReadsAsWritten({
        fixture("descriptor", descriptor("P", "r1", "github.com/me/app")),
        fixture("record", sampleRecord()),
        fixture("record without origin", legacy),
        fixture("item", item),
        fixture("offer", TransferOffer{"T-1",
                                       1,
                                       sampleRecord(),
                                       descriptor("P", std::nullopt, "h/a"),
                                       1,
                                       {"abc123", "def456"},
                                       {item}}),
        fixture("accept",
                TransferAccept{"T-1",
                               ProjectID("P-2"),
                               {"abc123"},
                               {{TransferItemKind::bundle, 1}, {TransferItemKind::transcript, 70000}},
                               {TransferItemKind::nativeTranscript}}),
        fixture("reject", TransferReject::make("T-1", TransferRejectReason::projectNotFound())),
        fixture("chunk",
                TransferChunk{"T-1", TransferItemKind::bundle, 0, 1, std::string(64, 'b'), {0, 23, 24, 255}}),
        fixture("ack", TransferChunkAck{"T-1", TransferItemKind::bundle, 300}),
    });
}

TEST_F(SessionTransferPeer, WeReadTheRecordsThePeerWrites) {
    // The peer puts the origin under the older key only, picks its own widths and map order, and
    // adds keys this side does not know.
    const std::string out = runPython(R"(
import cbor2
record = {"title": "t", "sessionID": "S-9", "backend": "claudeCode", "branch": "morvane/S-9", "baseSHA": "b",
          "lastSeq": 1, "createdAt": 12.0, "davevaOriginDeviceID": "mac-z", "model": None, "extra": [1]}
print(cbor2.dumps(record).hex())
print(cbor2.dumps({"transferID": "T", "resolvedProjectID": "P", "haveSHAs": [], "resumeFrom": ["bundle", 3]}).hex())
)");
    const auto newline = out.find('\n');
    // Must end the test when there is no line break, since npos + 1 wraps to 0 and the second
    // decode would then be given the whole output again.
    ASSERT_NE(newline, std::string::npos) << out;
    const SessionTransferRecord record =
        CBORDecoder().decode<SessionTransferRecord>(fromHex(out.substr(0, newline)));
    // Only the older key was written, so this value shows the fallback working on bytes from
    // another encoder.
    EXPECT_EQ(record.spanfieldOriginDeviceID, "mac-z");
    EXPECT_EQ(record.model, std::nullopt);
    // The peer wrote 12.0, a plain floating-point number that is read as seconds from the
    // reference date.
    EXPECT_EQ(record.createdAt, Date::fromReferenceSeconds(12));
    const TransferAccept accept = CBORDecoder().decode<TransferAccept>(fromHex(out.substr(newline + 1)));
    EXPECT_EQ(accept.resumeFrom, (std::map<TransferItemKind, std::int64_t>{{TransferItemKind::bundle, 3}}));
    // The missing key reads as no items held, without failing the message.
    EXPECT_TRUE(accept.alreadyHaveItems.empty());
}

} // namespace session_transfer_tests
} // namespace morvane
