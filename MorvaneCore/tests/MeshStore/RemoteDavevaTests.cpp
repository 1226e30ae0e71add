// Daveva for the mesh as the store serves it: blobs read from a real content store on disk and
// checked against their identifiers, file locks arbitrated by the store's real lock manager for
// other computers' chats, and the producer's ticker and head hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MeshStoreSupport/RemoteReadsRig.h"
#include "MeshStoreSupport/RemoteReadsTestAccess.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "Support/ManualClock.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* remoteDavevaProject = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

std::vector<std::uint8_t> remoteDavevaBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

void remoteDavevaWrite(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The service as the producer sees it: every tick and the time it was given are kept.
class RemoteDavevaRecordingService final : public DavevaService {
public:
    using DavevaService::DavevaService;
    asio::awaitable<void> tick(std::vector<SessionInput> sessions, Date now) override {
        ticks.push_back(now);
        tickedSessions.push_back(sessions.size());
        co_return;
    }
    std::vector<Date> ticks;
    std::vector<std::size_t> tickedSessions;
};

class RemoteDavevaTest : public RemoteReadsRig {
protected:
    void makeDavevaStore() {
        AppStore::Arguments arguments = storeArguments();
        clock = std::make_shared<ManualClock>(io.get_executor());
        arguments.monotonicClock = clock;
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        contentRoot = tmp.path / "daveva";
        DavevaService::Configuration configuration;
        configuration.root = contentRoot;
        configuration.blocking = blocking.get_executor();
        service = std::make_shared<RemoteDavevaRecordingService>(std::move(configuration));
        AppStore::LazyBuilders lazy;
        lazy.davevaService = [s = service]() -> std::shared_ptr<DavevaService> { return s; };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        load();
        onMain([&] {
            stream = store->broadcasts();
            channel = store->syncBroadcastContinuation();
        });
        // Each other computer runs the chats it asks locks for.
        listMeshChats({{"mac-a", {"remote-a"}},
                       {"mac-b", {"remote-b"}},
                       {"mac-c", {"remote-c"}},
                       {"mac-h", {"remote-holder"}},
                       {"mac-1", {"remote-holding"}},
                       {"mac-2", {"remote-bare"}}});
    }

    // The chats each connected computer lists as its own, in place of what the mesh said before.
    void listMeshChats(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
        std::vector<PeerPresence> peers;
        for (const auto& [device, chats] : lists) {
            PeerPresence peer{.deviceID = device, .connected = true};
            for (const std::string& chat : chats)
                peer.sessions.push_back(wire::SessionSummary{.sessionID = SessionID(chat)});
            peers.push_back(std::move(peer));
        }
        onMain([&] { store->setMeshPeers(std::move(peers)); });
    }

    std::filesystem::path blobFile(const char* folder, const std::string& id) const {
        return contentRoot / remoteDavevaProject / folder / id.substr(0, 2) / id;
    }

    static DavevaLockRequest request(const std::string& session,
                                     std::optional<std::vector<std::string>> paths,
                                     std::optional<std::vector<DavevaHead>> heads = std::nullopt) {
        return DavevaLockRequest{.requestID = "r-" + session,
                                 .projectUUID = remoteDavevaProject,
                                 .domainRef = "main",
                                 .sessionID = session,
                                 .paths = std::move(paths),
                                 .requiredHeads = std::move(heads)};
    }
    std::map<SessionID, AppStore::RemoteLockSession> remoteSessions() {
        std::map<SessionID, AppStore::RemoteLockSession> all;
        onMain([&] { all = store->remoteLockSessions(); });
        return all;
    }
    std::shared_ptr<DavevaLockManager> locks() {
        std::shared_ptr<DavevaLockManager> manager;
        onMain([&] { manager = store->lockManager(); });
        return manager;
    }

    // An acquire left running on the main loop; `outcome` is set once it ends.
    struct Pending {
        std::optional<DavevaLockDecisionMsg::Outcome> outcome;
    };
    std::shared_ptr<Pending> startAcquire(DavevaLockRequest lockRequest, std::string from) {
        auto pending = std::make_shared<Pending>();
        asio::co_spawn(io, store->davevaHub().davevaLockAcquire(std::move(lockRequest), std::move(from)),
                       [pending](std::exception_ptr, DavevaLockDecisionMsg::Outcome outcome) {
                           pending->outcome = outcome;
                       });
        return pending;
    }
    void drain() {
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<ManualClock> clock;
    std::filesystem::path contentRoot;
    std::shared_ptr<RemoteDavevaRecordingService> service;
};

// ---------------------------------------------------------------------------------------------
// Blobs

TEST_F(RemoteDavevaTest, ABlobIsServedOnlyWhenItsBytesHashToItsIdentifier) {
    makeDavevaStore();
    const std::vector<std::uint8_t> manifest = remoteDavevaBytes("sealed manifest");
    const std::vector<std::uint8_t> shard = remoteDavevaBytes("payload shard");
    const std::string manifestID = DavevaShardStore::blobID(manifest);
    const std::string shardID = DavevaShardStore::blobID(shard);
    remoteDavevaWrite(blobFile("manifests", manifestID), manifest);
    remoteDavevaWrite(blobFile("objects", shardID), shard);

    EXPECT_EQ(run(store->davevaHub().davevaManifestBlob(manifestID, remoteDavevaProject, "mac-a")), manifest);
    EXPECT_EQ(run(store->davevaHub().davevaShardBlob(shardID, remoteDavevaProject, "mac-a")), shard);
    // The project in lower case names the same folder.
    std::string lower = remoteDavevaProject;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(run(store->davevaHub().davevaShardBlob(shardID, lower, "mac-a")), shard);
    // Each kind is looked for in its own folder only.
    EXPECT_FALSE(run(store->davevaHub().davevaShardBlob(manifestID, remoteDavevaProject, "mac-a")));
    EXPECT_FALSE(run(store->davevaHub().davevaManifestBlob(
        shardID, std::string("1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), "mac-a")));
}

// Turning the relay off keeps Copies from a device reached only through it, and from none on a
// direct link; the heads, which carry no Copy, are still answered to both.
TEST_F(RemoteDavevaTest, WithTheRelayTurnedOffNoBlobGoesToADeviceOnlyTheRelayReaches) {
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
        store->setMeshPeers(std::move(peers));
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
            settings.set(DavevaSettings::relayAllowedKey, *row.relayAllowed);
        else
            settings.remove(DavevaSettings::relayAllowedKey);
        const auto servedManifest =
            run(store->davevaHub().davevaManifestBlob(manifestID, remoteDavevaProject, row.device));
        const auto servedShard =
            run(store->davevaHub().davevaShardBlob(shardID, remoteDavevaProject, row.device));
        EXPECT_EQ(servedManifest.has_value(), row.served) << row.device;
        EXPECT_EQ(servedShard.has_value(), row.served) << row.device;
    }
}

TEST_F(RemoteDavevaTest, ADamagedBlobIsQuarantinedAndNeverServed) {
    makeDavevaStore();
    const std::string id = DavevaShardStore::blobID(remoteDavevaBytes("what was sealed"));
    const std::filesystem::path file = blobFile("manifests", id);
    remoteDavevaWrite(file, remoteDavevaBytes("what the disk holds now"));
    const std::filesystem::path quarantined =
        contentRoot / remoteDavevaProject / "manifests" / "quarantine" / id;
    // A file of the same name already in quarantine is replaced.
    remoteDavevaWrite(quarantined, remoteDavevaBytes("older"));

    EXPECT_FALSE(run(store->davevaHub().davevaManifestBlob(id, remoteDavevaProject, "mac-a")));
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(std::filesystem::exists(quarantined));
    std::ifstream in(quarantined);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "what the disk holds now");
    EXPECT_FALSE(run(store->davevaHub().davevaManifestBlob(id, remoteDavevaProject, "mac-a")))
        << "asked again";
}

TEST_F(RemoteDavevaTest, IdentifiersAndProjectsOfAnyOtherFormTouchNoFile) {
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
        EXPECT_FALSE(run(store->davevaHub().davevaManifestBlob(c.id, c.project, "mac-a")));
        EXPECT_FALSE(run(store->davevaHub().davevaShardBlob(c.id, c.project, "mac-a")));
    }
    EXPECT_TRUE(std::filesystem::exists(blobFile("manifests", upper)));
    EXPECT_FALSE(std::filesystem::exists(contentRoot / remoteDavevaProject / "manifests" / "quarantine"));
    EXPECT_TRUE(std::filesystem::exists(contentRoot / "secret"));
}

// ---------------------------------------------------------------------------------------------
// Locks

TEST_F(RemoteDavevaTest, AnAcquireWithoutPathsIsCancelledAndRecordsNothing) {
    makeDavevaStore();
    for (const auto& paths :
         {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-a", paths), "mac-a")),
                  DavevaLockDecisionMsg::Outcome::cancelled);
    }
    EXPECT_TRUE(remoteSessions().empty());
}

TEST_F(RemoteDavevaTest, AWaitingChatIsKnownBeforeItsGrantAndANamedReleaseKeepsItsHolder) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(
                  request("remote-a", std::vector<std::string>{"src/x.c"}), "mac-a")),
              Outcome::granted);
    EXPECT_EQ(remoteSessions().at(SessionID("remote-a")).deviceID, "mac-a");
    EXPECT_EQ(remoteSessions().at(SessionID("remote-a")).projectUUID, remoteDavevaProject);

    // The probe asks for the request's own paths, and for none when it names none.
    EXPECT_TRUE(run(store->davevaHub().davevaLockWouldBlock(
        request("remote-b", std::vector<std::string>{"src/x.c"}), "mac-b")));
    EXPECT_FALSE(run(store->davevaHub().davevaLockWouldBlock(request("remote-b", std::nullopt), "mac-b")));
    EXPECT_FALSE(run(store->davevaHub().davevaLockWouldBlock(
        request("remote-b", std::vector<std::string>{"src/y.c"}), "mac-b")));

    auto waiting = startAcquire(request("remote-b", std::vector<std::string>{"src/x.c"}), "mac-b");
    drain();
    EXPECT_FALSE(waiting->outcome) << "src/x.c is still held";
    ASSERT_TRUE(remoteSessions().contains(SessionID("remote-b")));
    EXPECT_EQ(remoteSessions().at(SessionID("remote-b")).deviceID, "mac-b");

    // An empty list is a release of named paths too: nothing goes, the chat stays known.
    run(store->davevaHub().davevaLockRelease(request("remote-a", std::vector<std::string>{}), "mac-a"));
    drain();
    EXPECT_FALSE(waiting->outcome);
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-a")));

    run(store->davevaHub().davevaLockRelease(request("remote-a", std::vector<std::string>{"src/x.c"}),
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

TEST_F(RemoteDavevaTest, AReleaseOfEverythingForgetsTheChatOnlyOnceTheLedgerHoldsIt) {
    makeDavevaStore();
    auto ledger = std::make_shared<std::vector<DavevaLockLedgerRecord>>();
    run(locks()->setLedgerAppend([ledger, executor = io.get_executor()](DavevaLockLedgerRecord record) {
        return remoteDavevaSlowLedger(ledger, executor, std::move(record));
    }));
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(
                  request("remote-a", std::vector<std::string>{"a.c", "b.c"}), "mac-a")),
              DavevaLockDecisionMsg::Outcome::granted);
    ASSERT_TRUE(remoteSessions().contains(SessionID("remote-a")));

    // Another computer cannot give back what this one took.
    run(store->davevaHub().davevaLockRelease(request("remote-a", std::nullopt), "someone else"));
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("remote-a"))).size(), 2u);
    EXPECT_TRUE(ledger->empty() || std::none_of(ledger->begin(), ledger->end(), [](const auto& record) {
                    return record.kind == DavevaLockEvent::Kind::released;
                }));

    run(store->davevaHub().davevaLockRelease(request("remote-a", std::nullopt), "mac-a"));
    EXPECT_FALSE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_TRUE(run(locks()->heldPaths(SessionID("remote-a"))).empty());
    const bool released =
        std::any_of(ledger->begin(), ledger->end(), [](const DavevaLockLedgerRecord& record) {
            return record.kind == DavevaLockEvent::Kind::released && record.session == SessionID("remote-a");
        });
    EXPECT_TRUE(released) << "the release was not in the ledger when the chat was forgotten";
    drain();

    // A chat that was never known leaves the others as they are.
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-c", std::vector<std::string>{"c.c"}),
                                                       "mac-c")),
              DavevaLockDecisionMsg::Outcome::granted);
    run(store->davevaHub().davevaLockRelease(request("remote-never", std::nullopt), "mac-c"));
    EXPECT_TRUE(remoteSessions().contains(SessionID("remote-c")));
}

