// Daveva for the mesh as the hub built alone over the state, the locks and remote access serves
// it: blobs read from a real content store on disk and checked against their identifiers, and
// file locks arbitrated by the state's real lock manager for other computers' chats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "RemoteDavevaRecords.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;

std::vector<std::uint8_t> remoteDavevaBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

void remoteDavevaWrite(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The hub over the state, the locks and remote access, on a main loop the test runs by hand
// with a blocking pool of its own and a clock it moves; the state's metadata is a real SQLite
// file in a temporary folder, and its Daveva service is a real one over the content store there,
// with the settings the store gives it.
class DavevaHubAlone : public ::testing::Test {
protected:
    void TearDown() override {
        if (!rig) return;
        rig->destroy();
        rig.reset();
    }

    void makeDavevaStore() {
        rig = std::make_unique<DomainRig>();
        clock = std::make_shared<ManualClock>(io().get_executor());
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.monotonicClock = clock;
        contentRoot = tmp.path / "daveva";
        DavevaService::Configuration configuration;
        configuration.root = contentRoot;
        configuration.blocking = blocking.get_executor();
        service = std::make_shared<DavevaService>(std::move(configuration));
        AppStoreState::LazyBuilders lazy;
        lazy.davevaService = [s = service,
                              &defaults = rig->loop.settings]() -> std::shared_ptr<DavevaService> {
            s->setSettings([&defaults] { return DavevaSettings::stored(defaults); });
            return s;
        };
        rig->loop.state = std::make_shared<DomainTestState>(makeIOContextMainExecutor(io()),
                                                            rig->loop.settings, arguments, lazy);
        rig->addRemoteAccess();
        rig->addFileLocks();
        rig->addDavevaHub();
        rig->build();
        // Each other computer runs the chats it asks locks for.
        listMeshChats({{"mac-a", {"remote-a"}},
                       {"mac-b", {"remote-b"}},
                       {"mac-c", {"remote-c"}},
                       {"mac-h", {"remote-holder"}},
                       {"mac-1", {"remote-holding"}},
                       {"mac-2", {"remote-bare"}}});
    }

    asio::io_context& io() { return rig->loop.context; }
    DomainTestState& state() { return rig->state(); }
    InMemorySettingsStore& settings() { return rig->loop.settings; }
    DavevaHub& hub() { return rig->get<DavevaHub>(); }

    void onMain(const std::function<void()>& step) { runBounded(io(), runStep(step)); }
    static asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    template <class T> T run(asio::awaitable<T> work) { return runBounded(io(), std::move(work)); }
    void run(asio::awaitable<void> work) { runBounded(io(), std::move(work)); }

    // The chats each connected computer lists as its own, in place of what the mesh said before.
    void listMeshChats(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
        std::vector<PeerPresence> peers = remoteDavevaPeers(lists);
        onMain([&] { state().setMeshPeers(std::move(peers)); });
    }

    std::filesystem::path blobFile(const char* folder, const std::string& id) const {
        return contentRoot / remoteDavevaProject / folder / id.substr(0, 2) / id;
    }

    std::map<SessionID, AppStoreState::RemoteLockSession> remoteSessions() {
        std::map<SessionID, AppStoreState::RemoteLockSession> all;
        onMain([&] { all = state().remoteLockSessions(); });
        return all;
    }
    std::shared_ptr<DavevaLockManager> locks() {
        std::shared_ptr<DavevaLockManager> manager;
        onMain([&] { manager = state().lockManager(); });
        return manager;
    }

    // An acquire left running on the main loop; `outcome` is set once it ends.
    struct Pending {
        std::optional<DavevaLockDecisionMsg::Outcome> outcome;
    };
    std::shared_ptr<Pending> startAcquire(DavevaLockRequest lockRequest, std::string from) {
        auto pending = std::make_shared<Pending>();
        asio::co_spawn(io(), hub().davevaLockAcquire(std::move(lockRequest), std::move(from)),
                       [pending](std::exception_ptr, DavevaLockDecisionMsg::Outcome outcome) {
                           pending->outcome = outcome;
                       });
        return pending;
    }
    void drain() {
        for (int i = 0; i < 20; ++i) {
            io().restart();
            io().run_for(std::chrono::milliseconds(5));
        }
    }

    TempDir tmp;
    boost::asio::thread_pool blocking{2};
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
    std::shared_ptr<ManualClock> clock;
    std::filesystem::path contentRoot;
    std::shared_ptr<DavevaService> service;
    std::unique_ptr<DomainRig> rig;
};

// ---------------------------------------------------------------------------------------------
// Blobs

TEST_F(DavevaHubAlone, ABlobIsServedOnlyWhenItsBytesHashToItsIdentifier) {
    makeDavevaStore();
    const std::vector<std::uint8_t> manifest = remoteDavevaBytes("sealed manifest");
    const std::vector<std::uint8_t> shard = remoteDavevaBytes("payload shard");
    const std::string manifestID = DavevaShardStore::blobID(manifest);
    const std::string shardID = DavevaShardStore::blobID(shard);
    remoteDavevaWrite(blobFile("manifests", manifestID), manifest);
    remoteDavevaWrite(blobFile("objects", shardID), shard);

    EXPECT_EQ(run(hub().davevaManifestBlob(manifestID, remoteDavevaProject, "mac-a")), manifest);
    EXPECT_EQ(run(hub().davevaShardBlob(shardID, remoteDavevaProject, "mac-a")), shard);
    // The project in lower case names the same folder.
    std::string lower = remoteDavevaProject;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(run(hub().davevaShardBlob(shardID, lower, "mac-a")), shard);
    // Each kind is looked for in its own folder only.
    EXPECT_FALSE(run(hub().davevaShardBlob(manifestID, remoteDavevaProject, "mac-a")));
    EXPECT_FALSE(
        run(hub().davevaManifestBlob(shardID, std::string("1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), "mac-a")));
}

// Turning the relay off keeps Copies from a device reached only through it, and from none on a
// direct link; the heads, which carry no Copy, are still answered to both.
TEST_F(DavevaHubAlone, WithTheRelayTurnedOffNoBlobGoesToADeviceOnlyTheRelayReaches) {
    makeDavevaStore();
    const std::vector<std::uint8_t> manifest = remoteDavevaBytes("sealed manifest");
    const std::vector<std::uint8_t> shard = remoteDavevaBytes("payload shard");
    const std::string manifestID = DavevaShardStore::blobID(manifest);
    const std::string shardID = DavevaShardStore::blobID(shard);
    remoteDavevaWrite(blobFile("manifests", manifestID), manifest);
    remoteDavevaWrite(blobFile("objects", shardID), shard);
    onMain([&] {
        std::vector<PeerPresence> peers{
            PeerPresence{.deviceID = "mac-relay", .connected = true, .transport = SyncTransportHint::relay},
            PeerPresence{.deviceID = "mac-lan", .connected = true, .transport = SyncTransportHint::lan}};
        state().setMeshPeers(std::move(peers));
    });
    struct Row {
        std::optional<bool> relayAllowed;
        const char* device;
        bool served;
    } rows[] = {
        {std::nullopt, "mac-relay", true}, {true, "mac-relay", true},    {false, "mac-relay", false},
        {false, "mac-lan", true},          {false, "mac-unknown", true},
    };
    for (const Row& row : rows) {
        if (row.relayAllowed)
            settings().set(DavevaSettings::relayAllowedKey, *row.relayAllowed);
        else
            settings().remove(DavevaSettings::relayAllowedKey);
        const auto servedManifest =
            run(hub().davevaManifestBlob(manifestID, remoteDavevaProject, row.device));
        const auto servedShard = run(hub().davevaShardBlob(shardID, remoteDavevaProject, row.device));
        EXPECT_EQ(servedManifest.has_value(), row.served) << row.device;
        EXPECT_EQ(servedShard.has_value(), row.served) << row.device;
    }
}

TEST_F(DavevaHubAlone, ADamagedBlobIsQuarantinedAndNeverServed) {
    makeDavevaStore();
    const std::string id = DavevaShardStore::blobID(remoteDavevaBytes("what was sealed"));
    const std::filesystem::path file = blobFile("manifests", id);
    remoteDavevaWrite(file, remoteDavevaBytes("what the disk holds now"));
    const std::filesystem::path quarantined =
        contentRoot / remoteDavevaProject / "manifests" / "quarantine" / id;
    // A file of the same name already in quarantine is replaced.
    remoteDavevaWrite(quarantined, remoteDavevaBytes("older"));

    EXPECT_FALSE(run(hub().davevaManifestBlob(id, remoteDavevaProject, "mac-a")));
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(std::filesystem::exists(quarantined));
    std::ifstream in(quarantined);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "what the disk holds now");
    EXPECT_FALSE(run(hub().davevaManifestBlob(id, remoteDavevaProject, "mac-a"))) << "asked again";
}

TEST_F(DavevaHubAlone, IdentifiersAndProjectsOfAnyOtherFormTouchNoFile) {
    makeDavevaStore();
    const std::vector<std::uint8_t> bytes = remoteDavevaBytes("blob");
    const std::string id = DavevaShardStore::blobID(bytes);
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Files a careless lookup would find (and quarantine, since none hashes to its name).
    remoteDavevaWrite(blobFile("manifests", upper), bytes);
    remoteDavevaWrite(contentRoot / "secret", bytes);
    const std::string traversal = "../../../" + std::string(55, 'a');
    struct Case {
        const char* name;
        std::string id;
        std::string project;
    };
    const std::vector<Case> cases{
        {"upper-case digits", upper, remoteDavevaProject},
        {"one digit short", id.substr(1), remoteDavevaProject},
        {"a path", traversal, remoteDavevaProject},
        {"dots", std::string(62, 'a') + "..", remoteDavevaProject},
        {"a project that is no UUID", id, "../daveva"},
        {"an empty project", id, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(hub().davevaManifestBlob(c.id, c.project, "mac-a")));
        EXPECT_FALSE(run(hub().davevaShardBlob(c.id, c.project, "mac-a")));
    }
    EXPECT_TRUE(std::filesystem::exists(blobFile("manifests", upper)));
    EXPECT_FALSE(std::filesystem::exists(contentRoot / remoteDavevaProject / "manifests" / "quarantine"));
    EXPECT_TRUE(std::filesystem::exists(contentRoot / "secret"));
}

// ---------------------------------------------------------------------------------------------
// Locks

TEST_F(DavevaHubAlone, AnAcquireWithoutPathsIsCancelledAndRecordsNothing) {
    makeDavevaStore();
    for (const auto& paths :
         {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        EXPECT_EQ(run(hub().davevaLockAcquire(remoteDavevaRequest("remote-a", paths), "mac-a")),
                  DavevaLockDecisionMsg::Outcome::cancelled);
    }
    EXPECT_TRUE(remoteSessions().empty());
}

TEST_F(DavevaHubAlone, AWaitingChatIsKnownBeforeItsGrantAndANamedReleaseKeepsItsHolder) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    EXPECT_EQ(run(hub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"src/x.c"}), "mac-a")),
              Outcome::granted);
    EXPECT_EQ(remoteSessions().at(SessionID("remote-a")).deviceID, "mac-a");
    EXPECT_EQ(remoteSessions().at(SessionID("remote-a")).projectUUID, remoteDavevaProject);

    // The probe asks for the request's own paths, and for none when it names none.
    EXPECT_TRUE(run(hub().davevaLockWouldBlock(
        remoteDavevaRequest("remote-b", std::vector<std::string>{"src/x.c"}), "mac-b")));
    EXPECT_FALSE(run(hub().davevaLockWouldBlock(remoteDavevaRequest("remote-b", std::nullopt), "mac-b")));
    EXPECT_FALSE(run(hub().davevaLockWouldBlock(
        remoteDavevaRequest("remote-b", std::vector<std::string>{"src/y.c"}), "mac-b")));

    auto waiting =
        startAcquire(remoteDavevaRequest("remote-b", std::vector<std::string>{"src/x.c"}), "mac-b");
    drain();
    EXPECT_FALSE(waiting->outcome) << "src/x.c is still held";
    ASSERT_TRUE(remoteSessions().contains(SessionID("remote-b")));
    EXPECT_EQ(remoteSessions().at(SessionID("remote-b")).deviceID, "mac-b");

    // An empty list is a release of named paths too: nothing goes, the chat stays known.
    run(hub().davevaLockRelease(remoteDavevaRequest("remote-a", std::vector<std::string>{}), "mac-a"));
    drain();
    EXPECT_FALSE(waiting->outcome);
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-a")));

    run(hub().davevaLockRelease(remoteDavevaRequest("remote-a", std::vector<std::string>{"src/x.c"}),
                                "mac-a"));
    drain();
    EXPECT_EQ(waiting->outcome, Outcome::granted);
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_TRUE(run(locks()->heldPaths(SessionID("remote-a"))).empty());
    EXPECT_EQ(run(locks()->heldPaths(SessionID("remote-b"))), std::vector<std::string>{"src/x.c"});
}

asio::awaitable<void> remoteDavevaSlowLedger(std::shared_ptr<std::vector<DavevaLockLedgerRecord>> into,
                                             asio::any_io_executor executor, DavevaLockLedgerRecord record) {
    asio::steady_timer timer(executor, std::chrono::milliseconds(60));
    co_await timer.async_wait(asio::use_awaitable);
    into->push_back(std::move(record));
}

TEST_F(DavevaHubAlone, AReleaseOfEverythingForgetsTheChatOnlyOnceTheLedgerHoldsIt) {
    makeDavevaStore();
    auto ledger = std::make_shared<std::vector<DavevaLockLedgerRecord>>();
    run(locks()->setLedgerAppend([ledger, executor = io().get_executor()](DavevaLockLedgerRecord record) {
        return remoteDavevaSlowLedger(ledger, executor, std::move(record));
    }));
    ASSERT_EQ(run(hub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"a.c", "b.c"}), "mac-a")),
              DavevaLockDecisionMsg::Outcome::granted);
    ASSERT_TRUE(remoteSessions().contains(SessionID("remote-a")));

    // Another computer cannot give back what this one took.
    run(hub().davevaLockRelease(remoteDavevaRequest("remote-a", std::nullopt), "someone else"));
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("remote-a"))).size(), 2u);
    EXPECT_TRUE(ledger->empty() || std::none_of(ledger->begin(), ledger->end(), [](const auto& record) {
                    return record.kind == DavevaLockEvent::Kind::released;
                }));

    run(hub().davevaLockRelease(remoteDavevaRequest("remote-a", std::nullopt), "mac-a"));
    EXPECT_FALSE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_TRUE(run(locks()->heldPaths(SessionID("remote-a"))).empty());
    const bool released =
        std::any_of(ledger->begin(), ledger->end(), [](const DavevaLockLedgerRecord& record) {
            return record.kind == DavevaLockEvent::Kind::released && record.session == SessionID("remote-a");
        });
    EXPECT_TRUE(released) << "the release was not in the ledger when the chat was forgotten";
    drain();

    // A chat that was never known leaves the others as they are.
    ASSERT_EQ(run(hub().davevaLockAcquire(remoteDavevaRequest("remote-c", std::vector<std::string>{"c.c"}),
                                          "mac-c")),
              DavevaLockDecisionMsg::Outcome::granted);
    run(hub().davevaLockRelease(remoteDavevaRequest("remote-never", std::nullopt), "mac-c"));
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-c")));
}

