// A change of one local chat through its controller, as paired devices are told of it over the
// whole store: the summary they get. The rest of the change is the chats'
// (`Chats/SessionMutationTests.cpp`).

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

} // namespace
} // namespace morvane
