/*
 * Runs TranscriptMirrorStore against real folders, where a mirrored session lives in
 * root/device/session/transcript.jsonl. The store answers questions about held seq, epoch and
 * source from an index, which a new store rebuilds from the tree. writeFull creates or replaces a
 * mirror, append continues it, truncate cuts it back, and remove and removeSource delete it;
 * append fails unless the session already has a mirror. Several tests open a second store on the
 * same root to prove that the files agree with what the first store remembers.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "SessionFileTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

// One fixed time in whole seconds serves headers and events, so a header read back from its text
// form can be compared with one built in the test.
const Date mirrorDay = Date::fromUnixSeconds(1714564800);
const SessionID mirroredChat("S-1");

// Without an argument the header has no revert epoch, which is not the same as epoch 0. The
// session in it is fixed, even when a test stores the header under "S-2", so the store has to go
// by the id it is given and by folder names, not by the header.
SessionHeader header(std::optional<std::uint64_t> epoch = std::nullopt) {
    SessionHeader h;
    h.sessionID = mirroredChat;
    h.backend = BackendID::claudeCode;
    h.worktree = "/work/trees/S-1";
    h.createdAt = mirrorDay;
    h.revertEpoch = epoch;
    return h;
}

// An empty text is replaced by one made from the seq, "e3" for seq 3, so events with different
// seqs also differ in text.
AgentEvent mirroredEvent(std::uint64_t seq, std::string text = "") {
    if (text.empty()) text = "e" + std::to_string(seq);
    return AgentEvent{mirroredChat, seq,
                      mirrorDay,    BackendID::claudeCode,
                      std::nullopt, AgentEvent::Kind(kind::UserText{TextChunk{"m", std::move(text)}})};
}

// Keeps the order and the duplicates it is given. The sorting tests depend on that.
std::vector<AgentEvent> events(std::initializer_list<std::uint64_t> seqs) {
    std::vector<AgentEvent> out;
    for (auto s : seqs)
        out.push_back(mirroredEvent(s));
    return out;
}

// Reads the file through TranscriptReader instead of asking the store, so a wrong index cannot
// hide a wrong file.
std::vector<std::uint64_t> seqsIn(const fs::path& file) {
    std::vector<std::uint64_t> out;
    for (const AgentEvent& e : TranscriptReader(file).read().events)
        out.push_back(e.seq);
    return out;
}

// Uses the names as they are. Identifiers that are not fit for a path must go through
// safePathComponent first.
fs::path mirrorFile(const fs::path& root, const std::string& device, const std::string& session) {
    return root / device / session / "transcript.jsonl";
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptMirrorStoreIndex, MissingOrEmptyRootHoldsNothingAndIsNotCreated) {
    TempDir tmp{"morvane-mirrors"};
    // The second root exists but is empty. It stays empty only as long as the first pass does not
    // create "missing" inside it.
    for (const fs::path& root : {tmp.path / "missing", tmp.path}) {
        TranscriptMirrorStore store(root);
        EXPECT_EQ(store.heldSeq(mirroredChat), 0u);
        EXPECT_FALSE(store.heldEpoch(mirroredChat));
        EXPECT_FALSE(store.url(mirroredChat));
        EXPECT_FALSE(store.sourceDeviceID(mirroredChat));
        EXPECT_FALSE(store.has(mirroredChat));
        store.remove(mirroredChat);
        EXPECT_EQ(store.truncate(mirroredChat, 0, 3), 0u) << "no mirror, nothing to cut";
    }
    EXPECT_FALSE(fs::exists(tmp.path / "missing")) << "queries must not create the root";
}

TEST(TranscriptMirrorStoreIndex, RebuildsFromTheTreeAfterARestart) {
    TempDir tmp{"morvane-mirrors"};
    const fs::path root = tmp.path / "mirrors";
    {
        // The first store is gone before the second one opens, so the answers below can only come
        // from the disk. "S-2" gets a header and no events, which shows that a held seq of 0 does
        // not mean "no mirror"; has tells the two apart.
        TranscriptMirrorStore store(root);
        store.writeFull(mirroredChat, "dev-A", header(4), events({1, 2, 3}));
        store.writeFull(SessionID("S-2"), "dev-B", header(), {});
    }
    TranscriptMirrorStore store(root);
    EXPECT_EQ(store.heldSeq(mirroredChat), 3u);
    EXPECT_EQ(store.heldEpoch(mirroredChat), 4u);
    EXPECT_EQ(store.url(mirroredChat), mirrorFile(root, "dev-A", "S-1"));
    EXPECT_EQ(store.sourceDeviceID(mirroredChat), "dev-A");
    EXPECT_TRUE(store.has(SessionID("S-2")));
    EXPECT_EQ(store.heldSeq(SessionID("S-2")), 0u) << "header-only file";
    EXPECT_FALSE(store.heldEpoch(SessionID("S-2")));
}

TEST(TranscriptMirrorStoreIndex, DamagedFilesAreIndexedWithoutSeqOrEpoch) {
    TempDir tmp{"morvane-mirrors"};
    const std::string good = header(2).encodedLine() + "\n";
    const std::string line1 = toJSONText(mirroredEvent(1), CodingOptions{DateCoding::iso8601});
    // Seq and epoch are judged apart. The seq comes from the last line that is not blank:
    // "blank-lines" still gives 1, while "torn-last-line" gives 0 although event 1 is intact above
    // the fragment. The epoch comes from the first line, so "bad-header" loses its epoch and keeps
    // seq 1. Even an empty file counts as a mirror.
    struct Case {
        const char* session;
        std::string contents;
        std::uint64_t heldSeq;
        std::optional<std::uint64_t> epoch;
    } cases[] = {
        {"header-only", good, 0, 2},
        {"header-no-newline", header(2).encodedLine(), 0, 2},
        {"torn-last-line", good + line1 + "\n{\"seq\":2,\"ki", 0, 2},
        {"last-line-not-an-event", good + line1 + "\n{\"x\":1}\n", 0, 2},
        {"blank-lines", good + "\n" + line1 + "\n\n\n", 1, 2},
        {"bad-header", "not json\n" + line1 + "\n", 1, std::nullopt},
        {"empty", "", 0, std::nullopt},
    };
    // The files are put in place before the store is built, because files written behind an
    // existing store go unnoticed until it scans again.
    for (const Case& c : cases)
        writeFile(mirrorFile(tmp.path, "dev", c.session), c.contents);

    TranscriptMirrorStore store(tmp.path);
    for (const Case& c : cases) {
        const SessionID id(c.session);
        EXPECT_TRUE(store.has(id)) << c.session;
        EXPECT_EQ(store.heldSeq(id), c.heldSeq) << c.session;
        EXPECT_EQ(store.heldEpoch(id), c.epoch) << c.session;
    }
}

// A mirror needs a transcript file two folders down, under names the store could have written
// itself. Plain files at either level, a session folder without a transcript, and names starting
// with a dot are passed over without an error.
TEST(TranscriptMirrorStoreIndex, SkipsWhatIsNoMirror) {
    TempDir tmp{"morvane-mirrors"};
    writeFile(tmp.path / "stray-file", "x");
    writeFile(tmp.path / "dev" / "stray-file", "x");
    fs::create_directories(tmp.path / "dev" / "no-transcript");
    writeFile(mirrorFile(tmp.path, ".hidden-dev", "S-1"), header().encodedLine() + "\n");
    writeFile(mirrorFile(tmp.path, "dev", ".hidden-session"), header().encodedLine() + "\n");
    writeFile(mirrorFile(tmp.path, "dev", "s%zz"), header().encodedLine() + "\n"); // no name of ours

    TranscriptMirrorStore store(tmp.path);
    for (const char* id : {"stray-file", "no-transcript", "S-1", ".hidden-session", "s%zz"})
        EXPECT_FALSE(store.has(SessionID(id))) << id;
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptMirrorStoreWriteFull, WritesASortedPrivateCopy) {
    TempDir tmp{"morvane-mirrors"};
    const fs::path root = tmp.path / "mirrors";
    TranscriptMirrorStore store(root);
    // Out of order, a duplicate and a gap: all are written, in seq order.
    std::vector<AgentEvent> batch = events({3, 1, 5, 1});
    // This event shares seq 1 with the second one but has another text, so the file shows whether
    // equal seqs keep the order they came in. writeFull keeps such duplicates, giving 1, 1, 3, 5,
    // whereas append drops them.
    batch[3] = mirroredEvent(1, "second one");
    EXPECT_EQ(store.writeFull(mirroredChat, "dev-A", header(7), batch), 5u);

    const fs::path file = mirrorFile(root, "dev-A", "S-1");
    EXPECT_EQ(store.url(mirroredChat), file);
    EXPECT_EQ(store.heldSeq(mirroredChat), 5u);
    EXPECT_EQ(store.heldEpoch(mirroredChat), 7u);
    const TranscriptReader::Contents contents = TranscriptReader(file).read();
    EXPECT_EQ(contents.header, header(7));
    ASSERT_EQ(contents.events.size(), 4u);
    EXPECT_EQ(seqsIn(file), (std::vector<std::uint64_t>{1, 1, 3, 5}));
    EXPECT_EQ(contents.events[0].kind.payloadIf<kind::UserText>()->text, "e1") << "stable sort";
    EXPECT_EQ(contents.events[1].kind.payloadIf<kind::UserText>()->text, "second one");

    // The store creates these folders itself, the root included. Each must be open to its owner
    // alone, as must the file.
    for (const fs::path& dir : {root, root / "dev-A", file.parent_path()})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"transcript.jsonl"}) << "no temp left";
}

// writeFull replaces and does not merge: events 1 and 2 disappear, and the held seq falls from 2
// to 0.
TEST(TranscriptMirrorStoreWriteFull, NoEventsMakesAHeaderOnlyFile) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev-A", header(), events({1, 2}));
    EXPECT_EQ(store.writeFull(mirroredChat, "dev-A", header(), {}), 0u);
    EXPECT_EQ(readFile(mirrorFile(tmp.path, "dev-A", "S-1")), header().encodedLine() + "\n");
    EXPECT_EQ(store.heldSeq(mirroredChat), 0u);
}

// A session has one source at a time. If the old folder stayed behind, a later scan would find
// "S-1" under two devices, which is why a new store is asked as well. The held seq follows the new
// source, here down from 2 to 1.
TEST(TranscriptMirrorStoreWriteFull, AnotherSourceMovesTheMirror) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev-A", header(), events({1, 2}));
    store.writeFull(SessionID("S-2"), "dev-A", header(), events({1}));
    EXPECT_EQ(store.writeFull(mirroredChat, "dev-B", header(), events({1})), 1u);

    EXPECT_FALSE(fs::exists(tmp.path / "dev-A" / "S-1"));
    EXPECT_TRUE(fs::exists(mirrorFile(tmp.path, "dev-A", "S-2"))) << "other sessions of the source stay";
    EXPECT_EQ(store.sourceDeviceID(mirroredChat), "dev-B");
    EXPECT_EQ(store.url(mirroredChat), mirrorFile(tmp.path, "dev-B", "S-1"));
    EXPECT_EQ(TranscriptMirrorStore(tmp.path).sourceDeviceID(mirroredChat), "dev-B");
}

TEST(TranscriptMirrorStoreWriteFull, AFailedCopyLeavesThePreviousMirror) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev-A", header(), events({1, 2}));
    const fs::path file = mirrorFile(tmp.path, "dev-A", "S-1");
    const std::string before = readFile(file);
    {
        // The new copy has one event more than the old file, so ten spare bytes let the write
        // start and then break it off partway. The limit ends with the block, before the checks.
        FileSizeLimit limit(before.size() + 10); // the header fits, the events do not
        EXPECT_THROW(store.writeFull(mirroredChat, "dev-A", header(1), events({1, 2, 3})), std::system_error);
    }
    // The old file survives only if the new copy is complete before it takes the old one's place.
    // The index has to wait as well: it still says seq 2 and no epoch, although the failed call
    // carried epoch 1.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(store.heldSeq(mirroredChat), 2u);
    EXPECT_FALSE(store.heldEpoch(mirroredChat));
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"transcript.jsonl"});
    // The same failure for a new source leaves the old source's copy in place too.
    {
        FileSizeLimit limit(before.size() + 10);
        // When the source changes, the old device's copy may be deleted only once the new one is
        // in place. Deleting first would leave the session with no mirror here.
        EXPECT_THROW(store.writeFull(mirroredChat, "dev-B", header(1), events({1, 2, 3})), std::system_error);
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(store.sourceDeviceID(mirroredChat), "dev-A");
}

TEST(TranscriptMirrorStoreWriteFull, PeerIdentifiersStayInsideTheRoot) {
    TempDir tmp{"morvane-mirrors"};
    const fs::path root = tmp.path / "mirrors";
    struct Case {
        std::string device, session;
    } cases[] = {
        {"..", "S-1"}, {"../outside", "S-2"}, {"dev", "../../S-3"}, {"dev", "a/b"},
        {"", "."},     {"dev", "x\n%"},
    };
    {
        TranscriptMirrorStore store(root);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.device + " / " + c.session);
            const SessionID id(c.session);
            store.writeFull(id, c.device, header(), events({1}));
            const auto url = store.url(id);
            ASSERT_TRUE(url);
            EXPECT_TRUE(isStrictlyInside(root, *url));
            // The folder names must be the encoded ones, and the encoding must be reversible,
            // since the rescan below has only these names to recover the identifiers from.
            EXPECT_EQ(*url, mirrorFile(root, safePathComponent(c.device), safePathComponent(c.session)));
        }
    }
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"mirrors"}) << "nothing written beside the root";

    // A rescan gives the identifiers back as they arrived.
    TranscriptMirrorStore store(root);
    for (const Case& c : cases) {
        EXPECT_EQ(store.sourceDeviceID(SessionID(c.session)), c.device) << c.session;
        EXPECT_EQ(store.heldSeq(SessionID(c.session)), 1u) << c.session;
    }
    // Taken literally, ".." under the root is the parent folder, and deleting it would take the
    // whole tree along. Only the folder that stands for the device named ".." may go, so "S-2" has
    // to remain.
    store.removeSource("..");
    EXPECT_TRUE(fs::exists(root));
    EXPECT_FALSE(store.has(SessionID("S-1")));
    EXPECT_TRUE(store.has(SessionID("S-2")));
}

// The device name is an ordinary one, so encoding it does not help; the link has to be noticed
// when the path is resolved. The check must come before the first write, which is why the folder
// behind the link has to be empty afterwards.
TEST(TranscriptMirrorStoreWriteFull, RefusesASourceFolderThatLeadsOutside) {
    TempDir tmp{"morvane-mirrors"};
    const fs::path root = tmp.path / "mirrors";
    fs::create_directories(root);
    fs::create_directories(tmp.path / "elsewhere");
    fs::create_directory_symlink(tmp.path / "elsewhere", root / "dev-A");

    TranscriptMirrorStore store(root);
    EXPECT_THROW(store.writeFull(mirroredChat, "dev-A", header(), events({1})), UnsafePathError);
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
    EXPECT_FALSE(store.has(mirroredChat));
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptMirrorStoreAppend, WritesWhatContinuesTheMirror) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> batch;
        std::uint64_t held;
        std::vector<std::uint64_t> file;
    } cases[] = {
        {"next in order", {4, 5}, 5, {1, 2, 3, 4, 5}},
        {"a gap the owner left is skipped, not waited for", {4, 5, 7}, 7, {1, 2, 3, 4, 5, 7}},
        {"starts after a gap", {6, 7}, 7, {1, 2, 3, 6, 7}},
        {"all already held", {1, 2, 3}, 3, {1, 2, 3}},
        {"out of order is sorted", {5, 4}, 5, {1, 2, 3, 4, 5}},
        {"duplicates are written once", {3, 4, 4, 5, 2}, 5, {1, 2, 3, 4, 5}},
        {"empty", {}, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp{"morvane-mirrors"};
        TranscriptMirrorStore store(tmp.path);
        store.writeFull(mirroredChat, "dev", header(2), events({1, 2, 3}));
        std::vector<AgentEvent> batch;
        for (auto s : c.batch)
            batch.push_back(mirroredEvent(s));
        EXPECT_EQ(store.append(mirroredChat, batch), c.held);
        EXPECT_EQ(store.heldSeq(mirroredChat), c.held);
        EXPECT_EQ(store.heldEpoch(mirroredChat), 2u);
        EXPECT_EQ(seqsIn(*store.url(mirroredChat)), c.file);
        EXPECT_EQ(TranscriptMirrorStore(tmp.path).heldSeq(mirroredChat), c.held) << "the file agrees";
    }
}

TEST(TranscriptMirrorStoreAppend, NeedsAMirror) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    // Caught by hand instead of with EXPECT_THROW, because the kind and the session in the error
    // are checked too. append is given no device, so it has no folder in which to start a mirror.
    try {
        store.append(mirroredChat, events({1}));
        FAIL() << "appended without a mirror";
    } catch (const MirrorError& error) {
        EXPECT_EQ(error.kind(), MirrorError::Kind::notMirrored);
        EXPECT_EQ(error.sessionID(), mirroredChat);
    }
    EXPECT_FALSE(fs::exists(tmp.path / "dev"));
}

TEST(TranscriptMirrorStoreAppend, AFailedBatchIsNeverWrittenTwice) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev", header(), events({1}));
    const fs::path file = *store.url(mirroredChat);
    // The extra byte is the newline that ends the line.
    const auto eventBytes = toJSONText(mirroredEvent(2), CodingOptions{DateCoding::iso8601}).size() + 1;
    {
        // The five bytes left over are too few for event 3, so the batch breaks off after event 2
        // is complete, and a fragment of event 3 may follow it.
        FileSizeLimit limit(fs::file_size(file) + eventBytes + 5); // event 2 fits, 3 does not
        EXPECT_THROW(store.append(mirroredChat, events({2, 3, 4})), std::system_error);
    }
    EXPECT_EQ(store.heldSeq(mirroredChat), 2u) << "the held seq follows what reached the file";
    // The caller simply repeats the whole batch. Event 2 is skipped because the held seq already
    // stands at 2; had it stayed at 1 after the failure, event 2 would now be in the file twice.
    EXPECT_EQ(store.append(mirroredChat, events({2, 3, 4})), 4u);
    EXPECT_EQ(seqsIn(file), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// append must open the file without creating it. A file created here would start with an event
// instead of a header, and its epoch would be lost.
TEST(TranscriptMirrorStoreAppend, AVanishedFileFailsAndCreatesNothing) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev", header(), events({1}));
    fs::remove(*store.url(mirroredChat));
    EXPECT_THROW(store.append(mirroredChat, events({2})), std::system_error);
    EXPECT_FALSE(fs::exists(*store.url(mirroredChat)));
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptMirrorStoreTruncate, RewritesOnlyWhenSomethingChanges) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> recorded;
        std::uint64_t throughSeq;
        std::optional<std::uint64_t> given;
        std::uint64_t held;
        std::vector<std::uint64_t> file;
        std::optional<std::uint64_t> epoch;
        bool rewritten;
    } cases[] = {
        {"no epoch, nothing to cut", std::nullopt, 5, std::nullopt, 5, {1, 2, 3, 4, 5}, std::nullopt, false},
        {"no epoch, beyond the end", 1, 9, std::nullopt, 5, {1, 2, 3, 4, 5}, 1, false},
        {"the recorded epoch, nothing to cut", 1, 5, 1, 5, {1, 2, 3, 4, 5}, 1, false},
        {"a new epoch keeps every event", 1, 5, 2, 5, {1, 2, 3, 4, 5}, 2, true},
        {"a first epoch", std::nullopt, 7, 0, 5, {1, 2, 3, 4, 5}, 0, true},
        {"cut without an epoch keeps the recorded one", 1, 3, std::nullopt, 3, {1, 2, 3}, 1, true},
        {"cut with the recorded epoch", 1, 2, 1, 2, {1, 2}, 1, true},
        {"cut to nothing", 1, 0, 2, 0, {}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp{"morvane-mirrors"};
        TranscriptMirrorStore store(tmp.path);
        store.writeFull(mirroredChat, "dev", header(c.recorded), events({1, 2, 3, 4, 5}));
        const fs::path file = *store.url(mirroredChat);
        // The inode number is the evidence: it changes when a new file takes the place of the old
        // one, and stays when the file is left alone. Comparing contents could not show a needless
        // rewrite.
        struct stat before {};
        ::stat(file.c_str(), &before);

        EXPECT_EQ(store.truncate(mirroredChat, c.throughSeq, c.given), c.held);
        EXPECT_EQ(store.heldSeq(mirroredChat), c.held);
        EXPECT_EQ(store.heldEpoch(mirroredChat), c.epoch);
        const TranscriptReader::Contents contents = TranscriptReader(file).read();
        // The whole header is compared, so a rewrite must carry over the backend, worktree and
        // creation time and not just the epoch.
        EXPECT_EQ(contents.header, header(c.epoch));
        EXPECT_EQ(seqsIn(file), c.file);
        struct stat after {};
        ::stat(file.c_str(), &after);
        EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << "a rewrite replaces the file";
        // A replacement is a new file and does not inherit the old one's mode, so a rewrite has to
        // end with 0600 again.
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"transcript.jsonl"});

        TranscriptMirrorStore reloaded(tmp.path);
        EXPECT_EQ(reloaded.heldSeq(mirroredChat), c.held);
        EXPECT_EQ(reloaded.heldEpoch(mirroredChat), c.epoch);
    }
}

TEST(TranscriptMirrorStoreTruncate, AnUnreadableMirrorFailsAndChangesNothing) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev", header(1), events({1, 2, 3}));
    const fs::path file = *store.url(mirroredChat);
    // Swaps the first line for valid JSON that is no header and leaves the event lines as they
    // were.
    const std::string damaged =
        "{\"not\":\"a header\"}\n" + readFile(file).substr(readFile(file).find('\n') + 1);
    writeFile(file, damaged);

    // Without a readable header there is nothing to write at the top of the new file, so the call
    // has to fail before it replaces anything. The index keeps seq 3 and epoch 1 from the earlier
    // writeFull.
    EXPECT_ANY_THROW(store.truncate(mirroredChat, 1, 2));
    EXPECT_EQ(readFile(file), damaged);
    EXPECT_EQ(store.heldSeq(mirroredChat), 3u);
    EXPECT_EQ(store.heldEpoch(mirroredChat), 1u);
}

TEST(TranscriptMirrorStoreTruncate, HealsATornLastLine) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev", header(), events({1, 2, 3}));
    const fs::path file = *store.url(mirroredChat);
    // The fragment has no newline. An event written straight after it would land on the same line,
    // and neither could be read back.
    writeFile(file, readFile(file) + "{\"seq\":4,\"ki");
    store.append(mirroredChat, events({4})); // the writer cuts the fragment off before writing
    // Event 4 is in the file by now, so the cut to 2 has to drop events 3 and 4, and to do so it
    // must be able to read the file through to its end.
    EXPECT_EQ(store.truncate(mirroredChat, 2, 1), 2u);
    EXPECT_EQ(seqsIn(file), (std::vector<std::uint64_t>{1, 2}));
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptMirrorStoreRemove, DeletesTheMirrorAndItsEntry) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev", header(), events({1}));
    store.writeFull(SessionID("S-2"), "dev", header(), events({1}));
    store.remove(mirroredChat);
    // Removing a session that was never mirrored does nothing and raises no error.
    store.remove(SessionID("never-mirrored"));
    EXPECT_FALSE(store.has(mirroredChat));
    EXPECT_FALSE(fs::exists(tmp.path / "dev" / "S-1"));
    EXPECT_TRUE(store.has(SessionID("S-2")));
    EXPECT_FALSE(TranscriptMirrorStore(tmp.path).has(mirroredChat));
}

TEST(TranscriptMirrorStoreRemove, RemoveSourceDeletesThatDeviceAndRescans) {
    TempDir tmp{"morvane-mirrors"};
    TranscriptMirrorStore store(tmp.path);
    store.writeFull(mirroredChat, "dev-A", header(), events({1}));
    store.writeFull(SessionID("S-2"), "dev-A", header(), events({1}));
    store.writeFull(SessionID("S-3"), "dev-B", header(), events({1, 2}));
    // Written behind the store's back: only a new scan sees it.
    writeFile(mirrorFile(tmp.path, "dev-C", "S-4"), header().encodedLine() + "\n");
    EXPECT_FALSE(store.has(SessionID("S-4")));

    store.removeSource("dev-A");
    // An unknown device is no error either, and the mirrors of the other devices must survive the
    // call.
    store.removeSource("never-seen");
    EXPECT_FALSE(fs::exists(tmp.path / "dev-A"));
    EXPECT_FALSE(store.has(mirroredChat));
    EXPECT_FALSE(store.has(SessionID("S-2")));
    EXPECT_EQ(store.heldSeq(SessionID("S-3")), 2u);
    // The scan covers the whole root and not just the removed device, so it also picks up "S-4",
    // which this store did not write.
    EXPECT_TRUE(store.has(SessionID("S-4")));
}

} // namespace
} // namespace morvane