TEST_F(DavevaHubAlone, ACancelledAcquireForgetsTheChatOnlyWhenItHoldsNothing) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    // The holder every waiter queues behind.
    ASSERT_EQ(run(hub().davevaLockAcquire(
                  remoteDavevaRequest("remote-holder", std::vector<std::string>{"b.c"}), "mac-h")),
              Outcome::granted);
    // One waiter holds another path already, the other holds nothing.
    ASSERT_EQ(run(hub().davevaLockAcquire(
                  remoteDavevaRequest("remote-holding", std::vector<std::string>{"a.c"}), "mac-1")),
              Outcome::granted);
    auto holding =
        startAcquire(remoteDavevaRequest("remote-holding", std::vector<std::string>{"b.c"}), "mac-1");
    auto bare = startAcquire(remoteDavevaRequest("remote-bare", std::vector<std::string>{"b.c"}), "mac-2");
    drain();
    ASSERT_FALSE(holding->outcome);
    ASSERT_FALSE(bare->outcome);

    // Both waiters are found dead at the next grant pass: their requests are dropped.
    run(locks()->setReapCheck(
        [](SessionID id) -> asio::awaitable<bool> { co_return id != SessionID("remote-holder"); }));
    run(locks()->poll(LockDomain{"main"}));
    drain();
    EXPECT_EQ(holding->outcome, Outcome::cancelled);
    EXPECT_EQ(bare->outcome, Outcome::cancelled);
    const auto known = remoteSessions();
    EXPECT_TRUE(known.contains(SessionID("remote-holding"))) << "it still holds a.c";
    EXPECT_FALSE(known.contains(SessionID("remote-bare")));
    EXPECT_TRUE(known.contains(SessionID("remote-holder")));
}

