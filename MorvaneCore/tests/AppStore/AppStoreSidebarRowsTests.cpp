// What the sidebar's rows ask of the store: the trunk state, move destinations, and a project's
// folder move with its cancellation.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;

// Asks a harness-built store what the sidebar would ask it and checks the answers, both with
// nothing set up and with a folder move planted by hand. Plain queries run inside `onMain`, where
// the store's state lives, while an awaitable goes through `result`, which runs it to its end.
SessionSummary sidebarRow(std::string id, std::string project, SessionStatus status, bool archived = false) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID(std::move(project));
    s.status = status;
    s.archived = archived;
    return s;
}

// No project p1 is registered, so the queries must cope with an unknown id: no pending
// integration, no failure, no destinations, and a promotion that reports false.
TEST(AppStoreSidebarRows, TrunkAndTransferQueriesOfferNothingYet) {
    AppStoreHarness h;
    h.onMain([&] {
        EXPECT_FALSE(h.store->shipping().skerrowHasPendingIntegration(ProjectID("p1")));
        EXPECT_EQ(h.store->shipping().skerrowIntegrationFailure(ProjectID("p1")), std::nullopt);
        EXPECT_TRUE(
            h.store->transfers().transferDestinations(sidebarRow("s1", "p1", SessionStatus::idle)).empty());
    });
    EXPECT_FALSE(h.result(h.store->shipping().promoteSkerrowTrunk(ProjectID("p1"), true)));
}

TEST(AppStoreSidebarRows, CancellingAMoveMarksItCancelingAtTheSameFractionAndStopsItsTask) {
    AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
    // Differs from the move's starting time of 1, so a stamp of 5000 proves that cancelling read
    // the clock.
    arguments.now = [] { return Date::fromReferenceSeconds(5000); };
    AppStoreHarness h(arguments);
    const ProjectID p("p1");
    int cancels = 0;
    h.onMain([&] {
        EXPECT_EQ(h.store->projectRegistry().moveProgress(p), std::nullopt);
        h.store->setMoves(
            {{p, MoveProgress{
                     .fraction = 0.42, .phase = "Copying", .updatedAt = Date::fromReferenceSeconds(1)}}});
        // Without a running task there is nothing to cancel.
        h.store->projectRegistry().cancelMove(p);
        EXPECT_EQ(h.store->projectRegistry().moveProgress(p)->phase, "Copying");
        EXPECT_FALSE(h.store->projectRegistry().moveProgress(p)->canceling);

        // The task is stood for by its cancel callback, which counts its calls.
        h.store->projectRegistry().stateForTesting().setMoveTasks({{p, [&] { ++cancels; }}});
        h.store->projectRegistry().cancelMove(p);
        const std::optional<MoveProgress> now = h.store->projectRegistry().moveProgress(p);
        // Leaves the lambda before the empty optional would be dereferenced.
        ASSERT_TRUE(now);
        EXPECT_DOUBLE_EQ(now->fraction, 0.42);
        EXPECT_EQ(now->phase, "Canceling\u2026");
        EXPECT_EQ(now->updatedAt, Date::fromReferenceSeconds(5000));
        EXPECT_TRUE(now->canceling);
    });
    // One, not two: the first `cancelMove` ran before a task was set.
    EXPECT_EQ(cancels, 1);
}

} // namespace
} // namespace morvane
