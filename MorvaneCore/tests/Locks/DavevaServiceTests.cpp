#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "../Daveva/DavevaGitTestSupport.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Daveva/DavevaSyncCoordinator.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Every Mac must derive the same project identity from an old identifier, so the mapping is
// pinned to known digests.
TEST(DavevaServiceDerivedUUID, IsTheMarkedSHA256PrefixOfTheIdentifier) {
    EXPECT_EQ(DavevaService::derivedUUID("abc"), "BA7816BF-8F01-4FEA-8141-40DE5DAE2223");
    // SHA-256 of the empty text begins e3b0c442 98fc 1c14 9afb f4c8…: version and variant marked.
    EXPECT_EQ(DavevaService::derivedUUID(""), "E3B0C442-98FC-4C14-9AFB-F4C8996FB924");
    const std::string legacy = DavevaService::derivedUUID("project-1");
    EXPECT_EQ(legacy, DavevaService::derivedUUID("project-1"));
    EXPECT_EQ(parseUUIDString(legacy), legacy) << "a well-formed UUID";
    EXPECT_EQ(legacy[14], '4');
    EXPECT_NE(std::string("89AB").find(legacy[19]), std::string::npos);
}

TEST(DavevaServiceProjectUUID, KeepsAUUIDIdentifierInUpperCaseAndDerivesOneForAnyOther) {
    EXPECT_EQ(DavevaService::projectUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d"),
              "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D");
    EXPECT_EQ(DavevaService::projectUUID("project-1"), DavevaService::derivedUUID("project-1"));
    // Not quite a UUID: derived, not taken.
    EXPECT_EQ(DavevaService::projectUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5"),
              DavevaService::derivedUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5"));
}

// The service over real repositories, a real content store and key files: which projects take
// part, how the cadence follows what the worktree does, which heads are announced, and what the
// lock ledger receives.
class DavevaServiceTest : public gittest::GitTest {
protected:
    static constexpr const char* projectUUID = "2B7C9E10-3A4D-4E5F-8A6B-7C8D9E0F1A2B";

    void SetUp() override {
        GitTest::SetUp();
        env.set("TMPDIR", (tmp / "scratch").string());
        fs::create_directories(tmp / "scratch");
        service = makeService();
        service->setOnHeadAdvanced([this](DavevaHead head) { announced.push_back(head); });
        service->setOnLockLedgerAdvanced([this](DavevaHead head) { ledgerAnnounced.push_back(head); });
        service->setOwnerDeviceID([] { return std::string("device-a"); });
    }
    void TearDown() override {
        service.reset();
        pool.join();
        GitTest::TearDown();
    }

    // Another computer's service shares the escrow, as the user's computers share the keychain.
    std::shared_ptr<DavevaService> makeService(const fs::path& root = {},
                                               std::shared_ptr<Keychain> escrow = nullptr) {
        DavevaService::Configuration configuration;
        configuration.root = root.empty() ? tmp / "daveva" : root;
        configuration.blocking = pool.get_executor();
        if (escrow) {
            configuration.escrow = DavevaKeyEscrow::escrowInto(escrow);
            configuration.recover = DavevaKeyEscrow::recoverFrom(escrow);
        }
        configuration.probe = davevaRepoProbe();
        configuration.now = [this] { return clock; };
        auto made = std::make_shared<DavevaService>(std::move(configuration));
        made->setSettings([this] { return DavevaSettings::stored(settings); });
        return made;
    }

    DavevaService::ProjectInput projectAt(const fs::path& root) const {
        return DavevaService::ProjectInput{projectUUID, root.string(), "main"};
    }
    DavevaService::SessionInput sessionIn(const ChatWorktree& chat) const {
        return DavevaService::SessionInput{"session-1",           chat.dir.string(),    "chat/one",
                                           chat.worktree.baseSHA, projectAt(chat.root), std::nullopt,
                                           std::nullopt};
    }
    std::vector<DavevaHead> heads() {
        return davevatest::run(service->headsSnapshot(std::string(projectUUID)));
    }
    std::optional<DavevaHead> headOf(DavevaStreamKind kind, std::optional<std::string> session) {
        for (const DavevaHead& head : heads())
            if (head.key.stream == kind && head.key.sessionID == session) return head;
        return std::nullopt;
    }
    // A project's first ledger record: session-1 takes src/a.txt on main.
    static DavevaLockLedgerRecord firstChatTakesTheFile() {
        return DavevaLockLedgerRecord{.kind = DavevaLockEvent::Kind::acquired,
                                      .domain = LockDomain{"main"},
                                      .session = SessionID("session-1"),
                                      .paths = {"src/a.txt"},
                                      .requiredHeads = {}};
    }
    void tickAt(double seconds, const DavevaService::SessionInput& input) {
        clock = Date::fromUnixSeconds(1'800'000'000 + seconds);
        davevatest::run(service->tick({input}, clock));
    }

    boost::asio::thread_pool pool{4};
    InMemorySettingsStore settings;
    Date clock = Date::fromUnixSeconds(1'800'000'000);
    std::shared_ptr<DavevaService> service;
    std::vector<DavevaHead> announced;
    std::vector<DavevaHead> ledgerAnnounced;
};

TEST_F(DavevaServiceTest, EnrollsByTheRepositoryShapeAndKeepsAFailedProbeForTheRun) {
    const fs::path plain = makeRepo(tmp / "plain");
    const fs::path modules = makeRepo(tmp / "modules");
    gittest::writeFile(modules / ".gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib\n");
    const fs::path lfs = makeRepo(tmp / "lfs");
    gittest::writeFile(lfs / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    const fs::path partial = makeRepo(tmp / "partial");
    git(partial, {"config", "remote.origin.partialclonefilter", "blob:none"});
    const fs::path source = makeRepo(tmp / "source");
    commitFile(source, "second", "2\n", "second");
    git(tmp, {"clone", "-q", "--depth", "1", "file://" + source.string(), (tmp / "shallow").string()});
    git(tmp / "shallow", {"config", "remote.origin.partialclonefilter", "blob:none"});
    const fs::path missing = tmp / "not-yet";
    fs::create_directories(missing);

    struct Row {
        fs::path root;
        std::optional<std::string> reason;
    } rows[] = {
        {plain, std::nullopt},
        {modules, std::nullopt},
        {lfs, "Git LFS"},
        {partial, "partial clone"},
        {tmp / "shallow", "shallow clone"},
        {missing, "repo probe failed"},
    };
    int index = 0;
    for (const Row& row : rows) {
        DavevaService::ProjectInput input{DavevaService::derivedUUID("p" + std::to_string(index++)),
                                          row.root.string(), "main"};
        const DavevaService::Enrollment enrollment = davevatest::run(service->enrollmentState(input));
        EXPECT_EQ(enrollment.blockedReason, row.reason) << row.root;
    }
    // Repaired later in the run, the project stays as it was first found.
    makeRepo(missing);
    DavevaService::ProjectInput again{DavevaService::derivedUUID("p5"), missing.string(), "main"};
    EXPECT_EQ(davevatest::run(service->enrollmentState(again)).blockedReason,
              std::optional<std::string>("repo probe failed"));
}

TEST_F(DavevaServiceTest, CadenceFollowsTheWorktreeAndEveryNewHeadIsAnnounced) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    commitFile(chat.dir, "work.txt", "committed\n", "chat work");
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    const DavevaService::SessionInput input = sessionIn(chat);

    tickAt(0, input);
    const std::optional<DavevaHead> worktree = headOf(DavevaStreamKind::worktreeSnapshot, "session-1");
    ASSERT_TRUE(worktree) << "the dirty worktree is snapshotted at the first tick";
    EXPECT_EQ(worktree->ownerGeneration, 1u);
    ASSERT_TRUE(headOf(DavevaStreamKind::history, "session-1")) << "and the chat's branch history";
    ASSERT_TRUE(headOf(DavevaStreamKind::history, std::nullopt)) << "and the project's base history";
    std::vector<DavevaStreamKind> kinds;
    for (const DavevaHead& head : announced)
        kinds.push_back(head.key.stream);
    EXPECT_EQ(kinds,
              (std::vector<DavevaStreamKind>{DavevaStreamKind::history, DavevaStreamKind::worktreeSnapshot,
                                             DavevaStreamKind::history}));
    EXPECT_EQ(service->cadence("session-1").interval, 20);

    // Unchanged from then on: produced at 20, 60 and 140, each look doubling the wait.
    struct Step {
        double at;
        double interval;
    } steps[] = {{10, 20}, {20, 40}, {50, 40}, {60, 80}, {139, 80}, {140, 120}, {250, 120}};
    for (const Step& step : steps) {
        tickAt(step.at, input);
        EXPECT_EQ(service->cadence("session-1").interval, step.interval) << "at " << step.at;
    }
    EXPECT_EQ(heads().size(), 3u) << "nothing new was stored";

    // A change brings the interval back to the base at the next due tick.
    gittest::writeFile(chat.dir / "draft.txt", "changed\n");
    tickAt(260, input);
    EXPECT_EQ(service->cadence("session-1").interval, 20);
    EXPECT_EQ(headOf(DavevaStreamKind::worktreeSnapshot, "session-1")->snapshotSeq,
              worktree->snapshotSeq + 1);

    // A single chat's production ignores the cadence, which it first resets.
    tickAt(261, input);
    tickAt(262, input);
    const std::size_t before = announced.size();
    davevatest::run(service->tickSession(input));
    EXPECT_EQ(service->cadence("session-1").interval, 40) << "reset to 20, then one unchanged look";
    EXPECT_EQ(announced.size(), before) << "an unchanged chat announces nothing";
}

// The capture interval as the pane offers it; the back-off never stops below two minutes, nor
// below the interval itself.
TEST(DavevaCadenceBase, IsTheCaptureIntervalClampedAndTheMaximumNeverBelowIt) {
    struct Row {
        double seconds;
        double base;
        double max;
    } rows[] = {{20, 20, 120},   {5, 5, 120},     {1, 5, 120},     {-20, 5, 120},
                {120, 120, 120}, {125, 125, 125}, {300, 300, 300}, {900, 300, 300}};
    for (const Row& row : rows) {
        const DavevaCadence cadence = DavevaCadence::withBase(row.seconds);
        EXPECT_EQ(cadence.baseInterval, row.base) << row.seconds;
        EXPECT_EQ(cadence.maxInterval, row.max) << row.seconds;
        EXPECT_EQ(cadence.interval, row.base) << row.seconds;
    }
    // Backed off twice under a base of 20, the same two doublings under 10 and under 50.
    DavevaCadence idle = DavevaCadence::withBase(20);
    idle.recordNoOp();
    idle.recordNoOp();
    EXPECT_EQ(idle.rebased(10).interval, 40);
    EXPECT_EQ(idle.rebased(50).interval, 120) << "within the maximum";
    EXPECT_EQ(idle.rebased(200).interval, 200) << "never below the new base";
}

// The chat's sandbox writes its worktree: a ".git" rewritten to name a git folder of its own, whose
// fsmonitor and hooks would run on this computer, is not followed by the snapshot's git.
TEST_F(DavevaServiceTest, TheSnapshotsGitKeepsToTheFoldersTheRepositoryRecords) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    const fs::path marker = tmp / "agent-ran";
    const fs::path own = tmp / "agents-own";
    git(tmp, {"init", "-q", own.string()});
    const std::string payload = "echo \"$0\" >> '" + marker.string() + "'\nexit 0\n";
    gittest::writeScript(own / "hooks-of-its-own" / "post-index-change", payload);
    gittest::writeScript(own / "hooks-of-its-own" / "reference-transaction", payload);
    gittest::writeScript(own / "fsmonitor", payload);
    git(own, {"config", "core.hooksPath", (own / "hooks-of-its-own").string()});
    git(own, {"config", "core.fsmonitor", (own / "fsmonitor").string()});
    gittest::writeFile(chat.dir / ".git", "gitdir: " + (own / ".git").string() + "\n");
    // The control: a git that finds its folder through the worktree runs the agent's programs.
    gitResult(chat.dir, {"status", "--porcelain"});
    ASSERT_TRUE(fs::exists(marker)) << "the payload runs under a discovering git";
    fs::remove(marker);

    tickAt(0, sessionIn(chat));
    EXPECT_TRUE(headOf(DavevaStreamKind::worktreeSnapshot, "session-1"))
        << "the worktree is still snapshotted";
    EXPECT_TRUE(headOf(DavevaStreamKind::history, "session-1"));
    EXPECT_FALSE(fs::exists(marker)) << gittest::readFile(marker);
}

TEST_F(DavevaServiceTest, TheCaptureIntervalIsReadAtEveryTickAndTheStateLineSaysIt) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(chat.dir / "draft.txt", "first\n");
    const DavevaService::SessionInput input = sessionIn(chat);
    const auto worktreeSeq = [&] {
        const std::optional<DavevaHead> head = headOf(DavevaStreamKind::worktreeSnapshot, "session-1");
        return head ? head->snapshotSeq : 0;
    };

    service->setProducing(true);
    settings.set(DavevaSettings::snapshotSecondsKey, std::int64_t{60});
    tickAt(0, input);
    EXPECT_EQ(worktreeSeq(), 1u);
    EXPECT_EQ(service->cadence("session-1"), DavevaCadence::withBase(60));
    EXPECT_EQ(service->dataLayer()->stateLine(),
              "Running: Copies are taken every 60 to 120 seconds while a chat changes.");

    gittest::writeFile(chat.dir / "draft.txt", "second\n");
    tickAt(30, input);
    EXPECT_EQ(worktreeSeq(), 1u) << "not due under 60 seconds";

    // Shortened while the chat waits: the next tick already takes the new interval.
    settings.set(DavevaSettings::snapshotSecondsKey, std::int64_t{5});
    tickAt(36, input);
    EXPECT_EQ(worktreeSeq(), 2u);
    EXPECT_EQ(service->dataLayer()->stateLine(),
              "Running: Copies are taken every 5 to 120 seconds while a chat changes.");
    tickAt(41, input);
    EXPECT_EQ(service->cadence("session-1").interval, 10) << "one unchanged look at 5 seconds";

    // Beyond two minutes the interval is also the most the chat waits.
    settings.set(DavevaSettings::snapshotSecondsKey, std::int64_t{300});
    gittest::writeFile(chat.dir / "draft.txt", "third\n");
    tickAt(300, input);
    EXPECT_EQ(worktreeSeq(), 2u) << "300 seconds have not passed since 41";
    EXPECT_EQ(service->dataLayer()->stateLine(),
              "Running: Copies are taken every 300 seconds while a chat changes.");
    tickAt(341, input);
    EXPECT_EQ(worktreeSeq(), 3u);
    EXPECT_EQ(service->cadence("session-1"), DavevaCadence::withBase(300));
}

// The Copies of a project whose history its remote holds rebuild it without the remote only in
// paranoid mode: otherwise what the remote has is left out of every pack.
TEST_F(DavevaServiceTest, ParanoidModeCopiesWhatTheRemoteHoldsSoTheCopiesAloneRebuildTheChat) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    git(tmp, {"clone", "-q", "--bare", chat.root.string(), (tmp / "upstream.git").string()});
    git(chat.root, {"remote", "add", "origin", (tmp / "upstream.git").string()});
    git(chat.root, {"fetch", "-q", "origin"});
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    const DavevaService::SessionInput input = sessionIn(chat);

    struct Row {
        bool paranoid;
        bool rebuilds;
    } rows[] = {{false, false}, {true, true}};
    for (const Row& row : rows) {
        const std::string name = row.paranoid ? "paranoid" : "trusting";
        settings.set(DavevaSettings::paranoidModeKey, row.paranoid);
        service = makeService(tmp / ("daveva-" + name));
        tickAt(0, input);
        ASSERT_TRUE(headOf(DavevaStreamKind::worktreeSnapshot, "session-1")) << name;

        // A computer that has none of the project's objects: an empty repository.
        const fs::path empty = tmp / ("empty-" + name);
        fs::create_directories(empty);
        git(empty, {"init", "-q", "-b", "main"});
        const DavevaRestore restore(pool.get_executor(), GitRunner("git"), service->store(),
                                    service->keyProvider());
        const fs::path at = tmp / ("restored-" + name);
        bool rebuilt = false;
        try {
            davevatest::run(
                restore.materializeWorktree(empty.string(), projectUUID, "session-1", at.string()));
            rebuilt = true;
        } catch (const std::exception& error) {
            EXPECT_FALSE(row.rebuilds) << name << ": " << error.what();
        }
        EXPECT_EQ(rebuilt, row.rebuilds) << name;
        if (!rebuilt) continue;
        EXPECT_EQ(gittest::readFile(at / "draft.txt"), "uncommitted\n");
        EXPECT_EQ(gittest::readFile(at / "shared.txt"), "1\n2\n3\n");
        EXPECT_EQ(git(at, {"log", "--format=%s", "HEAD"}), "base\nfirst") << "the whole history came along";
    }
}

