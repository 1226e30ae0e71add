// A change of one local chat through its controller, copied out to the open chat, its row and
// the peers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreChatOpsTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using MutationAccess = AppStoreOperationsTestAccess;
using testing::ChatOpsRig;
using testing::chatRecord;
using testing::updatedRows;

TEST(AppStoreMutateSession, AChatWithoutAControllerIsLeftAlone) {
    ChatOpsRig rig;
    const Session local = chatRecord("a");
    rig.addChat(local);
    rig.listen();
    // The open chat is another Mac's, with the same identifier the change names.
    Session remote = chatRecord("ghost");
    rig.open(remote, "mac-2");
    const auto rowsBefore = rig.onMainValue([&] { return rig.store().summaries(); });

    int calls = 0;
    MutationAccess::SessionChange change = [&calls](SessionController& controller) {
        ++calls;
        return controller.rename("Renamed");
    };
    rig.run(MutationAccess::mutateSession(rig.store(), SessionID("ghost"), change));

    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSession(); }), remote);
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().summaries(); }), rowsBefore);
    EXPECT_TRUE(rig.broadcasts.empty());
}

// Each change runs on the open chat; whatever the controller made of it (nothing, for some), the
// open record, the row, the peers and the stored record all show the controller's record.
TEST(AppStoreMutateSession, CopiesTheControllersRecordOutEvenWhenItChangedNothing) {
    struct Case {
        const char* what;
        std::function<void(Session&)> start;
        MutationAccess::SessionChange change;
        std::function<void(Session&)> expect; // what the change makes of the record; empty: nothing
    };
    const Date stamp = Date::fromReferenceSeconds(800000000);
    const std::vector<Case> cases{
        {"a blank title is ignored", {}, [](SessionController& c) { return c.rename(" \t\n "); }, {}},
        {"a title is trimmed",
         {},
         [](SessionController& c) { return c.rename("  Ship it\n"); },
         [&](Session& s) {
             s.title = "Ship it";
             s.updatedAt = stamp;
         }},
        {"done while running keeps the disposition",
         [](Session& s) {
             s.status = SessionStatus::running;
             s.lastTurnDisposition = TurnDisposition::awaitingInput;
         },
         [](SessionController& c) { return c.setDisposition(TurnDisposition::completed); },
         {}},
        {"done while waiting for input",
         [](Session& s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; },
         [](SessionController& c) { return c.setDisposition(TurnDisposition::completed); },
         [&](Session& s) {
             s.lastTurnDisposition = TurnDisposition::completed;
             s.updatedAt = stamp;
         }},
        {"auto-ship outside a controlled project",
         {},
         [](SessionController& c) { return c.setAutoShip(true); },
         {}},
        {"archiving",
         {},
         [](SessionController& c) { return c.setArchived(true); },
         [&](Session& s) {
             s.archived = true;
             s.archivedAt = stamp;
             s.updatedAt = stamp;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChatOpsRig rig;
        Session session = chatRecord("a");
        if (c.start) c.start(session);
        auto controller = rig.addChat(session);
        rig.open(session);
        rig.listen();
        const Session before = rig.record(controller);
        Session expected = before;
        if (c.expect) c.expect(expected);

        rig.run(MutationAccess::mutateSession(rig.store(), session.id, c.change));

        const Session after = rig.record(controller);
        EXPECT_EQ(after, expected);
        EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSession(); }), after);
        EXPECT_EQ(rig.row(session.id), SessionSummary(after, std::vector<ApprovalRequest>{}));
        const auto peers = updatedRows(rig.broadcasts);
        ASSERT_EQ(rig.broadcasts.size(), 1u);
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0], rig.onMainValue([&] { return rig.store().openChat().wireSummary(after, {}); }));
        EXPECT_EQ(rig.database->loadSession(session.id), after);
    }
}

TEST(AppStoreMutateSession, AChatOpenedWhileTheChangeRunsKeepsItsRecord) {
    ChatOpsRig rig;
    const Session first = chatRecord("a");
    Session second = chatRecord("b");
    // A stored summary: opening the chat asks for no new one, which would change its record.
    second.summary = "Stored summary";
    auto controller = rig.addChat(first);
    rig.addChat(second);
    rig.open(first);
    rig.listen();

    // The user opens the other chat while the controller makes the change.
    AppStore* store = &rig.store();
    MutationAccess::SessionChange change = [store, second](SessionController& c) -> asio::awaitable<void> {
        co_await c.rename("Renamed");
        store->setOpenSessionID(second.id);
        store->setOpenSession(second);
    };
    rig.run(MutationAccess::mutateSession(rig.store(), first.id, change));

    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSession(); }), second);
    // What is keyed by the changed chat is brought up to date all the same.
    EXPECT_EQ(rig.row(first.id)->title, "Renamed");
    const auto peers = updatedRows(rig.broadcasts);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].sessionID, first.id);
    EXPECT_EQ(peers[0].title, "Renamed");
    EXPECT_EQ(rig.record(controller).title, "Renamed");
}

TEST(AppStoreMutateSession, WithoutABroadcastStreamTheChangeAndTheRowStillHappen) {
    ChatOpsRig rig;
    const Session session = chatRecord("a");
    auto controller = rig.addChat(session);
    ASSERT_EQ(rig.onMainValue([&] { return rig.store().syncBroadcastContinuation(); }), nullptr);

    MutationAccess::SessionChange change = [](SessionController& c) { return c.setFavorite(true); };
    rig.run(MutationAccess::mutateSession(rig.store(), session.id, change));

    EXPECT_TRUE(rig.record(controller).favorite);
    EXPECT_TRUE(rig.row(session.id)->favorite);
    EXPECT_TRUE(rig.database->loadSession(session.id)->favorite);
    // A sync host that subscribes later is not sent what was dropped.
    rig.listen();
    EXPECT_TRUE(rig.broadcasts.empty());
}

} // namespace
} // namespace morvane
