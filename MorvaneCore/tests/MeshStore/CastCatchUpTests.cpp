// What a peer catching up gets from this computer, read from a real SQLite cast store: the tips,
// the catch-up batches of one origin and channel (cut at 200, reset where the peer cannot
// resume), through the store's own sync-host bridge too; and the diagnostics line of each
// batch a peer delivered.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

WireCast catchUpCast(const std::string& origin, const std::string& channel, std::uint64_t seq,
                     CastMode mode = CastMode::stream(), std::optional<std::string> key = std::nullopt) {
    return WireCast{.originHostID = origin,
                    .channel = channel,
                    .castSeq = seq,
                    .mode = std::move(mode),
                    .key = std::move(key),
                    .typeID = "test.value.v1",
                    .payload = {static_cast<std::uint8_t>(seq)},
                    .deleted = false,
                    .sentAt = Date::fromReferenceSeconds(800000000)};
}

// Casts `first` to `last` of one origin's stream.
std::vector<WireCast> catchUpRun(const std::string& origin, const std::string& channel, std::uint64_t first,
                                 std::uint64_t last, CastMode mode = CastMode::stream()) {
    std::vector<WireCast> casts;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        casts.push_back(catchUpCast(origin, channel, seq, mode));
    return casts;
}

class CastCatchUpRig {
public:
    CastCatchUpRig() {
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.database = database;
        harness.rebuild(std::move(arguments));
    }
    AppStore& store() { return *harness.store; }

    std::vector<CastCatchUp> catchUp(const std::string& origin, const std::string& channel,
                                     std::uint64_t afterSeq) {
        return harness.result(store().peerCasts().castCatchUp(origin, channel, afterSeq));
    }
    std::vector<CastTip> tips() { return harness.result(store().peerCasts().castTips()); }
    std::vector<MeshDiagnosticsEvent> diagnostics() {
        return harness.onMainValue([&] {
            const auto& events = store().meshDiagnostics()->events();
            return std::vector<MeshDiagnosticsEvent>(events.begin(), events.end());
        });
    }

    TempDir dir;
    std::shared_ptr<SQLiteMetadataStore> database;
    AppStoreHarness harness;
};

std::vector<std::uint64_t> catchUpSeqs(const CastCatchUp& batch) {
    std::vector<std::uint64_t> seqs;
    for (const WireCast& cast : batch.casts)
        seqs.push_back(cast.castSeq);
    return seqs;
}

TEST(CastCatchUp, BatchesByPositionModeAndFloor) {
    struct Case {
        const char* name;
        std::vector<WireCast> held;
        std::string channel;
        std::uint64_t afterSeq;
        std::vector<std::size_t> sizes; // casts per batch; none: no batch at all
        std::uint64_t firstSeq;         // of the first cast sent
        bool reset;                     // on batch 0
        const char* mode;
    };
    const std::string activity = "activity";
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
        CastCatchUpRig rig;
        rig.database->ingestCasts(c.held);
        const std::vector<CastCatchUp> batches = rig.catchUp("mac-a", c.channel, c.afterSeq);
        ASSERT_EQ(batches.size(), c.sizes.size());
        std::uint64_t next = c.firstSeq;
        for (std::size_t k = 0; k < batches.size(); ++k) {
            const CastCatchUp& batch = batches[k];
            EXPECT_EQ(batch.originHostID, "mac-a");
            EXPECT_EQ(batch.channel, c.channel);
            EXPECT_EQ(batch.mode, CastMode(c.mode));
            EXPECT_EQ(batch.batchIndex, static_cast<std::int64_t>(k));
            EXPECT_EQ(batch.complete, k + 1 == batches.size());
            EXPECT_EQ(batch.reset, c.reset && k == 0);
            EXPECT_EQ(batch.tipSeq, c.held.back().castSeq);
            ASSERT_EQ(batch.casts.size(), c.sizes[k]);
            for (std::uint64_t seq : catchUpSeqs(batch))
                EXPECT_EQ(seq, next++);
        }
    }
}