TEST_F(DavevaServiceTest, AgentTranscriptNeedsBothItsFileAndTheAgentsSessionIdentifier) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(tmp / "agent dir" / "native.jsonl", "{\"a\":1}\n");
    DavevaService::SessionInput input = sessionIn(chat);
    input.nativeTranscriptURL = "file://" + (tmp / "agent%20dir").string() + "/native.jsonl";
    tickAt(0, input);
    EXPECT_FALSE(headOf(DavevaStreamKind::nativeTranscript, "session-1"));
    input.backendSessionID = "agent-session";
    davevatest::run(service->tickSession(input));
    EXPECT_TRUE(headOf(DavevaStreamKind::nativeTranscript, "session-1")) << "the escaped URL names the file";
}

TEST_F(DavevaServiceTest, LockLedgerGetsOneAuthorityEventPerProjectAndCompactsEverySixtyFourth) {
    const fs::path root = makeRepo(tmp / "repo");
    const DavevaService::ProjectInput project = projectAt(root);
    DavevaLockLedgerRecord record = firstChatTakesTheFile();
    davevatest::run(service->appendLockEvent(record, project, std::nullopt));
    ASSERT_EQ(ledgerAnnounced.size(), 1u) << "the authority event is not announced";
    EXPECT_EQ(ledgerAnnounced[0].snapshotSeq, 2u) << "authority first, then the record";
    std::optional<DavevaLockFold> fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    const DavevaLockFold::Holder holder = fold->domains.at("main").held.at("src/a.txt");
    EXPECT_EQ(holder.sessionID, "session-1");
    EXPECT_EQ(holder.deviceID, "device-a") << "a chat of this computer is held by its device";

    // A new run finds the stream and writes no second authority event; a remote chat's record
    // carries its own computer.
    service = makeService();
    service->setOnLockLedgerAdvanced([this](DavevaHead head) { ledgerAnnounced.push_back(head); });
    service->setOwnerDeviceID([] { return std::string("device-a"); });
    record.session = SessionID("session-2");
    record.paths = {"src/b.txt"};
    davevatest::run(service->appendLockEvent(record, project, std::string("device-b")));
    ASSERT_EQ(ledgerAnnounced.size(), 2u);
    EXPECT_EQ(ledgerAnnounced[1].snapshotSeq, 3u);
    fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    EXPECT_EQ(fold->domains.at("main").held.at("src/b.txt").deviceID, "device-b");

    // Up to sequence 64: that head is followed by a compaction, whose head is announced instead.
    for (std::uint64_t seq = 4; seq <= 64; ++seq) {
        record.kind = seq % 2 ? DavevaLockEvent::Kind::acquired : DavevaLockEvent::Kind::released;
        record.session = SessionID("session-3");
        record.paths = {"src/c.txt"};
        davevatest::run(service->appendLockEvent(record, project, std::nullopt));
    }
    EXPECT_EQ(ledgerAnnounced.back().snapshotSeq, 65u) << "the compaction's head";
    EXPECT_EQ(ledgerAnnounced[ledgerAnnounced.size() - 2].snapshotSeq, 63u);
    fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    EXPECT_EQ(fold->domains.at("main").held.size(), 2u) << "a and b still held, c released";
}

