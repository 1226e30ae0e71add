// The sync coordinator between two real content stores: this computer's, and a peer's served
// through a scripted transport that logs every request and can withhold, damage or hold back
// what it serves. Chains, partial fetches completed later, announcements that overstate their
// place, the relay gate, more announcements than slots, and durability.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSyncCoordinator.h"
#include "MorvaneCore/Platform/Log.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using DavevaSyncTestBytes = DavevaShardStore::Bytes;
using Coordinator = DavevaSyncCoordinator;

constexpr const char* davevaSyncProject = "0C9B8A7D-6E5F-4A3B-8C2D-1E0F9A8B7C6D";

template <class T> T davevaSyncRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

DavevaStreamKey davevaSyncKey(std::optional<std::string> session,
                              DavevaStreamKind stream = DavevaStreamKind::worktreeSnapshot) {
    return DavevaStreamKey{
        .projectUUID = davevaSyncProject, .stream = stream, .sessionID = std::move(session)};
}

// One request the transport was asked, as "<peer> <kind> <ids...>".
std::string davevaSyncRequest(const std::string& peer, const std::string& kind,
                              const std::vector<std::string>& ids) {
    std::string line = peer + " " + kind;
    for (const std::string& id : ids)
        line += " " + id.substr(0, 8);
    return line;
}

// The far side: peers served from their own stores, and what each does wrong.
struct DavevaSyncPeers {
    struct Peer {
        DavevaShardStore* store = nullptr; // none: knows nothing
        Coordinator::TransportClass link = Coordinator::TransportClass::direct;
        std::set<std::string> withheld;                     // never delivered
        std::map<std::string, DavevaSyncTestBytes> damaged; // delivered as these bytes instead
        std::optional<std::vector<DavevaHead>> heads;       // answered instead of the store's
        bool askable = true;
    };
    std::map<std::string, Peer> peers;
    std::vector<std::string> requests;
    // While set, every manifest request waits until released.
    bool holding = false;
    std::vector<std::shared_ptr<asio::steady_timer>> held;
    std::size_t mostHeld = 0;
    std::function<void()> onHeld;

    void release() {
        holding = false;
        for (const auto& timer : held)
            timer->cancel();
        held.clear();
    }

    static asio::awaitable<std::optional<std::vector<DavevaHead>>>
    heads(DavevaSyncPeers* self, std::optional<std::string> project, std::string peer) {
        self->requests.push_back(peer + " heads");
        Peer& far = self->peers[peer];
        if (!far.askable) co_return std::nullopt;
        if (far.heads) co_return far.heads;
        std::vector<DavevaHead> list;
        if (far.store) {
            auto read = far.store->heads(project.value_or(davevaSyncProject));
            for (auto& [key, head] : co_await std::move(read))
                list.push_back(head);
        }
        co_return list;
    }

    static asio::awaitable<Coordinator::Blobs> blobs(DavevaSyncPeers* self, DavevaShardStore::BlobKind kind,
                                                     std::vector<std::string> ids, std::string project,
                                                     std::string peer) {
        const bool manifests = kind == DavevaShardStore::BlobKind::manifest;
        self->requests.push_back(davevaSyncRequest(peer, manifests ? "manifests" : "shards", ids));
        if (manifests && self->holding) {
            auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                              asio::steady_timer::time_point::max());
            self->held.push_back(timer);
            self->mostHeld = std::max(self->mostHeld, self->held.size());
            if (self->onHeld) self->onHeld();
            boost::system::error_code ignored;
            // Released by this very request: the timer was cancelled before its wait began.
            if (self->holding) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        Coordinator::Blobs got;
        Peer& far = self->peers[peer];
        if (!far.store) co_return got;
        for (const std::string& id : ids) {
            if (const auto bad = far.damaged.find(id); bad != far.damaged.end()) {
                got[id] = bad->second;
                continue;
            }
            if (far.withheld.contains(id)) continue;
            auto read = far.store->verifiedBlob(kind, project, id);
            if (std::optional<DavevaSyncTestBytes> blob = co_await std::move(read))
                got[id] = std::move(*blob);
        }
        co_return got;
    }