TEST_F(RemoteDavevaTest, ACancelledAcquireForgetsTheChatOnlyWhenItHoldsNothing) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    // The holder every waiter queues behind.
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(
                  request("remote-holder", std::vector<std::string>{"b.c"}), "mac-h")),
              Outcome::granted);
    // One waiter holds another path already, the other holds nothing.
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(
                  request("remote-holding", std::vector<std::string>{"a.c"}), "mac-1")),
              Outcome::granted);
    auto holding = startAcquire(request("remote-holding", std::vector<std::string>{"b.c"}), "mac-1");
    auto bare = startAcquire(request("remote-bare", std::vector<std::string>{"b.c"}), "mac-2");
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

TEST_F(RemoteDavevaTest, APeerTakesAndGivesBackLocksOnlyInTheNameOfAChatItOwns) {
    // A chat of this computer, holding a path here.
    saveChatWithEvents("chat-here", 1);
    // A chat this computer moved to mac-m, which does not list it yet.
    Session moved =
        writtenChat("chat-moved", SessionStatus::idle, [](TranscriptWriter&, const SessionID&) {});
    moved.movedToDeviceID = "mac-m";
    moved.movedAt = Date::fromUnixSeconds(1'700'000'100);
    database->saveSession(moved);
    makeDavevaStore();
    // mac-x claims the chat running here, as well as its own.
    listMeshChats({{"mac-a", {"remote-a"}}, {"mac-x", {"chat-here", "remote-x"}}});
    ASSERT_EQ(run(locks()->acquire(SessionID("chat-here"), LockDomain{"main"}, {"src/here.c"})).kind,
              AcquireOutcome::Kind::granted);

    using Outcome = DavevaLockDecisionMsg::Outcome;
    struct Case {
        const char* name;
        const char* chat;
        const char* from;
        Outcome outcome;
    };
    const std::vector<Case> cases{
        {"a chat running here", "chat-here", "mac-x", Outcome::cancelled},
        {"a chat another computer lists", "remote-a", "mac-x", Outcome::cancelled},
        {"a chat this computer moved elsewhere", "chat-moved", "mac-x", Outcome::cancelled},
        {"a chat the asker lists", "remote-x", "mac-x", Outcome::granted},
        {"a chat this computer moved to the asker", "chat-moved", "mac-m", Outcome::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("src/") + c.chat + "-" + c.from + ".c";
        EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(request(c.chat, std::vector<std::string>{path}),
                                                           c.from)),
                  c.outcome);
        const std::vector<std::string> held = run(locks()->heldPaths(SessionID(c.chat)));
        EXPECT_EQ(std::find(held.begin(), held.end(), path) != held.end(), c.outcome == Outcome::granted);
        EXPECT_EQ(remoteSessions().contains(SessionID(c.chat)), c.outcome == Outcome::granted);
    }

    // A request that will be refused is not first reported as queued behind a holder.
    EXPECT_FALSE(run(store->davevaHub().davevaLockWouldBlock(
        request("remote-a", std::vector<std::string>{"src/remote-x-mac-x.c"}), "mac-x")));

    // Nor can it give back what a chat running here holds, by name or all at once.
    run(store->davevaHub().davevaLockRelease(request("chat-here", std::vector<std::string>{"src/here.c"}),
                                             "mac-x"));
    run(store->davevaHub().davevaLockRelease(request("chat-here", std::nullopt), "mac-x"));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("chat-here"))), std::vector<std::string>{"src/here.c"});
}