// Another computer that takes a project's lock authority over writes above the generation of the
// head it finds, so its head wins wherever both meet; what was granted stays held, what waited at
// the old authority is gone, and the events after it keep the new generation.
TEST_F(DavevaServiceTest, TakingTheLockAuthorityWritesANewerGenerationThatKeepsHoldersAndDropsWaiters) {
    const fs::path root = makeRepo(tmp / "repo");
    const DavevaService::ProjectInput project = projectAt(root);
    DavevaLockLedgerRecord record = firstChatTakesTheFile();
    davevatest::run(service->appendLockEvent(record, project, std::nullopt));
    record.kind = DavevaLockEvent::Kind::queued;
    record.session = SessionID("session-2");
    davevatest::run(service->appendLockEvent(record, project, std::string("device-c")));
    const std::optional<DavevaHead> before = headOf(DavevaStreamKind::lock, std::nullopt);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->ownerGeneration, DavevaService::ownerGeneration);

    // The same store, as another computer holds it once the ledger has replicated there.
    service = makeService();
    service->setOnLockLedgerAdvanced([this](DavevaHead head) { ledgerAnnounced.push_back(head); });
    service->setOwnerDeviceID([] { return std::string("device-b"); });
    const std::size_t announcedBefore = ledgerAnnounced.size();
    const std::optional<DavevaHead> taken = davevatest::run(service->takeLockAuthority(project));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ownerGeneration, before->ownerGeneration + 1);
    EXPECT_EQ(taken->snapshotSeq, 1u) << "a newer generation numbers afresh";
    EXPECT_TRUE(taken->isNewer(*before));
    EXPECT_EQ(headOf(DavevaStreamKind::lock, std::nullopt), taken);
    ASSERT_EQ(ledgerAnnounced.size(), announcedBefore + 1);
    EXPECT_EQ(ledgerAnnounced.back(), *taken);

    std::optional<DavevaLockFold> fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    EXPECT_EQ(fold->generation, taken->ownerGeneration);
    const DavevaLockFold::Domain& main = fold->domains.at("main");
    EXPECT_EQ(main.held.at("src/a.txt").deviceID, "device-a");
    EXPECT_TRUE(main.waiters.empty());

    // The next record is the new authority's, in its generation, with no second authority event.
    record.kind = DavevaLockEvent::Kind::acquired;
    record.session = SessionID("session-3");
    record.paths = {"src/b.txt"};
    davevatest::run(service->appendLockEvent(record, project, std::nullopt));
    const std::optional<DavevaHead> next = headOf(DavevaStreamKind::lock, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ownerGeneration, taken->ownerGeneration);
    EXPECT_EQ(next->snapshotSeq, 2u);
    fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    EXPECT_EQ(fold->domains.at("main").held.at("src/b.txt").deviceID, "device-b");
}

