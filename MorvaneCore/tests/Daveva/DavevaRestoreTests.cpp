// Restore against what the snapshotter really stores: a chat's worktree snapshotted in one
// clone comes back in another clone with the same diff, staged diff and status, its histories
// imported first; and every way a restore refuses, with names from a manifest that would
// mislead git among them. Transcripts are rebuilt from their segments byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DavevaGitTestSupport.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using davevatest::project;
using davevatest::run;

constexpr const char* davevaRestoreSession = "session-7";

class DavevaRestoreTest : public davevatest::DavevaGitTest {
protected:
    void SetUp() override {
        DavevaGitTest::SetUp();
        snapshotter = std::make_unique<DavevaSnapshotter>(pool.get_executor(), GitRunner(), store, provider);
        restore.emplace(pool.get_executor(), GitRunner(), store, provider);
    }
    void TearDown() override {
        snapshotter.reset();
        restore.reset();
        DavevaGitTest::TearDown();
    }

    // The producer `a` with a chat worktree on "feature" full of uncommitted work, snapshotted
    // twice, with its base and branch histories (the branch's left out when asked); `b`, a clone
    // made before main moved on, lacks both histories.
    void produce(bool withBranchHistory = true) {
        a = makeRepo(tmp / "a");
        first = commitFile(a, "base.txt", "base\n", "base");
        b = tmp / "b";
        git(tmp, {"clone", "-q", a.string(), b.string()});
        git(b, {"config", "user.name", "Test"});
        git(b, {"config", "user.email", "test@example.invalid"});
        mainTip = commitFile(a, "main.txt", "one\ntwo\nthree\n", "main moves on");
        chat = tmp / "a-chat";
        git(a, {"worktree", "add", "-q", "-b", "feature", chat.string(), mainTip});
        gittest::writeFile(chat / ".gitignore", "*.log\n");
        gittest::writeFile(chat / "feature.txt", "feature 1\n");
        gittest::writeFile(chat / "gone.txt", "to be deleted\n");
        git(chat, {"add", "--", ".gitignore", "feature.txt", "gone.txt"});
        git(chat, {"commit", "-q", "-m", "feature"});
        featureTip = git(chat, {"rev-parse", "HEAD"});

        gittest::writeFile(chat / "README", "hello\nunstaged edit\n");
        gittest::writeFile(chat / "feature.txt", "feature 2, staged\n");
        git(chat, {"add", "--", "feature.txt"});
        snapshot();
        // Partly staged, staged new, deleted, untracked and ignored files for the second one.
        gittest::writeFile(chat / "main.txt", "one\nTWO staged\nthree\n");
        git(chat, {"add", "--", "main.txt"});
        gittest::writeFile(chat / "main.txt", "one\nTWO staged\nthree\nand unstaged\n");
        gittest::writeFile(chat / "staged-new.txt", "new and staged\n");
        git(chat, {"add", "--", "staged-new.txt"});
        fs::remove(chat / "gone.txt");
        gittest::writeFile(chat / "notes" / "untracked.txt", "not in any index\n");
        gittest::writeFile(chat / "debug.log", "ignored\n");
        snapshot();

        const DavevaManifest::ProjectRef ref = projectRef();
        ASSERT_TRUE(run(snapshotter->snapshotHistory(ref, std::nullopt, a.string(), "refs/heads/main",
                                                     std::nullopt, first, "device-a", 1)));
        if (!withBranchHistory) return;
        ASSERT_TRUE(run(snapshotter->snapshotHistory(ref, std::string(davevaRestoreSession), a.string(),
                                                     "refs/heads/feature", mainTip, mainTip, "device-a", 1)));
    }

    void snapshot() {
        const DavevaSnapshotter::Outcome outcome =
            run(snapshotter->snapshotWorktree(DavevaSnapshotter::SessionContext{
                .sessionID = davevaRestoreSession,
                .worktreePath = chat.string(),
                .branch = "feature",
                .baseSHA = mainTip,
                .project = projectRef(),
                .ownerDeviceID = "device-a",
                .ownerGeneration = 1,
            }));
        ASSERT_TRUE(outcome.manifestID()) << outcome.name();
        tipID = *outcome.manifestID();
    }