    static asio::awaitable<Coordinator::TransportClass> link(DavevaSyncPeers* self, std::string peer) {
        self->requests.push_back(peer + " link");
        co_return self->peers[peer].link;
    }

    Coordinator::PeerTransport transport() {
        return Coordinator::PeerTransport{
            .fetchHeads =
                [this](std::optional<std::string> project, std::string peer) {
                    return heads(this, std::move(project), std::move(peer));
                },
            .fetchManifests =
                [this](std::vector<std::string> ids, std::string project, std::string peer) {
                    return blobs(this, DavevaShardStore::BlobKind::manifest, std::move(ids),
                                 std::move(project), std::move(peer));
                },
            .fetchShards =
                [this](std::vector<std::string> ids, std::string project, std::string peer) {
                    return blobs(this, DavevaShardStore::BlobKind::shard, std::move(ids), std::move(project),
                                 std::move(peer));
                },
            .transportClass = [this](std::string peer) { return link(this, std::move(peer)); },
        };
    }
};

struct DavevaSyncCoordinatorTest : ::testing::Test {
    testing::TempDir tmp{"daveva-sync"};
    asio::thread_pool pool{2};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x33)};
    DavevaCrypto crypto{key};
    bool haveKey = true;
    // The keys of other computers both stores open with besides their own.
    std::vector<DavevaCrypto::ProjectKey> alsoOpens;
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::KeyRing> {
        if (!haveKey || uuid != davevaSyncProject) return std::nullopt;
        return DavevaCrypto::KeyRing(key, alsoOpens);
    };
    std::shared_ptr<DavevaShardStore> local =
        std::make_shared<DavevaShardStore>(pool.get_executor(), tmp.path / "local", provider);
    DavevaShardStore peerStore{pool.get_executor(), tmp.path / "peer", provider};
    DavevaSyncPeers far;
    asio::io_context io;
    std::unique_ptr<Coordinator> coordinator;
    int shardsMade = 0;

    void SetUp() override {
        far.peers["A"].store = &peerStore;
        coordinator = make();
    }
    std::unique_ptr<Coordinator> make(std::uint64_t relayLimit = Coordinator::defaultRelayPayloadLimit) {
        return std::make_unique<Coordinator>(io.get_executor(), local, provider, far.transport(), 3,
                                             relayLimit);
    }

    struct Filed {
        std::string id;
        DavevaManifest manifest;
        DavevaHead head() const { return manifest.head(id); }
    };
    // A snapshot made on the peer: its shards and manifest filed there, its head advanced.
    // `claimed` replaces the byte counts the manifest states for its shards.
    Filed produce(const std::string& session, std::uint64_t generation, std::uint64_t sequence,
                  const std::optional<Filed>& parent, int shards = 2,
                  std::optional<std::uint64_t> claimed = {},
                  DavevaStreamKind stream = DavevaStreamKind::worktreeSnapshot) {
        DavevaManifest m;
        m.project.uuid = davevaSyncProject;
        m.stream = stream;
        m.sessionID = session;
        m.ownerDeviceID = "peer";
        m.ownerGeneration = generation;
        m.snapshotSeq = sequence;
        if (parent) m.parentManifest = parent->id;
        for (int i = 0; i < shards; ++i) {
            const std::string text = "piece " + std::to_string(++shardsMade);
            const DavevaCrypto::Sealed sealed = crypto.seal(DavevaSyncTestBytes(text.begin(), text.end()));
            davevaSyncRun(peerStore.putShard(davevaSyncProject, sealed.ciphertext, sealed.id));
            m.shards.push_back(DavevaShardRef{sealed.id, claimed.value_or(sealed.ciphertext.size())});
        }
        const DavevaCrypto::Sealed sealed = m.sealed(crypto);
        davevaSyncRun(peerStore.putManifest(davevaSyncProject, sealed.ciphertext, sealed.id));
        Filed filed{sealed.id, std::move(m)};
        davevaSyncRun(peerStore.advanceHead(filed.head()));
        return filed;
    }
    std::vector<Filed> produceChain(const std::string& session, int count) {
        std::vector<Filed> chain;
        for (int i = 1; i <= count; ++i)
            chain.push_back(produce(session, 1, static_cast<std::uint64_t>(i),
                                    chain.empty() ? std::nullopt : std::optional<Filed>(chain.back())));
        return chain;
    }

    template <class T> T drive(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    }
    void observe(DavevaHead head, const std::string& from = "A", std::vector<std::string> candidates = {}) {
        drive(coordinator->observeHeadAdvanced(std::move(head), from, std::move(candidates)));
    }
    std::optional<DavevaHead> localHead(const DavevaStreamKey& key) {
        const DavevaShardStore::HeadsTable heads = davevaSyncRun(local->heads(davevaSyncProject));
        const auto found = heads.find(key);
        if (found == heads.end()) return std::nullopt;
        return found->second;
    }
    bool hasManifest(const std::string& id) {
        return davevaSyncRun(local->manifestBlob(davevaSyncProject, id)).has_value();
    }
    bool hasAllShards(const Filed& filed) {
        return davevaSyncRun(local->missingShards(filed.manifest)).empty();
    }
    std::vector<std::string> shardRequests(const std::string& peer, const Filed& filed) const {
        std::vector<std::string> ids;
        for (const DavevaShardRef& shard : filed.manifest.shards)
            ids.push_back(shard.id);
        return {davevaSyncRequest(peer, "shards", ids)};
    }
    static std::string manifestRequest(const std::string& peer, const Filed& filed) {
        return davevaSyncRequest(peer, "manifests", {filed.id});
    }
};