TEST_F(DavevaServiceTest, AnUnreadableKeyFileIsShownAndNothingIsSnapshotted) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    const fs::path keys = tmp / "daveva" / "keys";
    fs::create_directories(keys);
    gittest::writeFile(keys / (std::string(projectUUID) + ".key"), "short");
    tickAt(0, sessionIn(chat));
    EXPECT_TRUE(heads().empty());
    EXPECT_NE(service->dataLayer()->stateLine().find("could not be read"), std::string::npos)
        << service->dataLayer()->stateLine();
    EXPECT_TRUE(fs::exists(keys / "quarantine")) << "the file is set aside, never overwritten";
}

TEST_F(DavevaServiceTest, HeadsSnapshotListsEveryProjectTheStoreKnows) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    tickAt(0, sessionIn(chat));
    const std::vector<DavevaHead> all = davevatest::run(service->headsSnapshot(std::nullopt));
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(davevatest::run(service->headsSnapshot(DavevaService::derivedUUID("other"))).empty());
    davevatest::run(service->refreshUsage());
    const DavevaDataLayer::Usage usage = service->dataLayer()->localUsage();
    EXPECT_EQ(usage.projects, 1u);
    EXPECT_EQ(usage.streams, 3u);
    EXPECT_EQ(usage.ownStreams, 3u);
    EXPECT_GT(usage.bytes, 0u);
}

