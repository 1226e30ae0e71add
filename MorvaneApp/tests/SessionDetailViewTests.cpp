/*
 * Drives the chat detail column over a real store that the shell rig fills, and checks its rows
 * and filters, the bar for a pending request, the refresh while a chat is busy and what a change
 * of chat keeps. The fixture stores two chats before the store is built and loaded; a test then
 * makes the column, opens a chat and waits until its rows have arrived. From there it changes the
 * store or the settings and runs the event loop until the column has followed, because an update
 * need not be done when the call returns. Animation time comes from a clock moved by hand, so
 * timed work waits for a test to advance it. The last test looks at the same column inside the
 * whole window, with a rig of its own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Composer/ChatInputField.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/PanelLayoutStore.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/AskUserQuestionBar.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Null when the row carries another kind of value, which is how the first test tells that the list
// holds transcript items throughout. The index has to be below list.count().
const TranscriptItemRow* detailItemRow(const TranscriptListView& list, int index) {
    return list.row(index).valueAs<TranscriptItemRow>();
}

// A snapshot in list order, so it outlives a redraw, and two snapshots are equal only when the
// same rows stand in the same order. The filter and switching tests rely on both.
std::vector<std::string> rowIDs(const TranscriptListView& list) {
    std::vector<std::string> ids;
    for (int i = 0; i < list.count(); ++i)
        ids.push_back(list.row(i).id);
    return ids;
}

// Compares whole ids, so "seq-1" is not found in a list that holds only "seq-12".
bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A turn that also reported its usage and took a lock, so that both filters have rows to take.
std::vector<AgentEvent> turnWithDiagnostics(const SessionID& id) {
    // The extra events go in just before the last one: a turn ending in X becomes usage, lock
    // note, completed turn, X. end() is taken anew for each insertion, because inserting into a
    // vector can invalidate earlier iterators.
    std::vector<AgentEvent> events = testing::finishedTurn(id);
    Usage usage;
    // The first test expects this same figure back from contextUsage().
    usage.contextInputTokens = 84000;
    NoteEvent lock;
    lock.text = "Waiting for the lock on src/lexer.c";
    // This flag, not the wording of the text, is what the filter test looks for when it picks out
    // the lock row.
    lock.lockEvent = true;
    events.insert(events.end() - 1, testing::agentEvent(id, kind::Usage{usage}));
    events.insert(events.end() - 1, testing::agentEvent(id, kind::Note{lock}));
    events.insert(events.end() - 1, testing::agentEvent(id, kind::TurnCompleted{TurnCompleted{}}));
    return events;
}

// The session is always chat-1, the id the fixture's turn is made for. The tool name and the input
// decide which bar a request gets: "AskUserQuestion" with readable questions gets the question
// bar, while other requests here get the approval bar.
ApprovalRequest pendingApproval(const std::string& id, const std::string& tool, const std::string& title,
                                JSONValue input) {
    ApprovalRequest request;
    request.id = ApprovalID(id);
    request.sessionID = SessionID("chat-1");
    request.toolName = tool;
    request.title = title;
    request.input = std::move(input);
    return request;
}

class SessionDetailViewTest : public ::testing::Test {
protected:
    // The chats have to be stored before build() and load(), so that loading finds them. No column
    // is made here, because some tests need to pass panels to it.
    void SetUp() override {
        std::tie(chat, other) = rig.storeParserChats(turnWithDiagnostics(SessionID("chat-1")));
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
    }
    // The column is built from parts of the rig's store, so it goes first. Leaving it to the
    // member's destructor would be too late, as that runs after rig.tearDown(). Resetting an
    // already empty pointer does nothing, so a test may drop the view itself.
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    // Leaves the column shown but with no chat opened by the test yet. Without an argument it gets
    // no panel store. The helper returns void because the ASSERT macros can only be used in
    // functions that do.
    void makeView(std::shared_ptr<PanelLayoutStore> panels = nullptr) {
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults, nullptr, std::move(panels));
        // The width is checked later: the first test expects a columnWidth of 960.
        view->resize(960, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Waits for the session, the rows and the title together. On a switch the previous chat's rows
    // may still be there and already number five, so the count alone could pass too early; the
    // title shows that the column has moved on.
    void open(const Session& session) {
        rig.openStoredChat(session.id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == session.id &&
                   view->transcript()->count() >= 5 &&
                   view->titleLabel()->text().toStdString() == session.title;
        }));
        // The line of the command that was already there, so that pictures show it.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openChat().bashBlockLine("toolu_1").has_value(); }));
    }

    // Finishes the rows' fades before a picture is taken.
    void save(const std::string& name) {
        clock.advance(std::chrono::milliseconds(500));
        testing::saveViewPNG(*view, "SessionDetailView/" + name);
    }

    // Declared ahead of the rig and the view so that the override is in place before they are
    // built and is lifted only after they are gone. The clock comes before the override that uses
    // it, since members are destroyed in reverse order.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    // Built on the rig's settings, so it has to follow the rig here. The defaults made in SetUp
    // write through it.
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat, other;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(SessionDetailViewTest, ShowsTheOpenChatsTitleAndRowsThroughTheTranscriptRows) {
    makeView();
    open(chat);
    const TranscriptListView& list = *view->transcript();
    for (int i = 0; i < list.count(); ++i)
        ASSERT_NE(detailItemRow(list, i), nullptr) << "row " << i << " is a transcript item";
    // The list hands out a row wrapper, and the widget that draws the content is its current(). A
    // dynamic_cast of null gives null, so a row without a widget fails the next check instead of
    // crashing.
    auto* bubble = dynamic_cast<TranscriptRowView*>(list.widgetForRow(0));
    ASSERT_NE(bubble, nullptr);
    EXPECT_NE(dynamic_cast<UserMessageBubble*>(bubble->current()), nullptr);
    EXPECT_EQ(view->titleLabel()->textFormat(), Qt::PlainText) << "the title is the agent's text";
    EXPECT_FALSE(view->approvalRegion()->isVisible()) << "nothing is pending";
    EXPECT_TRUE(view->composerSlot()->isVisible());

    // Derived values, read from the store as it is now.
    EXPECT_FALSE(view->isBusy());
    EXPECT_EQ(view->effectiveModel(), "claude-opus-5");
    EXPECT_EQ(view->effectiveEffort(), "high");
    ASSERT_TRUE(view->contextUsage().has_value());
    // Comes from the usage event added to the turn, although that event's row is hidden by
    // default.
    EXPECT_EQ(view->contextUsage()->usedTokens, 84000);
    // Read before save() moves the clock; up to here nothing has advanced it.
    EXPECT_TRUE(view->viewState().transcriptSettling);
    EXPECT_EQ(view->viewState().columnWidth, 960);
    save("open-chat");
}

// Hidden by default: the usage report and the finished turn; shown: the lock note. A write of
// either setting draws the list again with its filter.
TEST_F(SessionDetailViewTest, WritingAFilterSettingDrawsTheRowsAgain) {
    makeView();
    open(chat);
    // Taken before any setting is written, as the state that the end of the test has to restore.
    const std::vector<std::string> defaultsShown = rowIDs(*view->transcript());
    std::string usageRow, lockRow, turnRow;
    // Walks the store's events rather than the list's rows, because two of the wanted rows are
    // hidden at this point. A row's id is made from its event's sequence number, so an event with
    // seq 12 has the row "seq-12". If a kind occurs more than once, the last one counts.
    for (const SharedAgentEvent& e : rig.store().openChat().openTranscript()) {
        const std::string id = "seq-" + std::to_string(e->seq);
        if (e->kind.is<kind::Usage>()) usageRow = id;
        if (e->kind.is<kind::TurnCompleted>()) turnRow = id;
        if (const auto* note = e->kind.payloadIf<kind::Note>(); note && note->lockEvent) lockRow = id;
    }
    // Without this check an event that was not found would leave an empty id, and the test for
    // hidden rows would pass for no reason.
    ASSERT_FALSE(usageRow.empty() || lockRow.empty() || turnRow.empty());
    EXPECT_FALSE(holds(defaultsShown, usageRow) || holds(defaultsShown, turnRow));
    EXPECT_TRUE(holds(defaultsShown, lockRow));

    defaults->set(SessionDetail::showDebugLinesKey, true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return holds(rowIDs(*view->transcript()), usageRow); }));
    // Needs no wait of its own: one setting governs both rows, so the redraw that brought the
    // usage row brings this one too.
    EXPECT_TRUE(holds(rowIDs(*view->transcript()), turnRow));
    save("debug-lines-shown");

    // The lock filter starts the other way round from the debug one: its rows show until the
    // setting is turned off.
    defaults->set(SessionDetail::showLockEventsKey, false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !holds(rowIDs(*view->transcript()), lockRow); }));

    defaults->set(SessionDetail::showDebugLinesKey, false);
    defaults->set(SessionDetail::showLockEventsKey, true);
    // Two settings were written, so a redraw may come between them. Waiting for the final list,
    // order included, lets such a halfway state pass.
    ASSERT_TRUE(testing::processEventsUntil([&] { return rowIDs(*view->transcript()) == defaultsShown; }));
}

TEST_F(SessionDetailViewTest, TheFirstPendingRequestGetsItsBarAndTheNextOneWhenItIsAnswered) {
    makeView();
    // One entry for each bar made, in order, so the test can tell a bar that was kept from one
    // that was built again.
    std::vector<std::string> made;
    // Plain labels stand in for the real bars, as only the choice and the moment of making matter
    // here. Each label is constructed with the given parent, which then owns it under Qt's rules.
    view->setApprovalBarMaker([&](const ApprovalRequest& request, QWidget* parent) -> QWidget* {
        made.push_back("approval " + request.id.rawValue());
        auto* bar = new QLabel(QString::fromStdString("Allow " + request.title + "?"), parent);
        bar->setTextFormat(Qt::PlainText);
        bar->setMinimumHeight(44);
        return bar;
    });
    view->setQuestionBarMaker([&](const ApprovalRequest& request,
                                  const std::vector<AskUserQuestion::Question>& questions,
                                  QWidget* parent) -> QWidget* {
        // The number of parsed questions is part of the entry, so q1 with its single question is
        // recorded as "question q1 (1)". front() needs at least one question, which holds for the
        // one request that reaches this maker.
        made.push_back("question " + request.id.rawValue() + " (" + std::to_string(questions.size()) + ")");
        return new QLabel(QString::fromStdString(questions.front().question), parent);
    });
    open(chat);
    EXPECT_TRUE(made.empty());

    const JSONValue questions = JSONValue::parse(
        R"({"questions":[{"question":"Which lexer?","header":"Lexer","multiSelect":false,"options":[{"label":"Old"},{"label":"New"}]}]})");
    // Three requests in order: an ordinary one, a question that can be read, and one whose
    // "questions" is a number instead of a list. Each comes to the front in turn below.
    rig.store().setOpenApprovals(
        {pendingApproval("a1", "Write", "Write src/lexer.c",
                         JSONValue::parse(R"({"file_path":"src/lexer.c"})")),
         pendingApproval("q1", "AskUserQuestion", "Question", questions),
         pendingApproval("q2", "AskUserQuestion", "Question", JSONValue::parse(R"({"questions":7})"))});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->approvalRegion()->isVisible(); }));
    EXPECT_EQ(made, std::vector<std::string>{"approval a1"}) << "only the first request has a bar";
    ASSERT_NE(view->approvalBar(), nullptr);
    EXPECT_TRUE(view->approvalBar()->isVisible());
    save("approval-pending");

    // The same first request keeps its bar whatever else changes.
    rig.store().modifyOpenApprovals([](std::vector<ApprovalRequest>& list) { list.pop_back(); });
    // No visible change is expected that could be waited for, so the loop is emptied, and the
    // unchanged count then shows that a1 kept its bar.
    testing::drainEvents();
    EXPECT_EQ(made.size(), 1u);

    // The unreadable q2 is put back behind q1, so that taking q1 away brings it to the front.
    rig.store().setOpenApprovals(
        {pendingApproval("q1", "AskUserQuestion", "Question", questions),
         pendingApproval("q2", "AskUserQuestion", "Question", JSONValue::parse(R"({"questions":7})"))});
    ASSERT_TRUE(testing::processEventsUntil([&] { return made.size() == 2; }));
    EXPECT_EQ(made.back(), "question q1 (1)");
    // The list is edited in place this time, where the step before replaced it whole; the column
    // has to follow either kind of change.
    rig.store().modifyOpenApprovals([](std::vector<ApprovalRequest>& list) { list.erase(list.begin()); });
    ASSERT_TRUE(testing::processEventsUntil([&] { return made.size() == 3; }));
    EXPECT_EQ(made.back(), "approval q2") << "unreadable questions are answered through the approval bar";

    rig.store().setOpenApprovals({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return !view->approvalRegion()->isVisible(); }));
    EXPECT_EQ(view->approvalBar(), nullptr);
}

TEST_F(SessionDetailViewTest, ShiftTabFromTheMessageFieldReachesThePendingAnswersTheProminentFirst) {
    makeView();
    open(chat);
    // Keyboard focus goes only to an active window, and without it focusWidget() could be null
    // when the keys are sent.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    for (const char* id : {"a1", "a2"}) {
        SCOPED_TRACE(id);
        // A later request's bar takes the same place as the first one's.
        rig.store().setOpenApprovals({pendingApproval(id, "Write", "Write src/lexer.c",
                                                      JSONValue::parse(R"({"file_path":"src/lexer.c"})"))});
        // The id is part of the condition because in the second round the bar for a1 may still be
        // there, and a test of the type alone would accept that one.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            auto* bar = dynamic_cast<ApprovalBar*>(view->approvalBar());
            return bar && bar->request().id == ApprovalID(id) && bar->isVisible();
        }));
        auto* bar = dynamic_cast<ApprovalBar*>(view->approvalBar());
        QWidget* editor = view->composer()->input()->editor();
        editor->setFocus(Qt::OtherFocusReason);
        // The order going backwards from the field: the first Shift+Tab lands on Allow, the second
        // on Allow Always and the third on Deny. Each key goes to the widget that has the focus at
        // that moment, so every step starts where the last one ended.
        for (const char* answer : {"Allow", "Allow Always", "Deny"}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            EXPECT_EQ(QApplication::focusWidget(), bar->button(answer)) << answer;
        }
        // Undoes the three steps: from Deny to Allow Always, to Allow, and then to the field.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), editor) << "Tab goes back down to the field";
    }
}

// No bar makers are set here, unlike in the test with labels, so the column builds its own bars.
TEST_F(SessionDetailViewTest, AQuestionIsAnsweredInTheColumnsOwnQuestionBar) {
    makeView();
    open(chat);
    const JSONValue questions = JSONValue::parse(
        R"({"questions":[{"question":"Which lexer should the parser use?","header":"Lexer","multiSelect":false,)"
        R"("options":[{"label":"The old one","description":"Keeps the tests as they are"},{"label":"The new one"}]}]})");
    rig.store().setOpenApprovals({pendingApproval("q1", "AskUserQuestion", "Question", questions)});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->approvalBar() != nullptr; }));
    const auto* bar = dynamic_cast<AskUserQuestionBar*>(view->approvalBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->request().id, ApprovalID("q1"));
    save("question-bar");

    rig.store().setOpenApprovals(
        {pendingApproval("a1", "Bash", "Run ls", JSONValue::parse(R"({"command":"ls"})"))});
    // The slot still holds the question bar when the list is replaced, so waiting for any bar
    // would end at once. Waiting for the type shows that the exchange has happened, and it is what
    // makes the static_cast below valid.
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return dynamic_cast<ApprovalBar*>(view->approvalBar()) != nullptr; }));
    const auto* approval = static_cast<ApprovalBar*>(view->approvalBar());
    EXPECT_EQ(approval->request().id, ApprovalID("a1"))
        << "any other request is answered in the approval bar";
    EXPECT_NE(approval->button(QStringLiteral("Allow")), nullptr);
    EXPECT_TRUE(view->approvalRegion()->isVisible());
    save("approval-bar");

    // An answer goes out after the click that gave it has returned, so the bar it may take
    // away is never deleted under its own button.
    QTest::mouseClick(approval->button(QStringLiteral("Allow")), Qt::LeftButton);
    EXPECT_EQ(view->approvalBar(), approval) << "nothing is answered inside the click";
    // The request is withdrawn by hand to take the bar away. After the wait that follows, the
    // approval pointer must not be used any more.
    rig.store().setOpenApprovals({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->approvalBar() == nullptr; }));
    // Lets an answer that the click put off still run with the request already gone; the region
    // has to stay hidden after it.
    testing::drainEvents();
    EXPECT_FALSE(view->approvalRegion()->isVisible());
}

// The store clears the download it cannot report, so a value put there shows whether a refresh
// ran since. The open record is written by hand: a chat loaded from disk is never busy, and its
// controller would write its own record back.
TEST_F(SessionDetailViewTest, WhileTheChatIsBusyTheContainerDownloadIsRefreshedEverySecond) {
    // Relies on two kinds of time. The one-second rhythm follows the hand-moved clock, while the
    // waits for the executor take real time and do not bring the next refresh any closer.
    makeView();
    auto setStatus = [&](SessionStatus status) {
        Session record = chat;
        record.status = status;
        rig.store().setOpenSession(record);
        testing::drainEvents();
        // A refresh already asked for (one starts as the chat turns busy) answers on the manager's
        // executor, later on a loaded machine: it lands here, before the next window is watched.
        (void)testing::processEventsUntil([] { return false; }, std::chrono::milliseconds(150));
    };
    // A refresh asks the container manager on its own executor, so its answer may come a few
    // turns of the loop later on a busy machine.
    // A refresh is waited for only where one is due; where none is, the loop is only drained.
    auto refreshedWithin = [&](std::chrono::milliseconds time, bool due = true) {
        // The progress of 10 out of 100 is only a marker: it stays until a refresh clears it. It
        // is put back on each call, so an earlier refresh cannot count for this stretch of time.
        rig.store().openChat().stateForTesting().setContainerDownload(ContainerDownloadProgress{10, 100});
        clock.advance(time);
        testing::drainEvents();
        // Here true would mean that a refresh ran although none was due, so callers expect false.
        if (!due) return !rig.store().openChat().containerDownload().has_value();
        return testing::processEventsUntil(
            [&] { return !rig.store().openChat().containerDownload().has_value(); },
            std::chrono::milliseconds(300));
    };
    setStatus(SessionStatus::running);
    ASSERT_TRUE(view->isBusy());
    // At 900 ms the marker is still there, and the next 100 ms complete the first second and clear
    // it. Together the two lines pin the interval to one second, and the line after them shows
    // that it repeats.
    EXPECT_FALSE(refreshedWithin(std::chrono::milliseconds(900), false));
    EXPECT_TRUE(refreshedWithin(std::chrono::milliseconds(100)));
    EXPECT_TRUE(refreshedWithin(std::chrono::milliseconds(1000)));
    setStatus(SessionStatus::awaitingApproval);
    EXPECT_TRUE(refreshedWithin(std::chrono::milliseconds(1000))) << "still busy";

    setStatus(SessionStatus::awaitingInput);
    // Three seconds would have held three refreshes if the timer were still running.
    EXPECT_FALSE(refreshedWithin(std::chrono::seconds(3), false)) << "no longer once the chat is idle";
}

TEST_F(SessionDetailViewTest, RowsOfferTheGuestMonitorOnlyWithPanelsToRevealItIn) {
    InMemorySettingsStore panelDefaults;
    auto panels = std::make_shared<PanelLayoutStore>(panelDefaults);
    makeView(panels);
    open(chat);
    // Copied out of the row, so the calls below do not depend on the row staying as it is while an
    // action changes the panels.
    const TranscriptRowActions actions = detailItemRow(*view->transcript(), 0)->input.actions;
    ASSERT_TRUE(actions.onOpenVMMonitor);
    actions.onOpenVMMonitor();
    EXPECT_TRUE(panels->hasVMMonitor());
    // The monitor is the only entry on the right side, so the action added it exactly once.
    EXPECT_EQ(panels->working().right.size(), 1u);
    EXPECT_TRUE(actions.onSkip && actions.onResolveStall && actions.onLogin);
    EXPECT_TRUE(actions.onRevert) << "an idle chat of this machine can be reverted";
    view.reset(); // before the panels' defaults go
}

// One column serves every chat: a switch keeps the column and shows the other chat's rows,
// while the summary card and orchestration flags start again for it.
TEST_F(SessionDetailViewTest, SwitchingChatsKeepsTheColumnAndResetsWhatBelongsToAChat) {
    makeView();
    open(chat);
    const std::vector<std::string> first = rowIDs(*view->transcript());
    open(other);
    // These flags are stored along with the id of the chat they belong to, so a matching id shows
    // that they were started again for this chat.
    EXPECT_EQ(view->viewState().summaryStatusSession, other.id);
    EXPECT_EQ(view->viewState().orchestraGlowSession, other.id);
    EXPECT_TRUE(view->viewState().summaryExpanded) << "a chat waiting for input rests expanded";
    EXPECT_NE(rowIDs(*view->transcript()), first);
    open(chat);
    // Coming back gives exactly the rows of the first visit, so nothing of the other chat is left
    // among them.
    EXPECT_EQ(rowIDs(*view->transcript()), first);
}

// Stands outside the fixture because the window makes its own column. The clock, its override and
// the rig keep the fixture's order for the same reason.
TEST(SessionDetailWindow, TheWindowShowsTheColumnWhileAChatIsOpen) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    const Project project = rig.storeProject("project-1", "parser");
    const Session chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                                       testing::finishedTurn(SessionID("chat-1")));
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    {
        // Lives in an inner block so that the window and its column are gone before rig.tearDown()
        // runs.
        RootView window(rig.sharedStore(), defaults, nullptr);
        window.resize(1100, 680);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The column exists from the start and is only hidden while no chat is open, so this
        // pointer serves for the whole block.
        SessionDetailView* column = window.detail();
        ASSERT_NE(column, nullptr);
        EXPECT_FALSE(column->isVisible());

        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return column->isVisible() && column->transcript()->count() >= 5; }));
        EXPECT_EQ(window.transcript(), column->transcript());
        clock.advance(std::chrono::milliseconds(500));
        // Finds the label by its accessible name, the one assistive tools read, and also asks for
        // a height, since a label can hold the right text before it has been laid out.
        const auto titleShown = [&] {
            for (const QLabel* label : column->findChildren<QLabel*>())
                if (label->accessibleName() == QStringLiteral("Chat title"))
                    return label->text() == QStringLiteral("Why the parser test fails") &&
                           label->height() > 0;
            return false;
        };
        EXPECT_TRUE(testing::processEventsUntil(titleShown));
        testing::saveViewPNG(window, "SessionDetailView/window-open-chat");

        // Kept only to compare addresses later. The cache may be replaced in between, so this
        // pointer must not be read through.
        const SessionDetail::ProjectionCache* cache = &column->projectionCache();
        rig.store().openChat().goHome();
        // The column has to be seen hidden first; otherwise the next wait could be met by the
        // state from before going home.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !column->isVisible(); }));
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return column->isVisible() && column->transcript()->count() >= 5; }));
        // The widget is the same one as before. What starts anew is the state inside it, which the
        // cache's new address shows.
        EXPECT_EQ(window.detail(), column);
        EXPECT_NE(&column->projectionCache(), cache)
            << "opened again from home: the column starts as a new one";
    }
    // Called by hand because this test has no fixture whose TearDown would do it.
    rig.tearDown();
}

} // namespace
} // namespace morvane