TEST_F(DavevaSyncCoordinatorTest, FetchesAChainNewestFirstThenItsShardsOldestFirstThenAdvances) {
    const std::vector<Filed> chain = produceChain("s1", 5);
    observe(chain[2].head());
    EXPECT_EQ(far.requests,
              (std::vector<std::string>{manifestRequest("A", chain[2]), manifestRequest("A", chain[1]),
                                        manifestRequest("A", chain[0]), shardRequests("A", chain[0])[0],
                                        shardRequests("A", chain[1])[0], shardRequests("A", chain[2])[0]}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[2].head());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(hasAllShards(chain[i])) << i;

    // Already holding the parent: only the two new manifests and their shards.
    far.requests.clear();
    observe(chain[4].head());
    EXPECT_EQ(far.requests,
              (std::vector<std::string>{manifestRequest("A", chain[4]), manifestRequest("A", chain[3]),
                                        shardRequests("A", chain[3])[0], shardRequests("A", chain[4])[0]}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[4].head());
}

TEST_F(DavevaSyncCoordinatorTest, OnlyAStreamBehindAndWithAKeyIsSynced) {
    const std::vector<Filed> chain = produceChain("s1", 3);
    observe(chain[2].head());
    far.requests.clear();

    // The same place again, or an older one: nothing asked.
    observe(chain[2].head());
    observe(chain[1].head());
    EXPECT_TRUE(far.requests.empty());

    // A new generation starts a new chain: its sequence may be lower and it is still newer.
    const Filed restarted = produce("s1", 2, 1, std::nullopt);
    observe(restarted.head());
    EXPECT_EQ(localHead(davevaSyncKey("s1")), restarted.head());

    // Without the project's key nothing is fetched.
    const Filed other = produce("s2", 1, 1, std::nullopt);
    haveKey = false;
    far.requests.clear();
    observe(other.head());
    EXPECT_TRUE(far.requests.empty());
    EXPECT_FALSE(localHead(davevaSyncKey("s2")));
}

// Manifests are stored as the walk fetches them; if shards then fail, a later sync must still
// fetch them, although it finds every manifest already here.
TEST_F(DavevaSyncCoordinatorTest, WithheldShardsLeaveTheHeadAndALaterSyncCompletesTheChain) {
    const std::vector<Filed> chain = produceChain("s1", 3);
    far.peers["A"].withheld = {chain[1].manifest.shards[1].id};
    observe(chain[2].head());
    EXPECT_FALSE(localHead(davevaSyncKey("s1")));
    for (const Filed& filed : chain)
        EXPECT_TRUE(hasManifest(filed.id));
    EXPECT_TRUE(hasAllShards(chain[0]));
    EXPECT_FALSE(hasAllShards(chain[1]));
    EXPECT_FALSE(hasAllShards(chain[2])) << "nothing after the failed manifest is asked for";

    far.peers["A"].withheld.clear();
    far.requests.clear();
    observe(chain[2].head());
    EXPECT_EQ(far.requests,
              (std::vector<std::string>{davevaSyncRequest("A", "shards", {chain[1].manifest.shards[1].id}),
                                        shardRequests("A", chain[2])[0]}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[2].head());
    for (const Filed& filed : chain)
        EXPECT_TRUE(hasAllShards(filed));

    // The same when the stretch lies above a local head: every manifest down to it is checked.
    const Filed fourth = produce("s1", 1, 4, chain[2]);
    const Filed fifth = produce("s1", 1, 5, fourth);
    far.peers["A"].withheld = {fourth.manifest.shards[0].id};
    observe(fifth.head());
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[2].head());
    far.peers["A"].withheld.clear();
    observe(fifth.head());
    EXPECT_EQ(localHead(davevaSyncKey("s1")), fifth.head());
    EXPECT_TRUE(hasAllShards(fourth));
    EXPECT_TRUE(hasAllShards(fifth));
}

TEST_F(DavevaSyncCoordinatorTest, ALaterHolderIsAskedOnlyForWhatEarlierOnesDidNotDeliverCorrectly) {
    const Filed filed = produce("s1", 1, 1, std::nullopt, 4);
    DavevaShardStore secondStore{pool.get_executor(), tmp.path / "second", provider};
    for (const DavevaShardRef& shard : filed.manifest.shards)
        davevaSyncRun(secondStore.putShard(
            davevaSyncProject, *davevaSyncRun(peerStore.shard(davevaSyncProject, shard.id)), shard.id));
    far.peers["B"].store = &secondStore;
    const std::vector<DavevaShardRef>& shards = filed.manifest.shards;
    far.peers["A"].withheld = {shards[1].id};
    far.peers["A"].damaged = {{shards[3].id, DavevaSyncTestBytes{1, 2, 3}}};

    observe(filed.head(), "A", {"A", "B"});
    EXPECT_EQ(far.requests,
              (std::vector<std::string>{manifestRequest("A", filed), shardRequests("A", filed)[0],
                                        davevaSyncRequest("B", "shards", {shards[1].id, shards[3].id})}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), filed.head());
}

TEST_F(DavevaSyncCoordinatorTest, AManifestThatCannotBeHadStopsTheSyncWithNothingStored) {
    const Filed filed = produce("s1", 1, 1, std::nullopt);
    const DavevaSyncTestBytes foreign =
        filed.manifest.sealed(DavevaCrypto(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 0x01))))
            .ciphertext;
    struct Case {
        const char* what;
        std::string announced;                        // the manifest announced
        std::optional<DavevaSyncTestBytes> delivered; // what the peer sends for it; none: nothing
    };
    for (const Case& c :
         {Case{"withheld", filed.id, std::nullopt},
          Case{"the bytes of another blob", filed.id, crypto.seal(DavevaSyncTestBytes{9, 9, 9}).ciphertext},
          Case{"sealed under another key", DavevaCrypto::blobID(foreign), foreign}}) {
        SCOPED_TRACE(c.what);
        far.peers["A"].withheld = {filed.id};
        far.peers["A"].damaged.clear();
        if (c.delivered) far.peers["A"].damaged[c.announced] = *c.delivered;
        far.requests.clear();
        DavevaHead head = filed.head();
        head.manifestID = c.announced;
        observe(head);
        EXPECT_EQ(far.requests,
                  (std::vector<std::string>{davevaSyncRequest("A", "manifests", {c.announced})}));
        EXPECT_FALSE(hasManifest(c.announced));
        EXPECT_FALSE(localHead(davevaSyncKey("s1")));
    }
}

