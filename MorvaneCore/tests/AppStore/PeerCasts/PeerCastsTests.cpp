// Casts that hosts push to this computer, taken by the peer casts built alone over the state and
// the services they declare: stored in the real SQLite store first, then only what was new handed
// on to this computer's own clients, the activity feed and the runners' presence cards.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "Store/MetadataStoreStub.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::DomainRig;
using testing::DomainTestState;
using testing::TempDir;
using CastEvent = std::variant<std::vector<WireCast>, CastCatchUp>;

// A feed event of the activity channel, numbered `seq` by `origin`.
WireCast peerCastsFeedCast(const std::string& origin, std::uint64_t seq, std::int64_t at = 0) {
    FeedEvent event;
    // Twelve hex digits and the terminator.
    char tail[13];
    // The origin's hash picks a block of 100000 ids and `seq` the place in it, so the same cast
    // built twice has the same event id, while two origins with different remainders do not share
    // one. A remainder of 2 with seq 3 gives 200003, printed as 000000030d43. A `seq` of 100000 or
    // more would run into the next block.
    std::snprintf(tail, sizeof tail, "%012llx",
                  static_cast<unsigned long long>(std::hash<std::string>()(origin) % 0xFFFFF) * 100000 + seq);
    event.id = std::string("00000000-0000-4000-8000-") + tail;
    event.kind = FeedEvent::Kind::finished();
    event.sessionID = SessionID("chat-" + std::to_string(seq));
    event.sessionTitle = "Chat " + std::to_string(seq);
    event.hostName = origin;
    // Without `at`, a higher sequence number also means a later event: seq 3 is dated three
    // seconds after the base. Zero stands for "not given", so it cannot be used to ask for the
    // base second itself.
    event.at = Date::fromUnixSeconds(1'800'000'000 + (at ? at : static_cast<std::int64_t>(seq)));
    return WireCast{.originHostID = origin,
                    .channel = std::string(FeedEvent::channel),
                    .castSeq = seq,
                    .mode = CastMode::stream(),
                    .key = std::nullopt,
                    .typeID = std::string(FeedEvent::typeID),
                    .payload = CBOREncoder().encode(event),
                    .deleted = false,
                    .sentAt = Date::now()};
}

// Keeps the order of the casts, so comparing the result also checks their order.
std::vector<std::uint64_t> peerCastsSeqs(const std::vector<WireCast>& casts) {
    std::vector<std::uint64_t> seqs;
    for (const WireCast& cast : casts)
        seqs.push_back(cast.castSeq);
    return seqs;
}

// The peer casts over a real SQLite store in a temporary folder, built alone over the state and
// the services it declares; what they raise for connected devices is kept as the devices' stream.
class PeerCastsAlone : public ::testing::Test {
protected:
    void SetUp() override {
        database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
        domains = makeDomains(database);
        // Subscribed after the build, so `sent` holds what the domains raise from here on, in the
        // order they raise it.
        domains->state().events().broadcast.subscribe(
            [this](HostBroadcast value) { sent.push_back(std::move(value)); });
    }

    // Takes the store as an argument so that a test can build a second rig over a store of another
    // kind, beside the fixture's own.
    static std::unique_ptr<DomainRig> makeDomains(std::shared_ptr<SessionMetadataStore> store) {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = std::move(store);
        // The clock stands still at the second the feed events are counted from, so the event
        // numbered 5 lies five seconds ahead of it.
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        auto rig = std::make_unique<DomainRig>(std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        rig->addMeshMessenger();
        rig->addComposerTyping();
        rig->addPeerCasts();
        rig->build();
        return rig;
    }

    PeerCasts& peerCasts() { return domains->get<PeerCasts>(); }
    AppStoreState& state() { return domains->state(); }
    // The steps capture the caller's locals by reference and the caller reads them right
    // afterwards, so the step has to be finished when this returns; settling the loop after the
    // post sees to that.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains->loop.context, step);
        domains->loop.settle();
    }
    template <class T> T run(boost::asio::awaitable<T> work) { return domains->loop.result(std::move(work)); }
    void run(boost::asio::awaitable<void> work) { domains->loop.run(std::move(work)); }

    // `from` is the host that delivered the batch, which need not be the origin of its casts:
    // several tests let mac-studio deliver a cast of mac-other.
    void ingest(CastEvent event, const std::string& from = "mac-studio") {
        run(peerCasts().ingestPeerCasts(std::move(event), from));
    }
    // The sequence numbers of each casts broadcast since the last call.
    std::vector<std::vector<std::uint64_t>> broadcastCasts() {
        // Gives one inner list for each casts broadcast, so two broadcasts of one cast differ from
        // one broadcast of two. Broadcasts of other kinds are passed over, and clearing `sent`
        // drops them too. Calling this and ignoring the result is how a test discards what its
        // setup caused.
        std::vector<std::vector<std::uint64_t>> batches;
        for (const HostBroadcast& value : sent)
            if (const auto* casts = value.payloadIf<HostBroadcast::Casts>())
                batches.push_back(peerCastsSeqs(casts->casts));
        sent.clear();
        return batches;
    }
    // Lists the numbers in the feed's own order and without their origins, so two hosts' casts
    // numbered 1 show up as 1 twice. That is why the tests compare the count or the extremes.
    std::vector<std::uint64_t> feedSeqs() {
        std::vector<std::uint64_t> seqs;
        onMain([&] {
            for (const ActivityFeedItem& item : state().activityFeed())
                seqs.push_back(item.castSeq);
        });
        return seqs;
    }
    // Reads the database itself rather than the domain's state. Starting after 0 takes in the
    // whole channel, as the tests number their casts from 1.
    std::vector<std::uint64_t> storedSeqs(const std::string& origin) {
        return peerCastsSeqs(database->castsAfter(origin, std::string(FeedEvent::channel), 0));
    }

    // Members are destroyed from the last to the first: the domains go before `sent`, which their
    // subscription writes to, and before the store, and the folder holding the database file goes
    // last.
    TempDir tmp;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::vector<HostBroadcast> sent;
    std::unique_ptr<DomainRig> domains;
};

// Sends three overlapping batches: 1 and 2, the same again, then 2 and 3. The store decides what
// is new, and the broadcast and the feed follow its answer.
TEST_F(PeerCastsAlone, LiveBatchesPassOnOnlyWhatWasNew) {
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio", 1), peerCastsFeedCast("mac-studio", 2)});
    EXPECT_EQ(broadcastCasts(), (std::vector<std::vector<std::uint64_t>>{{1, 2}}));
    EXPECT_EQ(feedSeqs().size(), 2u);

    // Resent after a reconnect: nothing is broadcast and the feed is not even written.
    bool feedNotified = false;
    // Declared outside the step so that it is still held while the second batch is ingested.
    ObservationToken token;
    // The feed's size would not reveal a rewrite with the same items, so the test tracks a read of
    // the feed and has the flag set by a later change.
    onMain([&] {
        token = withObservationTracking([&] { (void)state().activityFeed(); }, [&] { feedNotified = true; });
    });
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio", 1), peerCastsFeedCast("mac-studio", 2)});
    EXPECT_TRUE(broadcastCasts().empty());
    EXPECT_FALSE(feedNotified);

    // Cast 2 is already stored and 3 is not, so a partly known batch is cut down to 3 instead of
    // being passed on or refused whole.
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio", 2), peerCastsFeedCast("mac-studio", 3)});
    EXPECT_EQ(broadcastCasts(), (std::vector<std::vector<std::uint64_t>>{{3}}));
    EXPECT_EQ(feedSeqs().size(), 3u);
    EXPECT_EQ(storedSeqs("mac-studio"), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Follows one store through three catch-ups, each building on what the last one left: an ordinary
// one, a reset with casts and a reset without.
TEST_F(PeerCastsAlone, CatchUpBatchesByReset) {
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio", 1), peerCastsFeedCast("mac-studio", 2),
                                 peerCastsFeedCast("mac-other", 1)});
    // Discards the broadcasts of the setup, so that the next call reports the catch-up alone.
    broadcastCasts();
    auto catchUp = [](std::vector<WireCast> casts, bool reset) {
        CastCatchUp batch;
        batch.originHostID = "mac-studio";
        batch.channel = std::string(FeedEvent::channel);
        batch.mode = CastMode::stream();
        batch.casts = std::move(casts);
        batch.complete = true;
        batch.reset = reset;
        return batch;
    };

    // Without reset it is one more batch: only the new cast goes on.
    ingest(catchUp({peerCastsFeedCast("mac-studio", 2), peerCastsFeedCast("mac-studio", 3)}, false));
    EXPECT_EQ(broadcastCasts(), (std::vector<std::vector<std::uint64_t>>{{3}}));

    // A reset replaces what is held of that origin and channel, and all of it goes on again;
    // the feed does not take the same items twice.
    ingest(catchUp({peerCastsFeedCast("mac-studio", 2), peerCastsFeedCast("mac-studio", 3)}, true));
    EXPECT_EQ(broadcastCasts(), (std::vector<std::vector<std::uint64_t>>{{2, 3}}));
    // Cast 1 was held before the reset and is not in its batch, so it is gone from the store.
    EXPECT_EQ(storedSeqs("mac-studio"), (std::vector<std::uint64_t>{2, 3}));
    // The four are mac-studio's 1, 2 and 3 and mac-other's 1. A reset does not take items out of
    // the feed, so event 1 is still listed although its cast was dropped.
    EXPECT_EQ(feedSeqs().size(), 4u);

    // An empty reset only drops: nothing is broadcast, another origin keeps its casts.
    ingest(catchUp({}, true));
    EXPECT_TRUE(broadcastCasts().empty());
    EXPECT_TRUE(storedSeqs("mac-studio").empty());
    EXPECT_EQ(storedSeqs("mac-other"), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(feedSeqs().size(), 4u);
}

// Of 305 events the five oldest fall out, which leaves 6 to 305. The extremes are searched for, so
// the test does not depend on which end of the feed is newest.
TEST_F(PeerCastsAlone, FeedKeepsTheNewestThreeHundred) {
    std::vector<WireCast> casts;
    for (std::uint64_t seq = 1; seq <= 305; ++seq)
        casts.push_back(peerCastsFeedCast("mac-studio", seq));
    ingest(casts);
    const std::vector<std::uint64_t> seqs = feedSeqs();
    ASSERT_EQ(seqs.size(), 300u);
    EXPECT_EQ(*std::min_element(seqs.begin(), seqs.end()), 6u);
    EXPECT_EQ(*std::max_element(seqs.begin(), seqs.end()), 305u);
}

TEST_F(PeerCastsAlone, CursorsResumeAfterEachStoredTip) {
    // An empty store gives no cursor at all, not a cursor at zero.
    EXPECT_TRUE(run(peerCasts().castSubscribeCursors()).empty());
    // Casts 1 and 4 leave a gap. The cursor stands at the highest stored number, 4, and not at the
    // end of the unbroken run, which would be 1.
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio", 1), peerCastsFeedCast("mac-studio", 4),
                                 peerCastsFeedCast("mac-other", 2)});
    std::vector<CastCursor> cursors = run(peerCasts().castSubscribeCursors());
    // The order of the cursors is not part of what is tested, so they are sorted by origin;
    // mac-other then comes before mac-studio.
    std::sort(cursors.begin(), cursors.end(),
              [](const CastCursor& a, const CastCursor& b) { return a.originHostID < b.originHostID; });
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors[0].originHostID, "mac-other");
    EXPECT_EQ(cursors[0].afterSeq, 2u);
    EXPECT_EQ(cursors[1].originHostID, "mac-studio");
    EXPECT_EQ(cursors[1].channel, FeedEvent::channel);
    EXPECT_EQ(cursors[1].afterSeq, 4u);
}

