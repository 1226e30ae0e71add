/*
 * Tests how the activity feed numbers its stored casts and counts unread events, including what
 * carries over when the store is rebuilt. `FeedRig` wraps a store harness whose clock is a plain
 * number the test advances by hand, so event times and the seen mark can be compared exactly.
 * Events enter through the test access class, and reads go through the harness's main-thread
 * helpers. A rebuild stands for a new launch: the numbering test passes the same in-memory
 * database again, while the unread test relies on the harness's settings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Store/StoreTestSupport.h"
#include "AppStoreChatOpsTestSupport.h"
#include "AppStoreFeedTestAccess.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::testing {
namespace {

using Access = AppStoreFeedTestAccess;

// A store whose clock the test moves, with one known project.
class FeedRig {
public:
    // `arguments()` is called while `harness` is still being built, so it may use only members
    // declared before it.
    FeedRig() : harness(arguments()) {
        onMain([&] {
            Project project;
            project.id = ProjectID("project-1");
            project.name = "Morvane";
            store().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
            store().remoteAccess().stateForTesting().setSyncHostName("Studio");
        });
    }

    AppStore& store() { return *harness.store; }
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness.onMainValue(std::move(read)); }

    void record(FeedEvent::Kind kind, const Session& session,
                std::optional<std::string> detail = std::nullopt) {
        onMain([&] { Access::recordFeedEvent(store(), kind, session, detail); });
    }
    std::vector<ActivityFeedItem> feed() {
        return onMainValue([&] { return store().activityFeed(); });
    }
    std::int64_t unread() {
        return onMainValue([&] { return store().openChat().feedUnreadCount(); });
    }

    AppStore::Arguments arguments() {
        AppStore::Arguments a = AppStoreHarness::defaultArguments();
        // Captures the rig by pointer and reads `seconds` on each call, so advancing the field
        // moves the store's clock at once. The rig must therefore stay in place for as long as the
        // store lives.
        a.now = [this] { return Date::fromReferenceSeconds(seconds); };
        return a;
    }

    // Declared ahead of `harness` because members are initialised in that order and the clock
    // reads this one. The fraction is an eighth, which a double holds exactly, so adding 1 brings
    // in no rounding.
    double seconds = 800000000.125;
    AppStoreHarness harness;
};

TEST(AppStoreActivityFeed, StoredCastsNumberOnFromTheHighestHeldAcrossLaunches) {
    const std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::openInMemory();
    const std::string channel(FeedEvent::channel);
    // Three casts for one host and channel take the numbers 1 to 3, so the first event recorded
    // through a store should get 4.
    for (int i = 0; i < 3; ++i)
        database->publishCast("host-a", channel, CastMode::stream(), std::nullopt,
                              std::string(FeedEvent::typeID), {}, false, Date::fromReferenceSeconds(100 + i));
    AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
    arguments.database = database;
    AppStoreHarness harness(arguments);
    for (const std::uint64_t expected : {4u, 5u}) {
        harness.onMainSettled([&] {
            // Set before recording, and again for each launch, so that the event joins the
            // sequence of the host the earlier casts were published under.
            harness.store->remoteAccess().stateForTesting().setSyncHostID("host-a");
            Access::recordFeedEvent(*harness.store, FeedEvent::Kind::finished(), chatRecord("S-1"));
        });
        const std::vector<ActivityFeedItem> feed =
            harness.onMainValue([&] { return harness.store->activityFeed(); });
        // One item and not two on the second pass: the feed holds this launch's event, while the
        // number still continues from the database.
        ASSERT_EQ(feed.size(), 1u);
        EXPECT_EQ(feed[0].castSeq, expected);
        // The next launch starts from what this one stored.
        harness.rebuild(arguments);
    }
    // Three published directly and one from each of two launches.
    EXPECT_EQ(database->castsAfter("host-a", channel, 0).size(), 5u);
}

TEST(AppStoreActivityFeed, UnreadCountsAfterTheSeenMarkWhichSurvivesARestart) {
    FeedRig rig;
    // No mark stored: everything is unread.
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openChat().feedLastSeenAt(); }), distantPast);
    rig.record(FeedEvent::Kind::finished(), chatRecord("S-1"));
    // Moves the clock so the two events have different times and the mark can fall exactly on the
    // later one.
    rig.seconds += 1;
    rig.record(FeedEvent::Kind::finished(), chatRecord("S-2"));
    EXPECT_EQ(rig.unread(), 2);

    // Seen at the second event's time: that one, at the mark exactly, is not unread either.
    rig.onMain([&] { rig.store().openChat().markFeedSeen(); });
    EXPECT_EQ(rig.unread(), 0);
    const Date seen = Date::fromReferenceSeconds(rig.seconds);
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openChat().feedLastSeenAt(); }), seen);
    // The mark is also checked in its stored form, since that text is what a later launch has to
    // read.
    EXPECT_EQ(rig.harness.settings.stringValue(feedLastSeenAtKey), seen.iso8601(true));

    rig.seconds += 1;
    rig.record(FeedEvent::Kind::error(), chatRecord("S-1"), "boom");
    // The clock moved on before this event, so it falls after the mark and is counted, while the
    // two earlier ones stay seen.
    EXPECT_EQ(rig.unread(), 1);

    // The new store gets the same clock, still one second past the mark, so a mark reset to the
    // current time would not pass the check below.
    rig.harness.rebuild(rig.arguments());
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openChat().feedLastSeenAt(); }), seen);
}

// ---------------------------------------------------------------------------------------------
// Unseen completions, against real SQLite

} // namespace
} // namespace morvane::testing
