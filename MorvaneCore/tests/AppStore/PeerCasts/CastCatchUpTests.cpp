// What a peer catching up gets from this computer, read from a real SQLite cast store by the peer
// casts built alone over the state and the domains they declare: the catch-up batches of one origin
// and channel (cut at 200, reset where the peer cannot resume), and the diagnostics line of each
// batch a peer delivered.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../DomainRig.h"
#include "CatchUpCasts.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

// The peer casts over a SQLite file in a temporary folder, built alone over the state and the
// domains they declare.
class PeerCastsCatchUpRig {
public:
    PeerCastsCatchUpRig() : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")) {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        domains = std::make_unique<DomainRig>(std::move(arguments));
        domains->addRemoteAccess();
        domains->addRunners();
        domains->addMeshMessenger();
        domains->addComposerTyping();
        domains->addPeerCasts();
        domains->build();
    }
    PeerCasts& peerCasts() { return domains->get<PeerCasts>(); }
    DomainTestLoop& loop() { return domains->loop; }

    // Runs the request to its end on the test loop, so a test gets the batches as a plain vector.
    std::vector<CastCatchUp> catchUp(const std::string& origin, const std::string& channel,
                                     std::uint64_t afterSeq) {
        return loop().result(peerCasts().castCatchUp(origin, channel, afterSeq));
    }
    // The events are copied on the main loop, so the returned vector stays as it was when casts
    // delivered later add lines to the log.
    std::vector<MeshDiagnosticsEvent> diagnostics() {
        return loop().onMainValue([&] {
            const auto& events = domains->state().meshDiagnostics()->events();
            return std::vector<MeshDiagnosticsEvent>(events.begin(), events.end());
        });
    }

    // The order of these members matters. The folder must exist before the constructor's
    // initializer opens the file in it, and destruction runs in reverse, so the domains go before
    // the rig lets go of the store and the folder.
    TempDir dir;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::unique_ptr<DomainRig> domains;
};