TEST_F(PeerCastsAlone, AFailedStoreIsLoggedAndPassesNothingOn) {
    sqlite3* raw = nullptr;
    // A second connection to the same file drops the table under the open store, so the store's
    // own next write fails with a real SQLite error.
    ASSERT_EQ(sqlite3_open((tmp.path / "metadata.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE cast_event", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    onMain([&] { domains->get<RemoteAccess>().stateForTesting().setSyncHostName("Here"); });

    // The host ID is longer than eight characters on purpose: the log message below names it by
    // its first eight, mac-stud.
    ingest(std::vector<WireCast>{peerCastsFeedCast("mac-studio-0000", 1)}, "mac-studio-0000");
    EXPECT_TRUE(broadcastCasts().empty());
    EXPECT_TRUE(feedSeqs().empty());
    onMain([&] {
        const auto& events = state().meshDiagnostics()->events();
        // Must stop here if the log is empty, because the last event is read next.
        ASSERT_FALSE(events.empty());
        const MeshDiagnosticsEvent& last = events.back();
        EXPECT_EQ(last.category, MeshDiagnosticsCategory::cast);
        EXPECT_EQ(last.level, MeshDiagnosticsLevel::error);
        EXPECT_EQ(last.message, "peer cast ingest failed from mac-stud");
        EXPECT_TRUE(last.detail && !last.detail->empty());
    });
    // The cursors cannot be read either: the hosts then resend from the start.
    EXPECT_TRUE(run(peerCasts().castSubscribeCursors()).empty());
}

TEST_F(PeerCastsAlone, WithoutCastPersistenceEveryBatchIsIgnored) {
    // A rig of its own with its own loop, so the fixture's helpers, which work on `domains`,
    // cannot be used for it.
    std::unique_ptr<DomainRig> bare = makeDomains(std::make_shared<testing::MetadataStoreStub>());
    bare->loop.run(bare->get<PeerCasts>().ingestPeerCasts(
        std::vector<WireCast>{peerCastsFeedCast("mac-studio", 1)}, "mac-studio"));
    bare->loop.onMainValue([&] {
        EXPECT_TRUE(bare->state().activityFeed().empty());
        // A store that cannot keep casts is no error, so unlike a failed write it leaves no entry
        // in the diagnostics.
        EXPECT_TRUE(bare->state().meshDiagnostics()->events().empty());
        // `onMainValue` hands back what the step returns; the value itself is not used.
        return true;
    });
    EXPECT_TRUE(bare->loop.result(bare->get<PeerCasts>().castSubscribeCursors()).empty());
}

// --- Presence --------------------------------------------------------------------------------

WireCast peerCastsPresenceCast(const std::string& origin, std::optional<std::string> key, std::uint64_t seq) {
    // The card names `origin` in its content whatever `key` says, so a case can set the key apart
    // from the sender.
    RunnerPresence card;
    card.hostName = origin;
    card.kind = PeerKind::cloud();
    card.canRunAgents = card.acceptsMeshDispatch = true;
    return WireCast{.originHostID = origin,
                    .channel = std::string(MeshCastChannel::runnerPresence),
                    .castSeq = seq,
                    .mode = CastMode::state(),
                    .key = std::move(key),
                    .typeID = std::string(RunnerPresence::typeID),
                    .payload = CBOREncoder().encode(card),
                    .deleted = false,
                    .sentAt = Date::now()};
}

// The key of a presence cast says whose card it is. It has to equal the origin, both in a live
// batch and in a catch-up; otherwise the card is neither shown, stored nor broadcast.
TEST_F(PeerCastsAlone, APresenceCardIsTakenOnlyFromTheHostItNames) {
    struct Case {
        const char* name;
        std::string origin;
        std::optional<std::string> key;
        bool catchUp;
        bool taken;
    };
    const std::vector<Case> cases{
        {"its own card", "runner-a", "runner-a", false, true},
        {"its own card in a catch-up", "runner-b", "runner-b", true, true},
        {"another host's card", "mac-relay", "runner-c", false, false},
        {"another host's card in a catch-up", "mac-relay", "runner-d", true, false},
        {"a card naming no host", "runner-e", std::nullopt, false, false},
    };
    // The cases share one store and one state, so each taken card has a host of its own. The two
    // mac-relay cases can both use number 1 because neither cast is stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireCast cast = peerCastsPresenceCast(c.origin, c.key, 1);
        if (c.catchUp) {
            CastCatchUp batch;
            batch.originHostID = c.origin;
            batch.channel = std::string(MeshCastChannel::runnerPresence);
            batch.mode = CastMode::state();
            batch.casts = {cast};
            batch.complete = true;
            ingest(std::move(batch), c.origin);
        } else {
            ingest(std::vector<WireCast>{cast}, c.origin);
        }
        // Without a key the sender's name is looked up, which would reveal a card filed under its
        // origin for want of a key.
        const std::string named = c.key.value_or(c.origin);
        bool shown = false;
        onMain([&] { shown = state().runnerPresenceByHost().contains(named); });
        EXPECT_EQ(shown, c.taken);
        const std::size_t stored =
            database->castsAfter(c.origin, std::string(MeshCastChannel::runnerPresence), 0).size();
        EXPECT_EQ(stored, c.taken ? 1u : 0u) << "a foreign card is not kept to be passed on later";
        // Reading the broadcasts also clears them, so each case counts its own.
        EXPECT_EQ(broadcastCasts().size(), c.taken ? 1u : 0u);
    }
}

} // namespace
} // namespace morvane