// A manifest sealed under another computer's key, not here yet, is no damage: it is said once as
// information, the stream waits for the project's keys to change and then syncs from the peer
// that announced it. A manifest that opens and is no manifest is still an error.
TEST_F(DavevaSyncCoordinatorTest, AChainSealedUnderAKeyNotHeldYetWaitsForTheKey) {
    const DavevaCrypto::ProjectKey peerKey(std::vector<std::uint8_t>(32, 0x44));
    crypto = DavevaCrypto(peerKey);
    alsoOpens = {peerKey};
    const std::vector<Filed> chain = produceChain("s1", 2);
    alsoOpens.clear();

    const auto errors = [](const CapturedLog& log) {
        std::vector<std::string> lines;
        for (const LogRecord& record : log.records())
            if (record.level >= LogLevel::error) lines.push_back(record.message);
        return lines;
    };
    {
        CapturedLog log;
        observe(chain[0].head());
        observe(chain[1].head());
        EXPECT_TRUE(errors(log).empty());
        int said = 0;
        for (const LogRecord& record : log.records())
            if (record.level == LogLevel::info &&
                record.message.find("does not hold yet") != std::string::npos)
                ++said;
        EXPECT_EQ(said, 1);
    }
    EXPECT_FALSE(localHead(davevaSyncKey("s1")));
    EXPECT_FALSE(hasManifest(chain[1].id));
    EXPECT_EQ(drive(coordinator->chainsAwaitingKey()),
              std::unordered_set<DavevaStreamKey>{davevaSyncKey("s1")});

    // Another project's key, or none new, leaves it waiting.
    drive(coordinator->projectKeysArrived("11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(drive(coordinator->chainsAwaitingKey()).size(), 1u);
    far.requests.clear();
    drive(coordinator->projectKeysArrived(davevaSyncProject));
    EXPECT_EQ(far.requests, std::vector<std::string>{manifestRequest("A", chain[1])});
    EXPECT_EQ(drive(coordinator->chainsAwaitingKey()).size(), 1u);

    // The key comes, under the project's name in any case: the newest head announced is synced.
    alsoOpens = {peerKey};
    std::string lower = davevaSyncProject;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    drive(coordinator->projectKeysArrived(lower));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[1].head());
    EXPECT_TRUE(hasAllShards(chain[0]) && hasAllShards(chain[1]));
    EXPECT_TRUE(drive(coordinator->chainsAwaitingKey()).empty());

    // Bytes that open under a held key and are no manifest are damage, and wait for nothing.
    const DavevaCrypto::Sealed junk = crypto.seal(DavevaSyncTestBytes{9, 9, 9});
    far.peers["A"].damaged[junk.id] = junk.ciphertext;
    DavevaHead head = produce("s2", 1, 1, std::nullopt).head();
    head.manifestID = junk.id;
    CapturedLog log;
    observe(head);
    EXPECT_EQ(errors(log).size(), 1u);
    EXPECT_TRUE(drive(coordinator->chainsAwaitingKey()).empty());
}

// A transcript stream its owner compacted and then collected still syncs: a computer that stood
// before the compaction, and one that had nothing, walk back only as far as the compaction.
TEST_F(DavevaSyncCoordinatorTest, ACompactedAndCollectedStreamStillSyncsEverywhere) {
    constexpr DavevaStreamKind transcript = DavevaStreamKind::nativeTranscript;
    std::vector<Filed> old;
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence)
        old.push_back(produce("s1", 1, sequence,
                              old.empty() ? std::nullopt : std::optional<Filed>(old.back()), 1, {},
                              transcript));
    observe(old[1].head());
    ASSERT_EQ(localHead(davevaSyncKey("s1", transcript)), old[1].head());
    const Filed compaction = produce("s1", 1, 4, std::nullopt, 1, {}, transcript);
    const Filed next = produce("s1", 1, 5, compaction, 1, {}, transcript);

    const auto aged = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path / "peer"))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), aged);
    const DavevaGCReport report =
        davevaSyncRun(peerStore.collectGarbage(davevaSyncProject, DavevaRetention(30, {}, false, 3600)));
    EXPECT_EQ(report.manifestsRemoved, 3);

    const auto fresh = std::make_shared<DavevaShardStore>(pool.get_executor(), tmp.path / "fresh", provider);
    Coordinator second(io.get_executor(), fresh, provider, far.transport(), 3,
                       Coordinator::defaultRelayPayloadLimit);
    far.requests.clear();
    observe(next.head());
    drive(second.observeHeadAdvanced(next.head(), "A", {}));
    EXPECT_EQ(localHead(davevaSyncKey("s1", transcript)), next.head());
    EXPECT_TRUE(hasAllShards(compaction) && hasAllShards(next));
    const DavevaShardStore::HeadsTable heads = davevaSyncRun(fresh->heads(davevaSyncProject));
    ASSERT_TRUE(heads.contains(davevaSyncKey("s1", transcript)));
    EXPECT_EQ(heads.at(davevaSyncKey("s1", transcript)), next.head());
    for (const std::string& request : far.requests)
        EXPECT_EQ(request.find(old[2].id.substr(0, 8)), std::string::npos) << "nothing behind the compaction";
}

