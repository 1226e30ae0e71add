#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "../Daveva/DavevaGitTestSupport.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaService.h"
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

    std::shared_ptr<DavevaService> makeService() {
        DavevaService::Configuration configuration;
        configuration.root = tmp / "daveva";
        configuration.blocking = pool.get_executor();
        configuration.probe = davevaRepoProbe();
        configuration.now = [this] { return clock; };
        return std::make_shared<DavevaService>(std::move(configuration));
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
    void tickAt(double seconds, const DavevaService::SessionInput& input) {
        clock = Date::fromUnixSeconds(1'800'000'000 + seconds);
        davevatest::run(service->tick({input}, clock));
    }

    boost::asio::thread_pool pool{4};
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
    DavevaLockLedgerRecord record{.kind = DavevaLockEvent::Kind::acquired,
                                  .domain = LockDomain{"main"},
                                  .session = SessionID("session-1"),
                                  .paths = {"src/a.txt"},
                                  .requiredHeads = {}};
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

TEST(MacVMManagerGuestNames, AreTheLowerCasedShortFormOfTheChat) {
    const SessionID chat("3F2A9C1D-0000-4000-8000-000000000000");
    EXPECT_EQ(MacVMManager::vmName(chat), "morvane-mac-3f2a9c1d-canary");
    EXPECT_EQ(MacVMManager::linuxVMName(chat), "morvane-lin-3f2a9c1d-canary");
}

} // namespace
} // namespace morvane