    DavevaRestore::RestoredSession materialize(const fs::path& at,
                                               std::optional<std::string> manifestID = {}) {
        return run(restore->materializeWorktree(b.string(), project, davevaRestoreSession, at.string(),
                                                std::move(manifestID)));
    }

    // What the restore raised; fails the test when it raised nothing or something else.
    DavevaRestoreError refusal(const fs::path& at, std::optional<std::string> manifestID = {},
                               std::string sessionID = davevaRestoreSession) {
        try {
            run(restore->materializeWorktree(b.string(), project, std::move(sessionID), at.string(),
                                             std::move(manifestID)));
        } catch (const DavevaRestoreError& error) {
            return error;
        }
        ADD_FAILURE() << "no DavevaRestoreError";
        return DavevaRestoreError(DavevaRestoreError::MissingShard{"none"});
    }

    // The git view of a worktree that a restore must reproduce.
    struct View {
        std::string diff, staged, status;
        bool operator==(const View&) const = default;
    };
    View viewOf(const fs::path& worktree) const {
        return {gitResult(worktree, {"diff"}).stdout, gitResult(worktree, {"diff", "--cached"}).stdout,
                gitResult(worktree, {"status", "--porcelain", "--untracked-files=all"}).stdout};
    }

    std::vector<std::string> packsOf(const fs::path& repo) const {
        return leftovers(repo / ".git" / "objects" / "pack", "pack-");
    }

    std::unique_ptr<DavevaSnapshotter> snapshotter;
    std::optional<DavevaRestore> restore;
    fs::path a, b, chat;
    std::string first, mainTip, featureTip, tipID;
};

TEST_F(DavevaRestoreTest, RestoresWorktreeAndStagedIndexIntoAnotherClone) {
    produce();
    ASSERT_FALSE(gitResult(b, {"cat-file", "-e", featureTip + "^{commit}"}).ok());
    const fs::path at = tmp / "b-chat";

    const DavevaRestore::RestoredSession restored = materialize(at);

    EXPECT_EQ(restored, (DavevaRestore::RestoredSession{.branch = "feature",
                                                        .branchTipSHA = featureTip,
                                                        .baseSHA = mainTip,
                                                        .worktreePath = at.string(),
                                                        .indexUnavailable = false}));
    EXPECT_EQ(git(at, {"rev-parse", "HEAD"}), featureTip);
    EXPECT_EQ(git(at, {"symbolic-ref", "HEAD"}), "refs/heads/feature");
    const View original = viewOf(chat), copy = viewOf(at);
    EXPECT_EQ(copy.diff, original.diff);
    EXPECT_EQ(copy.staged, original.staged);
    EXPECT_EQ(copy.status, original.status);
    // The view really holds every kind of change, so the equality above says something.
    EXPECT_NE(original.status.find("MM main.txt"), std::string::npos) << original.status;
    EXPECT_NE(original.status.find(" D gone.txt"), std::string::npos) << original.status;
    EXPECT_NE(original.status.find("?? notes/untracked.txt"), std::string::npos) << original.status;
    EXPECT_NE(original.status.find("A  staged-new.txt"), std::string::npos) << original.status;
    EXPECT_EQ(gittest::readFile(at / "main.txt"), "one\nTWO staged\nthree\nand unstaged\n");
    EXPECT_FALSE(fs::exists(at / "debug.log"));
    // The temporary packs went with their private folders.
    EXPECT_TRUE(leftovers(scratch, "daveva-").empty());
}

TEST_F(DavevaRestoreTest, UsesTheBranchAtItsTipAndRefusesItAtAnotherCommit) {
    produce();
    git(b, {"branch", "feature", first});
    const fs::path at = tmp / "b-chat";
    EXPECT_EQ(refusal(at), DavevaRestoreError(DavevaRestoreError::BranchCollision{"feature", first}));
    EXPECT_FALSE(fs::exists(at));
    EXPECT_EQ(git(b, {"rev-parse", "refs/heads/feature"}), first);

    git(b, {"branch", "-f", "feature", featureTip});
    EXPECT_EQ(materialize(at).branchTipSHA, featureTip);
    EXPECT_EQ(viewOf(at), viewOf(chat));
}

