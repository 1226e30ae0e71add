// Daveva for the mesh as the store serves it over what its start-up brought back: a peer's lock
// requests in the name of a chat of this computer or one it moved, the locks another computer
// took recovered after a restart, the producer's ticker over the live chats, and its head hooks
// on the store's stream to the connected devices.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "DavevaHub/RemoteDavevaRecords.h"
#include "MeshStoreSupport/RemoteReadsRig.h"
#include "MeshStoreSupport/RemoteReadsTestAccess.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "Support/ManualClock.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;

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
        std::vector<PeerPresence> peers = remoteDavevaPeers(lists);
        onMain([&] { store->setMeshPeers(std::move(peers)); });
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
// Locks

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
        EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(
                      remoteDavevaRequest(c.chat, std::vector<std::string>{path}), c.from)),
                  c.outcome);
        const std::vector<std::string> held = run(locks()->heldPaths(SessionID(c.chat)));
        EXPECT_EQ(std::find(held.begin(), held.end(), path) != held.end(), c.outcome == Outcome::granted);
        EXPECT_EQ(remoteSessions().contains(SessionID(c.chat)), c.outcome == Outcome::granted);
    }

    // A request that will be refused is not first reported as queued behind a holder.
    EXPECT_FALSE(run(store->davevaHub().davevaLockWouldBlock(
        remoteDavevaRequest("remote-a", std::vector<std::string>{"src/remote-x-mac-x.c"}), "mac-x")));

    // Nor can it give back what a chat running here holds, by name or all at once.
    run(store->davevaHub().davevaLockRelease(
        remoteDavevaRequest("chat-here", std::vector<std::string>{"src/here.c"}), "mac-x"));
    run(store->davevaHub().davevaLockRelease(remoteDavevaRequest("chat-here", std::nullopt), "mac-x"));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("chat-here"))), std::vector<std::string>{"src/here.c"});
}

TEST_F(RemoteDavevaTest, TheComputerThatTookAChatsLocksAloneSpeaksForItAfterARestart) {
    makeDavevaStore();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    ASSERT_EQ(run(store->davevaHub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"a.c"}), "mac-a")),
              Outcome::granted);

    TearDown();
    makeDavevaStore();
    // Before mac-a is back in the mesh, mac-x lists its chat.
    listMeshChats({{"mac-x", {"remote-a"}}});
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"b.c"}), "mac-x")),
              Outcome::cancelled);
    EXPECT_FALSE(remoteSessions().contains(SessionID("remote-a")));
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"b.c"}), "mac-a")),
              Outcome::granted);
    run(store->davevaHub().davevaLockRelease(remoteDavevaRequest("remote-a", std::nullopt), "mac-x"));
    EXPECT_EQ(run(locks()->heldPaths(SessionID("remote-a"))), std::vector<std::string>{"b.c"});

    // Once it gave everything back, the chat's name is the mesh's to say again.
    run(store->davevaHub().davevaLockRelease(remoteDavevaRequest("remote-a", std::nullopt), "mac-a"));
    EXPECT_TRUE(run(locks()->heldPaths(SessionID("remote-a"))).empty());
    TearDown();
    makeDavevaStore();
    listMeshChats({{"mac-x", {"remote-a"}}});
    EXPECT_EQ(run(store->davevaHub().davevaLockAcquire(
                  remoteDavevaRequest("remote-a", std::vector<std::string>{"c.c"}), "mac-x")),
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
