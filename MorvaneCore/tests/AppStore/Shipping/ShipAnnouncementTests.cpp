// The shipping built alone over the locks and the chats below it, with the open chat above it
// taking the moments the shipping raises into its activity feed, and the peer casts that feed is
// published through, as the store has them: a merged ship gives its locks back and is announced
// once, in the chat's notes, the open chat's record and the feed. On real parts: a Control project
// over a real repository under the test's HOME, chats on real worktrees of it, real SQLite, the
// state's own merge queue and lock manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../AppStoreShippingTestAccess.h"
#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "../TurnEnd/TurnEndRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "ShipFixture.h"
#include "ShippingRig.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using AnnouncementSteps = AppStoreShippingTestAccess;
using ::testing::IsEmpty;

class ShipAnnouncement : public ShipDomainTest {
protected:
    void addDomains(DomainRig& domains) override {
        registerShippingWithItsDomains(domains);
        domains.addRunners();
        domains.addMeshMessenger();
        domains.addComposerTyping();
        domains.addPeerCasts();
        addOpenChat(domains);
        takeUpFeedMoments(domains);
        // The open chat's feed is published as a cast, which the peer casts show, as the store
        // has it.
        domains.state().events().castToPublish.subscribe([&domains](CastToPublish cast) {
            return domains.get<PeerCasts>().publishCast(std::move(cast.channel), std::move(cast.typeID),
                                                        std::move(cast.key), std::move(cast.payload),
                                                        cast.deleted);
        });
    }
    // The chat the main window shows, which the open chat follows as the store has it follow.
    void open(const SessionID& id) {
        onMain([&] {
            const std::optional<SessionID> before = state().openSessionID();
            state().setOpenSessionID(id);
            rig->get<OpenChat>().openSessionIDChanged(before);
        });
    }
};

TEST_F(ShipAnnouncement, AMergedShipGivesTheLocksBackAndIsAnnouncedOnce) {
    auto m = addChat("m", {.edit = [](Session& s) { s.autoShipConflict = true; }});
    std::shared_ptr<DavevaLockManager> locks = onMainValue([&] { return state().lockManager(); });
    rig->loop.run(locks->restore({{"main", "a.txt", SessionID("m")}, {"main", "b.txt", SessionID("m")}}));
    open(SessionID("m"));

    handle("m", ShipStatus::queued(0));
    EXPECT_FALSE(onMainValue([&] { return AnnouncementSteps::shippedAt(state()).contains(SessionID("m")); }));
    handle("m", ShipStatus::merged("0123456789abcdef"));

    EXPECT_EQ(notes(m).back(), "Autoship: merged into main \u00b7 0123456");
    EXPECT_THAT(rig->loop.result(locks->heldPaths(SessionID("m"))), IsEmpty());
    EXPECT_TRUE(onMainValue(
        [&] { return AnnouncementSteps::agentMergeShippedSessions(state()).contains(SessionID("m")); }));
    EXPECT_TRUE(onMainValue([&] { return AnnouncementSteps::shippedAt(state()).contains(SessionID("m")); }));
    EXPECT_FALSE(record(m).autoShipConflict);
    EXPECT_FALSE(onMainValue([&] { return state().openSession()->autoShipConflict; }));
    const auto feed = onMainValue([&] { return state().activityFeed(); });
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].event.kind, FeedEvent::Kind::shipped());
    EXPECT_EQ(feed[0].event.sessionID, SessionID("m"));
    EXPECT_EQ(feed[0].event.detail, "0123456");
    EXPECT_EQ(feed[0].event.projectName, project.name);

    // Skipped is recorded with its time and nothing else happens.
    const std::size_t noteCount = notes(m).size();
    handle("m", ShipStatus::skipped("nothing to ship"));
    EXPECT_EQ(notes(m).size(), noteCount);
    EXPECT_EQ(statusIn("m"), ShipStatus::skipped("nothing to ship"));
    EXPECT_TRUE(onMainValue([&] { return AnnouncementSteps::shippedAt(state()).contains(SessionID("m")); }));
    EXPECT_EQ(onMainValue([&] { return state().activityFeed(); }).size(), 1u);
}

} // namespace
} // namespace morvane
