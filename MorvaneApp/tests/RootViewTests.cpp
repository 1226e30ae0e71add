#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Composer/NewChatComposerSheet.h"
#include "Foundation/UserDefaults.h"
#include "QtSupport/ShellTestRig.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Views/RootView.h"
#include "Views/RootViewRows.h"
#include "Views/TranscriptRows.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

std::vector<std::string> texts(const TranscriptListView& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.count(); ++i)
        if (const auto* row = list.row(i).valueAs<PlainTextRow>()) lines.push_back(row->text.toStdString());
    return lines;
}

TEST(TranscriptRows, RequestsRepliesToolCallsAndEventsAsPlainLines) {
    const SessionID id("chat-1");
    std::vector<AgentEvent> events = testing::finishedTurn(id);
    AgentEvent note = events.front();
    note.kind = kind::Note{NoteEvent{.text = "Locked src/lexer.c"}};
    events.insert(events.begin() + 2, note);
    AgentEvent usage = events.front();
    usage.kind = kind::Usage{};
    events.push_back(usage);
    const std::vector<SharedAgentEvent> shared = shareEvents(events);

    std::vector<std::string> withoutLines;
    for (const PlainTranscriptRow& row : plainTranscriptRows(shared, {}, std::nullopt))
        withoutLines.push_back(transcriptRowText(row));
    ASSERT_EQ(withoutLines.size(), 6u) << "the usage row is diagnostic and not shown";
    EXPECT_EQ(withoutLines[0], "You: Why does the parser test fail?");
    EXPECT_EQ(withoutLines[1], "I'll look at the sources first.");
    EXPECT_EQ(withoutLines[2], "\u00B7 Locked src/lexer.c");
    EXPECT_EQ(withoutLines[3].rfind("\u25B8 ", 0), 0u) << withoutLines[3];
    EXPECT_EQ(withoutLines[4], "The lexer drops the last token; the test is right.");
    EXPECT_EQ(withoutLines[5], "\u00B7 Run finished");

    // The store's line for the command wins over the heuristic one.
    ToolSummaryLines lines;
    lines.bashBlockLine = [](const std::string& id) {
        return id == "toolu_1" ? std::optional<std::string>("Listed the sources") : std::nullopt;
    };
    const auto rows = plainTranscriptRows(shared, lines, std::nullopt);
    EXPECT_EQ(transcriptRowText(rows[3]), "\u25B8 Listed the sources");
}

TEST(SidebarRows, ListTheActiveChatsOfThisMachineWithTheirStatus) {
    Session base;
    base.projectID = ProjectID("p");
    base.createdAt = base.updatedAt = Date::fromReferenceSeconds(700000000);
    auto row = [&](std::string id, std::string title, auto change) {
        Session s = base;
        s.id = SessionID(std::move(id));
        s.title = std::move(title);
        change(s);
        return SessionSummary(s, std::vector<ApprovalRequest>{});
    };
    const std::vector<SessionSummary> summaries = {
        row("old", "Older", [](Session& s) { s.createdAt = Date::fromReferenceSeconds(600000000); }),
        row("new", "Newer", [](Session& s) { s.status = SessionStatus::running; }),
        row("gone", "Archived", [](Session& s) { s.archived = true; }),
        row("scratch", "Scratch", [](Session& s) { s.projectID = ProjectID("morvane.ephemeral"); }),
        row("worker", "Worker", [](Session& s) { s.spawnedBySessionID = SessionID("new"); }),
        row("fav", "Favourite",
            [](Session& s) {
                s.favorite = true;
                s.createdAt = Date::fromReferenceSeconds(500000000);
            }),
    };
    std::vector<std::string> ids, lines;
    for (const SidebarRow& r : sidebarRows(summaries)) {
        ids.push_back(r.id);
        lines.push_back(r.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"fav", "new", "old"}));
    EXPECT_EQ(lines[1], "Newer \u2014 " + std::string(summaries[1].statusLabel()));
}

class RootViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        rig.storeChat("chat-2", project, "Tidy the lexer", {});
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(rig.settings);
        view = std::make_unique<RootView>(rig.sharedStore(), *defaults, nullptr);
        view->resize(960, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    ShellTestRig rig;
    Session chat;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<RootView> view;
};

TEST_F(RootViewTest, ListsTheChatsAndOpensOneOnAClick) {
    ASSERT_EQ(view->sidebar()->count(), 2);
    EXPECT_FALSE(view->errorBanner()->isVisible());
    testing::saveViewPNG(*view, "root-view-home");

    int row = 0;
    for (; row < view->sidebar()->count(); ++row)
        if (view->sidebar()->item(row)->text().startsWith("Why the parser")) break;
    const QRect place = view->sidebar()->visualItemRect(view->sidebar()->item(row));
    QTest::mouseClick(view->sidebar()->viewport(), Qt::LeftButton, {}, place.center());
    EXPECT_EQ(rig.store().openSessionID(), chat.id);
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->transcript()->count() >= 5; }));
    const std::vector<std::string> lines = texts(*view->transcript());
    EXPECT_EQ(lines.front(), "You: Why does the parser test fail?");
    EXPECT_EQ(lines.back(), "\u00B7 Run finished");
    EXPECT_TRUE(view->transcript()->isVisible());
    testing::saveViewPNG(*view, "root-view-open-chat");

    rig.store().goHome();
    EXPECT_TRUE(testing::processEventsUntil([&] { return !view->transcript()->isVisible(); }));
}

TEST_F(RootViewTest, TheErrorBannerShowsTheStoresTextAndDismissesIt) {
    rig.store().setLastError(std::string("<b>Add project failed</b>: the folder is gone"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->errorBanner()->isVisible(); }));
    auto* text = view->errorBanner()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText) << "the store's text is never markup";
    EXPECT_EQ(text->text().toStdString(), "<b>Add project failed</b>: the folder is gone");
    testing::saveViewPNG(*view, "root-view-error-banner");
    QTest::mouseClick(view->errorBanner()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_TRUE(testing::processEventsUntil([&] { return !view->errorBanner()->isVisible(); }));
}

TEST_F(RootViewTest, TheSidebarFollowsTheStoreWithoutReplacingItsRows) {
    QListWidgetItem* first = view->sidebar()->item(0);
    const std::string firstID = first->data(Qt::UserRole).toString().toStdString();
    rig.store().modifySummaries([&](std::vector<SessionSummary>& rows) {
        for (SessionSummary& row : rows)
            if (row.id.rawValue() == firstID) row.title = "Renamed";
    });
    ASSERT_TRUE(testing::processEventsUntil([&] { return first->text().startsWith("Renamed"); }));
    EXPECT_EQ(view->sidebar()->item(0), first) << "the row was rebuilt instead of updated";
}

} // namespace
} // namespace morvane