// What every computer heard to hold a stream holds: for each stream of the project, the least new
// of the newest heads its announcers announced.
TEST_F(DavevaSyncCoordinatorTest, LeastHeldHeadsAreWhatEveryAnnouncerOfAStreamHolds) {
    const std::vector<Filed> chain = produceChain("s1", 3);
    const Filed other = produce("s2", 1, 1, std::nullopt);
    observe(chain[2].head(), "A");
    observe(chain[0].head(), "B");
    observe(chain[1].head(), "B"); // B moved on: its newest counts
    observe(chain[0].head(), "B"); // and an older announcement after it does not
    observe(other.head(), "A");
    std::string lower = davevaSyncProject;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::vector<DavevaHead> least = drive(coordinator->leastHeldHeads(lower));
    std::sort(least.begin(), least.end(),
              [](const DavevaHead& a, const DavevaHead& b) { return a.key.sessionID < b.key.sessionID; });
    EXPECT_EQ(least, (std::vector<DavevaHead>{chain[1].head(), other.head()}));
    EXPECT_TRUE(drive(coordinator->leastHeldHeads("11111111-2222-4333-8444-555555555555")).empty());
    EXPECT_TRUE(drive(coordinator->leastHeldHeads("no project")).empty());
}

// The head recorded is the one the fetched manifest makes: a peer that overstates the place of
// a manifest would otherwise shut every later head out as stale.
TEST_F(DavevaSyncCoordinatorTest, AnOverstatedAnnouncementDoesNotPoisonTheHead) {
    const std::vector<Filed> chain = produceChain("s1", 3);
    DavevaHead inflated = chain[1].head();
    inflated.ownerGeneration = 99;
    inflated.snapshotSeq = 1000;
    observe(inflated);
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[1].head());

    observe(chain[2].head());
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[2].head());

    // A manifest announced for a stream it does not belong to moves no head.
    const Filed elsewhere = produce("s2", 1, 1, std::nullopt);
    DavevaHead misplaced = elsewhere.head();
    misplaced.key = davevaSyncKey("s3");
    observe(misplaced);
    EXPECT_FALSE(localHead(davevaSyncKey("s3")));
    EXPECT_FALSE(localHead(davevaSyncKey("s2")));
}