// A computer's first request for a new chat can arrive before its presence has listed the chat
// here: the request waits for the mesh to name the chat's computer, and is decided by what it
// names; a chat no computer names for the whole wait is refused at its end, and not before.
TEST_F(RemoteDavevaTest, ARequestForAChatNobodyListsYetWaitsForTheMeshToNameItsComputer) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    const auto step = [&](std::chrono::milliseconds by) {
        clock->advance(std::chrono::nanoseconds(by).count());
        for (int i = 0; i < 3; ++i) {
            io.restart();
            io.poll();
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
            startAcquire(request(c.chat, std::vector<std::string>{path}), "mac-x");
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

TEST_F(RemoteDavevaTest, TheComputerThatTookAChatsLocksAloneSpeaksForItAfterARestart) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-a", std::vector<std::string>{"a.c"}),
                                                       "mac-a")),
              Outcome::granted);

    TearDown();
    makeDavevaStore();
    // Before mac-a is back in the mesh, mac-x lists its chat.
    listMeshChats({{"mac-x", {"remote-a"}}});
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-a", std::vector<std::string>{"b.c"}),
                                                       "mac-x")),
              Outcome::cancelled);
    EXPECT_FALSE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-a", std::vector<std::string>{"b.c"}),
                                                       "mac-a")),
              Outcome::granted);
    run(store->davevaHub().davevaLockRelease(request("remote-a", std::nullopt), "mac-x"));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("remote-a"))), std::vector<std::string>{"b.c"});

    // Once it gave everything back, the chat's name is the mesh's to say again.
    run(store->davevaHub().davevaLockRelease(request("remote-a", std::nullopt), "mac-a"));
    EXPECT_TRUE(run(locks()->heldPaths(SessionID("remote-a"))).empty());
    TearDown();
    makeDavevaStore();
    listMeshChats({{"mac-x", {"remote-a"}}});
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(request("remote-a", std::vector<std::string>{"c.c"}),
                                                       "mac-x")),
              Outcome::granted);
}

