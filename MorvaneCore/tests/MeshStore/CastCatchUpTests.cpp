// What a peer catching up gets from this computer through the whole store: the tips and batches
// through the store's own sync-host bridge, and the host's word on casts beside them (the peer
// casts' own batches and diagnostics are tested with the domain alone).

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
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "PeerCasts/CatchUpCasts.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

class CastCatchUpRig {
public:
    CastCatchUpRig() {
        // The database is a real file in the temporary folder, so a test can open a second
        // connection to it and change tables under the running store.
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.database = database;
        harness.rebuild(std::move(arguments));
    }
    // Valid only while harness.store is set; after a reset there is nothing left to dereference.
    AppStore& store() { return *harness.store; }

    std::vector<CastCatchUp> catchUp(const std::string& origin, const std::string& channel,
                                     std::uint64_t afterSeq) {
        return harness.result(store().peerCasts().castCatchUp(origin, channel, afterSeq));
    }
    std::vector<CastTip> tips() { return harness.result(store().peerCasts().castTips()); }

    // Members are destroyed in reverse order: the harness with its store goes first, then this
    // handle on the database, and last the folder that holds the file.
    TempDir dir;
    std::shared_ptr<SQLiteMetadataStore> database;
    AppStoreHarness harness;
};

TEST(CastCatchUp, TipsAndCatchUpReachTheSyncHostThroughTheBridge) {
    CastCatchUpRig rig;
    // Stores sequence numbers 3 to 7, which the tip below reports as 7 for the newest and 3 for
    // the oldest.
    rig.database->ingestCasts(catchUpRun("mac-a", "activity", 3, 7));
    rig.database->ingestCasts({catchUpCast("mac-b", "runner.presence", 2, CastMode::state(), "mac-b")});
    const std::vector<CastTip> direct = rig.tips();
    ASSERT_EQ(direct.size(), 2u);

    auto bridge = std::make_shared<AppStoreSyncBridge>(rig.harness.store, rig.harness.context.get_executor());
    std::vector<CastTip> tips = rig.harness.result(bridge->castTips());
    // Sorted by origin so that the checks by index do not depend on the order in which the tips
    // arrive.
    std::sort(tips.begin(), tips.end(),
              [](const CastTip& a, const CastTip& b) { return a.originHostID < b.originHostID; });
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0], (CastTip{"mac-a", "activity", CastMode::stream(), 7, 3}));
    EXPECT_EQ(tips[1], (CastTip{"mac-b", "runner.presence", CastMode::state(), 2, 2}));

    // The given number is the last one the peer already has, so it is excluded: after 4 come 5, 6
    // and 7, though 3 and 4 are stored too.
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
    // The harness is used as it comes, without the database that the rig passes in. The host must
    // then not announce casts or typing either.
    AppStoreHarness bare;
    EXPECT_TRUE(bare.result(bare.store->peerCasts().castTips()).empty());
    EXPECT_TRUE(bare.result(bare.store->peerCasts().castCatchUp("mac-a", "activity", 0)).empty());
    const WireCapabilities caps =
        bare.onMainValue([&] { return bare.store->hostDescription().capabilities(); });
    EXPECT_FALSE(caps.canCast);
    EXPECT_FALSE(caps.canStreamComposer);

    CastCatchUpRig rig;
    // Casts are stored first, so the empty answers below come from the missing table and not from
    // an empty one.
    rig.database->ingestCasts(catchUpRun("mac-a", "activity", 1, 3));
    sqlite3* raw = nullptr;
    // A second connection drops the table while the store has the same file open. It is closed
    // again before the store reads, so it cannot hold a lock in the way.
    ASSERT_EQ(sqlite3_open((rig.dir.path / "metadata.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE cast_event", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // A query that fails has to read as nothing to send, and must not throw into the catch-up of a
    // peer.
    EXPECT_TRUE(rig.tips().empty());
    EXPECT_TRUE(rig.catchUp("mac-a", "activity", 0).empty());
}

} // namespace
} // namespace morvane::testing