// Each row stores its held casts, asks for what mac-a has on the channel after afterSeq, and
// compares every batch. The reset rule shows in two rows that hold 5 to 10: a peer at 4 needs 5
// next, which is there, so it simply goes on; a peer at 3 needs 4, which is not, so it gets all
// six with reset set.
TEST(CastCatchUp, BatchesByPositionModeAndFloor) {
    struct Case {
        const char* name;
        std::vector<WireCast> held;
        std::string channel;
        std::uint64_t afterSeq;
        // {0} and {} differ: a peer at or past the tip still gets one batch without casts, which
        // tells it the tip, while an origin or channel with nothing stored gives no batch.
        std::vector<std::size_t> sizes; // casts per batch; none: no batch at all
        // Not compared in rows that send no casts, where it is 0.
        std::uint64_t firstSeq;         // of the first cast sent
        bool reset;                     // on batch 0
        const char* mode;
    };
    const std::string activity = "activity";
    // The last two arguments of catchUpRun are the first and last number, both included: 2 to 451
    // is 450 casts, cut into 200, 200 and 50.
    const std::vector<Case> cases{
        {"at the tip", catchUpRun("mac-a", activity, 1, 10), activity, 10, {0}, 0, false, "stream"},
        {"past the tip", catchUpRun("mac-a", activity, 1, 10), activity, 99, {0}, 0, false, "stream"},
        {"from nothing, nothing compacted",
         catchUpRun("mac-a", activity, 1, 10),
         activity,
         0,
         {10},
         1,
         false,
         "stream"},
        {"right below the floor: no gap",
         catchUpRun("mac-a", activity, 5, 10),
         activity,
         4,
         {6},
         5,
         false,
         "stream"},
        {"two below the floor: a gap, sent whole",
         catchUpRun("mac-a", activity, 5, 10),
         activity,
         3,
         {6},
         5,
         true,
         "stream"},
        {"behind within the stream",
         catchUpRun("mac-a", activity, 1, 10),
         activity,
         7,
         {3},
         8,
         false,
         "stream"},
        {"exactly 200", catchUpRun("mac-a", activity, 1, 200), activity, 0, {200}, 1, false, "stream"},
        {"201", catchUpRun("mac-a", activity, 1, 201), activity, 0, {200, 1}, 1, false, "stream"},
        {"450 after a gap",
         catchUpRun("mac-a", activity, 2, 451),
         activity,
         0,
         {200, 200, 50},
         2,
         true,
         "stream"},
        // The state channel is a snapshot whatever the position, its policy over the stored mode.
        {"state channel",
         {catchUpCast("mac-a", "runner.presence", 1, CastMode::stream(), "k1"),
          catchUpCast("mac-a", "runner.presence", 2, CastMode::stream(), "k2"),
          catchUpCast("mac-a", "runner.presence", 3, CastMode::stream(), "k3")},
         "runner.presence",
         2,
         {3},
         1,
         true,
         "state"},
        // A channel no policy names goes by the mode stored with it.
        {"unnamed channel stored as state",
         {catchUpCast("mac-a", "team.notes", 1, CastMode::state(), "k1"),
          catchUpCast("mac-a", "team.notes", 2, CastMode::state(), "k2")},
         "team.notes",
         1,
         {2},
         1,
         true,
         "state"},
        {"unnamed channel stored as a stream",
         catchUpRun("mac-a", "team.notes", 1, 4),
         "team.notes",
         2,
         {2},
         3,
         false,
         "stream"},
        {"another origin", catchUpRun("mac-b", activity, 1, 4), activity, 0, {}, 0, false, "stream"},
        {"another channel", catchUpRun("mac-a", "messages", 1, 4), activity, 0, {}, 0, false, "stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row gives it a file of its own; the rows reuse the same origin and
        // channels, so a shared store would mix their casts.
        PeerCastsCatchUpRig rig;
        // Written straight to the store, past the peer casts, so each cast keeps the mode given in
        // the row. That is how the runner.presence row has stream casts that must still come out
        // as state.
        rig.database->ingestCasts(c.held);
        const std::vector<CastCatchUp> batches = rig.catchUp("mac-a", c.channel, c.afterSeq);
        // The sizes are indexed by batch below, so a differing count has to end the test here.
        ASSERT_EQ(batches.size(), c.sizes.size());
        // Runs on across the batches, so they must join without a gap or a repeat. In the row of
        // 450 the first batch covers 2 to 201, the second 202 to 401 and the third 402 to 451.
        std::uint64_t next = c.firstSeq;
        for (std::size_t k = 0; k < batches.size(); ++k) {
            const CastCatchUp& batch = batches[k];
            EXPECT_EQ(batch.originHostID, "mac-a");
            EXPECT_EQ(batch.channel, c.channel);
            EXPECT_EQ(batch.mode, CastMode(c.mode));
            EXPECT_EQ(batch.batchIndex, static_cast<std::int64_t>(k));
            // Only the last batch is complete; a single empty batch is also the last one, so it
            // must be complete too.
            EXPECT_EQ(batch.complete, k + 1 == batches.size());
            EXPECT_EQ(batch.reset, c.reset && k == 0);
            // The tip is the newest number held, the same in each batch and not the batch's own
            // last number. The peer at 99 is told 10.
            EXPECT_EQ(batch.tipSeq, c.held.back().castSeq);
            ASSERT_EQ(batch.casts.size(), c.sizes[k]);
            for (std::uint64_t seq : catchUpSeqs(batch))
                EXPECT_EQ(seq, next++);
        }
    }
}

TEST(CastCatchUp, EachDeliveredBatchIsOneDiagnosticsLineWithoutTyping) {
    PeerCastsCatchUpRig rig;
    // Longer than the eight characters that the messages below show of it.
    const std::string from = "mac-studio-0000";
    auto typing = catchUpCast(from, "composer.typing", 1, CastMode::state(), "chat-1");

    rig.loop().run(rig.peerCasts().ingestPeerCasts(std::vector<WireCast>{typing}, from));
    EXPECT_TRUE(rig.diagnostics().empty()) << "typing alone is never a line";

    // The messages cast comes first here, yet the expected detail names activity first: the counts
    // are not listed in order of arrival.
    std::vector<WireCast> live = catchUpRun(from, "messages", 1, 1);
    for (WireCast cast : catchUpRun(from, "activity", 1, 2))
        live.push_back(cast);
    // A new number and key make this a different cast from the one delivered above, so its absence
    // from the counts is due to its channel and not to its being a repeat.
    typing.castSeq = 2;
    typing.key = "chat-2";
    live.push_back(typing);
    rig.loop().run(rig.peerCasts().ingestPeerCasts(live, from));

    // Goes on from the live casts 1 and 2 with 3 to 5, so all three are new and the line counts
    // three. Passing a CastCatchUp instead of a vector is what marks the line as catch-up.
    CastCatchUp batch;
    batch.originHostID = from;
    batch.channel = "activity";
    batch.mode = CastMode::stream();
    batch.casts = catchUpRun(from, "activity", 3, 5);
    batch.complete = true;
    batch.tipSeq = 5;
    rig.loop().run(rig.peerCasts().ingestPeerCasts(batch, from));
    // Resent: nothing new was stored, and nothing is said.
    rig.loop().run(rig.peerCasts().ingestPeerCasts(batch, from));

    const std::vector<MeshDiagnosticsEvent> lines = rig.diagnostics();
    // Four deliveries leave two lines: the typing cast alone and the resent batch add none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].category, MeshDiagnosticsCategory::cast);
    EXPECT_EQ(lines[0].level, MeshDiagnosticsLevel::info);
    EXPECT_EQ(lines[0].message, "casts \u21D0 mac-stud");
    EXPECT_EQ(lines[0].detail, "activity\u00D72, messages\u00D71");
    EXPECT_EQ(lines[0].at, Date::fromReferenceSeconds(1000));
    EXPECT_EQ(lines[1].message, "casts \u21D0 mac-stud (catch-up)");
    EXPECT_EQ(lines[1].detail, "activity\u00D73");
}

} // namespace
} // namespace morvane::testing