TEST_F(DavevaRestoreTest, RefusesWhatItCannotRestore) {
    produce();
    const fs::path at = tmp / "b-chat";
    fs::create_directories(tmp / "occupied");

    EXPECT_EQ(refusal(at, std::nullopt, "no-such-session"),
              DavevaRestoreError(DavevaRestoreError::NoSnapshotForSession{"no-such-session"}));
    const std::string unknown(64, 'e');
    EXPECT_EQ(refusal(at, unknown), DavevaRestoreError(DavevaRestoreError::MissingManifest{unknown}));
    // An empty folder is something at the path; the branch made before the check stays.
    EXPECT_EQ(refusal(tmp / "occupied"),
              DavevaRestoreError(DavevaRestoreError::WorktreeExists{(tmp / "occupied").string()}));
    EXPECT_EQ(git(b, {"rev-parse", "refs/heads/feature"}), featureTip);
    haveKey = false;
    EXPECT_EQ(refusal(at), DavevaRestoreError(DavevaRestoreError::KeyMissing{project}));
    EXPECT_FALSE(fs::exists(at));
}

// The branch's history is a Copy of its own, which may reach this computer after the worktree's:
// until it has, the commit the snapshot stands on is not here, and the restore says a Copy is
// missing rather than leave git to find no branch point; it makes no branch and no worktree.
TEST_F(DavevaRestoreTest, WithoutTheBranchsHistoryACopyIsMissingAndNothingIsMade) {
    produce(false);
    const fs::path at = tmp / "b-chat";
    EXPECT_EQ(refusal(at), DavevaRestoreError(DavevaRestoreError::MissingManifest{tipID}));
    EXPECT_FALSE(fs::exists(at));
    EXPECT_EQ(git(b, {"for-each-ref", "refs/heads/"}).find("feature"), std::string::npos);

    ASSERT_TRUE(run(snapshotter->snapshotHistory(projectRef(), std::string(davevaRestoreSession), a.string(),
                                                 "refs/heads/feature", mainTip, mainTip, "device-a", 1)));
    EXPECT_EQ(materialize(at).branchTipSHA, featureTip);
    EXPECT_EQ(viewOf(at), viewOf(chat));
}

TEST_F(DavevaRestoreTest, AMissingShardIsNamed) {
    produce();
    const std::optional<DavevaManifest> tip = run(store->manifest(project, tipID));
    ASSERT_TRUE(tip && !tip->shards.empty());
    const std::string& shard = tip->shards.front().id;
    fs::remove(store->blobPath(DavevaShardStore::BlobKind::shard, project, shard));

    EXPECT_EQ(refusal(tmp / "b-chat"), DavevaRestoreError(DavevaRestoreError::MissingShard{shard}));
    EXPECT_FALSE(fs::exists(tmp / "b-chat"));
}

