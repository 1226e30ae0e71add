// A chat marked done until it is seen, and a failed autoship's mark until the chat is opened, the
// open chat built alone over the domains below it, with real SQLite.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../Store/StoreTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "OpenChatOpsRig.h"

namespace morvane::testing {
namespace {

std::string storedFlag(OpenChatOpsRig& rig, const Session& chat) {
    return sqliteCLI(rig.dir.path / "metadata.sqlite",
                     "SELECT unseen_completion FROM session WHERE id = '" + chat.id.rawValue() + "'");
}

Session doneChat(const std::string& id) {
    Session s = chatRecord(id);
    s.lastTurnDisposition = TurnDisposition::completed;
    return s;
}

TEST(AppStoreUnseenCompletion, ADoneChatIsMarkedUntilItIsOpened) {
    OpenChatOpsRig rig;
    Session done = doneChat("chat-a");
    const Session other = chatRecord("chat-b");
    auto doneController = rig.addChat(done);
    rig.addChat(other);
    rig.open(other);
    EXPECT_EQ(storedFlag(rig, done), "0");

    rig.run(rig.openChat().reconcileUnseenCompletion(done.id, rig.result(doneController->snapshot())));
    EXPECT_TRUE(rig.record(doneController).unseenCompletion);
    EXPECT_EQ(storedFlag(rig, done), "1");
    ASSERT_TRUE(rig.row(done.id));
    EXPECT_TRUE(rig.row(done.id)->unseenCompletion);
    // The open chat is another one and keeps its record.
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSession()->id; }), other.id);

    // Already marked: nothing is saved and no row is upserted, as the changed title in both shows.
    sqliteCLI(rig.dir.path / "metadata.sqlite", "UPDATE session SET title = 'untouched' WHERE id = 'chat-a'");
    rig.onMain([&] {
        rig.state().modifySummaries([&](auto& rows) {
            for (auto& row : rows)
                if (row.id == done.id) row.title = "untouched";
        });
    });
    rig.run(rig.openChat().reconcileUnseenCompletion(done.id, rig.result(doneController->snapshot())));
    EXPECT_EQ(rig.row(done.id)->title, "untouched");
    EXPECT_EQ(sqliteCLI(rig.dir.path / "metadata.sqlite", "SELECT title FROM session WHERE id = 'chat-a'"),
              "untouched");

    // Opening it clears the mark, and the open chat shows the record without it.
    done.unseenCompletion = true;
    rig.open(done);
    EXPECT_FALSE(rig.record(doneController).unseenCompletion);
    EXPECT_EQ(storedFlag(rig, done), "0");
    EXPECT_FALSE(rig.row(done.id)->unseenCompletion);
    const std::optional<Session> open = rig.onMainValue([&] { return rig.state().openSession(); });
    ASSERT_TRUE(open);
    EXPECT_EQ(open->id, done.id);
    EXPECT_FALSE(open->unseenCompletion);
}

TEST(AppStoreAutoShipFailedMark, OpeningTheChatAfterwardsClearsIt) {
    OpenChatOpsRig rig;
    const Session failed = chatRecord("chat-a");
    const Session other = chatRecord("chat-b");
    auto failedController = rig.addChat(failed);
    rig.addChat(other);
    rig.open(other);
    // The autoship failed while another chat was open: the mark stays until this one is seen.
    rig.run(failedController->markAutoShipFailed());
    ASSERT_TRUE(rig.record(failedController).autoShipFailed);

    rig.open(failed);
    EXPECT_FALSE(rig.record(failedController).autoShipFailed);
    ASSERT_TRUE(rig.row(failed.id));
    EXPECT_FALSE(rig.row(failed.id)->autoShipFailed);
    const std::optional<Session> open = rig.onMainValue([&] { return rig.state().openSession(); });
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->autoShipFailed);
}

TEST(AppStoreUnseenCompletion, WhatCountsAsDone) {
    struct Row {
        std::string what;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        bool marked; // the flag before
        bool open;   // the chat is the open one
        bool wanted;
    };
    const std::vector<Row> rows{
        {"finished, nothing open", SessionStatus::finished, std::nullopt, false, false, true},
        {"completed turn, nothing open", SessionStatus::awaitingInput, TurnDisposition::completed, false,
         false, true},
        {"waiting for the user", SessionStatus::awaitingInput, TurnDisposition::awaitingInput, true, false,
         false},
        {"waiting in the background", SessionStatus::awaitingInput, TurnDisposition::waitingBackground, true,
         false, false},
        {"running again", SessionStatus::running, TurnDisposition::completed, true, false, false},
        {"done but open", SessionStatus::finished, std::nullopt, true, true, false},
    };
    for (const Row& row : rows) {
        OpenChatOpsRig rig;
        Session chat = chatRecord("chat-a");
        chat.status = row.status;
        chat.lastTurnDisposition = row.disposition;
        chat.unseenCompletion = row.marked;
        auto controller = rig.addChat(chat);
        // Opening reconciles by itself; the direct call after it must then find nothing to do.
        if (row.open) rig.open(chat);
        rig.run(rig.openChat().reconcileUnseenCompletion(chat.id, rig.result(controller->snapshot())));
        EXPECT_EQ(rig.record(controller).unseenCompletion, row.wanted) << row.what;
        EXPECT_EQ(storedFlag(rig, chat), row.wanted ? "1" : "0") << row.what;
        EXPECT_EQ(rig.row(chat.id)->unseenCompletion, row.wanted) << row.what;
    }
}

TEST(AppStoreUnseenCompletion, AChatWithoutAControllerIsLeftAlone) {
    OpenChatOpsRig rig;
    const Session done = doneChat("chat-a");
    rig.database->saveSession(done);
    SessionController::Snapshot snapshot{done, {}};
    rig.run(rig.openChat().reconcileUnseenCompletion(done.id, snapshot));
    EXPECT_FALSE(rig.row(done.id));
    EXPECT_EQ(storedFlag(rig, done), "0");
}

} // namespace
} // namespace morvane::testing