TEST_F(DavevaSyncCoordinatorTest, MoreThanTheRelayLimitWaitsForADirectLink) {
    far.peers["A"].link = Coordinator::TransportClass::relay;
    far.peers["B"].link = Coordinator::TransportClass::relay;
    far.peers["B"].store = &peerStore;
    // The limit itself passes without asking how the holders are reached.
    const Filed atLimit = produce("s1", 1, 1, std::nullopt, 2, Coordinator::defaultRelayPayloadLimit / 2);
    observe(atLimit.head(), "A", {"B"});
    EXPECT_EQ(localHead(davevaSyncKey("s1")), atLimit.head());
    EXPECT_EQ(std::count(far.requests.begin(), far.requests.end(), "A link"), 0);

    const Filed over = produce("s1", 1, 2, atLimit, 1, Coordinator::defaultRelayPayloadLimit + 1);
    far.requests.clear();
    observe(over.head(), "A", {"B"});
    EXPECT_EQ(far.requests, (std::vector<std::string>{manifestRequest("A", over), "A link", "B link"}));
    EXPECT_TRUE(hasManifest(over.id));
    EXPECT_FALSE(hasAllShards(over));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), atLimit.head());
    EXPECT_EQ(drive(coordinator->chainsAwaitingDirectLink()),
              (std::unordered_set<DavevaStreamKey>{davevaSyncKey("s1")}));
    EXPECT_EQ(drive(coordinator->durability(over.head(), {"A", "B"})),
              Coordinator::Durability(Coordinator::ReducedRedundancy{"awaiting direct link"}));

    // Once a holder is reached directly the stream completes and is no longer waiting.
    far.peers["B"].link = Coordinator::TransportClass::direct;
    far.requests.clear();
    observe(over.head(), "A", {"B"});
    // The shards come from the holder reached directly, although another comes first.
    EXPECT_EQ(far.requests, (std::vector<std::string>{"A link", "B link", shardRequests("B", over)[0]}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), over.head());
    EXPECT_TRUE(drive(coordinator->chainsAwaitingDirectLink()).empty());
}