// Manifests come from other computers: a branch that is no branch name, or that git would read
// as an option, and object names that are no object names never reach git's command line.
TEST_F(DavevaRestoreTest, RefusesNamesThatWouldMisleadGitBeforeImportingAnything) {
    produce();
    const DavevaManifest tip = *run(store->manifest(project, tipID));
    const std::vector<std::string> before = packsOf(b);
    struct Case {
        std::optional<std::string> branch, tree;
        DavevaRestoreError::Case expected;
    };
    const std::vector<Case> cases{
        {"-f", std::nullopt, DavevaRestoreError::InvalidRef{"-f"}},
        {"--orphan=x", std::nullopt, DavevaRestoreError::InvalidRef{"--orphan=x"}},
        {"a..b", std::nullopt, DavevaRestoreError::InvalidRef{"a..b"}},
        {"main~1", std::nullopt, DavevaRestoreError::InvalidRef{"main~1"}},
        {"has space", std::nullopt, DavevaRestoreError::InvalidRef{"has space"}},
        {"", std::nullopt, DavevaRestoreError::InvalidRef{""}},
        {std::nullopt, "--index-output=/tmp/x", DavevaRestoreError::MissingManifest{}},
        {std::nullopt, "HEAD", DavevaRestoreError::MissingManifest{}},
    };
    for (const Case& c : cases) {
        DavevaManifest hostile = tip;
        if (c.branch) hostile.branch = c.branch;
        if (c.tree) hostile.worktreeTreeSHA = c.tree;
        const DavevaCrypto::Sealed sealed = hostile.sealed(crypto());
        run(store->putManifest(project, sealed.ciphertext, sealed.id));
        DavevaRestoreError::Case expected = c.expected;
        if (auto* missing = std::get_if<DavevaRestoreError::MissingManifest>(&expected))
            missing->id = sealed.id;

        EXPECT_EQ(refusal(tmp / "b-chat", sealed.id), DavevaRestoreError(expected))
            << c.branch.value_or("") << c.tree.value_or("");
        EXPECT_FALSE(fs::exists(tmp / "b-chat"));
    }
    EXPECT_EQ(packsOf(b), before);
    EXPECT_EQ(git(b, {"for-each-ref", "refs/heads/"}).find("feature"), std::string::npos);
}

// A snapshot taken while the index had unmerged entries carries no index tree: the restored
// index is the worktree tree, which a named manifest restores even without being a head.
TEST_F(DavevaRestoreTest, WithoutAnIndexTreeTheIndexIsTheWorktreeTree) {
    produce();
    DavevaManifest tip = *run(store->manifest(project, tipID));
    tip.indexTreeSHA.reset();
    tip.idxCommitSHA.reset();
    tip.indexUnavailable = true;
    const DavevaCrypto::Sealed sealed = tip.sealed(crypto());
    run(store->putManifest(project, sealed.ciphertext, sealed.id));
    const fs::path at = tmp / "b-chat";

    EXPECT_TRUE(materialize(at, sealed.id).indexUnavailable);

    EXPECT_EQ(git(at, {"write-tree"}), *tip.worktreeTreeSHA);
    EXPECT_EQ(git(at, {"diff"}), "");
    EXPECT_EQ(gittest::readFile(at / "notes" / "untracked.txt"), "not in any index\n");
}

class DavevaRestoreTranscriptTest : public davevatest::DavevaGitTest {
protected:
    void SetUp() override {
        DavevaGitTest::SetUp();
        restore.emplace(pool.get_executor(), GitRunner(), store, provider);
    }
    void TearDown() override {
        restore.reset();
        DavevaGitTest::TearDown();
    }

    struct Segment {
        std::string bytes;
        std::optional<std::uint64_t> offset;
        std::optional<std::string> backendSessionID;
    };
    // The segments as one chain of the session's transcript stream.
    void fileChain(const std::string& sessionID, const std::vector<Segment>& segments) {
        std::optional<std::string> parent;
        std::uint64_t sequence = 0;
        for (const Segment& segment : segments) {
            DavevaManifest m;
            m.project = projectRef();
            m.stream = DavevaStreamKind::nativeTranscript;
            m.sessionID = sessionID;
            m.ownerDeviceID = "device-a";
            m.ownerGeneration = 1;
            m.snapshotSeq = ++sequence;
            m.parentManifest = parent;
            m.payloadKind = DavevaPayloadKind::jsonlSegment;
            m.segmentOffset = segment.offset;
            m.backendSessionID = segment.backendSessionID;
            parent = file(m, std::vector<std::uint8_t>(segment.bytes.begin(), segment.bytes.end()));
        }
    }

    // The snapshotter's view of chat `sessionID`, owned by the device the chains above name.
    DavevaSnapshotter::SessionContext snapshotContext(const std::string& sessionID) const {
        return {.sessionID = sessionID,
                .worktreePath = tmp.string(),
                .branch = "main",
                .baseSHA = std::nullopt,
                .project = projectRef(),
                .ownerDeviceID = "device-a",
                .ownerGeneration = 1};
    }

    std::optional<DavevaRestore> restore;
};

