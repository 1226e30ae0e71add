#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Composer/NewChatComposerSheet.h"
#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "QtSupport/ShellTestRig.h"
#include "SignIn/AgentSignIn.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "TranscriptRows/ToolCallRow.h"
#include "Views/RootView.h"
#include "Views/RootViewRows.h"
#include "Views/TranscriptRows.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

const TranscriptItemRow* itemRow(const TranscriptListView& list, int index) {
    return list.row(index).valueAs<TranscriptItemRow>();
}

template <class View> View* shownAs(const TranscriptListView& list, int index) {
    auto* row = dynamic_cast<TranscriptRowView*>(list.widgetForRow(index));
    return row ? dynamic_cast<View*>(row->current()) : nullptr;
}

// Which sign-in the rows' "Log in" started.
struct RecordingSignIn final : AgentSignIn {
    std::vector<std::string> calls;
    void loginClaude() override { calls.push_back("claude"); }
    void loginCodex() override { calls.push_back("codex"); }
};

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
        // As the application's graph has it: every write of the defaults is announced.
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<RootView>(rig.sharedStore(), *defaults, nullptr, nullptr, signIn);
        view->resize(960, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    void openChat() {
        for (const SessionSummary& summary : rig.store().summaries())
            if (summary.id == chat.id) rig.store().openSession(summary);
        // The chat's record and its transcript load apart; the tests read both.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openSession().has_value() && view->transcript()->count() >= 5; }));
    }
    int rowOfTool() const {
        for (int i = 0; i < view->transcript()->count(); ++i)
            if (itemRow(*view->transcript(), i)->input.item.is<TranscriptItem::Tool>()) return i;
        return -1;
    }

    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::shared_ptr<RecordingSignIn> signIn = std::make_shared<RecordingSignIn>();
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
    // The turn's items, each through the transcript's row kind: the request in its bubble,
    // the answers as markdown, the command as a tool row.
    const TranscriptListView& list = *view->transcript();
    for (int i = 0; i < list.count(); ++i) {
        EXPECT_EQ(list.row(i).kind, TranscriptItemRowKind::name);
        EXPECT_NE(itemRow(list, i), nullptr);
    }
    const auto* first = itemRow(list, 0)->input.item.as<TranscriptItem::Event>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->event->kind.tag(), "userText");
    EXPECT_NE(shownAs<UserMessageBubble>(list, 0), nullptr);
    EXPECT_NE(shownAs<MarkdownText>(list, 1), nullptr);
    ASSERT_GE(rowOfTool(), 0);
    EXPECT_NE(shownAs<ToolCallRow>(list, rowOfTool()), nullptr);
    const auto* last = itemRow(list, list.count() - 1)->input.item.as<TranscriptItem::Event>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->event->kind.tag(), "runFinished");
    EXPECT_TRUE(view->transcript()->isVisible());
    testing::saveViewPNG(*view, "root-view-open-chat");

    rig.store().goHome();
    EXPECT_TRUE(testing::processEventsUntil([&] { return !view->transcript()->isVisible(); }));
}

// Skipping a call and resolving a stall need a chat of this machine that is not archived;
// signing in is always offered.
TEST_F(RootViewTest, TheOpenChatsRowsGetTheActionsItsStateAllows) {
    openChat();
    auto actions = [&] { return itemRow(*view->transcript(), rowOfTool())->input.actions; };
    EXPECT_TRUE(actions().onSkip && actions().onResolveStall && actions().onLogin);
    EXPECT_FALSE(actions().onRevert || actions().onOpenVMMonitor) << "their owners come later";

    // Archiving closes the chat; opened again from its record, it is an archived chat.
    rig.run(rig.store().setOpenSessionArchived(true));
    Session archived = chat;
    archived.archived = true;
    rig.store().openSession(SessionSummary(archived, std::vector<ApprovalRequest>{}));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return rig.store().openSession() && rig.store().openSession()->archived &&
               view->transcript()->count() >= 5;
    }));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !actions().onSkip; }));
    EXPECT_FALSE(actions().onResolveStall);
    EXPECT_TRUE(actions().onLogin);

    rig.run(rig.store().setOpenSessionArchived(false));
    openChat();
    ASSERT_TRUE(testing::processEventsUntil([&] { return bool(actions().onSkip); }));
    rig.store().setOpenHostID(std::string("other-machine"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !actions().onSkip; }));
    EXPECT_FALSE(actions().onResolveStall);
    EXPECT_TRUE(actions().onLogin);
    rig.store().setOpenHostID(std::nullopt);
}

TEST_F(RootViewTest, LoggingInStartsTheSignInOfTheOpenChatsAgent) {
    view->startClaudeLogin();
    EXPECT_EQ(signIn->calls, std::vector<std::string>{"claude"}) << "no chat open";

    openChat();
    itemRow(*view->transcript(), 0)->input.actions.onLogin();
    struct Case {
        BackendID backend;
        const char* signIn;
    };
    for (const Case& c : {Case{BackendID::codex, "codex"}, Case{BackendID::codexExec, "codex"},
                          Case{BackendID::claudeCode, "claude"}, Case{BackendID::grok, "claude"}}) {
        rig.store().modifyOpenSession([&](std::optional<Session>& session) { session->backend = c.backend; });
        signIn->calls.clear();
        view->rowActions().onLogin();
        EXPECT_EQ(signIn->calls, std::vector<std::string>{c.signIn}) << rawValue(c.backend);
    }
}

TEST_F(RootViewTest, WritingADisplaySettingDrawsTheRowsAgain) {
    openChat();
    const int tool = rowOfTool();
    ASSERT_GE(tool, 0);
    EXPECT_TRUE(itemRow(*view->transcript(), tool)->surroundings->settings.summarizeToolCalls);
    ToolCallRow* row = shownAs<ToolCallRow>(*view->transcript(), tool);
    ASSERT_NE(row, nullptr);
    const QString summarised = row->headerText();

    defaults->set(TranscriptDisplay::summarizeToolCallsKey, false);
    EXPECT_FALSE(itemRow(*view->transcript(), tool)->surroundings->settings.summarizeToolCalls);
    row = shownAs<ToolCallRow>(*view->transcript(), tool);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->headerText(), summarised) << "the row reads the setting as now written";
}

TEST_F(RootViewTest, AToolRowDrawsTheModelsLineWhenItArrivesInTheStore) {
    openChat();
    const int tool = rowOfTool();
    ASSERT_GE(tool, 0);
    rig.store().modifyBashBlockLines(
        [](std::map<std::string, std::string>& lines) { lines["toolu_1"] = "Listed the sources"; });
    ASSERT_TRUE(testing::processEventsUntil([&] {
        ToolCallRow* row = shownAs<ToolCallRow>(*view->transcript(), tool);
        return row && row->headerText() == QStringLiteral("Listed the sources");
    }));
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
