// A change of one local chat through its controller, copied out to the open chat, its row and
// the peers, with the chats built alone over the locks and remote access.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../ChatRecord.h"
#include "ChatsOpsRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::chatRecord;
using testing::ChatsOpsRig;
using testing::updatedRows;

TEST(AppStoreMutateSession, AChatWithoutAControllerIsLeftAlone) {
    ChatsOpsRig rig;
    const Session local = chatRecord("a");
    rig.addChat(local);
    rig.listen();
    // The open chat is another computer's, with the same identifier the change names.
    Session remote = chatRecord("ghost");
    rig.open(remote, "mac-2");
    const auto rowsBefore = rig.onMainValue([&] { return rig.state().summaries(); });

    int calls = 0;
    Chats::SessionChange change = [&calls](SessionController& controller) {
        ++calls;
        return controller.rename("Renamed");
    };
    rig.run(rig.chats().mutateSession(SessionID("ghost"), change));

    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSession(); }), remote);
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().summaries(); }), rowsBefore);
    EXPECT_TRUE(rig.broadcasts.empty());
}

TEST(AppStoreMutateSession, AChatOpenedWhileTheChangeRunsKeepsItsRecord) {
    ChatsOpsRig rig;
    const Session first = chatRecord("a");
    Session second = chatRecord("b");
    // A stored summary: opening the chat asks for no new one, which would change its record.
    second.summary = "Stored summary";
    auto controller = rig.addChat(first);
    rig.addChat(second);
    rig.open(first);
    rig.listen();

    // The user opens the other chat while the controller makes the change.
    AppStoreState* store = &rig.state();
    Chats::SessionChange change = [store, second](SessionController& c) -> asio::awaitable<void> {
        co_await c.rename("Renamed");
        store->setOpenSessionID(second.id);
        store->setOpenSession(second);
    };
    rig.run(rig.chats().mutateSession(first.id, change));

    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSession(); }), second);
    // What is keyed by the changed chat is brought up to date all the same.
    EXPECT_EQ(rig.row(first.id)->title, "Renamed");
    const auto peers = updatedRows(rig.broadcasts);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].sessionID, first.id);
    EXPECT_EQ(peers[0].title, "Renamed");
    EXPECT_EQ(rig.record(controller).title, "Renamed");
}

TEST(AppStoreMutateSession, WithoutABroadcastStreamTheChangeAndTheRowStillHappen) {
    ChatsOpsRig rig;
    const Session session = chatRecord("a");
    auto controller = rig.addChat(session);
    ASSERT_EQ(rig.onMainValue([&] { return rig.state().syncBroadcastContinuation(); }), nullptr);

    Chats::SessionChange change = [](SessionController& c) { return c.setFavorite(true); };
    rig.run(rig.chats().mutateSession(session.id, change));

    EXPECT_TRUE(rig.record(controller).favorite);
    EXPECT_TRUE(rig.row(session.id)->favorite);
    EXPECT_TRUE(rig.database->loadSession(session.id)->favorite);
    // A sync host that subscribes later is not sent what was dropped.
    rig.listen();
    EXPECT_TRUE(rig.broadcasts.empty());
}

} // namespace
} // namespace morvane