TEST_F(DavevaRestoreTranscriptTest, RebuildsTheFileFromItsSegments) {
    const std::string hundred(100, 'a'), fifty(50, 'b'), ten(10, 'c');
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        std::string expected;
        std::optional<std::string> backendSessionID;
    };
    const std::vector<Case> cases{
        {"appended, then rewritten inside",
         {{hundred, std::nullopt, "agent-1"}, {fifty, 100, "agent-1"}, {ten, 120, "agent-2"}},
         hundred + fifty.substr(0, 20) + ten,
         "agent-2"},
        {"an empty segment at 0 empties it",
         {{hundred, std::nullopt, "agent-1"}, {"", 0, std::nullopt}},
         "",
         std::nullopt},
        {"a segment beyond the end follows directly", {{"abcd", 0, "x"}, {"efg", 10, "y"}}, "abcdefg", "y"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string session = "transcript-" + std::to_string(++n);
        fileChain(session, c.segments);
        const fs::path to = tmp / session / "deep" / "agent.jsonl";
        EXPECT_EQ(run(restore->restoreNativeTranscript(project, session, to)), c.backendSessionID) << c.name;
        EXPECT_EQ(gittest::readFile(to), c.expected) << c.name;
        EXPECT_EQ(gittest::readFile(to).size(), c.expected.size()) << c.name;
    }
}

TEST_F(DavevaRestoreTranscriptTest, WithoutAStreamNothingIsTouched) {
    const fs::path to = tmp / "never" / "agent.jsonl";
    EXPECT_EQ(run(restore->restoreNativeTranscript(project, "no-transcript", to)), std::nullopt);
    EXPECT_FALSE(fs::exists(to.parent_path()));
    haveKey = false;
    try {
        run(restore->restoreNativeTranscript(project, "no-transcript", to));
        ADD_FAILURE() << "restored without a key";
    } catch (const DavevaRestoreError& error) {
        EXPECT_EQ(error, DavevaRestoreError(DavevaRestoreError::KeyMissing{project}));
    }
}

// The snapshotter's own segments of a file that grows, is rewritten shorter and grows again.
TEST_F(DavevaRestoreTranscriptTest, RestoresWhatTheSnapshotterStoredByteForByte) {
    DavevaSnapshotter snapshotter(pool.get_executor(), GitRunner(), store, provider);
    const DavevaSnapshotter::SessionContext context = snapshotContext("s-transcript");
    const fs::path source = tmp / "agent" / "session.jsonl";
    const fs::path copy = tmp / "restored" / "session.jsonl";
    std::string text;
    const auto write = [&](const std::string& now, const std::string& backend) {
        text = now;
        gittest::writeFile(source, text);
        ASSERT_TRUE(run(snapshotter.snapshotNativeTranscript(context, source, backend)));
    };
    write("{\"n\":1}\n{\"n\":2}\n", "b-1");
    write(text + "{\"n\":3}\n", "b-1");
    write(text + "\x01\x02 binary \xff\n", "b-1");
    write("{\"rewritten\":true}\n", "b-2");
    write(text + std::string(3 * 1024 * 1024, 'x') + "\n", "b-3"); // across the shard size

    EXPECT_EQ(run(restore->restoreNativeTranscript(project, "s-transcript", copy)), "b-3");
    EXPECT_TRUE(gittest::readFile(copy) == text);
}

