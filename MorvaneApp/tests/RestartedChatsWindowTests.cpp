// The window after a restart over the same store: chats whose turn the quit cut off before their
// agent said a word, and a chat whose work was done and shipped. What the home page, the project
// page, the sidebar and the open chat say of them is what is true now that nothing runs.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dashboard/HomeView.h"
#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "ProjectView/ProjectView.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "RootView/SidebarColumn.h"
#include "SessionDetailView/ConversationSummaryCard.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SignIn/AgentSignIn.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ProjectPageParts.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

struct NoSignIn final : AgentSignIn {
    void loginClaude() override {}
    void loginCodex() override {}
};

// What the summary of a running chat said when the application quit under it.
constexpr const char* summaryWhileRunning =
    "**Just now:**\n- Replied to your message\n**Next:**\n- Wait for the current run to finish";

class RestartedChatsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        // Three chats sent their prompt and were running when the application quit: their
        // transcripts end at the prompt.
        for (const char* id : {"cut-1", "cut-2", "cut-3"}) {
            const SessionID chat(id);
            Session cut =
                rig.storeChat(id, project, std::string("Cut off ") + id,
                              {testing::agentEvent(
                                  chat, kind::UserText{TextChunk{"u1", "Why does the parser test fail?"}})});
            cut.status = SessionStatus::running;
            cut.summary = summaryWhileRunning;
            rig.saveChat(cut);
        }
        // One chat finished its turn, and its work landed on the project's branch.
        std::vector<AgentEvent> events = testing::finishedTurn(shippedID);
        NoteEvent landed;
        landed.text = "Autoship: merged into main \u00b7 1a2b3c4";
        landed.icon = "checkmark.seal";
        landed.autoshipShipped = true;
        events.push_back(testing::agentEvent(shippedID, kind::Note{landed}));
        Session shipped = rig.storeChat(shippedID.rawValue(), project, "Tidy the lexer", events);
        shipped.lastTurnDisposition = TurnDisposition::completed;
        shipped.autoShip = true;
        shipped.lastEventWasAutoship = true;
        shipped.diffStat = DiffStat{.filesChanged = 1, .added = 4, .removed = 1};
        rig.saveChat(shipped);
        projectID = project.id;

        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<RootView>(rig.sharedStore(), *defaults, nullptr, nullptr,
                                          std::make_shared<NoSignIn>());
        view->resize(1000, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    // The sidebar's words for the chat titled `title`, as a screen reader reads its row.
    QString sidebarStatusOf(const QString& title) const {
        for (QAbstractItemView* list : view->sidebar()->findChildren<QAbstractItemView*>()) {
            const QAbstractItemModel* model = list->model();
            if (!model) continue;
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, 0);
                if (model->data(index, Qt::DisplayRole).toString() == title)
                    return model->data(index, Qt::AccessibleDescriptionRole).toString();
            }
        }
        return {};
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    const SessionID shippedID{"shipped"};
    ProjectID projectID;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<RootView> view;
};

TEST_F(RestartedChatsWindowTest, NothingRunsAndTheCountsFollowTheStatusesTheChatsCameBackWith) {
    // The home page: the cut-off chats came back waiting for the user and the shipped one is done
    // with its turn; none of the four ended, so all four count as active.
    QLabel* subtitle = view->home()->subtitleLabel();
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return subtitle->text().contains(QStringLiteral("of 4 chats"));
    })) << subtitle->text().toStdString();
    EXPECT_TRUE(subtitle->text().startsWith(QStringLiteral("4 active of 4 chats")))
        << subtitle->text().toStdString();
    clock.advance(std::chrono::milliseconds(500));
    testing::drainEvents();
    testing::saveViewPNG(*view, "RestartedChats/home");

    // The sidebar reads the shipped chat by its status: done with its turn.
    EXPECT_TRUE(sidebarStatusOf(QStringLiteral("Tidy the lexer")).startsWith(QStringLiteral("Done")))
        << sidebarStatusOf(QStringLiteral("Tidy the lexer")).toStdString();

    // The project page: the same four active, the three cut off need the user, and the shipped
    // chat's file counts among the changed ones.
    rig.store().setOpenProjectID(projectID);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->projectPage() && view->projectPage()->loadsFinished() > 0; }));
    ProjectView* page = view->projectPage();
    std::vector<std::pair<std::string, std::int64_t>> stats;
    for (const ProjectStatCard* card : page->statCards())
        stats.emplace_back(card->stat().label, card->stat().value);
    EXPECT_EQ(stats, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"Chats", 4}, {"Active", 4}, {"Needs you", 3}, {"Changed files", 1}}));
    clock.advance(std::chrono::milliseconds(500));
    testing::drainEvents();
    testing::saveViewPNG(*view, "RestartedChats/project-page");
}

TEST_F(RestartedChatsWindowTest, ACutOffChatsSummarySaysItsTurnWasInterruptedAndCoversNoRow) {
    rig.openStoredChat(SessionID("cut-1"));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        const std::optional<Session>& shown = rig.store().openSession();
        return shown && shown->id == SessionID("cut-1") && !rig.store().openChat().summarizing() &&
               !rig.store().openChat().openSummary().empty() && view->transcript()->count() >= 2;
    }));
    clock.advance(std::chrono::milliseconds(500));
    testing::drainEvents();
    SessionDetailView* detail = view->detail();
    ASSERT_NE(detail, nullptr);
    ConversationSummaryCard* card = detail->summaryCard();
    testing::saveViewPNG(*view, "RestartedChats/cut-off-chat");

    const std::string summary = rig.store().openChat().openSummary();
    EXPECT_EQ(summary.find("Replied to your message"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("Wait for the current run to finish"), std::string::npos) << summary;
    EXPECT_NE(summary.find("interrupted"), std::string::npos) << summary;

    // Open or closed, no row of the chat is drawn where the card is.
    TranscriptListView* list = detail->transcript();
    for (const bool expanded : {true, false}) {
        SCOPED_TRACE(expanded ? "open" : "closed");
        if (card->isVisible() && detail->viewState().summaryExpanded != expanded)
            QTest::mouseClick(card->headerButton(), Qt::LeftButton, {}, QPoint(4, 8));
        clock.advance(std::chrono::milliseconds(500));
        testing::drainEvents();
        testing::saveViewPNG(*view,
                             std::string("RestartedChats/cut-off-chat-") + (expanded ? "open" : "closed"));
        if (!card->isVisible()) continue;
        const int room = ConversationSummaryCard::shadowRoom;
        const QRect edge = card->geometry().adjusted(room, room, -room, -room);
        const QRect port(list->viewport()->mapTo(card->parentWidget(), QPoint(0, 0)),
                         list->viewport()->size());
        for (int index = 0; index < list->count(); ++index) {
            const QWidget* row = list->widgetForRow(index);
            if (!row || row->isHidden()) continue;
            const QRect placed(row->mapTo(card->parentWidget(), QPoint(0, 0)), row->size());
            if (placed.intersects(port))
                EXPECT_FALSE(placed.intersected(port).intersects(edge))
                    << "row " << index << " under the card";
        }
    }
}

} // namespace
} // namespace morvane
