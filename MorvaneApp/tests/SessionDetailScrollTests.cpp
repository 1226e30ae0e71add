/*
 * These tests drive a shown SessionDetailView over a store rig and check when its transcript
 * appears, when it follows new events, and which rows a change replaces. Events pushed into the
 * open transcript, or changes to the session record, approvals and settings, travel from the store
 * to the view when Qt events are processed, so a test waits for the list to show the result before
 * it checks. Pauses and glides run on a ManualAnimationTimer instead, which moves only when a test
 * advances it. A test therefore makes the view, opens a chat, and then mixes event processing with
 * exact clock steps.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGraphicsEffect>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptScrollController.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/AnimatedEllipsis.h"
#include "SessionDetailView/JumpToBottomButton.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/TranscriptScrollClock.h"
#include "SessionDetailView/WorkingIndicator.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

using std::chrono::milliseconds;
using testing::ShellTestRig;

// The working line is recognised by this row id alone; the rows of transcript items carry other
// ids.
constexpr const char* workingLineID = "morvane.working-indicator";

// `turns` questions and answers long enough to scroll, the first with a shell command.
std::vector<AgentEvent> conversation(const SessionID& id, int turns) {
    std::vector<AgentEvent> events;
    for (int turn = 0; turn < turns; ++turn) {
        const std::string n = std::to_string(turn);
        events.push_back(testing::agentEvent(
            id, kind::UserText{TextChunk{"u" + n, "Question " + n + ": why does it fail?"}}));
        if (turn == 0) {
            // The id "toolu_1" ties start, completion and result to one call, and the summary-line
            // test addresses the call by it.
            ToolCall call{"toolu_1", "Bash",
                          JSONValue::parse(R"({"command":"ls src","description":"List"})")};
            events.push_back(testing::agentEvent(id, kind::ToolCallStarted{call}));
            events.push_back(testing::agentEvent(id, kind::ToolCallCompleted{call}));
            events.push_back(testing::agentEvent(
                id,
                kind::ToolResult{morvane::ToolResult{"toolu_1", JSONValue(std::string("parser.c")), false}}));
        }
        events.push_back(testing::agentEvent(
            id,
            kind::AssistantText{TextChunk{"a" + n, "Answer " + n +
                                                       ": the lexer drops the last token of every line, so "
                                                       "the parser reads one token short and the test that "
                                                       "counts them fails, as it should."}}));
    }
    if (turns > 0) events.push_back(testing::agentEvent(id, kind::RunFinished{RunFinished{}}));
    return events;
}

// An "Edit" of `path` from its start to its result.
std::vector<AgentEvent::Kind> editCall(const std::string& callID, const std::string& path) {
    // All three events repeat the same call id, which joins them to one call; rowOfCall() later
    // finds the row by that id, and a lock note finds it through the path.
    ToolCall call{callID, "Edit",
                  JSONValue::object({{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}})};
    return {kind::ToolCallStarted{call}, kind::ToolCallCompleted{call},
            kind::ToolResult{morvane::ToolResult{callID, JSONValue(std::string("Edited")), false}}};
}

// The note names only the state and the path, not a call: matching it to the edit of that file is
// left to the code under test.
AgentEvent::Kind lockNote(NoteLock::State state, const std::string& path) {
    NoteEvent note;
    note.text = "Lock on " + path;
    note.lockEvent = true;
    note.lock = NoteLock{state, {path}};
    return kind::Note{note};
}

// conversation(), after a first turn that edits src/lexer.c.
std::vector<AgentEvent> editingConversation(const SessionID& id, int turns) {
    // The edit comes before every other turn, so its row is among the first few and far above the
    // tail that new events touch.
    std::vector<AgentEvent> events{
        testing::agentEvent(id, kind::UserText{TextChunk{"u-edit", "Rename the token type."}})};
    for (AgentEvent::Kind& step : editCall("toolu_edit", "src/lexer.c"))
        events.push_back(testing::agentEvent(id, std::move(step)));
    events.push_back(
        testing::agentEvent(id, kind::AssistantText{TextChunk{"a-edit", "Renamed it in the lexer."}}));
    for (AgentEvent& e : conversation(id, turns))
        events.push_back(std::move(e));
    return events;
}

// The input and the title are the same whatever the tool; only the tool name differs, and it is
// what decides the working line's wording.
ApprovalRequest pending(const std::string& id, const std::string& tool) {
    ApprovalRequest request;
    request.id = ApprovalID(id);
    request.sessionID = SessionID("chat-1");
    request.toolName = tool;
    request.title = "Run a command";
    request.input = JSONValue::parse(R"({"command":"make test"})");
    return request;
}

// Past a glide to the end and the jump button's slide.
constexpr milliseconds glidedThere = TranscriptListView::endGlide + milliseconds(16);

// Null when the row holds something other than a transcript item, as the working line does; code
// that walks all rows has to check for it.
const TranscriptItemRow* scrollItemRow(const TranscriptListView& list, int index) {
    return list.row(index).valueAs<TranscriptItemRow>();
}

// Holds four stored chats: two long ones to scroll and switch between, one without events, and one
// whose first turn edits a file. No view exists after SetUp; each test calls makeView() first and
// then opens a chat.
class SessionDetailScrollTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             conversation(SessionID("chat-1"), 30));
        other = rig.storeChat("chat-2", project, "Tidy the lexer", conversation(SessionID("chat-2"), 20));
        empty = rig.storeChat("chat-3", project, "Just started", {});
        editing = rig.storeChat("chat-4", project, "Rename the token type",
                                editingConversation(SessionID("chat-4"), 30));
        // The projects and chats are stored before the rig builds and loads, so the loaded store
        // already knows them when a test opens one.
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        // Glides must take time on the clock here; with reduced motion on, the checks made halfway
        // through a glide would not hold.
        AnimationTimer::setReducesMotion(false);
    }
    void TearDown() override {
        // The view uses the rig's store and the defaults, so it goes before the rig is torn down.
        view.reset();
        rig.tearDown();
    }

    // Needs SetUp's defaults and a loaded store. The size is set before the view is shown, as the
    // tests depend on 30 turns being taller than the list.
    void makeView() {
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        // Every pause and the dots run on the hand-moved clock.
        view->setScrollClock(std::make_shared<AnimationTimerScrollClock>(&clock));
        // A plain label stands for the approval bar. Its minimum height of 60 makes the region
        // take real room when a request arrives, which is what could push the list away from its
        // end.
        view->setApprovalBarMaker([](const ApprovalRequest& request, QWidget* parent) -> QWidget* {
            auto* bar = new QLabel(QString::fromStdString("Allow " + request.title + "?"), parent);
            bar->setMinimumHeight(60);
            return bar;
        });
        view->resize(960, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Opens `session` and waits for its rows and for the chat's summary, whose record would
    // otherwise replace one a test writes; the reveal waits for the clock.
    void open(const Session& session, int rows = 20) {
        rig.openStoredChat(session.id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            const std::optional<Session>& shown = rig.store().openSession();
            return shown && shown->id == session.id && shown->summary &&
                   !rig.store().openChat().summarizing() && list().count() >= rows;
        }));
        testing::drainEvents();
    }
    // The reveal sequence lasts at most 450 ms, so one step of that length ends it whether or not
    // the height ever held still.
    void openSettled(const Session& session) {
        open(session);
        clock.advance(milliseconds(450));
        testing::drainEvents();
        ASSERT_TRUE(view->scrollState().revealed);
    }
    // Appends to the open transcript as the store does, and waits for the list to take it.
    void append(AgentEvent::Kind kind) {
        const int before = list().count();
        push(std::move(kind));
        ASSERT_TRUE(testing::processEventsUntil([&] { return list().count() != before; }));
        testing::drainEvents();
    }
    // Appends without waiting for a new row: the event may change none.
    void push(AgentEvent::Kind kind) {
        // The new event takes the highest sequence number in the transcript plus one, so it sorts
        // after what is there; in an empty transcript it gets 1.
        std::uint64_t seq = 0;
        for (const SharedAgentEvent& e : rig.store().openChat().openTranscript())
            seq = std::max(seq, e->seq);
        // A chat must be open, since the open session's id is dereferenced unchecked.
        AgentEvent added = testing::agentEvent(*rig.store().openSessionID(), std::move(kind));
        added.seq = seq + 1;
        rig.store().openChat().stateForTesting().modifyOpenTranscript(
            [&](std::vector<SharedAgentEvent>& shown) {
                shown.push_back(std::make_shared<const AgentEvent>(std::move(added)));
            });
        // The transcript was changed in place, so the version is raised to tell readers there is
        // something new.
        rig.store().openChat().stateForTesting().setOpenTranscriptVersion(
            rig.store().openChat().openTranscriptVersion() + 1);
    }
    void appendAnswer(const std::string& id) {
        append(kind::AssistantText{TextChunk{id, "One more answer that takes a line of the transcript."}});
    }
    // Edits a copy and sets it back whole, so the store sees a single change of record. Events are
    // drained before returning, so the view has had its chance to react.
    void changeOpenRecord(const std::function<void(Session&)>& change) {
        Session record = *rig.store().openSession();
        change(record);
        rig.store().setOpenSession(record);
        testing::drainEvents();
    }

    // The row of the item that shows `callID`, -1 if none does.
    int rowOfCall(const std::string& callID) const {
        for (int i = 0; i < list().count(); ++i)
            if (const TranscriptItemRow* row = scrollItemRow(list(), i))
                if (const auto* tool = row->input.item.as<TranscriptItem::Tool>();
                    tool && tool->call && tool->call->toolCallID == callID)
                    return i;
        return -1;
    }
    // Sums the lines over every call the row holds, since lockLines is grouped by call. A row that
    // is not a transcript item counts as 0.
    std::size_t lockLineCount(int index) const {
        const TranscriptItemRow* row = scrollItemRow(list(), index);
        if (!row) return 0;
        std::size_t count = 0;
        for (const auto& [call, lines] : row->lockLines)
            count += lines.size();
        return count;
    }
    // The rows the list shows equal those of a column made afresh over the same chat.
    void expectRowsOfAFreshColumn() {
        // The rows are copied before startAfresh(), which replaces the ones in the list. Comparing
        // both id and content catches a partial update that left a stale row behind, even where
        // the count agrees.
        std::vector<TranscriptListRow> made;
        for (int i = 0; i < list().count(); ++i)
            made.push_back(list().row(i));
        view->startAfresh();
        testing::drainEvents();
        EXPECT_EQ(list().lastReplacedFrom(), 0);
        ASSERT_EQ(list().count(), int(made.size()));
        for (int i = 0; i < list().count(); ++i) {
            EXPECT_EQ(list().row(i).id, made[std::size_t(i)].id) << i;
            EXPECT_TRUE(list().row(i).sameContent(made[std::size_t(i)])) << i;
        }
    }

    TranscriptListView& list() const { return *view->transcript(); }
    QScrollBar& bar() const { return *list().verticalScrollBar(); }
    std::string lastRowID() const { return list().count() ? list().row(list().count() - 1).id : ""; }
    // Null when the last row is something else, and also when that row has no widget at the
    // moment, so waiting for a non-null result waits for both the row and its widget.
    const WorkingIndicator* workingLine() const {
        if (lastRowID() != workingLineID) return nullptr;
        return dynamic_cast<const WorkingIndicator*>(list().widgetForRow(list().count() - 1));
    }
    void save(const std::string& name) {
        testing::drainEvents();
        testing::saveViewPNG(*view, "SessionDetailScroll/" + name);
    }

    // Member order matters: the override refers to the clock and is declared after it, so it is
    // also destroyed before it. The settings chain follows the same rule, with `observed` built on
    // the rig's settings.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat, other, empty, editing;
    std::unique_ptr<SessionDetailView> view;
};

// The height stays unchanged from the start, so the reveal comes at 80 ms: hidden at 79, shown one
// millisecond later. Settling outlasts it and ends at 79 + 1 + 220 = 300 ms.
TEST_F(SessionDetailScrollTest, AChatOpensInvisibleAndShowsAtItsEndOnceItsHeightHoldsStill) {
    makeView();
    open(chat);
    EXPECT_FALSE(view->scrollState().revealed);
    EXPECT_TRUE(view->viewState().transcriptSettling);
    EXPECT_NE(list().graphicsEffect(), nullptr) << "laid out but not drawn";
    EXPECT_GT(view->viewState().transcriptContentHeight, list().viewport()->height());

    clock.advance(milliseconds(79));
    EXPECT_FALSE(view->scrollState().revealed);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(view->viewState().transcriptRevealed);
    EXPECT_EQ(list().distanceFromEnd(), 0);
    EXPECT_EQ(list().graphicsEffect(), nullptr);
    EXPECT_TRUE(view->viewState().transcriptSettling) << "settling ends only after 0.3 s";
    clock.advance(milliseconds(220));
    EXPECT_FALSE(view->viewState().transcriptSettling);
    EXPECT_FALSE(view->jumpButton()->isVisible());
    save("opened-at-end");
}

// A height that changes every 50 ms never holds still for 80: the reveal comes with the end of
// the sequence, 0.45 s after the switch, and the list is still at its end.
TEST_F(SessionDetailScrollTest, AHeightThatKeepsChangingIsRevealedAtTheEndOfTheSequence) {
    makeView();
    open(chat);
    for (int step = 0; step < 8; ++step) {
        clock.advance(milliseconds(50));
        appendAnswer("late-" + std::to_string(step));
        ASSERT_FALSE(view->scrollState().revealed) << "at " << (step + 1) * 50 << " ms";
    }
    // The last change came at 400 ms, so 80 ms of stillness would be reached only at 480. The
    // sequence ends first: 400 + 49 is still hidden, and 450 reveals.
    clock.advance(milliseconds(49));
    EXPECT_FALSE(view->scrollState().revealed);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(view->scrollState().revealed);
    EXPECT_EQ(list().distanceFromEnd(), 0);

    // The content height feeds the reveal decision only, so a row added afterwards leaves the
    // recorded value as it was while the list itself still follows.
    const double recorded = view->viewState().transcriptContentHeight;
    appendAnswer("after-reveal");
    EXPECT_EQ(view->viewState().transcriptContentHeight, recorded) << "recorded only until revealed";
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0);
}

TEST_F(SessionDetailScrollTest, NewEventsAreFollowedWithin24PixelsOfTheEndAndTheJumpButtonBringsItBack) {
    makeView();
    openSettled(chat);
    // 24 pixels from the end is the last distance that counts as being at the bottom; the same
    // test uses 25 below for the first that does not.
    bar().setValue(bar().maximum() - 24);
    EXPECT_TRUE(view->viewState().isScrolledToBottom);
    EXPECT_FALSE(view->jumpButton()->isVisible());
    appendAnswer("followed");
    // The position is not at the end while the glide runs, yet the state must stay true, or the
    // next event during a glide would no longer be followed.
    EXPECT_TRUE(view->viewState().isScrolledToBottom) << "on its way down to the new row";
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0);

    bar().setValue(bar().maximum() - 25);
    EXPECT_FALSE(view->viewState().isScrolledToBottom);
    ASSERT_TRUE(view->jumpButton()->isVisible());
    clock.advance(JumpToBottomButton::slide);
    const QRect button = view->jumpButton()->geometry();
    // The viewport's rectangle is mapped into the button's parent, so both rectangles use the same
    // coordinates.
    const QRect port(list().viewport()->mapTo(view->jumpButton()->parentWidget(), QPoint(0, 0)),
                     list().viewport()->size());
    EXPECT_EQ(button.center().x(), port.center().x());
    // The button's widget reaches below the circle by shadowRoom, so that much is taken off its
    // bottom edge before the gap of 12 is measured.
    EXPECT_EQ(port.bottom() - (button.bottom() - JumpToBottomButton::shadowRoom), 12)
        << "the circle sits 12 above the list's bottom";

    // The scroll value stays the same while the maximum grows with the new row, so the distance to
    // the end increases and the text being read does not move.
    const int value = bar().value();
    appendAnswer("not-followed");
    EXPECT_EQ(bar().value(), value) << "the first row in view keeps its place";
    EXPECT_GT(list().distanceFromEnd(), 24);
    EXPECT_TRUE(view->jumpButton()->isVisible());
    bar().setValue(bar().maximum() / 2);
    save("scrolled-away");

    QTest::mouseClick(view->jumpButton(), Qt::LeftButton, {}, view->jumpButton()->rect().center());
    EXPECT_TRUE(list().glidesToEnd());
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0);
    EXPECT_TRUE(view->viewState().isScrolledToBottom);
    EXPECT_FALSE(view->jumpButton()->isVisible());
}

TEST_F(SessionDetailScrollTest, AskingToScrollToTheBottomScrollsFromWhereverTheUserWas) {
    makeView();
    openSettled(chat);
    // From the very top the list would not follow a new event, so the move down can come only from
    // the explicit request.
    bar().setValue(0);
    ASSERT_TRUE(view->jumpButton()->isVisible());
    view->requestScrollToBottom();
    EXPECT_EQ(view->viewState().scrollToBottomRequest, 1);
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0);
    EXPECT_FALSE(view->jumpButton()->isVisible());
}

TEST_F(SessionDetailScrollTest, ANewRequestIsScrolledToOnlyWhileTheUserIsAtTheBottom) {
    makeView();
    openSettled(chat);
    // 10 pixels off the end is within the 24 that count as the bottom. The clock is not advanced
    // before the check, so the list has to be at its end without waiting for a glide.
    bar().setValue(bar().maximum() - 10);
    rig.store().setOpenApprovals({pending("a1", "Bash")});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->approvalRegion()->isVisible(); }));
    testing::drainEvents();
    EXPECT_EQ(list().distanceFromEnd(), 0);

    // The request going away moves nothing; nor does one arriving while the user reads above.
    bar().setValue(bar().maximum() / 2);
    int value = bar().value();
    rig.store().setOpenApprovals({});
    ASSERT_TRUE(testing::processEventsUntil([&] { return !view->approvalRegion()->isVisible(); }));
    testing::drainEvents();
    EXPECT_EQ(bar().value(), value);
    value = bar().value();
    rig.store().setOpenApprovals({pending("a2", "Bash")});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->approvalRegion()->isVisible(); }));
    testing::drainEvents();
    EXPECT_EQ(bar().value(), value);
    EXPECT_FALSE(view->viewState().isScrolledToBottom);
}

TEST_F(SessionDetailScrollTest, WhileTheChatWorksTheLastRowIsTheWorkingLine) {
    makeView();
    openSettled(chat);
    EXPECT_NE(lastRowID(), workingLineID);
    bar().setValue(bar().maximum() - 10);
    // Only the record's status changes and no event is added, so the working line's appearance
    // comes from the chat turning busy.
    changeOpenRecord([](Session& s) { s.status = SessionStatus::running; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return workingLine() != nullptr; }));
    EXPECT_EQ(workingLine()->text(), "Working\u2026") << "the newest deciding event is the user's message";
    EXPECT_EQ(workingLine()->label()->text(), QStringLiteral("Working"));
    EXPECT_TRUE(workingLine()->ellipsis()->isVisible());
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0) << "a chat turning busy at the bottom is followed";
    clock.advance(milliseconds(400));
    save("busy-working-line");

    append(kind::ToolCallStarted{
        ToolCall{"toolu_9", "Read", JSONValue::parse(R"({"file_path":"src/lexer.c"})")}});
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return workingLine() && workingLine()->text() == "Reading\u2026";
    })) << (workingLine() ? workingLine()->text() : "no working line " + lastRowID());
    clock.advance(glidedThere);
    EXPECT_EQ(list().distanceFromEnd(), 0);

    // A pending request outranks the running tool in the line's wording, and its tool name picks
    // the text: AskUserQuestion waits for answers, Bash for approval. Each call replaces the whole
    // set of requests, so only one is pending at a time.
    rig.store().setOpenApprovals({pending("q1", "AskUserQuestion")});
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return workingLine() && workingLine()->text() == "Waiting for answers\u2026"; }));
    rig.store().setOpenApprovals({pending("a1", "Bash")});
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return workingLine() && workingLine()->text() == "Waiting for approval\u2026"; }));

    rig.store().setOpenApprovals({});
    changeOpenRecord([](Session& s) { s.status = SessionStatus::awaitingInput; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return lastRowID() != workingLineID; }));
    // Looks through all rows, since a working line left behind in the middle would escape a check
    // of the last row.
    for (int i = 0; i < list().count(); ++i)
        EXPECT_NE(list().row(i).id, workingLineID);
}

// A new event hands the list only the rows from the first changed one: the rows above keep
// their widgets, and the rows end as a column made afresh shows them.
TEST_F(SessionDetailScrollTest, ANewEventReplacesOnlyTheTailRowsAndEndsAsAFullReplacement) {
    makeView();
    // Tall enough that several kept rows stay in view below the summary card's band.
    view->resize(960, 760);
    openSettled(chat);
    const int before = list().count();
    std::map<int, QWidget*> widgets;
    // Rows out of view have no widget, so the map holds just the visible ones, keyed by row index.
    // The indexes stay valid for rows above the replaced tail.
    for (int i = 0; i < before; ++i)
        if (QWidget* widget = list().widgetForRow(i)) widgets[i] = widget;
    ASSERT_GT(widgets.size(), 3u);
    const int created = list().createdWidgetCount();

    appendAnswer("tail-1");
    // A value equal to the old count means a pure append; a smaller one means some earlier tail
    // rows were made again too.
    const int from = list().lastReplacedFrom();
    EXPECT_GT(from, before / 2) << "only the tail was handed over";
    EXPECT_LE(from, before);
    // The list followed the new row down: the kept rows still in view show in the widgets
    // they had.
    int kept = 0;
    for (const auto& [index, widget] : widgets) {
        const QRect rect = list().rowRect(index);
        // Replaced rows may get new widgets and rows scrolled out of view lose theirs, so neither
        // says anything about reuse.
        if (index >= from || rect.bottom() < 0 || rect.top() >= list().viewport()->height()) continue;
        EXPECT_EQ(list().widgetForRow(index), widget) << "row " << index;
        ++kept;
    }
    // Without this count the loop could skip every row and pass with nothing compared.
    EXPECT_GT(kept, 2);
    EXPECT_LE(list().createdWidgetCount() - created, 2);

    expectRowsOfAFreshColumn();
}

// A lock note changes the lines of the call that edited its file: the rows are made again from
// that call's row, whether it is among the newest rows or the first ones, and the rows above it
// keep their widgets.
TEST_F(SessionDetailScrollTest, ALockNoteReplacesTheRowsFromTheCallItLocks) {
    makeView();
    openSettled(editing);
    // Pushed without waiting, because the completion and the result can change the call's row
    // without changing the number of rows.
    for (AgentEvent::Kind& step : editCall("toolu_late", "src/parser.c"))
        push(std::move(step));
    // Six answers below the edit keep its row off the very end, so replacing from that row differs
    // from replacing the last row alone.
    for (int i = 0; i < 6; ++i)
        appendAnswer("after-edit-" + std::to_string(i));
    const int late = rowOfCall("toolu_late");
    const int early = rowOfCall("toolu_edit");
    ASSERT_GT(late, list().count() / 2);
    ASSERT_GE(early, 0);
    ASSERT_LT(early, 3);

    struct Case {
        const char* name;
        NoteLock::State state;
        const char* path;
        int row;
        std::size_t lines;
    };
    // The cases run in order on one transcript and build on each other: the late call has 1 line
    // after waiting and 2 after acquired, and the release after the loop makes 3. The row numbers
    // stay right because a note adds no row.
    const Case cases[] = {
        {"waiting on the newest edit", NoteLock::State::waiting, "src/parser.c", late, 1},
        {"acquired on the newest edit", NoteLock::State::acquired, "src/parser.c", late, 2},
        {"on the first edit", NoteLock::State::acquired, "src/lexer.c", early, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, QWidget*> widgets;
        for (int i = 0; i < c.row; ++i)
            if (QWidget* widget = list().widgetForRow(i)) widgets[i] = widget;
        const int rows = list().count();
        push(lockNote(c.state, c.path));
        // The row count does not change for a note, so the wait is on the number of lines in the
        // locked call's row.
        ASSERT_TRUE(testing::processEventsUntil([&] { return lockLineCount(c.row) == c.lines; }));
        testing::drainEvents();
        EXPECT_EQ(list().lastReplacedFrom(), c.row) << "from the locked call's row, no earlier";
        EXPECT_EQ(list().count(), rows) << "the note became a line, not a row";
        // The row that grew a line moved the end down: rows that left the view gave up their
        // widgets; those still in it kept theirs.
        for (const auto& [index, widget] : widgets) {
            const QRect rect = list().rowRect(index);
            if (rect.bottom() < 0 || rect.top() >= list().viewport()->height()) continue;
            EXPECT_EQ(list().widgetForRow(index), widget) << "row " << index;
        }
    }
    // The first edit's line stays where it was drawn while the newest call's lines grow.
    push(lockNote(NoteLock::State::released, "src/parser.c"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return lockLineCount(late) == 3; }));
    EXPECT_EQ(list().lastReplacedFrom(), late);
    // The early call keeps its single line, which shows that a replacement starting at the late
    // row loses nothing above it.
    EXPECT_EQ(lockLineCount(early), 1u);
    save("lock-lines-of-an-early-and-a-late-call");
    expectRowsOfAFreshColumn();
}

// What every row draws from (a summary line of an early call, the actions the chat allows, a
// display setting) reaches the earliest rows too, not only the tail.
TEST_F(SessionDetailScrollTest, AChangeEveryRowDrawsFromReachesTheEarliestRows) {
    makeView();
    openSettled(chat);
    int toolRow = -1;
    for (int i = 0; i < list().count() && toolRow < 0; ++i)
        if (scrollItemRow(list(), i) && scrollItemRow(list(), i)->input.item.as<TranscriptItem::Tool>())
            toolRow = i;
    ASSERT_GE(toolRow, 0);
    // The index must be that of a transcript item row, as the result of scrollItemRow() is used
    // without a check.
    const auto rowsActions = [&](int index) { return scrollItemRow(list(), index)->input.actions; };
    EXPECT_TRUE(rowsActions(0).onSkip && rowsActions(0).onResolveStall && rowsActions(0).onLogin);

    // The last pass made only a tail without calls; the line still reaches its early call.
    appendAnswer("tail-1");
    ASSERT_GT(list().lastReplacedFrom(), toolRow);
    // The line is keyed by the call id from conversation(), and the call sits in the first turn,
    // well above the tail that the last pass replaced.
    rig.store().openChat().stateForTesting().setBashBlockLines({{"toolu_1", "Lists the parser's sources"}});
    ASSERT_TRUE(testing::processEventsUntil([&] {
        const auto& lines = scrollItemRow(list(), toolRow)->summaryLines;
        return !lines.empty() && lines.front() == std::optional<std::string>("Lists the parser's sources");
    }));

    struct Case {
        const char* name;
        std::function<void()> change;
        bool skip;
        bool revert;
    };
    // Each change starts from the state the one before left, so archiving and the other machine
    // are both undone before the next case. Skip and revert differ on purpose: another machine
    // takes away skip but keeps revert, and a running turn does the reverse.
    const Case cases[] = {
        {"archived", [&] { changeOpenRecord([](Session& s) { s.archived = true; }); }, false, false},
        {"unarchived", [&] { changeOpenRecord([](Session& s) { s.archived = false; }); }, true, true},
        {"on another machine", [&] { rig.store().setOpenHostID(std::string("mac-2")); }, false, true},
        {"back on this machine", [&] { rig.store().setOpenHostID(std::nullopt); }, true, true},
        {"busy", [&] { changeOpenRecord([](Session& s) { s.status = SessionStatus::running; }); }, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The append makes the latest pass a tail-only one, so the first row can get its new
        // actions only from the change that follows.
        appendAnswer(std::string("before-") + c.name);
        c.change();
        ASSERT_TRUE(testing::processEventsUntil([&] { return bool(rowsActions(0).onSkip) == c.skip; }));
        // A busy chat ends with the working line, which has no actions, so the last item is then
        // the second row from the end: index 18 of 20 rows instead of 19.
        const int last = list().count() - (lastRowID() == workingLineID ? 2 : 1);
        EXPECT_EQ(bool(rowsActions(last).onSkip), c.skip);
        EXPECT_EQ(bool(rowsActions(0).onResolveStall), c.skip);
        EXPECT_TRUE(rowsActions(0).onLogin) << "sign-in is always offered";
        EXPECT_EQ(bool(rowsActions(0).onRevert), c.revert)
            << "a turn under way or an archived chat is not rewound";
    }

    defaults->set(TranscriptDisplay::summarizeToolCallsKey, false);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return !scrollItemRow(list(), 0)->surroundings->settings.summarizeToolCalls; }));
    // The setting enters every row's surroundings, so the replacement has to begin at row 0.
    EXPECT_EQ(list().lastReplacedFrom(), 0);
}

TEST_F(SessionDetailScrollTest, AnotherChatStartsItsRevealAndScrollStateAfresh) {
    makeView();
    openSettled(chat);
    // Leaves the first chat scrolled to its top with the button showing, the opposite of a fresh
    // chat's state, so anything carried over to the next chat would be seen.
    bar().setValue(0);
    ASSERT_TRUE(view->jumpButton()->isVisible());
    ASSERT_FALSE(view->viewState().isScrolledToBottom);

    open(other);
    EXPECT_TRUE(view->viewState().isScrolledToBottom);
    EXPECT_TRUE(view->viewState().transcriptSettling);
    EXPECT_FALSE(view->viewState().transcriptRevealed);
    EXPECT_FALSE(view->jumpButton()->isVisible());
    clock.advance(milliseconds(450));
    EXPECT_TRUE(view->viewState().transcriptRevealed);
    EXPECT_EQ(list().distanceFromEnd(), 0);
}

TEST_F(SessionDetailScrollTest, AChatWithoutEventsShowsAnEmptyClearArea) {
    makeView();
    open(empty, 0);
    // Provisioning counts as busy, which would normally bring the working line; here the lack of
    // events must win.
    changeOpenRecord([](Session& s) { s.status = SessionStatus::provisioning; });
    ASSERT_TRUE(view->isBusy());
    clock.advance(milliseconds(450));
    testing::drainEvents();
    EXPECT_FALSE(list().isVisible());
    EXPECT_EQ(list().count(), 0) << "no working line without events";
    save("empty-chat");

    // The first event brings two rows at once, the message and the working line held back until
    // now, as the chat is still busy.
    append(kind::UserText{TextChunk{"u1", "Start with the lexer."}});
    EXPECT_TRUE(list().isVisible());
    EXPECT_EQ(lastRowID(), workingLineID);
}

} // namespace
} // namespace morvane
