/*
 * Binds one row view to conversation items of many kinds and checks what it then shows: which
 * widget is current, how tall it asks to be, which buttons it offers and what it remembers. Free
 * functions build the items, and the fixture turns an item into the row and state that `bind`
 * takes. What the user opens is written through the state handle into one store that the test's
 * views share, so another view bound to the same path shows it open. Tests that read geometry or
 * click go bind, then `fit`, then look, because the layout is settled only after `fit`. Picture
 * tests save the same rows in light and dark.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "GroupCards/OrchestrationCard.h"
#include "GroupCards/SubagentCard.h"
#include "GroupCards/ToolGroupRow.h"
#include "HostCards/HostExecToolCard.h"
#include "Markdown/CopyButton.h"
#include "Markdown/InlineMarkdownLabel.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneAppRules/TranscriptViewState.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/ThemeQt.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/StatusRowViews.h"
#include "TranscriptRows/ToolCallRow.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "WorkCards/AnsweredQuestionCard.h"
#include "WorkCards/ExitPlanModeCard.h"
#include "WorkCards/GitBlockCard.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {
namespace {

// Heights are compared only at this one width, since wrapped text changes a row's height with its
// width.
constexpr int rowWidth = 640;

// --- Items of each kind ---

TranscriptItem eventItemAt(AgentEvent::Kind kind, std::uint64_t seq = 1) {
    AgentEvent event;
    event.sessionID = SessionID("chat");
    event.seq = seq;
    event.at = Date::fromReferenceSeconds(700000000);
    event.kind = std::move(kind);
    return TranscriptItem::event(std::make_shared<const AgentEvent>(std::move(event)));
}

// `input` is JSON text, parsed here, so a caller can write the call's arguments as a raw string
// literal.
std::shared_ptr<const ToolCall> callOf(std::string id, std::string name, std::string_view input) {
    return std::make_shared<const ToolCall>(
        ToolCall{std::move(id), std::move(name), JSONValue::parse(input)});
}

std::shared_ptr<const ToolResult> resultOf(std::string id, std::string text, bool isError = false) {
    return std::make_shared<const ToolResult>(ToolResult{std::move(id), JSONValue(std::move(text)), isError});
}

// A null `r` stands for a call with no result yet; the callers here that pass null also pass
// `finished` as false. `c` must not be null, because the item's id is read from it.
TranscriptItem toolItem(std::shared_ptr<const ToolCall> c, std::shared_ptr<const ToolResult> r, bool finished,
                        std::vector<TranscriptItem> children = {}) {
    // Copied out before the braces below move `c` into the item; after that move the pointer could
    // no longer be read.
    std::string id = c->toolCallID;
    return TranscriptItem::Tool{std::move(id), std::move(c), std::move(r), finished, std::move(children)};
}

// A call with its result under one shared id, marked finished and with no items of its own.
TranscriptToolEntry finishedEntry(std::string id, std::string name, std::string_view input,
                                  std::string output) {
    // `id` goes to both the call and the result, so it is copied rather than moved; moving it into
    // the first would leave the second without it.
    return {callOf(id, std::move(name), input), resultOf(id, std::move(output)), true, {}};
}

// `entries` must not be empty, since the group's id comes from its first call: entries c1 and c2
// give "toolgroup-c1". Braces evaluate left to right, so the id is read before `entries` is moved.
TranscriptItem groupItem(std::vector<TranscriptToolEntry> entries) {
    return TranscriptItem::ToolGroup{"toolgroup-" + entries.front().call->toolCallID, 7, std::move(entries)};
}

// The tool name that makes a call a host command. The same kind of unfinished call under the name
// Read gets a plain tool row with no skip button.
const std::string hostExecName = "mcp__morvane__host_exec";

// Differs from `finishedRead` in id and path as well as in being unfinished, so the two keep
// separate state and a reused row can be seen to change its text.
TranscriptItem unfinishedRead() {
    return toolItem(callOf("r1", "Read", R"({"file_path":"/work/tree/src/main.cpp"})"), nullptr, false);
}
TranscriptItem finishedRead() {
    return toolItem(callOf("r2", "Read", R"({"file_path":"/work/tree/src/lexer.c"})"),
                    resultOf("r2", "int lex(void);\nint next(void);"), true);
}
// The id h1 is what the skip action must hand back, giving "skip h1" in the recorder.
TranscriptItem runningHostCommand() {
    return toolItem(
        callOf("h1", hostExecName, R"({"command":"make -C /work/tree test","reason":"Run the tests"})"),
        nullptr, false);
}
// The stall has an id of its own, stall-9, apart from the event's session and `seq`. That id is
// the one the kill and keep-waiting buttons must report.
TranscriptItem openStall() {
    ProcessStallNote stall{.id = "stall-9", .label = "npm test", .pidCount = 2, .idleSeconds = 300};
    return eventItemAt(
        kind::Note{NoteEvent{.text = "npm test has printed nothing for 5 minutes", .processStall = stall}});
}
// Only the message is set, so its text is what the row has to go by when it shows the login
// button.
TranscriptItem authFailure() {
    return eventItemAt(
        kind::Error{AgentError{.message = "API Error: 401 authentication_error: invalid x-api-key"}});
}
// The text holds Markdown marks and a list on purpose: the copy button must give back this source,
// asterisks included, not the rendered words.
TranscriptItem assistantAnswer() {
    return TranscriptItem::Assistant{"m1", "The lexer **drops** the last token.\n\n- one\n- two", true};
}

// One item with the widget it must produce. `kind` labels a failing case and also becomes part of
// the picture's name, so it has to be unique among the cases.
struct RowCase {
    const char* kind;
    TranscriptItem item;
    std::function<bool(QWidget*)> isExpected;
    bool padded = true;
};

// A check by `dynamic_cast`, so a subclass of `W` passes too and a null widget fails. It lets
// cases with unrelated widget types sit in one vector.
template <class W> std::function<bool(QWidget*)> isA() {
    return [](QWidget* widget) { return dynamic_cast<W*>(widget) != nullptr; };
}

// Built anew on each call, so tests that walk the cases share no items. A new kind of row added
// here is covered by both the routing test and the light and dark pictures.
std::vector<RowCase> oneOfEachKind() {
    const std::string question =
        R"({"questions":[{"question":"Which colour?","options":[{"label":"Red","description":"Warm"},{"label":"Blue"}]}]})";
    std::vector<RowCase> cases;
    cases.push_back(
        {"note", eventItemAt(kind::Note{NoteEvent{.text = "Worktree ready"}}), isA<EventRowView>()});
    cases.push_back({"user-message",
                     eventItemAt(kind::UserText{TextChunk{"u1", "Why does the parser test fail?"}}),
                     isA<UserMessageBubble>()});
    cases.push_back({"auth-error", authFailure(), isA<EventRowView>()});
    cases.push_back({"process-stall", openStall(), isA<EventRowView>()});
    // The one case with `padded` false: the answer sits flush at the top of the view, while the
    // others are set in by `nonResponsePadding`.
    cases.push_back({"answer", assistantAnswer(), isA<MarkdownText>(), false});
    cases.push_back({"thinking",
                     TranscriptItem::Thinking{"t1", "The test feeds a file without a newline.", false},
                     isA<ThinkingRow>()});
    cases.push_back({"thinking-tokens", TranscriptItem::ThinkingTokens{"thinktok-1", 12400, 2100, 4.5},
                     isA<StatusLabelRow>()});
    cases.push_back(
        {"answered-question",
         toolItem(
             callOf("q1", "AskUserQuestion", question),
             resultOf("q1",
                      R"(User has answered your questions: "Which colour?"="Red". You can now continue.)"),
             true),
         isA<AnsweredQuestionCard>()});
    cases.push_back(
        {"plan",
         toolItem(callOf("p1", "ExitPlanMode", R"({"plan":"1. Read the lexer\n2. Fix the last token"})"),
                  nullptr, false),
         isA<ExitPlanModeCard>()});
    // The tool is plain Bash; it is the git commit in its command that earns the git card.
    cases.push_back({"git-commit",
                     toolItem(callOf("g1", "Bash",
                                     R"({"command":"git commit -m \"Keep the last token\" -m \"- body\""})"),
                              resultOf("g1", "[main 1a2b3c4] Keep the last token\n 1 file changed"), true),
                     isA<GitBlockCard>()});
    cases.push_back({"host-exec", runningHostCommand(), isA<HostExecToolCard>()});
    cases.push_back(
        {"subagent",
         toolItem(callOf("s1", "Task", R"({"description":"Check the tests","subagent_type":"tester"})"),
                  resultOf("s1", "All 12 tests pass."), true),
         isA<SubagentCard>()});
    cases.push_back({"tool-call", finishedRead(), isA<ToolCallRow>()});
    // This case and the next are both tool groups and differ in the calls inside: Task and Agent
    // calls give the orchestration card, Read calls the ordinary group row.
    cases.push_back({"orchestration",
                     groupItem({finishedEntry("o1", "Task", R"({"description":"Lexer"})", "done"),
                                finishedEntry("o2", "Agent", R"({"description":"Parser"})", "done")}),
                     isA<OrchestrationCard>()});
    cases.push_back({"tool-group",
                     groupItem({finishedEntry("c1", "Read", R"({"file_path":"/work/tree/a.c"})", "a"),
                                finishedEntry("c2", "Read", R"({"file_path":"/work/tree/b.c"})", "b")}),
                     isA<ToolGroupRow>()});
    return cases;
}

// The row an event row view shows (these rows have no meta-object of their own to find).
template <class Row> Row* eventRowOf(TranscriptRowView& view) {
    auto* events = dynamic_cast<EventRowView*>(view.current());
    return events ? dynamic_cast<Row*>(events->current()) : nullptr;
}

// The answer's own copy button (its code blocks have theirs).
CopyButton* responseCopyButton(QWidget& view) {
    for (CopyButton* button : view.findChildren<CopyButton*>())
        if (button->accessibleName() == QStringLiteral("Copy response")) return button;
    return nullptr;
}

// What a host passes: every action present, each recording what it was called with.
struct Recorder {
    std::vector<std::string> calls;
    // The callbacks capture `this`, so the recorder must stay in place and outlive the views bound
    // with them. The tests declare it before the `Shown` windows, which are therefore destroyed
    // first.
    TranscriptRowActions all() {
        TranscriptRowActions actions;
        actions.onRevert = [this](std::uint64_t seq) { calls.push_back("revert " + std::to_string(seq)); };
        actions.onLogin = [this] { calls.push_back("login"); };
        actions.onOpenVMMonitor = [this] { calls.push_back("vm"); };
        actions.onSkip = [this](const ToolCall& call) { calls.push_back("skip " + call.toolCallID); };
        // Puts the id and the choice in one string, so a single comparison checks both: killing
        // stall-9 records "stall stall-9 kill".
        actions.onResolveStall = [this](const std::string& id, bool kill) {
            calls.push_back("stall " + id + (kill ? " kill" : " dismiss"));
        };
        return actions;
    }
};

// The children that are transcript rows, in order.
std::vector<TranscriptRowView*> rowViews(const std::vector<QWidget*>& children) {
    // Children of other types are dropped, so a result as long as the input proves that each child
    // was a transcript row.
    std::vector<TranscriptRowView*> rows;
    for (QWidget* child : children)
        if (auto* row = dynamic_cast<TranscriptRowView*>(child)) rows.push_back(row);
    return rows;
}

// Googletest builds a new fixture for each test, so what one test opens in `viewState` is not seen
// by the next.
class TranscriptRowViewTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built. A widget therefore cannot be a member here, as
    // it would be made before the application is ensured; the tests create theirs in their own
    // bodies.
    void SetUp() override {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
    }

    // Left out, `actions` holds no callbacks, which is how a test asks for a row without controls.
    // The surroundings are shared by pointer, not built again for each row.
    TranscriptItemRow row(TranscriptItem item, TranscriptRowActions actions = {}) {
        return {TranscriptRowInput{std::move(item), std::move(actions)}, surroundings, {}};
    }
    // A new handle on the same store each time, keyed by the item's id alone. Two calls for one
    // item therefore reach the same flags, which lets a test read back what a click wrote. No
    // observer is attached; tests that need one build the state themselves.
    TranscriptRowState stateOf(const TranscriptItem& item) {
        return TranscriptRowState(viewState, {item.id()});
    }

    // The view in a window of the app's background, at the height it asks for.
    struct Shown {
        // Owns `view` as its Qt parent, so the raw pointer is good for as long as this struct
        // lives and must not be deleted by hand.
        QWidget window;
        TranscriptRowView* view;
        // Reads the appearance once, here, for the background. A test that wants dark has to set
        // the appearance before it makes the window.
        explicit Shown(TranscriptRowEnvironment environment) {
            view = new TranscriptRowView(std::move(environment), &window);
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, qColor(AppTheme::background().resolved(isDarkAppearance())));
            window.setPalette(palette);
            window.setAutoFillBackground(true);
        }
        // Call after each `bind` whose geometry or visibility matters. The view gets a margin of
        // 12 on each side, so a row 100 high gives a window of 664 by 124.
        void fit() {
            view->setGeometry(12, 12, rowWidth, view->heightForWidth(rowWidth));
            window.resize(rowWidth + 24, view->height() + 24);
            if (!window.isVisible()) window.show();
            // Lets posted layout and show events run. They can change the height the view asks
            // for, so the two lines below ask again and size everything a second time.
            QApplication::processEvents();
            view->setGeometry(12, 12, rowWidth, view->heightForWidth(rowWidth));
            window.resize(rowWidth + 24, view->height() + 24);
        }
    };

    // Saves `<name>-light` and `<name>-dark` of the item's row in its state.
    void savePictures(const std::string& name, const TranscriptRowEnvironment& environment,
                      const TranscriptItem& item, const TranscriptRowState& state) {
        // The caller's state is used as it stands, so the picture shows whatever was opened
        // before. A new window is made per appearance, after the appearance is set, because its
        // background is chosen in the constructor.
        for (bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            Shown picture(environment);
            picture.view->bind(row(item), state);
            picture.fit();
            testing::saveViewPNG(picture.window, "TranscriptRowView/" + name + (dark ? "-dark" : "-light"));
        }
    }

    // Declared before `timers`, which is built from it. Members are built in this order and
    // destroyed in reverse, so the clock is there for as long as the override is.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // The first path is the root that tool rows leave out of file names: "/work/tree/src/lexer.c"
    // is expected to read "src/lexer.c".
    std::shared_ptr<const TranscriptRowSurroundings> surroundings =
        std::make_shared<TranscriptRowSurroundings>(
            TranscriptRowSurroundings{std::string("/work/tree"), std::string("/work/project"), {}, {}});
    // The store behind the state handles. It belongs to the fixture, so it outlives the views a
    // test creates and carries open rows from one view to another.
    TranscriptViewState viewState;
};

TEST_F(TranscriptRowViewTest, EachItemShowsTheViewItsRouteNamesPaddedUnlessItIsTheAnswer) {
    for (const RowCase& c : oneOfEachKind()) {
        SCOPED_TRACE(c.kind);
        Shown shown({});
        shown.view->bind(row(c.item), stateOf(c.item));
        shown.fit();
        QWidget* current = shown.view->current();
        ASSERT_NE(current, nullptr);
        EXPECT_TRUE(c.isExpected(current)) << typeid(*current).name();
        EXPECT_TRUE(current->isVisible());
        // Only direct children are checked, since widgets deeper inside the current one may be
        // hidden for reasons of their own.
        for (QWidget* child : shown.view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child != current) {
                EXPECT_TRUE(child->isHidden());
            }
        const int padding = c.padded ? nonResponsePadding : 0;
        EXPECT_EQ(shown.view->padding(), padding);
        EXPECT_EQ(current->geometry().top(), padding);
        // What it asks for is exactly its view's height and the padding.
        const int inner = current->heightForWidth(rowWidth);
        // `QWidget` answers -1 when a widget has no height for a width, so this also catches a row
        // type that does not work out its height. The sum below would mean little without it.
        EXPECT_GT(inner, 0);
        EXPECT_EQ(shown.view->heightForWidth(rowWidth), inner + 2 * padding);
    }
}

TEST_F(TranscriptRowViewTest, ItemsThatDrawNothingTakeNoRoom) {
    // Three ways to have nothing to draw: thinking that is only white space, answer text with its
    // last flag true, and a tool call start event. The answer event in the next test has that flag
    // false and does draw.
    const TranscriptItem nothing[] = {
        TranscriptItem::Thinking{"t0", "  \n\t ", false},
        eventItemAt(kind::AssistantText{TextChunk{"a0", "half an ans", true}}),
        eventItemAt(kind::ToolCallStarted{ToolCall{"x", "Read", JSONValue::object({})}}),
    };
    // Never shown or sized, so the null widget and the zero height must follow from `bind` alone.
    // Zero means that no padding is added either.
    TranscriptRowView view({});
    for (const TranscriptItem& item : nothing) {
        view.bind(row(item), stateOf(item));
        EXPECT_EQ(view.current(), nullptr);
        EXPECT_EQ(view.heightForWidth(rowWidth), 0);
    }
}

TEST_F(TranscriptRowViewTest, TheAnswerCarriesTheCopyButtonAnAnswerEventDoesNot) {
    Shown shown({});
    shown.view->bind(row(assistantAnswer()), stateOf(assistantAnswer()));
    shown.fit();
    CopyButton* button = responseCopyButton(*shown.view);
    ASSERT_NE(button, nullptr);
    // Compared with the item's raw text, so a button that copied the rendered words would fail.
    EXPECT_EQ(button->copyText().toStdString(), assistantAnswer().as<TranscriptItem::Assistant>()->text);
    EXPECT_EQ(button->toolTip(), QStringLiteral("Copy response"));

    const TranscriptItem event =
        eventItemAt(kind::AssistantText{TextChunk{"a1", "A finished answer.", false}});
    TranscriptRowView plain({});
    plain.bind(row(event), stateOf(event));
    // Asserted first, so the missing button below cannot be explained by nothing having been
    // drawn.
    ASSERT_NE(dynamic_cast<MarkdownText*>(plain.current()), nullptr);
    EXPECT_EQ(responseCopyButton(plain), nullptr);
}

// Every control calls its host's action with what it stands for; an absent action shows no
// control at all.
TEST_F(TranscriptRowViewTest, APresentActionHasItsControlAndAnAbsentOneHasNone) {
    Recorder recorder;
    // Every callback is empty, which must take the controls away even on a view that showed them a
    // moment before.
    const TranscriptRowActions none;

    {
        SCOPED_TRACE("skip a running call");
        Shown shown({});
        shown.view->bind(row(runningHostCommand(), recorder.all()), stateOf(runningHostCommand()));
        shown.fit();
        auto* skip = shown.view->findChild<QAbstractButton*>(QStringLiteral("skipButton"));
        ASSERT_NE(skip, nullptr);
        ASSERT_TRUE(skip->isVisible());
        QTest::mouseClick(skip, Qt::LeftButton);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"skip h1"});

        // The same view is bound again, to test removing a control and not just never adding it.
        // The buttons are looked up afresh, so the check holds whether the old one was hidden or
        // replaced.
        shown.view->bind(row(runningHostCommand(), none), stateOf(runningHostCommand()));
        shown.fit();
        for (auto* button : shown.view->findChildren<QAbstractButton*>(QStringLiteral("skipButton"))) {
            EXPECT_FALSE(button->isVisible());
        }
    }
    {
        SCOPED_TRACE("a generic call that is no host command is never skippable");
        Shown shown({});
        // The call is unfinished and a skip action is present, so only the kind of call can keep
        // the button away.
        shown.view->bind(row(unfinishedRead(), recorder.all()), stateOf(unfinishedRead()));
        shown.fit();
        auto* toolRow = dynamic_cast<ToolCallRow*>(shown.view->current());
        ASSERT_NE(toolRow, nullptr);
        EXPECT_FALSE(toolRow->showsSkipButton());
    }
    // One recorder serves all the blocks and each compares the whole list, so earlier calls have
    // to be cleared.
    recorder.calls.clear();
    {
        SCOPED_TRACE("stall");
        Shown shown({});
        shown.view->bind(row(openStall(), recorder.all()), stateOf(openStall()));
        shown.fit();
        auto* stall = eventRowOf<ProcessStallRow>(*shown.view);
        ASSERT_NE(stall, nullptr);
        ASSERT_TRUE(stall->killButton()->isVisible());
        QTest::mouseClick(stall->killButton(), Qt::LeftButton);
        // Clicked without binding again: the first choice only calls the host, and the row stays
        // up with both buttons until it is given a new item.
        QTest::mouseClick(stall->keepWaitingButton(), Qt::LeftButton);
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"stall stall-9 kill", "stall stall-9 dismiss"}));

        // `stall` is used again after this, so the check relies on the view keeping its event row
        // when the same kind of item is bound.
        shown.view->bind(row(openStall(), none), stateOf(openStall()));
        shown.fit();
        EXPECT_FALSE(stall->killButton()->isVisible());
        EXPECT_FALSE(stall->keepWaitingButton()->isVisible());
    }
    recorder.calls.clear();
    {
        SCOPED_TRACE("login");
        Shown shown({});
        shown.view->bind(row(authFailure(), recorder.all()), stateOf(authFailure()));
        shown.fit();
        auto* auth = eventRowOf<AuthErrorRow>(*shown.view);
        ASSERT_NE(auth, nullptr);
        ASSERT_TRUE(auth->loginButton()->isVisible());
        QTest::mouseClick(auth->loginButton(), Qt::LeftButton);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"login"});

        shown.view->bind(row(authFailure(), none), stateOf(authFailure()));
        shown.fit();
        EXPECT_FALSE(auth->loginButton()->isVisible());
    }
}

// The controls call the action of the row shown when they are pressed, not of an earlier one.
TEST_F(TranscriptRowViewTest, AControlCallsTheActionOfTheRowItShowsNow) {
    Recorder first, second;
    Shown shown({});
    shown.view->bind(row(authFailure(), first.all()), stateOf(authFailure()));
    // Bound twice before any click. A row that added a new connection on each bind and kept the
    // old one would record "login" in both recorders; the first must stay empty.
    shown.view->bind(row(authFailure(), second.all()), stateOf(authFailure()));
    shown.fit();
    auto* auth = eventRowOf<AuthErrorRow>(*shown.view);
    ASSERT_NE(auth, nullptr);
    QTest::mouseClick(auth->loginButton(), Qt::LeftButton);
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(second.calls, std::vector<std::string>{"login"});
}

TEST_F(TranscriptRowViewTest, OneViewShowsAToolCallThenTheAnswerThenAToolCallAgainWithTheSameChildren) {
    Shown shown({});
    shown.view->bind(row(finishedRead()), stateOf(finishedRead()));
    shown.fit();
    // Kept to compare with the widget shown on the third bind.
    auto* toolRow = dynamic_cast<ToolCallRow*>(shown.view->current());
    ASSERT_NE(toolRow, nullptr);
    EXPECT_EQ(toolRow->detailText(), QStringLiteral("src/lexer.c"));

    shown.view->bind(row(assistantAnswer()), stateOf(assistantAnswer()));
    shown.fit();
    auto* markdown = dynamic_cast<MarkdownText*>(shown.view->current());
    ASSERT_NE(markdown, nullptr);
    EXPECT_TRUE(toolRow->isHidden());
    EXPECT_EQ(shown.view->padding(), 0);

    shown.view->bind(row(unfinishedRead()), stateOf(unfinishedRead()));
    shown.fit();
    EXPECT_EQ(shown.view->current(), toolRow) << "the tool row is reused";
    EXPECT_TRUE(toolRow->isVisible());
    EXPECT_TRUE(markdown->isHidden());
    // A reused row must take its text from the new item; the earlier path, src/lexer.c, must be
    // gone.
    EXPECT_EQ(toolRow->detailText(), QStringLiteral("src/main.cpp"));
    EXPECT_EQ(shown.view->padding(), nonResponsePadding);
}

TEST_F(TranscriptRowViewTest, WhatTheUserOpenedIsKeptInTheRowsStateAcrossRebinding) {
    Shown shown({});
    const TranscriptItem read = finishedRead();
    shown.view->bind(row(read), stateOf(read));
    shown.fit();
    auto* toolRow = dynamic_cast<ToolCallRow*>(shown.view->current());
    ASSERT_NE(toolRow, nullptr);
    const int closed = shown.view->heightForWidth(rowWidth);
    QTest::mouseClick(toolRow->headerArea(), Qt::LeftButton);
    ASSERT_TRUE(toolRow->isExpanded());
    // Asks through a new handle, so the flag is read from the store and not from the widget that
    // was clicked.
    EXPECT_TRUE(stateOf(read).flag("expanded"));

    // Another row in the same view starts closed; the first comes back open, in any view.
    shown.view->bind(row(unfinishedRead()), stateOf(unfinishedRead()));
    // Checked without `fit`: the open or closed look has to be set by `bind` itself, not by a
    // later layout.
    EXPECT_FALSE(toolRow->isExpanded());
    shown.view->bind(row(read), stateOf(read));
    EXPECT_TRUE(toolRow->isExpanded());
    EXPECT_GT(shown.view->heightForWidth(rowWidth), closed);

    TranscriptRowView other({});
    // Measured as the list's measuring view is: shown, but not on screen.
    other.setAttribute(Qt::WA_DontShowOnScreen);
    other.show();
    other.bind(row(read), stateOf(read));
    ASSERT_NE(dynamic_cast<ToolCallRow*>(other.current()), nullptr);
    EXPECT_TRUE(static_cast<ToolCallRow*>(other.current())->isExpanded());
    shown.fit();
    EXPECT_EQ(other.settledHeight(rowWidth), shown.view->heightForWidth(rowWidth));

    // The signature a measurement is kept under follows the state.
    EXPECT_NE(TranscriptRowView::stateSignature(read, stateOf(read)),
              TranscriptRowView::stateSignature(unfinishedRead(), stateOf(unfinishedRead())));
}

// --- A subagent's stream ---

struct OneBashLine final : ToolGroup::ModelLines {
    std::optional<std::string> bashBlockLine(const std::string& id) const override {
        // Only b1 has a line from the model; `nullopt` leaves other calls to the built-in wording.
        // There is no full stop here, while the row is expected to show "Built the project." with
        // one.
        return id == "b1" ? std::optional<std::string>("Built the project") : std::nullopt;
    }
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t) const override {
        return std::nullopt;
    }
};

// b1 comes first because it is the call `OneBashLine` knows, so the model's line, where used, is
// the first in the row.
TranscriptItem twoBashCalls() {
    return groupItem({finishedEntry("b1", "Bash", R"({"command":"make"})", "built"),
                      finishedEntry("b2", "Bash", R"({"command":"make test"})", "passed")});
}

// The fourth item goes at the end and the card's id stays the same, so binding the longer version
// tests growth: the first three rows should keep their places and their state.
TranscriptItem subagentOfThree(bool withFourth = false) {
    std::vector<TranscriptItem> children{
        TranscriptItem::Assistant{"sa1", "Looked at the **lexer** first.", false},
        finishedRead(),
        twoBashCalls(),
    };
    if (withFourth) children.push_back(TranscriptItem::Thinking{"st1", "Now the parser.", false});
    return toolItem(callOf("s1", "Task", R"({"description":"Check the lexer","subagent_type":"Explore"})"),
                    resultOf("s1", "The lexer drops the last token."), true, std::move(children));
}

struct RecordingObserver final : TranscriptRowStateObserver {
    // Repeats are kept, so comparing with a list of one path also proves that a click was reported
    // once and not twice.
    std::vector<TranscriptItemPath> changed;
    void rowStateChanged(const TranscriptItemPath& path) override { changed.push_back(path); }
};

std::vector<QString> groupLineTexts(QWidget& row) {
    std::vector<QString> texts;
    // Uses `isHidden`, which looks at the label's own setting. `isVisible` is false whenever an
    // ancestor is not shown, so it would find nothing in a view that is never shown, as `alone` is
    // below.
    for (auto* line : row.findChildren<InlineMarkdownLabel*>(QStringLiteral("lineText")))
        if (!line->isHidden()) texts.push_back(line->text());
    return texts;
}

// An open subagent card draws its items with the transcript's own rows, each told it is in a
// subagent's stream, each keeping what the user opens under the path of ids to it.
TEST_F(TranscriptRowViewTest, ASubagentsItemsAreTranscriptRowsWhoseStateLivesUnderTheirPath) {
    RecordingObserver observer;
    TranscriptRowEnvironment environment;
    environment.modelLines = std::make_shared<OneBashLine>();
    const TranscriptItem item = subagentOfThree();
    TranscriptRowState state(viewState, {item.id()}, &observer);
    // Opened before the first `bind`, so the card draws its child rows straight away.
    state.setFlag("expanded", true);
    // Forgets whatever the setup recorded, so the list compared later holds only the click.
    observer.changed.clear();

    Shown shown(environment);
    shown.view->bind(row(item), state);
    shown.fit();
    auto* card = dynamic_cast<SubagentCard*>(shown.view->current());
    ASSERT_NE(card, nullptr);
    const std::vector<QWidget*> children = card->childRows();
    ASSERT_EQ(children.size(), 3u);
    const std::vector<TranscriptRowView*> rows = rowViews(children);
    ASSERT_EQ(rows.size(), children.size()) << "every child is a transcript row";
    EXPECT_NE(dynamic_cast<MarkdownText*>(rows[0]->current()), nullptr);
    auto* read = dynamic_cast<ToolCallRow*>(rows[1]->current());
    ASSERT_NE(read, nullptr);
    ASSERT_NE(dynamic_cast<ToolGroupRow*>(rows[2]->current()), nullptr);

    // In the stream a group's lines are the heuristics' own; the same group on its own takes
    // the model's line.
    const std::vector<QString> inStream = groupLineTexts(*rows[2]);
    // Needed for the next line to mean something: a count of zero in an empty list proves nothing.
    ASSERT_FALSE(inStream.empty());
    EXPECT_EQ(std::count(inStream.begin(), inStream.end(), QStringLiteral("Built the project.")), 0);
    TranscriptRowView alone(environment);
    alone.bind(row(twoBashCalls()), stateOf(twoBashCalls()));
    EXPECT_EQ(groupLineTexts(alone).front(), QStringLiteral("Built the project."));

    // Opening the child row records it under [card, child] and tells the list, which measures
    // the card again: a view bound afresh measures it open and as tall as the one shown.
    const int closed = shown.view->heightForWidth(rowWidth);
    const std::string closedSignature = TranscriptRowView::stateSignature(item, state);
    QTest::mouseClick(read->headerArea(), Qt::LeftButton);
    ASSERT_TRUE(read->isExpanded());
    const TranscriptItemPath childPath{item.id(), finishedRead().id()};
    EXPECT_TRUE(viewState.flag(childPath, "expanded"));
    EXPECT_EQ(observer.changed, std::vector<TranscriptItemPath>{childPath});
    EXPECT_NE(TranscriptRowView::stateSignature(item, state), closedSignature);
    // Lets any layout work the click has posted run first, so the card's new height has reached
    // the view before it is measured.
    QApplication::processEvents();
    shown.fit();
    const int open = shown.view->heightForWidth(rowWidth);
    EXPECT_GT(open, closed);
    TranscriptRowView measurer(environment);
    measurer.setAttribute(Qt::WA_DontShowOnScreen);
    measurer.show();
    measurer.bind(row(item), state);
    // The test does not run the event loop between the bind and this question, so `settledHeight`
    // must give the final height by itself. A list that measures rows this way would otherwise
    // reserve the wrong room.
    EXPECT_EQ(measurer.settledHeight(rowWidth), open);
    // Lets go of the state, so that from here on only the shown view is bound to it.
    measurer.unbind();

    // The card bound again for a grown item keeps its rows and the child open.
    shown.view->bind(row(subagentOfThree(true)), state);
    shown.fit();
    ASSERT_EQ(card->childRows().size(), 4u);
    // Compares pointers: the row must be the same widget, not a new one that looks alike.
    EXPECT_EQ(card->childRows()[1], children[1]);
    EXPECT_EQ(rows[1]->current(), read);
    EXPECT_TRUE(read->isExpanded());
    // So does a view that showed another row in between.
    shown.view->bind(row(finishedRead()), stateOf(finishedRead()));
    shown.view->bind(row(item), state);
    shown.fit();
    // Looked up again through the card, because this asks only that the child be open, not that it
    // be the same widget.
    EXPECT_TRUE(static_cast<ToolCallRow*>(static_cast<TranscriptRowView*>(card->childRows()[1])->current())
                    ->isExpanded());
    // The item is the one with three children again, so the height must return to the value taken
    // before the fourth was added.
    EXPECT_EQ(shown.view->heightForWidth(rowWidth), open);

    savePictures("subagent-three-rows", environment, item, state);
}

// A call opened in an open group is kept under [group, call], as a stream's items are, and the
// signature the list measures under follows it.
TEST_F(TranscriptRowViewTest, ACallOpenedInAGroupIsKeptUnderTheCallsId) {
    RecordingObserver observer;
    const TranscriptItem item = twoBashCalls();
    TranscriptRowState state(viewState, {item.id()}, &observer);
    state.setFlag("expanded", true);
    observer.changed.clear();
    Shown shown({});
    shown.view->bind(row(item), state);
    shown.fit();
    auto* card = dynamic_cast<ToolGroupRow*>(shown.view->current());
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->callRows().size(), 2u);
    const std::string closedSignature = TranscriptRowView::stateSignature(item, state);
    const int closed = shown.view->heightForWidth(rowWidth);

    // Clicks the second call on purpose: a state kept for the group as a whole, or for its first
    // call, would pass with the first but fails here.
    QTest::mouseClick(card->callRows()[1]->headerArea(), Qt::LeftButton);
    const TranscriptItemPath callPath{item.id(), "b2"};
    EXPECT_TRUE(viewState.flag(callPath, "expanded"));
    EXPECT_FALSE(viewState.flag({item.id(), "b1"}, "expanded"));
    EXPECT_EQ(observer.changed, std::vector<TranscriptItemPath>{callPath});
    EXPECT_NE(TranscriptRowView::stateSignature(item, state), closedSignature);
    QApplication::processEvents();
    shown.fit();
    EXPECT_GT(shown.view->heightForWidth(rowWidth), closed);

    TranscriptRowView other({});
    other.setAttribute(Qt::WA_DontShowOnScreen);
    other.show();
    // A second view with no memory of the click; b2 comes up open and b1 closed purely from the
    // stored state.
    other.bind(row(item), state);
    auto* again = dynamic_cast<ToolGroupRow*>(other.current());
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->callRows()[0]->isExpanded());
    EXPECT_TRUE(again->callRows()[1]->isExpanded());
    EXPECT_EQ(other.settledHeight(rowWidth), shown.view->heightForWidth(rowWidth));
}

// One finished call with two items and one still running with a single item. The lexer call comes
// first, so the group's id is "toolgroup-o1".
TranscriptItem orchestrationOfTwo() {
    TranscriptToolEntry lexer{
        callOf("o1", "Task", R"({"description":"Check the lexer","subagent_type":"Explore"})"),
        resultOf("o1", "The lexer drops the last token."),
        true,
        {TranscriptItem::Assistant{"oa1", "Looked at the **lexer** first.", false}, finishedRead()}};
    TranscriptToolEntry parser{callOf("o2", "Agent", R"({"description":"Check the parser"})"),
                               nullptr,
                               false,
                               {TranscriptItem::Thinking{"ot1", "Now the parser.", false}}};
    return groupItem({std::move(lexer), std::move(parser)});
}

// An orchestration's open row draws its subagent's items with the transcript's own rows, each
// keeping what the user opens under [card, call, item], which the list's measurement follows.
TEST_F(TranscriptRowViewTest, AnOrchestrationsOpenRowDrawsTranscriptRowsKeptUnderTheCallsId) {
    RecordingObserver observer;
    const TranscriptItem item = orchestrationOfTwo();
    TranscriptRowState state(viewState, {item.id()}, &observer);
    // The flag goes on the call, not on the card, since this card opens row by row. Only o1 is
    // opened.
    state.child("o1").setFlag("expanded", true);
    observer.changed.clear();

    Shown shown({});
    shown.view->bind(row(item), state);
    shown.fit();
    auto* card = dynamic_cast<OrchestrationCard*>(shown.view->current());
    ASSERT_NE(card, nullptr);
    // o2 does have an item, but its row is closed, so no child rows exist for it.
    EXPECT_TRUE(card->childRows("o2").empty());
    const std::vector<QWidget*> children = card->childRows("o1");
    ASSERT_EQ(children.size(), 2u);
    const std::vector<TranscriptRowView*> rows = rowViews(children);
    ASSERT_EQ(rows.size(), children.size()) << "every child is a transcript row";
    EXPECT_NE(dynamic_cast<MarkdownText*>(rows[0]->current()), nullptr);
    auto* read = dynamic_cast<ToolCallRow*>(rows[1]->current());
    ASSERT_NE(read, nullptr);

    const int closed = shown.view->heightForWidth(rowWidth);
    const std::string closedSignature = TranscriptRowView::stateSignature(item, state);
    QTest::mouseClick(read->headerArea(), Qt::LeftButton);
    ASSERT_TRUE(read->isExpanded());
    // Three ids, where a lone subagent card needs two. The call's id in the middle keeps the same
    // item apart when it turns up under two calls, and the check on the shorter path below makes
    // sure it is not left out.
    const TranscriptItemPath childPath{item.id(), "o1", finishedRead().id()};
    EXPECT_TRUE(viewState.flag(childPath, "expanded"));
    EXPECT_FALSE(viewState.flag({item.id(), finishedRead().id()}, "expanded"));
    EXPECT_EQ(observer.changed, std::vector<TranscriptItemPath>{childPath});
    EXPECT_NE(TranscriptRowView::stateSignature(item, state), closedSignature);
    QApplication::processEvents();
    shown.fit();
    const int open = shown.view->heightForWidth(rowWidth);
    EXPECT_GT(open, closed);
    TranscriptRowView measurer({});
    measurer.setAttribute(Qt::WA_DontShowOnScreen);
    measurer.show();
    measurer.bind(row(item), state);
    EXPECT_EQ(measurer.settledHeight(rowWidth), open);
    measurer.unbind();

    // A view that showed another row in between draws the same rows, the child still open.
    shown.view->bind(row(finishedRead()), stateOf(finishedRead()));
    shown.view->bind(row(item), state);
    shown.fit();
    // Stricter than in the subagent test: after showing another row, the card must come back with
    // the very same child widgets, in the same order.
    EXPECT_EQ(card->childRows("o1"), children);
    EXPECT_EQ(rows[1]->current(), read);
    EXPECT_TRUE(read->isExpanded());
    EXPECT_EQ(shown.view->heightForWidth(rowWidth), open);

    // Let go of, the view's stream rows write nowhere: the user's click changes no state.
    shown.view->unbind();
    observer.changed.clear();
    // The row was open, so a click that still reached the store would turn the flag to false. The
    // flag staying true and the empty observer list together show that the link is cut.
    QTest::mouseClick(read->headerArea(), Qt::LeftButton);
    EXPECT_TRUE(viewState.flag(childPath, "expanded"));
    EXPECT_TRUE(observer.changed.empty());

    // Still drawn open, because unbinding the view left the stored state alone and the pictures
    // use views of their own.
    savePictures("orchestration-one-open", TranscriptRowEnvironment{}, item, state);
}

TEST_F(TranscriptRowViewTest, EachKindLightAndDark) {
    // All actions are present, so the pictures include the buttons that a row without actions
    // would not have.
    Recorder recorder;
    for (const RowCase& c : oneOfEachKind())
        for (bool dark : {false, true}) {
            // Set before the window is made and the row bound, and put back at the end of each
            // pass, so one case's appearance does not carry over into the next.
            testing::ScopedAppearance appearance(dark);
            Shown shown({});
            shown.view->bind(row(c.item, recorder.all()), stateOf(c.item));
            shown.fit();
            testing::saveViewPNG(shown.window,
                                 std::string("TranscriptRowView/") + c.kind + (dark ? "-dark" : "-light"));
        }
}

} // namespace
} // namespace morvane