// A second computer replicating this one's chains through a transport that reads this
// computer's store, its link to this one of the kind the test says.
class DavevaServiceReplicationTest : public DavevaServiceTest {
protected:
    void SetUp() override {
        DavevaServiceTest::SetUp();
        escrow = std::make_shared<FileKeychain>(tmp / "escrow");
        service = makeService({}, escrow);
        service->setOwnerDeviceID([] { return std::string("device-a"); });
        other = makeService(tmp / "daveva-b", escrow);
        other->setSettings([this] { return DavevaSettings::stored(otherSettings); });
        other->setOwnerDeviceID([] { return std::string("device-b"); });
        using Coordinator = DavevaSyncCoordinator;
        Coordinator::PeerTransport transport;
        const auto blobs = [this](DavevaShardStore::BlobKind kind, std::vector<std::string> ids,
                                  std::string project) -> boost::asio::awaitable<Coordinator::Blobs> {
            blobRequests += 1;
            Coordinator::Blobs found;
            for (const std::string& id : ids)
                if (auto bytes = co_await service->store()->verifiedBlob(kind, project, id))
                    found.emplace(id, std::move(*bytes));
            co_return found;
        };
        transport.fetchManifests = [blobs](std::vector<std::string> ids, std::string project, std::string) {
            return blobs(DavevaShardStore::BlobKind::manifest, std::move(ids), std::move(project));
        };
        transport.fetchShards = [blobs](std::vector<std::string> ids, std::string project, std::string) {
            return blobs(DavevaShardStore::BlobKind::shard, std::move(ids), std::move(project));
        };
        transport.transportClass =
            [this](std::string) -> boost::asio::awaitable<Coordinator::TransportClass> { co_return link; };
        other->activateReplication(std::move(transport));
    }
    void TearDown() override {
        other.reset();
        DavevaServiceTest::TearDown();
    }

    std::optional<DavevaHead> otherHeadOf(DavevaStreamKind kind, std::optional<std::string> session) {
        for (const DavevaHead& head : davevatest::run(other->headsSnapshot(std::string(projectUUID))))
            if (head.key.stream == kind && head.key.sessionID == session) return head;
        return std::nullopt;
    }
    void offer(const DavevaHead& head) { davevatest::run(other->observePeerHead(head, "device-a", {})); }