// ---------------------------------------------------------------------------------------------
// The producer

DavevaHead remoteDavevaHead(std::uint64_t seq, DavevaStreamKind stream = DavevaStreamKind::worktreeSnapshot) {
    DavevaHead head;
    head.key = DavevaStreamKey{remoteDavevaProject, stream, std::string("chat")};
    head.manifestID = std::string(64, 'a');
    head.ownerGeneration = 1;
    head.snapshotSeq = seq;
    return head;
}

TEST_F(RemoteDavevaTest, TheTickerTicksTenSecondsAfterTheStartAndAfterEachTickOnce) {
    saveChatWithEvents("live", 1);
    makeDavevaStore();
    onMain([&] { store->davevaHub().startDavevaProducer(); });
    drain();
    EXPECT_TRUE(service->ticks.empty()) << "no tick at once";
    clock->advance(std::chrono::nanoseconds(std::chrono::milliseconds(9'999)).count());
    drain();
    EXPECT_TRUE(service->ticks.empty());
    clock->advance(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count());
    drain();
    ASSERT_EQ(service->ticks.size(), 1u);
    // The store's own date goes with the tick.
    EXPECT_EQ(service->ticks[0], Date::fromUnixSeconds(1'800'000'000));

    // A second start keeps the one ticker.
    std::optional<TaskHandle> first;
    onMain([&] {
        first = AppStoreRemoteReadsTestAccess::ticker(*store);
        store->davevaHub().startDavevaProducer();
        EXPECT_EQ(AppStoreRemoteReadsTestAccess::ticker(*store), first);
    });
    clock->advance(std::chrono::nanoseconds(std::chrono::seconds(10)).count());
    drain();
    EXPECT_EQ(service->ticks.size(), 2u);
    onMain([&] { first->cancel(); });
    drain();
}

TEST_F(RemoteDavevaTest, EachHookBroadcastsItsOwnCaseWhileBroadcastsFlowAndNothingAfterTheStoreIsGone) {
    makeDavevaStore();
    onMain([&] { store->davevaHub().startDavevaProducer(); });
    onMain([&] {
        service->announceHead(remoteDavevaHead(1));
        service->announceLockLedgerHead(remoteDavevaHead(2, DavevaStreamKind::lock));
        // Started again, the producer installs nothing twice: each head still goes out once.
        store->davevaHub().startDavevaProducer();
        service->announceHead(remoteDavevaHead(3));
    });
    const std::vector<HostBroadcast> sent = broadcastsSoFar();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_TRUE(sent[0].is<HostBroadcast::DavevaHeadAdvanced>());
    EXPECT_EQ(*sent[0].payloadIf<HostBroadcast::DavevaHeadAdvanced>(), remoteDavevaHead(1));
    ASSERT_TRUE(sent[1].is<HostBroadcast::DavevaLockLedgerAdvanced>());
    EXPECT_EQ(*sent[1].payloadIf<HostBroadcast::DavevaLockLedgerAdvanced>(),
              remoteDavevaHead(2, DavevaStreamKind::lock));
    EXPECT_TRUE(sent[2].is<HostBroadcast::DavevaHeadAdvanced>());

    // With remote access off the head is dropped, not kept for a later stream.
    onMain([&] {
        store->setSyncBroadcastContinuation(nullptr);
        service->announceHead(remoteDavevaHead(4));
        stream = store->broadcasts();
        channel = store->syncBroadcastContinuation();
    });
    EXPECT_TRUE(broadcastsSoFar().empty());

    onMain([&] { AppStoreRemoteReadsTestAccess::ticker(*store)->cancel(); });
    drain();
    std::weak_ptr<AppStore> weak = store;
    TearDown();
    EXPECT_TRUE(weak.expired()) << "the service's hooks keep the store alive";
    service->announceHead(remoteDavevaHead(5));
    service->announceLockLedgerHead(remoteDavevaHead(6));
}

} // namespace
} // namespace morvane::testing