// A computer's first request for a new chat can arrive before its presence has listed the chat
// here: the request waits for the mesh to name the chat's computer, and is decided by what it
// names; a chat no computer names for the whole wait is refused at its end, and not before.
TEST_F(DavevaHubAlone, ARequestForAChatNobodyListsYetWaitsForTheMeshToNameItsComputer) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    const auto step = [&](std::chrono::milliseconds by) {
        clock->advance(std::chrono::nanoseconds(by).count());
        for (int i = 0; i < 3; ++i) {
            io().restart();
            io().poll();
        }
    };
    struct Case {
        const char* name;
        const char* chat;
        // Who lists the chat a second into the wait; nobody when empty.
        const char* listedBy;
        Outcome outcome;
    };
    const std::vector<Case> cases{
        {"listed by the asker", "late-x", "mac-x", Outcome::granted},
        {"listed by another computer", "late-a", "mac-a", Outcome::cancelled},
        {"listed by nobody", "late-none", "", Outcome::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("src/") + c.chat + ".c";
        std::shared_ptr<Pending> pending =
            startAcquire(remoteDavevaRequest(c.chat, std::vector<std::string>{path}), "mac-x");
        step(std::chrono::milliseconds(0));
        for (int look = 0; look < 5; ++look)
            step(std::chrono::milliseconds(200));
        EXPECT_FALSE(pending->outcome) << "decided before the mesh named the chat's computer";
        if (*c.listedBy) listMeshChats({{"mac-a", {"remote-a"}}, {c.listedBy, {c.chat}}});
        // Up to 19.8 s into the wait a chat nobody names is still waiting; at 20 s it is refused.
        for (int look = 0; look < 94 && !pending->outcome; ++look)
            step(std::chrono::milliseconds(200));
        if (!*c.listedBy) {
            EXPECT_FALSE(pending->outcome) << "refused before the wait was over";
            step(std::chrono::milliseconds(200));
        }
        drain();
        EXPECT_EQ(pending->outcome, std::optional<Outcome>(c.outcome));
        const std::vector<std::string> held = run(locks()->heldPaths(SessionID(c.chat)));
        EXPECT_EQ(std::find(held.begin(), held.end(), path) != held.end(), c.outcome == Outcome::granted);
        EXPECT_EQ(remoteSessions().contains(SessionID(c.chat)), c.outcome == Outcome::granted);
    }
}

} // namespace
} // namespace morvane::testing