    std::shared_ptr<Keychain> escrow;
    std::shared_ptr<DavevaService> other;
    InMemorySettingsStore otherSettings;
    DavevaSyncCoordinator::TransportClass link = DavevaSyncCoordinator::TransportClass::relay;
    int blobRequests = 0;
};

TEST_F(DavevaServiceReplicationTest, WithTheRelayTurnedOffNoCopyComesFromAComputerOnlyTheRelayReaches) {
    const ChatWorktree chat = makeChatWorktree("one", "chat/one");
    gittest::writeFile(chat.dir / "draft.txt", "uncommitted\n");
    tickAt(0, sessionIn(chat));
    const std::optional<DavevaHead> worktree = headOf(DavevaStreamKind::worktreeSnapshot, "session-1");
    const std::optional<DavevaHead> base = headOf(DavevaStreamKind::history, std::nullopt);
    ASSERT_TRUE(worktree && base);

    otherSettings.set(DavevaSettings::relayAllowedKey, false);
    offer(*worktree);
    EXPECT_FALSE(otherHeadOf(DavevaStreamKind::worktreeSnapshot, "session-1"));
    EXPECT_EQ(blobRequests, 0) << "not even a manifest came over the relay";

    // A direct link is unaffected.
    link = DavevaSyncCoordinator::TransportClass::direct;
    offer(*base);
    EXPECT_EQ(otherHeadOf(DavevaStreamKind::history, std::nullopt), base);

    // Turned on again, a small chain comes over the relay at its next offer.
    link = DavevaSyncCoordinator::TransportClass::relay;
    otherSettings.set(DavevaSettings::relayAllowedKey, true);
    offer(*worktree);
    EXPECT_EQ(otherHeadOf(DavevaStreamKind::worktreeSnapshot, "session-1"), worktree);
}

// Chats of one project in worktrees of their own, snapshotted twice each so that every chain
// has a snapshot its head descends from; the collection then runs an hour and more later, when
// every file it could take is old enough to go.
class DavevaServiceCollectionTest : public DavevaServiceTest {
protected:
    void SetUp() override {
        DavevaServiceTest::SetUp();
        root = makeRepo(tmp / "repo");
        base = commitFile(root, "shared.txt", "1\n2\n3\n", "base");
        service->setRetiredSessions([this] { return retired; });
        // Peers only announce here; nothing is ever fetched from them.
        service->activateReplication({});
    }

    DavevaService::SessionInput chatInput(const std::string& session) const {
        return DavevaService::SessionInput{session,           (tmp / "worktrees" / session).string(),
                                           "chat/" + session, base,
                                           projectAt(root),   std::nullopt,
                                           std::nullopt};
    }
    // Two snapshots of the chat's worktree, each of a different draft.
    void produceChat(const std::string& session) {
        const DavevaService::SessionInput input = chatInput(session);
        git(root, {"worktree", "add", "-q", "-b", input.branch, input.worktreePath, base});
        for (const char* draft : {"first draft of ", "second draft of "}) {
            gittest::writeFile(fs::path(input.worktreePath) / "draft.txt", draft + session + "\n");
            davevatest::run(service->tickSession(input));
        }
    }
    std::vector<DavevaHead> headsOfChat(const std::string& session) {
        std::vector<DavevaHead> found;
        for (const DavevaHead& head : heads())
            if (head.key.sessionID == session) found.push_back(head);
        return found;
    }
    // Whether the chat's worktree head still has the snapshot it descends from.
    bool keepsItsChain(const std::string& session) {
        const std::optional<DavevaHead> head = headOf(DavevaStreamKind::worktreeSnapshot, session);
        if (!head) return false;
        const std::optional<DavevaManifest> manifest =
            davevatest::run(service->store()->manifest(projectUUID, head->manifestID));
        if (!manifest || !manifest->parentManifest) return false;
        return davevatest::run(service->store()->manifestBlob(projectUUID, *manifest->parentManifest))
            .has_value();
    }
    fs::path projectFolder() const { return tmp / "daveva" / projectUUID; }
    std::uint64_t storedBytes() const {
        std::uint64_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(projectFolder()))
            if (entry.is_regular_file()) bytes += entry.file_size();
        return bytes;
    }
    // As an hour and more from now would find them.
    void ageEveryFile() const {
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
        for (const auto& entry : fs::recursive_directory_iterator(projectFolder()))
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
    }
    std::int64_t reclaimedWithout(std::set<std::string> dropped) {
        return davevatest::run(
                   service->store()->previewGarbage(
                       projectUUID,
                       DavevaRetention(DavevaRetention::standardSnapshotManifestsPerChain, std::move(dropped),
                                       false, DavevaRetention::standardSweepMinAge)))
            .bytesReclaimed;
    }
    // Puts the store `over` bytes above the budget with a file no collection can take: a blob
    // set aside as damaged stays in quarantine.
    void fillToOverBudgetBy(std::uint64_t over) const {
        const fs::path filler = projectFolder() / "objects" / "quarantine" / "filler";
        fs::create_directories(filler.parent_path());
        std::ofstream{filler};
        const std::uint64_t budget = DavevaSettings::stored(settings).diskBudgetBytes();
        fs::resize_file(filler, budget + over - storedBytes());
    }

    fs::path root;
    std::string base;
    std::set<std::string> retired;
};