TEST_F(DavevaSyncCoordinatorTest, AnnouncementsBeyondTheSlotsAreQueuedAndAllSync) {
    std::vector<Filed> heads;
    for (int i = 0; i < 5; ++i)
        heads.push_back(produce("s" + std::to_string(i), 1, 1, std::nullopt));
    // s0 moves on while its first sync is under way: the newer head is queued behind it.
    const Filed s0Next = produce("s0", 1, 2, heads[0]);

    int returned = 0;
    bool released = false;
    const auto settle = [&] {
        // Three syncs waiting on the peer, and the other three announcements back with their
        // callers: nothing more can move until the peer answers.
        if (!released && far.held.size() == 3 && returned == 3) {
            released = true;
            far.release();
        }
    };
    far.holding = true;
    far.onHeld = settle;
    const auto announce = [&](DavevaHead head) {
        asio::co_spawn(io, coordinator->observeHeadAdvanced(std::move(head), "A", {}),
                       [&](std::exception_ptr) {
                           returned += 1;
                           settle();
                       });
    };
    for (const Filed& filed : heads)
        announce(filed.head());
    announce(s0Next.head());
    io.run();

    EXPECT_TRUE(released);
    EXPECT_EQ(far.mostHeld, 3u);
    EXPECT_EQ(returned, 6);
    EXPECT_EQ(localHead(davevaSyncKey("s0")), s0Next.head());
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(localHead(davevaSyncKey("s" + std::to_string(i))), heads[i].head()) << i;
}