// The chat's own transcript, kept in a stream of its own beside the agent's: what comes back is
// the file as it stood at each snapshot, also after a revert rewrote it and it grew past what was
// stored before the next snapshot, and also when the snapshotter that sees that is a new one (a
// restart) and must read the stored bytes back to know.
TEST_F(DavevaRestoreTranscriptTest, TheChatsOwnTranscriptComesBackAsTheFileStoodAtEachSnapshot) {
    auto snapshotter = std::make_unique<DavevaSnapshotter>(pool.get_executor(), GitRunner(), store, provider);
    const DavevaSnapshotter::SessionContext context = snapshotContext("chat-1");
    const fs::path source = tmp / "sessions" / "chat-1" / "transcript.jsonl";
    const fs::path copy = tmp / "restored" / "transcript.jsonl";
    const auto event = [](int seq, const std::string& text) {
        return "{\"seq\":" + std::to_string(seq) + ",\"text\":\"" + text + "\"}\n";
    };
    const std::string header = "{\"sessionID\":\"chat-1\",\"version\":1}\n";
    const std::string reverted = "{\"revertEpoch\":1,\"sessionID\":\"chat-1\",\"version\":1}\n";
    const std::string first = header + event(1, "why") + event(2, "because");
    const std::string grown = first + event(3, "and then");
    const std::string revertedGrown =
        reverted + event(1, "why") + event(2, "instead, this") + event(3, "longer");
    std::string sameLength = revertedGrown;
    sameLength[sameLength.size() - 3] = 'X';
    const std::string appendedAgain = sameLength + event(4, "after a restart");
    const std::string revertedAgain = header + event(1, "why, once more, and at more length than before") +
                                      std::string(appendedAgain.size(), 'p') + "\n";
    struct Step {
        const char* name;
        std::string file;
        bool freshSnapshotter;
        bool stored;
        bool continuesTheChain;
    };
    const std::vector<Step> steps{
        {"the first", first, false, true, false},
        {"appended to", grown, false, true, true},
        {"unchanged", grown, false, false, false},
        {"reverted, and grown past the stored length", revertedGrown, false, true, false},
        {"rewritten at the same length", sameLength, false, true, false},
        {"appended to, seen after a restart", appendedAgain, true, true, true},
        {"rewritten and grown, seen after a restart", revertedAgain, true, true, false},
        {"unchanged, seen after a restart", revertedAgain, true, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.freshSnapshotter)
            snapshotter =
                std::make_unique<DavevaSnapshotter>(pool.get_executor(), GitRunner(), store, provider);
        gittest::writeFile(source, step.file);
        const std::optional<std::string> made = run(snapshotter->snapshotChatTranscript(context, source));
        ASSERT_EQ(made.has_value(), step.stored);
        if (made) {
            const std::optional<DavevaManifest> manifest = run(store->manifest(project, *made));
            ASSERT_TRUE(manifest);
            EXPECT_EQ(manifest->stream, DavevaStreamKind::nativeTranscript);
            EXPECT_EQ(manifest->sessionID, std::optional<std::string>("chat-1/chat"));
            EXPECT_EQ(manifest->parentManifest.has_value(), step.continuesTheChain);
            EXPECT_EQ(manifest->backendSessionID, std::nullopt);
        }
        EXPECT_TRUE(run(restore->restoreChatTranscript(project, "chat-1", copy)));
        EXPECT_TRUE(gittest::readFile(copy) == step.file) << gittest::readFile(copy);
    }

    // The agent's transcript of the same chat is another stream, and a chat without one of its
    // own touches nothing.
    EXPECT_EQ(run(restore->restoreNativeTranscript(project, "chat-1", tmp / "agent" / "a.jsonl")),
              std::nullopt);
    EXPECT_FALSE(run(restore->restoreChatTranscript(project, "chat-2", tmp / "never" / "transcript.jsonl")));
    EXPECT_FALSE(fs::exists(tmp / "agent"));
    EXPECT_FALSE(fs::exists(tmp / "never"));
}

TEST(DavevaChatTranscriptStream, IsTheChatsIdWithItsSuffixAndLeadsBackToTheChat) {
    EXPECT_EQ(davevaChatTranscriptStream("3C0F5E2A-7B1D-4E8A-9C2F-000000000003"),
              "3C0F5E2A-7B1D-4E8A-9C2F-000000000003/chat");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3C0F5E2A-7B1D-4E8A-9C2F-000000000003/chat", "3C0F5E2A-7B1D-4E8A-9C2F-000000000003"},
        {"3C0F5E2A-7B1D-4E8A-9C2F-000000000003", "3C0F5E2A-7B1D-4E8A-9C2F-000000000003"},
        {"/chat", "/chat"},
        {"a/chat/chat", "a/chat"},
    };
    for (const auto& [stream, chat] : cases)
        EXPECT_EQ(davevaStreamChat(stream), chat) << stream;
}

} // namespace
} // namespace morvane