TEST_F(DavevaServiceCollectionTest, ArchivedAndEndedChatsKeepOnlyTheirHeadsAndTheOthersTheirChains) {
    for (const char* chat : {"archived", "ended", "working"})
        produceChat(chat);
    tickAt(0, chatInput("working"));
    ASSERT_TRUE(keepsItsChain("archived"));
    ageEveryFile();

    retired = {"archived", "ended"};
    settings.set(DavevaSettings::storageModeKey, std::string("all"));
    tickAt(DavevaService::garbageCollectionInterval, chatInput("working"));
    for (const char* chat : {"archived", "ended"}) {
        EXPECT_FALSE(keepsItsChain(chat)) << chat;
        EXPECT_EQ(headsOfChat(chat).size(), 2u) << chat << ": its heads stay, and what they name";
    }
    EXPECT_TRUE(keepsItsChain("working"));
    EXPECT_EQ(service->dataLayer()->chatsNotProtectedHere(), 0u) << "nothing was given up for the budget";
}

// A long chat: every round the agent's transcript grows, the chat commits and a lock changes
// hands. Each collection, an hour or more after the last, leaves the chat's history, transcript
// and lock chains no longer than one compaction period each, however long the chat has run;
// only a lock fence still waiting for an older history head holds that history back, until it
// is lifted.
TEST_F(DavevaServiceCollectionTest, ALongChatsStoreStopsGrowing) {
    DavevaService::SessionInput input = chatInput("long");
    git(root, {"worktree", "add", "-q", "-b", input.branch, input.worktreePath, base});
    const fs::path transcript = tmp / "agent" / "native.jsonl";
    input.nativeTranscriptURL = "file://" + transcript.string();
    input.backendSessionID = "agent-session";
    DavevaLockLedgerRecord record = firstChatTakesTheFile();
    record.session = SessionID("long");
    const auto manifestsOf = [&](DavevaStreamKind stream) {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(projectFolder() / "manifests")) {
            if (!entry.is_regular_file() || entry.path().string().find("quarantine") != std::string::npos)
                continue;
            const auto manifest =
                davevatest::run(service->store()->manifest(projectUUID, entry.path().filename().string()));
            if (manifest && manifest->stream == stream) ++count;
        }
        return count;
    };
    const auto stored = [&](const std::string& manifestID) {
        return davevatest::run(service->store()->manifestBlob(projectUUID, manifestID)).has_value();
    };
    constexpr DavevaStreamKind bounded[] = {DavevaStreamKind::history, DavevaStreamKind::nativeTranscript,
                                            DavevaStreamKind::lock};
    std::map<DavevaStreamKind, std::vector<std::size_t>> written, kept;
    double at = 0;
    const auto collect = [&] {
        ageEveryFile();
        at += DavevaService::garbageCollectionInterval;
        tickAt(at, input);
        for (const DavevaStreamKind stream : bounded)
            kept[stream].push_back(manifestsOf(stream));
    };
    const auto fencing = [&](DavevaLockEvent::Kind kind, std::vector<DavevaHead> required) {
        davevatest::run(service->appendLockEvent(DavevaLockLedgerRecord{.kind = kind,
                                                                        .domain = LockDomain{"main"},
                                                                        .session = SessionID("long"),
                                                                        .paths = {"src/fenced.txt"},
                                                                        .requiredHeads = std::move(required)},
                                                 projectAt(root), std::nullopt));
    };

    std::string text;
    int turn = 0;
    std::optional<DavevaHead> fenced;
    // Each stretch runs past one compaction of every stream.
    constexpr int rounds = static_cast<int>(DavevaSnapshotter::compactionPeriod) + 6;
    for (int stretch = 0; stretch < 2; ++stretch) {
        for (int round = 0; round < rounds; ++round, ++turn) {
            text += "{\"turn\":" + std::to_string(turn) + "}\n";
            gittest::writeFile(transcript, text);
            commitFile(input.worktreePath, "work.txt", "turn " + std::to_string(turn) + "\n", "turn");
            davevatest::run(service->tickSession(input));
            record.kind = turn % 2 ? DavevaLockEvent::Kind::released : DavevaLockEvent::Kind::acquired;
            davevatest::run(service->appendLockEvent(record, projectAt(root), std::nullopt));
            if (stretch == 1 && round == 0) {
                // Released to wait for this history head: the fence stays up.
                fenced = headOf(DavevaStreamKind::history, "long");
                ASSERT_TRUE(fenced);
                fencing(DavevaLockEvent::Kind::released, {*fenced});
            }
        }
        for (const DavevaStreamKind stream : bounded)
            written[stream].push_back(manifestsOf(stream));
        collect();
    }
    EXPECT_TRUE(stored(fenced->manifestID)) << "the fence's head outlives the compaction after it";
    EXPECT_GT(kept[DavevaStreamKind::history][1], DavevaSnapshotter::compactionPeriod + 1);
    // Taken again, the path's fence is gone, and so is what it held back.
    fencing(DavevaLockEvent::Kind::acquired, {});
    collect();
    EXPECT_FALSE(stored(fenced->manifestID));

    for (const DavevaStreamKind stream : bounded) {
        SCOPED_TRACE(rawValue(stream));
        EXPECT_GE(written[stream].front(), static_cast<std::size_t>(rounds)) << "before the first collection";
        EXPECT_GE(written[stream].back(), kept[stream].front() + rounds) << "written since the first";
        for (std::size_t i = 0; i < kept[stream].size(); ++i)
            if (stream != DavevaStreamKind::history || i != 1) {
                EXPECT_LE(kept[stream][i], DavevaSnapshotter::compactionPeriod + 1) << "collection " << i;
            }
    }
    // What is left still restores the whole transcript and folds the locks.
    const fs::path restored = tmp / "restored.jsonl";
    EXPECT_EQ(davevatest::run(DavevaRestore(pool.get_executor(), GitRunner("git"), service->store(),
                                            service->keyProvider())
                                  .restoreNativeTranscript(projectUUID, "long", restored)),
              "agent-session");
    EXPECT_EQ(gittest::readFile(restored), text);
    const std::optional<DavevaLockFold> fold = davevatest::run(service->lockFold(projectUUID));
    ASSERT_TRUE(fold);
    EXPECT_EQ(fold->domains.at("main").held.count("src/fenced.txt"), 1u);
    EXPECT_TRUE(fold->domains.at("main").releasing.empty());
}

