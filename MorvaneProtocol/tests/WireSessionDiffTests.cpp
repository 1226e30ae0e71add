// A chat's code changes as its host answers a diff request: the defaults an older or terser peer
// relies on, the patch cut by characters rather than bytes, and free status words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/WireSessionDiff.h"
#include "ProtocolTestSupport.h"
#include "SyncWirePeer.h"

namespace morvane {
namespace session_diff_tests {

// The totals agree with the two files of sampleDiff: 7 + 3 = 10 lines added and 3 + 0 = 3 removed.
const DiffStat twoFiles{2, 10, 3};

// One file has no old path and the other is a rename that has one, so a single value exercises
// both forms.
WireSessionDiff sampleDiff() {
    return WireSessionDiff{SessionID("S-1"),
                           twoFiles,
                           {WireFileDiff{"src/a.cpp", std::nullopt, "modified", 7, 3},
                            WireFileDiff{"src/b.cpp", "src/old.cpp", "renamed", 3, 0}},
                           "diff --git a/src/a.cpp b/src/a.cpp\n",
                           false};
}

TEST(WireSessionDiffCoding, EveryKeyIsWrittenAndOnlyTwoAreRequired) {
    // Empty files, an empty patch and a false flag must still appear as keys; the encoder does not
    // drop defaults.
    const WireSessionDiff empty{SessionID("S-1"), DiffStat{}, {}, "", false};
    EXPECT_EQ(keysOf(toCBOR(empty)),
              (std::set<std::string>{"sessionID", "stat", "files", "patch", "truncated"}));
    EXPECT_EQ(throughBytes<WireSessionDiff>(toCBOR(sampleDiff())), sampleDiff());

    // Passing nullopt to with removes the key, which leaves only sessionID and stat. The rest must
    // read as no files, an empty patch and not truncated.
    const CBORValue minimal =
        with(with(with(toCBOR(sampleDiff()), "files", std::nullopt), "patch", std::nullopt), "truncated",
             std::nullopt);
    EXPECT_EQ(throughBytes<WireSessionDiff>(minimal),
              (WireSessionDiff{SessionID("S-1"), twoFiles, {}, "", false}));
    // A peer may also send the key with CBOR null or undefined; both must read like a missing key
    // instead of failing on the type.
    for (const CBORValue& absent : {CBORValue(), CBORValue::undefined()}) {
        const WireSessionDiff read = throughBytes<WireSessionDiff>(
            with(with(toCBOR(sampleDiff()), "files", absent), "truncated", absent));
        EXPECT_TRUE(read.files.empty());
        EXPECT_FALSE(read.truncated);
    }
}

TEST(WireSessionDiffCoding, MalformedPartsFailTheWholeDiff) {
    const CBORValue tree = toCBOR(sampleDiff());
    const CBORValue file = toCBOR(sampleDiff().files[0]);
    // Each row damages one part of a valid tree. A default covers only an absent value: a patch or
    // flag of the wrong type still throws, and one bad file is not skipped but fails the whole
    // diff.
    const std::vector<std::pair<const char*, CBORValue>> rows{
        {"no sessionID", with(tree, "sessionID", std::nullopt)},
        {"no stat", with(tree, "stat", std::nullopt)},
        {"stat without removed", with(tree, "stat", with(toCBOR(twoFiles), "removed", std::nullopt))},
        {"patch a number", with(tree, "patch", CBORValue::integer(1))},
        {"truncated a text", with(tree, "truncated", CBORValue("yes"))},
        {"file without added", with(tree, "files", CBORValue(CBORArray{with(file, "added", std::nullopt)}))},
        {"file without path", with(tree, "files", CBORValue(CBORArray{with(file, "path", std::nullopt)}))},
        {"file without status",
         with(tree, "files", CBORValue(CBORArray{with(file, "status", std::nullopt)}))},
    };
    for (const auto& [what, broken] : rows)
        EXPECT_THROW(throughBytes<WireSessionDiff>(broken), CodingError) << what;
}

TEST(WireFileDiffCoding, AbsentOldPathAndUnknownStatusWordsRoundTrip) {
    // The status is kept as free text, so a word this side does not know survives the trip
    // unchanged.
    const WireFileDiff plain{"README", std::nullopt, "typechanged", 1, 1};
    // Without an old path its key is left out, unlike the defaulted keys of the diff itself.
    EXPECT_EQ(keysOf(toCBOR(plain)), (std::set<std::string>{"path", "status", "added", "removed"}));
    EXPECT_EQ(throughBytes<WireFileDiff>(toCBOR(plain)), plain);
    EXPECT_EQ(plain.id(), "README");

    WireSessionDiff reordered = sampleDiff();
    std::swap(reordered.files[0], reordered.files[1]);
    // The order of the files is part of equality.
    EXPECT_NE(reordered, sampleDiff());
}

TEST(WireSessionDiffPatch, IsCutByCharactersNotBytes) {
    const std::size_t limit = WireSessionDiff::maxPatchCharacters;
    struct Row {
        const char* what;
        std::string patch;
        std::size_t keptBytes;
        bool truncated;
    };
    std::string twoByte;
    // 300,000 characters of two bytes make 600,000 bytes, and the row below expects them whole. A
    // limit counted in bytes would cut them.
    for (int i = 0; i < 300'000; ++i)
        twoByte += "\u00e9";
    std::string combining; // each "e" with its accent is one character of three bytes
    // A letter (one byte) and its accent (two bytes) form one character, so the cut keeps limit *
    // 3 bytes. Counting code points would stop after half as many letters.
    for (std::size_t i = 0; i < limit + 1; ++i)
        combining += "e\u0301";
    const std::vector<Row> rows{
        {"exactly the limit", std::string(limit, 'x'), limit, false},
        {"one character over", std::string(limit + 1, 'x'), limit, true},
        {"600,000 bytes of two-byte characters", twoByte, twoByte.size(), false},
        {"combining marks count with their letter", combining, limit * 3, true},
        {"empty", "", 0, false},
    };
    for (const Row& row : rows) {
        const WireSessionDiff diff = WireSessionDiff::make(SessionID("S-1"), twoFiles, {}, row.patch);
        EXPECT_EQ(diff.patch.size(), row.keptBytes) << row.what;
        // What is kept must be the unchanged start of the patch.
        EXPECT_EQ(diff.patch, row.patch.substr(0, row.keptBytes)) << row.what;
        EXPECT_EQ(diff.truncated, row.truncated) << row.what;
        EXPECT_EQ(diff.stat, twoFiles) << row.what << ": totals are never cut";
    }
}

// Gives these peer tests a suite name of their own, since TEST_F names the suite after the fixture
// class.
class SessionDiffPeer : public syncwire::SyncWirePeer {};

TEST_F(SessionDiffPeer, ThePeerReadsTheDiffInCanonicalForm) {
    WireSessionDiff cut = WireSessionDiff::make(SessionID("S-2"), DiffStat{1, 400, 0},
                                                {WireFileDiff{"big.txt", std::nullopt, "untracked", 400, 0}},
                                                std::string(30, 'y'));
    // The renamed file also goes alone, so its old path is checked outside a diff.
    expectPeerReadsAsWritten({syncwire::fixture("diff", sampleDiff()), syncwire::fixture("cut", cut),
                              syncwire::fixture("file", sampleDiff().files[1])});
}

} // namespace session_diff_tests
} // namespace morvane