TEST(CastCatchUp, TipsAndCatchUpReachTheSyncHostThroughTheBridge) {
    CastCatchUpRig rig;
    rig.database->ingestCasts(catchUpRun("mac-a", "activity", 3, 7));
    rig.database->ingestCasts({catchUpCast("mac-b", "runner.presence", 2, CastMode::state(), "mac-b")});
    const std::vector<CastTip> direct = rig.tips();
    ASSERT_EQ(direct.size(), 2u);

    auto bridge = std::make_shared<AppStoreSyncBridge>(rig.harness.store, rig.harness.context.get_executor());
    std::vector<CastTip> tips = rig.harness.result(bridge->castTips());
    std::sort(tips.begin(), tips.end(),
              [](const CastTip& a, const CastTip& b) { return a.originHostID < b.originHostID; });
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0], (CastTip{"mac-a", "activity", CastMode::stream(), 7, 3}));
    EXPECT_EQ(tips[1], (CastTip{"mac-b", "runner.presence", CastMode::state(), 2, 2}));

    const std::vector<CastCatchUp> batches = rig.harness.result(bridge->castCatchUp("mac-a", "activity", 4));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(catchUpSeqs(batches[0]), (std::vector<std::uint64_t>{5, 6, 7}));

    // The host announces casts and typing because the store keeps casts and serves both.
    const WireCapabilities caps =
        rig.harness.onMainValue([&] { return rig.store().hostDescription().capabilities(); });
    EXPECT_TRUE(caps.canCast);
    EXPECT_TRUE(caps.canStreamComposer);

    // Once the store is gone the bridge answers nothing.
    rig.harness.store.reset();
    EXPECT_TRUE(rig.harness.result(bridge->castTips()).empty());
    EXPECT_TRUE(rig.harness.result(bridge->castCatchUp("mac-a", "activity", 0)).empty());
}

TEST(CastCatchUp, WithoutCastPersistenceOrAReadableTableThereIsNothingToSend) {
    AppStoreHarness bare;
    EXPECT_TRUE(bare.result(bare.store->peerCasts().castTips()).empty());
    EXPECT_TRUE(bare.result(bare.store->peerCasts().castCatchUp("mac-a", "activity", 0)).empty());
    const WireCapabilities caps =
        bare.onMainValue([&] { return bare.store->hostDescription().capabilities(); });
    EXPECT_FALSE(caps.canCast);
    EXPECT_FALSE(caps.canStreamComposer);

    CastCatchUpRig rig;
    rig.database->ingestCasts(catchUpRun("mac-a", "activity", 1, 3));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((rig.dir.path / "metadata.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE cast_event", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_TRUE(rig.tips().empty());
    EXPECT_TRUE(rig.catchUp("mac-a", "activity", 0).empty());
}

TEST(CastCatchUp, EachDeliveredBatchIsOneDiagnosticsLineWithoutTyping) {
    CastCatchUpRig rig;
    const std::string from = "mac-studio-0000";
    auto typing = catchUpCast(from, "composer.typing", 1, CastMode::state(), "chat-1");

    rig.harness.run(rig.store().peerCasts().ingestPeerCasts(std::vector<WireCast>{typing}, from));
    EXPECT_TRUE(rig.diagnostics().empty()) << "typing alone is never a line";

    std::vector<WireCast> live = catchUpRun(from, "messages", 1, 1);
    for (WireCast cast : catchUpRun(from, "activity", 1, 2))
        live.push_back(cast);
    typing.castSeq = 2;
    typing.key = "chat-2";
    live.push_back(typing);
    rig.harness.run(rig.store().peerCasts().ingestPeerCasts(live, from));

    CastCatchUp batch;
    batch.originHostID = from;
    batch.channel = "activity";
    batch.mode = CastMode::stream();
    batch.casts = catchUpRun(from, "activity", 3, 5);
    batch.complete = true;
    batch.tipSeq = 5;
    rig.harness.run(rig.store().peerCasts().ingestPeerCasts(batch, from));
    // Resent: nothing new was stored, and nothing is said.
    rig.harness.run(rig.store().peerCasts().ingestPeerCasts(batch, from));

    const std::vector<MeshDiagnosticsEvent> lines = rig.diagnostics();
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