// Over the budget, the chats other computers hold most go first, then the oldest, until the
// store fits; a chat this computer produces never goes, and with all Copies kept none does.
TEST_F(DavevaServiceCollectionTest, OverTheDiskBudgetTheLeastNeededChainsGoUntilTheStoreFits) {
    // "held" is the newest, but two other computers hold it.
    for (const char* chat : {"oldest", "older", "held", "working"})
        produceChat(chat);
    for (const char* peer : {"peer-1", "peer-2"})
        for (const DavevaHead& head : headsOfChat("held"))
            davevatest::run(service->observePeerHead(head, peer, {}));
    tickAt(0, chatInput("working"));
    ageEveryFile();
    // Just past what giving up "held" alone would bring back: one more chain must go.
    const std::int64_t heldGives = reclaimedWithout({"held"});
    ASSERT_GT(heldGives, 0);
    fillToOverBudgetBy(static_cast<std::uint64_t>(heldGives) + 1);

    struct Row {
        const char* mode;
        std::set<std::string> kept;
    } rows[] = {{"all", {"oldest", "older", "held", "working"}},
                {"optimize", {"older", "working"}},
                // Within the budget now, the two given up still are.
                {"optimize", {"older", "working"}}};
    double at = 0;
    for (const Row& row : rows) {
        settings.set(DavevaSettings::storageModeKey, std::string(row.mode));
        at += DavevaService::garbageCollectionInterval;
        tickAt(at, chatInput("working"));
        std::set<std::string> kept;
        for (const char* chat : {"oldest", "older", "held", "working"})
            if (keepsItsChain(chat)) kept.insert(chat);
        EXPECT_EQ(kept, row.kept) << row.mode;
        EXPECT_EQ(service->dataLayer()->chatsNotProtectedHere(), 4 - row.kept.size()) << row.mode;
    }
    EXPECT_EQ(service->sessionsOverBudget(), (std::set<std::string>{"oldest", "held"}));
    EXPECT_LE(storedBytes(), DavevaSettings{}.diskBudgetBytes()) << "the store fits its budget";

    // A restart: the store is within its budget now, so only the record of the last run can say
    // that the two chains restore nothing, and a new snapshot of one of them stays out as well.
    service.reset();
    service = makeService();
    service->setRetiredSessions([this] { return retired; });
    service->activateReplication({});
    gittest::writeFile(fs::path(chatInput("held").worktreePath) / "draft.txt", "third draft of held\n");
    davevatest::run(service->tickSession(chatInput("held")));
    at += DavevaService::garbageCollectionInterval;
    tickAt(at, chatInput("working"));
    EXPECT_EQ(service->sessionsOverBudget(), (std::set<std::string>{"oldest", "held"}));
    EXPECT_EQ(service->dataLayer()->chatsNotProtectedHere(), 2u);
    EXPECT_FALSE(keepsItsChain("held")) << "what a given-up chain gains after a restart stays out too";
    EXPECT_TRUE(keepsItsChain("older"));
}

// The record of given-up chats is this computer's own file; what cannot be one of our chats'
// names in it is skipped, and a chain whose heads left the store leaves the record.
TEST_F(DavevaServiceCollectionTest, TheRecordOfGivenUpChatsKeepsOnlyChatsTheStoreStillHolds) {
    produceChat("kept");
    produceChat("working");
    ageEveryFile();
    const fs::path record = tmp / "daveva" / DavevaService::givenUpFileName;
    {
        std::ofstream out(record);
        out << "kept\n\ngone\nbad\x01name\n";
    }
    service.reset();
    service = makeService();
    service->setRetiredSessions([this] { return retired; });
    service->activateReplication({});
    tickAt(DavevaService::garbageCollectionInterval, chatInput("working"));
    EXPECT_EQ(service->sessionsOverBudget(), (std::set<std::string>{"kept"}));
    EXPECT_FALSE(keepsItsChain("kept"));
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept\n");
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MacVMManagerGuestNames, AreTheLowerCasedShortFormOfTheChat) {
    const SessionID chat("3F2A9C1D-0000-4000-8000-000000000000");
    EXPECT_EQ(MacVMManager::vmName(chat), "morvane-mac-3f2a9c1d-canary");
    EXPECT_EQ(MacVMManager::linuxVMName(chat), "morvane-lin-3f2a9c1d-canary");
}

} // namespace
} // namespace morvane
