#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>
#include <QWidget>
#include <memory>

#include "QtSupport/ShellTestRig.h"
#include "Views/EphemeralChatWindow.h"
#include "Views/EphemeralChatWindowController.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

class EphemeralChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        first = rig.storeChat("chat-1", project, "Why the parser test fails",
                              testing::finishedTurn(SessionID("chat-1")))
                    .id;
        second = rig.storeChat("chat-2", project, "Tidy the lexer", {}).id;
        rig.build();
        rig.load();
    }
    void TearDown() override {
        controller().destroyAll();
        rig.tearDown();
    }
    static EphemeralChatWindowController& controller() { return EphemeralChatWindowController::shared(); }
    bool listed(const SessionID& id) {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == id) return true;
        return false;
    }

    ShellTestRig rig;
    SessionID first, second;
};

TEST_F(EphemeralChatTest, OneCascadedWindowPerChatShowingItsTranscript) {
    controller().open(first, rig.sharedStore());
    auto* window = qobject_cast<EphemeralChatWindow*>(controller().window(first));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle().toStdString(), "Scratch chat");
    EXPECT_EQ(window->size(), QSize(640, 560));
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->transcript()->count() >= 5; }));
    EXPECT_EQ(window->transcript()->item(0)->text().toStdString(), "You: Why does the parser test fail?");
    testing::saveViewPNG(*window, "scratch-chat-window");

    controller().open(first, rig.sharedStore());
    EXPECT_EQ(controller().window(first), window) << "a second window for the same chat";

    controller().open(second, rig.sharedStore());
    QWidget* next = controller().window(second);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->pos() - window->pos(), QPoint(28, 28));
}

TEST_F(EphemeralChatTest, ClosingTheWindowDeletesTheChatUnlessItWasSaved) {
    rig.store().setEphemeralPersistence(second, true);
    for (const SessionID& id : {first, second}) {
        controller().open(id, rig.sharedStore());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller().window(id)));
        controller().window(id)->close();
        EXPECT_FALSE(controller().isOpen(id));
    }
    EXPECT_TRUE(testing::processEventsUntil([&] { return !listed(first); }))
        << "the closed chat is still there";
    EXPECT_TRUE(listed(second)) << "the saved chat was deleted";
}

TEST_F(EphemeralChatTest, TheControllerClosesAWindowWithoutTellingTheStore) {
    controller().open(first, rig.sharedStore());
    controller().close(first);
    EXPECT_TRUE(testing::processEventsUntil([&] { return !controller().isOpen(first); }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(listed(first));
}

} // namespace
} // namespace morvane