TEST_F(DavevaSyncCoordinatorTest, ReconcileSyncsEveryStreamAPeerIsAheadOn) {
    const std::vector<Filed> first = produceChain("s1", 2);
    const Filed second = produce("s2", 1, 1, std::nullopt);
    far.peers["B"].askable = false;
    drive(coordinator->reconcile(std::nullopt, {"B", "A"}));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), first[1].head());
    EXPECT_EQ(localHead(davevaSyncKey("s2")), second.head());
    // A peer that cannot be asked is skipped; the one that answered is asked for the data first.
    ASSERT_GE(far.requests.size(), 2u);
    EXPECT_EQ(far.requests[0], "B heads");
    EXPECT_EQ(far.requests[1], "A heads");
    for (std::size_t i = 2; i < far.requests.size(); ++i)
        EXPECT_TRUE(far.requests[i].starts_with("A ")) << far.requests[i];
}

// A chain this computer is not to hold goes no further than its newest manifest, which names
// the owner the question is asked for, whether a peer announced it or a reconcile found it; what
// an earlier sync stored of it stays, and a question that fails takes the chain.
TEST_F(DavevaSyncCoordinatorTest, OnlyAChainThisComputerIsToHoldIsFetched) {
    std::vector<std::string> asked;
    bool holds = true;
    bool failing = false;
    coordinator = std::make_unique<Coordinator>(
        io.get_executor(), local, provider, far.transport(), 3, Coordinator::defaultRelayPayloadLimit,
        Coordinator::RelayAllowed{}, [&](std::string project, std::string owner) -> asio::awaitable<bool> {
            asked.push_back(project + " " + owner);
            if (failing) throw std::runtime_error("the paired devices could not be read");
            co_return holds;
        });
    const std::vector<Filed> chain = produceChain("s1", 3);
    observe(chain[0].head());
    ASSERT_EQ(localHead(davevaSyncKey("s1")), chain[0].head());
    EXPECT_EQ(asked, std::vector<std::string>{std::string(davevaSyncProject) + " peer"});

    holds = false;
    far.requests.clear();
    observe(chain[2].head());
    drive(coordinator->reconcile(std::nullopt, {"A"}));
    EXPECT_EQ(far.requests, (std::vector<std::string>{manifestRequest("A", chain[2]), "A heads",
                                                      manifestRequest("A", chain[2])}));
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_FALSE(hasManifest(chain[2].id));
    EXPECT_FALSE(hasManifest(chain[1].id));
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[0].head());
    EXPECT_TRUE(hasManifest(chain[0].id) && hasAllShards(chain[0]));

    failing = true;
    observe(chain[2].head());
    EXPECT_EQ(localHead(davevaSyncKey("s1")), chain[2].head());
    EXPECT_TRUE(hasAllShards(chain[1]) && hasAllShards(chain[2]));
}

TEST_F(DavevaSyncCoordinatorTest, DurabilityCountsTheReplicaMembersThatAnnouncedTheHead) {
    const Filed filed = produce("s1", 1, 2, std::nullopt);
    DavevaHead older = filed.head();
    older.snapshotSeq = 1;
    // What each peer announced; the announcements of A and B sync the stream here.
    observe(filed.head(), "A");
    observe(filed.head(), "B");
    observe(older, "B"); // a peer's recorded head never moves back
    observe(older, "C");
    const auto of = [&](std::set<std::string> replicas) {
        return drive(coordinator->durability(filed.head(), std::move(replicas)));
    };
    using D = Coordinator::Durability;
    EXPECT_EQ(of({}), D(Coordinator::NotProtected{"no eligible replica members"}));
    EXPECT_EQ(of({"A", "B"}), D(Coordinator::Protected{3}));
    EXPECT_EQ(of({"A"}), D(Coordinator::Protected{2}));
    EXPECT_EQ(of({"C", "B"}), D(Coordinator::ReducedRedundancy{"one replica holds it"}));
    EXPECT_EQ(of({"C", "D"}), D(Coordinator::NotProtected{"no replica holds it yet"}));
    EXPECT_EQ(of({"C"}), D(Coordinator::NotProtected{"no replica holds it yet"}));
    EXPECT_EQ(of({"A", "B", "C"}), D(Coordinator::Protected{3}));
}

} // namespace
} // namespace morvane
