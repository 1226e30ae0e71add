/*
 * Puts tool group rows, subagent cards and orchestration cards into real Qt windows, clicks them
 * with synthetic mouse events and checks the text, row counts, heights and view state that follow.
 * Small builders make the calls, results and child items. A card is bound to them, usually placed
 * in a window that takes ownership of it, and then driven by clicks or by setting its view state
 * directly. Many tests compare widget pointers before and after a redraw, because reuse of rows is
 * part of the behaviour under test. Several also save pictures of freshly built cards in the light
 * and dark appearance.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "GroupCards/GroupCardParts.h"
#include "GroupCards/OrchestrationCard.h"
#include "GroupCards/SubagentCard.h"
#include "GroupCards/ToolGroupRow.h"
#include "Markdown/InlineMarkdownLabel.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/ThemeQt.h"
#include "TranscriptRows/ToolCallRow.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

// The width every height is measured at. The window is made 24 wider, 584 in all, so that after a
// margin of 12 on each side the card is laid out at exactly this width.
constexpr int cardWidth = 560;

// The input has to be JSON text, since it is parsed here. The call is held by a shared pointer to
// const, so copying an entry shares one call and no holder can change it.
std::shared_ptr<const ToolCall> call(std::string id, std::string name, std::string_view input) {
    return std::make_shared<const ToolCall>(
        ToolCall{std::move(id), std::move(name), JSONValue::parse(input)});
}

// Unlike a call's input, the content is not parsed here. A test that wants a JSON report passes
// its text as a string value, and the card under test has to make sense of that string.
std::shared_ptr<const ToolResult> result(std::string id, JSONValue content, bool isError = false) {
    return std::make_shared<const ToolResult>(ToolResult{std::move(id), std::move(content), isError});
}

// The entry has no result even when it counts as finished, so the tests can tell what follows from
// the finished flag and what follows from a result. The id goes in as a copy, while the name is
// moved.
TranscriptToolEntry entry(std::string id, std::string name, std::string_view input, bool finished = true) {
    return {call(id, std::move(name), input), nullptr, finished, {}};
}

// The list depends on nothing but the count, so a test may call this again to get the ids it
// expects instead of keeping the first list. A count of 3 gives an assistant step 0, a Read call 1
// and an assistant step 2.
std::vector<TranscriptItem> childItems(std::size_t count) {
    std::vector<TranscriptItem> items;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "child-" + std::to_string(i);
        // Even places are assistant texts and odd places finished Read calls, so that any list of
        // two or more takes both kinds of item through the card.
        if (i % 2 == 0)
            items.push_back(
                TranscriptItem::Assistant{id, "Step " + std::to_string(i) + " of the work", false});
        else
            items.push_back(TranscriptItem::Tool{
                "tool-" + id, call(id, "Read", R"({"file_path":"src/a.cpp"})"), nullptr, true, {}});
    }
    return items;
}

// Gives the first widget of that type and name that is not itself hidden, or null. A null
// therefore means either absent or hidden, and the tests use it for both. Only the widget's own
// flag is looked at: one inside a hidden parent can still be returned.
template <class W = QWidget> W* named(QWidget& root, const char* name) {
    for (W* widget : root.findChildren<W*>(QString::fromLatin1(name)))
        if (!widget->isHidden()) return widget;
    return nullptr;
}

// Tries the markdown label first and the line-limited text second, as the cards use both kinds for
// their texts. When neither is there the result is a null string, so a missing widget turns up as
// a text mismatch and not as a null access.
QString textOf(QWidget& root, const char* name) {
    if (auto* line = named<InlineMarkdownLabel>(root, name)) return line->text();
    auto* text = named<LineLimitedText>(root, name);
    return text ? text->text() : QString();
}

// The card in a window of the app's background, sized as a list would size it.
struct Shown {
    // Owns the card once it is constructed. As a local declared after the settings and the card
    // pointer, it is destroyed first and takes the card with it while everything the card points
    // to still exists.
    QWidget window;
    // The card must come from new and must not be deleted by the test, because the window becomes
    // its parent. The colours are read here as well, so the appearance has to be set before this
    // is constructed.
    explicit Shown(QWidget* card) {
        card->setParent(&window);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(12, 12, 12, 12);
        column->addWidget(card);
        // The stretch takes up whatever height is left over, so the card is not pulled taller than
        // it asks to be.
        column->addStretch(1);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, qColor(AppTheme::background().resolved(isDarkAppearance())));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        fit(card);
        window.show();
        // Showing only queues part of the layout and paint work. Handling the events now gives the
        // child widgets their final geometry before a test clicks or measures them.
        QApplication::processEvents();
    }
    // Has to be called again after a test changes the card's state from code and wants the window
    // to match, because the window does not follow the card's height by itself. The 24 added both
    // ways are the two margins of 12.
    void fit(QWidget* card) {
        window.resize(cardWidth + 24, card->heightForWidth(cardWidth) + 24);
        QApplication::processEvents();
    }
};

// One stage of revealing a long list: the rows shown, then the button's two texts (no button
// once everything is shown).
struct RevealStage {
    int rows;
    // Null marks the last stage, in which no button may be left; the remaining text is then not
    // read.
    const char* more;
    const char* remaining;
};

// The rows of kind `Row` the view shows (a card keeps the rows it does not list, hidden).
template <class Row> int shownRows(QWidget& view) {
    // Looks at each row's own hidden flag and not at its parents, in contrast to the count of the
    // owner's rows further down, which takes every ancestor up to the card into account.
    int count = 0;
    for (Row* row : view.findChildren<Row*>())
        if (!row->isHidden()) ++count;
    return count;
}

// Checks each stage and presses the button to reach the next.
void revealStepByStep(QWidget& view, const std::function<int()>& rows,
                      std::initializer_list<RevealStage> stages) {
    // The count is asked for afresh in each stage, before the press that leads to the next. With
    // 100 calls the stages are 40, then 80, then 100: the first button offers 40 more with 60
    // remaining, the second only the last 20.
    for (const RevealStage& stage : stages) {
        EXPECT_EQ(rows(), stage.rows);
        auto* reveal = named<RevealMoreButton>(view, "revealMore");
        if (!stage.more) {
            EXPECT_EQ(reveal, nullptr);
            return;
        }
        // A fatal assertion leaves only this helper, not the calling test, which goes on with its
        // own checks after a failure here.
        ASSERT_NE(reveal, nullptr);
        EXPECT_EQ(reveal->moreText(), QString::fromUtf8(stage.more));
        EXPECT_EQ(reveal->remainingText(), QString::fromUtf8(stage.remaining));
        QTest::mouseClick(reveal, Qt::LeftButton);
    }
}

// GoogleTest makes a new fixture for each test, so the clock, the timer override and the palette
// are not shared between tests.
class GroupCards : public ::testing::Test {
protected:
    // Widgets need a running QApplication, and the fixture's members are constructed before this
    // runs. A widget must therefore not become a member of the fixture; the tests create theirs in
    // the body.
    void SetUp() override {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
    }
    // Builds the view in each appearance and saves it as <kind>-light and <kind>-dark.
    void savePictures(const std::string& kind, const std::function<QWidget*()>& make) {
        // The card is made inside the loop, after the appearance is set, so that it never carries
        // colours over from the other pass. At the end of a pass the window goes first and the
        // appearance is put back after it.
        for (bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            QWidget* card = make();
            Shown shown(card);
            testing::saveViewPNG(shown.window, "GroupCards/" + kind + (dark ? "-dark" : "-light"));
        }
    }

    // Has to stay above the override that refers to it: members are destroyed in reverse order, so
    // the override ends before the clock goes. No test moves this clock on.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

// --- Tool group row ---

struct FakeModelLines final : ToolGroup::ModelLines {
    // Sentences by call id. The tests keep their own shared pointer to this object and change the
    // map after a card has been given it; nothing tells the card about that, which is why a
    // refresh follows each change.
    std::map<std::string, std::string> bash;
    // No value means that the sentence has not been written yet, which is different from an empty
    // sentence. The card answers it with a placeholder.
    std::optional<std::string> bashBlockLine(const std::string& id) const override {
        auto it = bash.find(id);
        return it == bash.end() ? std::nullopt : std::optional(it->second);
    }
    // Never has a line to offer, so whatever a group says about other tools in these tests does
    // not come from the model.
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t) const override {
        return std::nullopt;
    }
};

// Six calls to six different tools, giving one line more than the head lists. The file paths lie
// under the tree that the tests pass as the worktree root.
std::vector<TranscriptToolEntry> sixFamilies() {
    return {
        entry("1", "Read", R"({"file_path":"/work/tree/src/main.cpp"})"),
        entry("2", "Bash", R"({"command":"make -j2"})"),
        entry("3", "Grep", R"({"pattern":"TODO|FIXME"})"),
        entry("4", "Glob", R"({"pattern":"**/*.cpp"})"),
        entry("5", "WebFetch", R"({"url":"https://example.org/doc"})"),
        entry("6", "Edit", R"({"file_path":"/work/tree/src/app/one.cpp"})"),
    };
}

TEST_F(GroupCards, AToolGroupShowsFiveLinesAndOpensOntoItsCalls) {
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    // With summaries off the lines do not wait for a model, so the null model given to the row
    // below leaves no placeholder. The row holds a pointer to these settings, which therefore have
    // to outlive it.
    defaults.set(ToolGroup::summarizeToolCallsKey, false);
    auto* row = new ToolGroupRow(palette);
    row->setEnvironment(&defaults, nullptr);
    row->bind({.signature = 1, .entries = sixFamilies(), .worktreeRoot = std::string("/work/tree")});
    Shown shown(row);

    // findChildren also returns hidden widgets, so this shows that only five lines exist, not
    // merely that five can be seen. The sixth is what the button counts: 6 calls less 5 lines.
    EXPECT_EQ(row->findChildren<QWidget*>(QStringLiteral("summaryLine")).size(), 5);
    auto* seeMore = named<QAbstractButton>(*row, "seeMore");
    ASSERT_NE(seeMore, nullptr);
    EXPECT_EQ(seeMore->text(), QStringLiteral("See 1 more…"));
    EXPECT_EQ(named<QLabel>(*row, "callCount")->text(), QStringLiteral("6"));
    EXPECT_EQ(named<QWidget>(*row, "BusySpinner"), nullptr) << "every call has finished";
    // Kept from before the click, as the reference for the check that opening makes the card
    // taller.
    const int collapsedHeight = row->heightForWidth(cardWidth);

    // Counts the signal a list would listen to in order to store the state. One click has to
    // announce itself exactly once.
    int changes = 0;
    QObject::connect(row, &ToolGroupRow::viewStateChanged, [&] { ++changes; });
    QTest::mouseClick(seeMore, Qt::LeftButton);
    EXPECT_TRUE(row->viewState().expanded);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(named<QAbstractButton>(*row, "seeMore"), nullptr);
    EXPECT_EQ(row->findChildren<QWidget*>(QStringLiteral("summaryLine")).size(), 5)
        << "the head never shows more";
    EXPECT_EQ(shownRows<ToolCallRow>(*row), 6);
    EXPECT_EQ(row->callRows().size(), 6u);
    EXPECT_NE(named<QAbstractButton>(*row, "collapse"), nullptr);
    EXPECT_GT(row->heightForWidth(cardWidth), collapsedHeight);
    EXPECT_GT(row->heightForWidth(240), row->heightForWidth(cardWidth)) << "lines wrap at a narrower width";

    QTest::mouseClick(named<QAbstractButton>(*row, "collapse"), Qt::LeftButton);
    EXPECT_FALSE(row->viewState().expanded);
    // Both views of the rows are checked after closing: none is shown among the widgets, and the
    // list the card reports is empty, even if it keeps the widgets for the next opening.
    EXPECT_EQ(shownRows<ToolCallRow>(*row), 0);
    EXPECT_TRUE(row->callRows().empty());

    savePictures("tool-group-collapsed", [&] {
        auto* card = new ToolGroupRow(palette);
        card->setEnvironment(&defaults, nullptr);
        card->bind({.signature = 1, .entries = sixFamilies(), .worktreeRoot = std::string("/work/tree")});
        return card;
    });
    savePictures("tool-group-expanded", [&] {
        auto* card = new ToolGroupRow(palette);
        card->setEnvironment(&defaults, nullptr);
        card->bind({.signature = 1, .entries = sixFamilies(), .worktreeRoot = std::string("/work/tree")});
        // The state is whether the group is open and how many rows are revealed. It is set after
        // binding, and it opens the card for the picture without a click.
        card->setViewState({true, ToolGroup::rowStep});
        return card;
    });
}

TEST_F(GroupCards, AHundredCallsAreListedFortyAtATimeAndStayRevealedAcrossCollapsing) {
    std::vector<TranscriptToolEntry> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back(entry("c" + std::to_string(i), "Read", R"({"file_path":"f.txt"})"));
    auto* row = new ToolGroupRow(palette);
    row->bind({.entries = entries});
    Shown shown(row);
    // No environment was set on this row, so opening and listing have to work without settings or
    // a model. The click lands on the head itself and not on a button within it.
    QTest::mouseClick(row->headArea(), Qt::LeftButton);
    ASSERT_TRUE(row->viewState().expanded);

    // The pointers are kept to prove later that the same widgets are used again. Equal texts alone
    // would not tell a rebound row from a new one.
    const std::vector<ToolCallRow*> firstForty = row->callRows();
    revealStepByStep(*row, [&] { return shownRows<ToolCallRow>(*row); },
                     {{40, "Show 40 more calls", "· 60 remaining"},
                      {80, "Show 20 more calls", "· 20 remaining"},
                      {100, nullptr, nullptr}});
    QTest::mouseClick(row->headArea(), Qt::LeftButton);
    EXPECT_EQ(shownRows<ToolCallRow>(*row), 0);
    // Opening a second time shows all 100 at once. The subagent and orchestration cards behave
    // differently and go back to the first 40.
    QTest::mouseClick(row->headArea(), Qt::LeftButton);
    const std::vector<ToolCallRow*> all = row->callRows();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(shownRows<ToolCallRow>(*row), 100);
    // Drawn again, the card binds the rows it made rather than making new ones.
    EXPECT_TRUE(std::equal(firstForty.begin(), firstForty.end(), all.begin()));
    row->refresh();
    EXPECT_EQ(row->callRows(), all);
    // Counts hidden rows too, so a refresh that left old rows behind and made new ones would show
    // up here as more than 100.
    EXPECT_EQ(row->findChildren<ToolCallRow*>().size(), 100u);
    EXPECT_EQ(all[57]->detailText(), QStringLiteral("f.txt"));

    // A list recycling the widget for another group hands it that group's state.
    row->bind({.entries = {entries.begin(), entries.begin() + 41}});
    row->setViewState({true, ToolGroup::rowStep});
    // 41 calls less one step of 40 leave a single call, which also checks the singular wording.
    EXPECT_EQ(named<RevealMoreButton>(*row, "revealMore")->moreText(), QStringLiteral("Show 1 more call"));
}

// The rows of an open group are the calls' own rows, drawn as members of the group: no search
// sentence, no skip button, the group's lock notes under their call. What the user opens in
// them is the group's state, so that a card bound afresh opens the same calls.
TEST_F(GroupCards, AnOpenGroupsCallsAreMemberToolRowsThatKeepWhatTheUserOpened) {
    const std::vector<TranscriptToolEntry> entries{
        {call("g1", "Grep", R"({"pattern":"TODO"})"), result("g1", JSONValue("src/a.cpp:3: TODO")), true, {}},
        entry("e1", "Edit", R"({"file_path":"/work/tree/src/a.cpp"})", false),
    };
    // Lock notes are keyed by call id. The second key belongs to no call in the group, so its note
    // must not turn up anywhere: the edit gets one line and the search none.
    const LockLines locks{{"e1", {{NoteLock::State::waiting, {"/work/tree/src/a.cpp"}}}},
                          {"elsewhere", {{NoteLock::State::acquired, {"/work/tree/b.cpp"}}}}};
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    // Used twice with the same input, so that a second card can be compared with the first after
    // being handed its state.
    auto make = [&] {
        auto* card = new ToolGroupRow(palette);
        card->setEnvironment(&defaults, nullptr);
        card->bind({.entries = entries, .lockLines = locks, .worktreeRoot = std::string("/work/tree")});
        return card;
    };
    auto* row = make();
    Shown shown(row);
    // The third part of the state holds the ids of the calls opened inside the group, none to
    // begin with. The window was sized for the closed card, hence the new fit right after.
    row->setViewState({true, ToolGroup::rowStep, {}});
    shown.fit(row);
    const std::vector<ToolCallRow*> calls = row->callRows();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->headerKind(), ToolCallDisplay::HeaderText::Kind::label) << "no sentence in a group";
    EXPECT_EQ(calls[0]->detailText(), QStringLiteral("TODO"));
    EXPECT_EQ(calls[1]->detailText(), QStringLiteral("src/a.cpp")) << "relative to the open chat's tree";
    EXPECT_TRUE(calls[1]->showsSpinner());
    EXPECT_FALSE(calls[1]->showsSkipButton());
    EXPECT_EQ(calls[1]->lockLineTexts().size(), 1);
    EXPECT_TRUE(calls[0]->lockLineTexts().empty());

    const int closedHeight = row->heightForWidth(cardWidth);
    int changes = 0;
    QObject::connect(row, &ToolGroupRow::viewStateChanged, [&] { ++changes; });
    // The click goes to a row inside the group, yet the change is announced by the group and
    // stored in its state under the call's id. The row's own widget is not the place where this is
    // remembered.
    QTest::mouseClick(calls[0]->headerArea(), Qt::LeftButton);
    ASSERT_TRUE(calls[0]->isExpanded());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(row->viewState().openCalls, std::set<std::string>{"g1"});
    // Opening the call can leave layout work in the queue; it is handled before the height is
    // measured.
    QApplication::processEvents();
    EXPECT_GT(row->heightForWidth(cardWidth), closedHeight) << "the open result is part of the card";

    // Drawn again, by this card or another, the call stays open and measures the same.
    row->refresh();
    EXPECT_TRUE(row->callRows()[0]->isExpanded());
    auto* again = make();
    Shown other(again);
    // The state is passed on after the card was bound in the helper. From then on both cards must
    // agree on which call is open and on the height, or a list would jump when it swaps one widget
    // for the other.
    again->setViewState(row->viewState());
    other.fit(again);
    EXPECT_TRUE(again->callRows()[0]->isExpanded());
    EXPECT_FALSE(again->callRows()[1]->isExpanded());
    EXPECT_EQ(again->heightForWidth(cardWidth), row->heightForWidth(cardWidth));

    // Closing the call takes it out of the state again.
    QTest::mouseClick(row->callRows()[0]->headerArea(), Qt::LeftButton);
    EXPECT_TRUE(row->viewState().openCalls.empty());
    // The count went from 1 to 2 although the row was refreshed in between: drawing again from
    // code does not announce a change, only the two clicks did.
    EXPECT_EQ(changes, 2);
}

TEST_F(GroupCards, ASubagentPurposeCarriesTheControlsAndTheLockAndSpinnerFollowTheCalls) {
    std::vector<TranscriptToolEntry> entries{
        entry("t1", "Task", "{\"description\":\"  Fix the flaky test\\n\"}", false),
        entry("e1", "Edit", R"({"file_path":"src/a.cpp"})", false),
    };
    // One call with two notes, waiting first and acquired second; the head is expected to show the
    // closed lock for them.
    LockLines locks{
        {"e1", {{NoteLock::State::waiting, {"src/a.cpp"}}, {NoteLock::State::acquired, {"src/a.cpp"}}}}};
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    auto* row = new ToolGroupRow(palette);
    row->setEnvironment(&defaults, nullptr);
    row->bind({.entries = entries, .lockLines = locks});
    Shown shown(row);

    EXPECT_EQ(textOf(*row, "purpose"), QStringLiteral("Agent: Fix the flaky test"));
    auto* controls = named(*row, "trailingControls");
    ASSERT_NE(controls, nullptr);
    // Sharing a parent means that the controls sit on the purpose's own line and not on a line of
    // their own.
    EXPECT_EQ(controls->parentWidget(), named<LineLimitedText>(*row, "purpose")->parentWidget());
    EXPECT_EQ(named<SymbolGlyph>(*row, "lockIcon")->symbol(), QStringLiteral("lock.fill"));
    EXPECT_NE(named(*row, "BusySpinner"), nullptr);
    // The purpose already says that an agent ran, so none of the lines below may say it again.
    // Hidden lines are checked too.
    for (QWidget* line : row->findChildren<QWidget*>(QStringLiteral("lineText")))
        EXPECT_NE(static_cast<InlineMarkdownLabel*>(line)->text(), QStringLiteral("Ran a subagent."));

    // The lock setting is read live.
    defaults.set(ToolGroup::showLockEventsKey, false);
    // There is no bind or refresh between the setting and this check, so the row has to follow the
    // settings by itself.
    EXPECT_EQ(named(*row, "lockIcon"), nullptr);
    defaults.set(ToolGroup::showLockEventsKey, true);

    savePictures("tool-group-purpose-running", [&] {
        auto* card = new ToolGroupRow(palette);
        card->bind({.entries = entries, .lockLines = locks});
        return card;
    });

    for (TranscriptToolEntry& e : entries)
        e.finished = true;
    row->bind({.entries = entries, .lockLines = locks});
    // The entries still have no results. The spinner goes because each call is marked finished, so
    // it must not be made to depend on a result being there.
    EXPECT_EQ(named(*row, "BusySpinner"), nullptr);
    EXPECT_EQ(named<QLabel>(*row, "callCount")->text(), QStringLiteral("2"));
}

TEST_F(GroupCards, ABashLineThatTheModelHasNotWrittenIsAPlaceholderUntilItArrives) {
    // The test holds on to the model next to the row, so that it can fill in sentences later as a
    // slow model would.
    auto model = std::make_shared<FakeModelLines>();
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    auto* row = new ToolGroupRow(palette);
    row->setEnvironment(&defaults, model);
    const std::vector<TranscriptToolEntry> entries{entry("b1", "Bash", R"({"command":"make"})"),
                                                   entry("b2", "Bash", R"({"command":"make test"})")};
    row->bind({.entries = entries});
    Shown shown(row);
    EXPECT_GT(row->height(), 20) << "a head without wrapping text still has its height in a layout";
    // Summaries are left at their default here, and the model has no sentence for either call, so
    // the line has to wait.
    EXPECT_NE(named(*row, "PendingLinePlaceholder"), nullptr);
    EXPECT_EQ(named<SymbolGlyph>(*row, "lineIcon")->symbol(), QStringLiteral("terminal"));
    savePictures("tool-group-pending", [&] {
        auto* card = new ToolGroupRow(palette);
        card->setEnvironment(&defaults, model);
        card->bind({.entries = entries});
        return card;
    });

    // Only the first call gets a sentence, yet no placeholder is left afterwards: one line stands
    // for both Bash calls, and the sentence under the first id is enough to fill it. The full stop
    // expected below is added by the card, as the text here has none.
    model->bash["b1"] = "Built the project and ran its tests";
    row->refresh();
    EXPECT_EQ(named(*row, "PendingLinePlaceholder"), nullptr);
    EXPECT_EQ(textOf(*row, "lineText"), QStringLiteral("Built the project and ran its tests."));

    // With summaries off every line is the heuristics' own, at once.
    model->bash.clear();
    row->refresh();
    // The sentence is gone, so the placeholder comes back after the refresh. This has to hold
    // first, or the next check would pass without the setting having done anything.
    ASSERT_NE(named(*row, "PendingLinePlaceholder"), nullptr);
    defaults.set(ToolGroup::summarizeToolCallsKey, false);
    EXPECT_EQ(named(*row, "PendingLinePlaceholder"), nullptr);
}

// --- Subagent card ---

SubagentCardInputs subagent(std::string_view input, std::shared_ptr<const ToolResult> r = nullptr,
                            std::vector<TranscriptItem> children = {}) {
    // The call's id is fixed, and the results that the tests pass in carry the same one.
    return {call("a1", "Agent", input), std::move(r), r != nullptr, std::move(children),
            AppTheme::orchestra()};
}

// Carries both an agent type, which ends up in the title, and a description with padding and a
// line break, which the task line must show trimmed.
constexpr std::string_view exploreInput =
    R"({"subagent_type":"Explore","description":"  Map the sync code\n"})";

// The paths' style is made once and kept while the face and colour stay: a card drawn after
// the appearance changed must not keep the other appearance's colour.
TEST_F(GroupCards, AFileLinesPathsTakeTheColourOfTheAppearanceTheyAreDrawnIn) {
    const std::vector<TranscriptToolEntry> entries{
        entry("1", "Read", R"({"file_path":"/work/tree/src/a.cpp"})"),
        entry("2", "Read", R"({"file_path":"/work/tree/src/b.cpp"})")};
    // The first appearance comes round a second time, so a style kept from the dark pass would be
    // caught as well as one kept from the first light pass.
    for (const bool dark : {false, true, false}) {
        testing::ScopedAppearance appearance(dark);
        auto* row = new ToolGroupRow(palette);
        row->bind({.entries = entries, .worktreeRoot = std::string("/work/tree")});
        Shown shown(row);
        auto* line = named<InlineMarkdownLabel>(*row, "lineText");
        ASSERT_NE(line, nullptr);
        // Counts the ranges that were really compared. Without it, a line that had no path ranges
        // at all would pass, since the loop would check nothing.
        int paths = 0;
        for (const auto& range : line->formats()) {
            // Only ranges that set a font family are taken as paths; the others are left out of
            // the colour check.
            if (!range.format.fontFamilies().isValid()) continue;
            ++paths;
            EXPECT_EQ(range.format.foreground().color(), TextColours::secondary())
                << (dark ? "dark: " : "light: ") << line->text().mid(range.start, range.length).toStdString();
        }
        EXPECT_GT(paths, 0) << line->text().toStdString();
    }
}

TEST_F(GroupCards, AGroupLineDrawsItsInlineMarkdownAndItsLinksOpenWithoutOpeningTheCard) {
    // Stands in for opening links in a browser and records the addresses, so the test can count
    // them and nothing leaves the process.
    testing::RecordingUrlOpener opener;
    auto model = std::make_shared<FakeModelLines>();
    model->bash["b1"] = "Ran **make** in `build/dev`, see [the log](https://example.org/log)";
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    const std::vector<TranscriptToolEntry> entries{entry("b1", "Bash", R"({"command":"make"})"),
                                                   entry("b2", "Bash", R"({"command":"make test"})")};
    auto* row = new ToolGroupRow(palette);
    row->setEnvironment(&defaults, model);
    row->bind({.entries = entries});
    Shown shown(row);
    auto* line = named<InlineMarkdownLabel>(*row, "lineText");
    ASSERT_NE(line, nullptr);
    // The markup is gone from the text, leaving only the words, and the missing full stop has been
    // added after the link.
    EXPECT_EQ(line->text(), QStringLiteral("Ran make in build/dev, see the log."));
    EXPECT_EQ(line->shownText(), line->text()) << "it fits the card";
    bool bold = false, code = false;
    for (const auto& range : line->formats()) {
        const QString part = line->text().mid(range.start, range.length);
        if (part == "make") bold = range.format.fontWeight() >= QFont::Bold;
        if (part == "build/dev") code = range.format.fontFamilies().isValid();
    }
    EXPECT_TRUE(bold);
    EXPECT_TRUE(code) << "inline code takes the monospaced face";

    // A click on the link opens it and leaves the card closed; a click beside it opens the card.
    QPoint onLink(-1, -1);
    // Searches from the right edge at half the height, because the link is close to the end of the
    // sentence. The first hit is the link's rightmost point; if there is none the point stays at
    // -1 and the assertion below stops the test.
    for (int x = line->width() - 1; x >= 0 && onLink.x() < 0; --x)
        if (!line->linkAt(QPoint(x, line->height() / 2)).isEmpty()) onLink = QPoint(x, line->height() / 2);
    ASSERT_GE(onLink.x(), 0);
    QTest::mouseClick(line, Qt::LeftButton, {}, onLink);
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened.front(), QUrl("https://example.org/log"));
    EXPECT_FALSE(row->viewState().expanded);
    // Two pixels from the left lies in the plain word at the start, so this click is not taken by
    // the link and opens the card. The opener's count staying at 1 confirms it.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(2, line->height() / 2));
    EXPECT_TRUE(row->viewState().expanded);
    EXPECT_EQ(opener.opened.size(), 1u);

    // Narrow, two lines that lose their middle and keep their styles; the height is the drawn one.
    model->bash["b1"] = "Ran **make** " + std::string(40, 'x') + " then `ctest` over " +
                        std::string(60, 'y') + " and **finished**";
    // Closes the card again after the click above opened it; the refresh then fetches the changed
    // sentence from the model.
    row->setViewState({});
    row->refresh();
    // Looked up again, because a redraw may show the line in another widget than the one the old
    // pointer refers to.
    line = named<InlineMarkdownLabel>(*row, "lineText");
    ASSERT_NE(line, nullptr);
    // Sized by hand, past the layout, to force the sentence into far less width than it needs
    // while keeping the height the label asks for.
    line->resize(200, line->heightForWidth(200));
    EXPECT_TRUE(line->isTruncated());
    const QString shownText = line->shownText();
    EXPECT_TRUE(shownText.startsWith("Ran make")) << shownText.toStdString();
    EXPECT_TRUE(shownText.endsWith("finished.")) << shownText.toStdString();
    EXPECT_TRUE(shownText.contains(QString::fromUtf8("\u2026")));
    // At 4000 wide the whole sentence fits on one line, which gives the height of a single line
    // whatever the font. The limit below is twice that, with one pixel to spare for rounding.
    const int oneLine = line->heightForWidth(4000);
    EXPECT_GT(line->heightForWidth(200), oneLine);
    EXPECT_LE(line->heightForWidth(200), 2 * oneLine + 1) << "two lines at most";

    savePictures("tool-group-markdown", [&] {
        // The model is shared with the checks above, which left the long sentence in it, so the
        // short one is put back before the pictures are drawn.
        model->bash["b1"] = "Ran **make** in `build/dev`, see [the log](https://example.org/log)";
        auto* card = new ToolGroupRow(palette);
        card->setEnvironment(&defaults, model);
        card->bind({.entries = entries});
        return card;
    });
}

TEST_F(GroupCards, ARunningSubagentWithNothingToShowCannotOpen) {
    auto* card = new SubagentCard(palette);
    // There is neither a result nor any child item, so opening would show nothing. The missing
    // chevron and the click without effect are two sides of that one rule.
    card->bind(subagent(exploreInput));
    Shown shown(card);
    EXPECT_EQ(textOf(*card, "title"), QStringLiteral("Subagent · Explore"));
    EXPECT_EQ(named<SubagentStatusChip>(*card, "")->text(), QStringLiteral("Working"));
    EXPECT_EQ(textOf(*card, "task"), QStringLiteral("Map the sync code"));
    EXPECT_EQ(named(*card, "chevron"), nullptr);
    QTest::mouseClick(card->headArea(), Qt::LeftButton);
    EXPECT_FALSE(card->viewState().expanded);
    savePictures("subagent-running", [&] {
        auto* c = new SubagentCard(palette);
        c->bind(subagent(exploreInput));
        return c;
    });
}

TEST_F(GroupCards, ASubagentWithoutChildrenOpensOntoItsReport) {
    // The kind serves as the picture's name and as the note on a failed check, so it has to differ
    // from case to case.
    struct Case {
        const char* kind;
        std::shared_ptr<const ToolResult> result;
        const char* chip;
        const char* report;
    };
    // The report is the output of a good result or the message of a failed or denied one. The
    // flagged case shows that the error flag outweighs an ok of true while the output is still
    // shown. Text that is not JSON counts as done and is shown as it stands.
    const Case cases[] = {
        {"subagent-done", result("a1", JSONValue(R"({"ok":true,"output":"Found three callers."})")), "Done",
         "Found three callers."},
        {"subagent-failed", result("a1", JSONValue(R"({"ok":false,"message":"The build broke."})")), "Failed",
         "The build broke."},
        {"subagent-denied", result("a1", JSONValue(R"({"denied":true,"message":"Not allowed here."})")),
         "Failed", "Not allowed here."},
        {"subagent-flagged", result("a1", JSONValue(R"({"ok":true,"output":"Half done"})"), true), "Failed",
         "Half done"},
        {"subagent-not-json", result("a1", JSONValue("plain report {")), "Done", "plain report {"},
    };
    for (const Case& c : cases) {
        auto* card = new SubagentCard(palette);
        card->bind(subagent(exploreInput, c.result));
        Shown shown(card);
        EXPECT_EQ(card->findChild<SubagentStatusChip*>()->text(), QString::fromUtf8(c.chip)) << c.kind;
        ASSERT_NE(named(*card, "chevron"), nullptr) << c.kind;
        // The chevron points down while closed and up once open; the two checks around the click
        // cover both directions.
        EXPECT_EQ(named<SymbolGlyph>(*card, "chevron")->symbol(), QStringLiteral("chevron.down"));
        QTest::mouseClick(card->headArea(), Qt::LeftButton);
        ASSERT_TRUE(card->viewState().expanded) << c.kind;
        EXPECT_EQ(textOf(*card, "report"), QString::fromUtf8(c.report)) << c.kind;
        EXPECT_EQ(named<SymbolGlyph>(*card, "chevron")->symbol(), QStringLiteral("chevron.up"));
        savePictures(c.kind, [&] {
            auto* open = new SubagentCard(palette);
            open->bind(subagent(exploreInput, c.result));
            open->setViewState({true, RevealMore::step});
            return open;
        });
    }
}

// Stands for the transcript's rows: a label of the item's id (after the call's id in an
// orchestration's stream), counting what it makes.
struct RecordingChildRows {
    // Rows created from nothing, as opposed to those handed back for another binding. The tests
    // read it to prove that redrawing costs no new widgets.
    int made = 0;
    int rebound = 0;
    // A null reused row asks for a new label; otherwise the given one is filled in again and
    // returned. The cast is unchecked, so a card may only hand back rows that this same maker
    // created.
    QWidget* row(const std::string& text, QWidget* reused, QWidget* parent) {
        auto* label = static_cast<QLabel*>(reused);
        if (label) {
            ++rebound;
        } else {
            ++made;
            label = new QLabel(parent);
            label->setObjectName(QStringLiteral("childRow"));
        }
        label->setText(QString::fromStdString(text));
        return label;
    }
    // The function keeps a pointer to this object, so the object must stay in place and outlive
    // each card that may still call it.
    SubagentChildRowMaker maker() {
        return [this](const TranscriptItem& item, QWidget* reused, QWidget* parent) {
            return row(item.id(), reused, parent);
        };
    }
    // As above, but the call's id goes in front of the item's, for example w1/child-0. Items of
    // different subagents share ids here, so only the prefix shows whose stream a row belongs to.
    OrchestrationChildRowMaker orchestrationMaker() {
        return [this](const std::string& toolCallID, const TranscriptItem& item, QWidget* reused,
                      QWidget* parent) { return row(toolCallID + "/" + item.id(), reused, parent); };
    }
};

// The owner's rows the card shows now (a stream kept for a closed row keeps its rows, hidden).
int visibleChildRows(QWidget& card) {
    // Visibility is asked relative to the card, so a row counts as hidden when any parent between
    // the two is hidden. A look at the row's own flag would miss rows inside a stream that was
    // hidden as a whole.
    int count = 0;
    for (QLabel* row : card.findChildren<QLabel*>(QStringLiteral("childRow")))
        if (row->isVisibleTo(&card)) ++count;
    return count;
}

// Only for rows that came from the recording maker, since each one is cast to a label without a
// check.
std::vector<std::string> labelTexts(const std::vector<QWidget*>& rows) {
    std::vector<std::string> texts;
    for (QWidget* row : rows)
        texts.push_back(static_cast<QLabel*>(row)->text().toStdString());
    return texts;
}

TEST_F(GroupCards, ASubagentsStepsAreListedFortyAtATimeAndStartAgainWhenReopened) {
    for (bool withMaker : {false, true}) {
        SCOPED_TRACE(withMaker ? "the owner's rows" : "placeholder lines");
        // Declared before the card's window, so that it is still there when the card is destroyed.
        RecordingChildRows childRows;
        auto* card = new SubagentCard(palette);
        if (withMaker) card->setChildRowMaker(childRows.maker());
        // The prompt is blank on purpose, so the card falls back to its general task text. A
        // result is given together with the children, to check which of the two is shown.
        card->bind(subagent(R"({"prompt":"   "})", result("a1", JSONValue("report")), childItems(95)));
        Shown shown(card);
        EXPECT_EQ(textOf(*card, "task"), QStringLiteral("Subagent task"));
        QTest::mouseClick(card->headArea(), Qt::LeftButton);
        EXPECT_EQ(named(*card, "report"), nullptr) << "children win over the report";
        // With a maker only the labels inside the stream are counted, because a card can have
        // labels of its own. The stream is looked up on each call and so has to be showing
        // whenever this runs.
        auto rows = [&] {
            return withMaker ? shownRows<QLabel>(*named(*card, "SubagentActivityStream"))
                             : shownRows<PlaceholderLine>(*card);
        };
        const std::vector<QWidget*> firstForty = card->childRows();
        revealStepByStep(*card, rows,
                         {{40, "Show 40 more steps", "· 55 remaining"},
                          {80, "Show 15 more steps", "· 15 remaining"},
                          {95, nullptr, nullptr}});
        const std::vector<QWidget*> all = card->childRows();
        ASSERT_EQ(all.size(), 95u);
        // Checks the first row, the last of the first stage and the very last, where an error of
        // one in a stage would show. The recording maker does not set this property, so with a
        // maker it has to come from the card.
        for (std::size_t i : {0u, 39u, 94u})
            EXPECT_EQ(all[i]->property("itemID").toString().toStdString(), childItems(95)[i].id());
        QTest::mouseClick(card->headArea(), Qt::LeftButton);
        EXPECT_TRUE(card->childRows().empty());
        QTest::mouseClick(card->headArea(), Qt::LeftButton);
        // All 95 were shown before closing, but opening again starts at 40, unlike a tool group,
        // which keeps what was revealed.
        EXPECT_EQ(rows(), 40);
        if (withMaker) {
            // Every reveal and reopening binds the rows made before; only new places make rows.
            EXPECT_TRUE(std::equal(firstForty.begin(), firstForty.end(), all.begin()));
            // The rows were shown, revealed twice, closed and opened again, and there is still
            // exactly one row made for each of the 95 places.
            EXPECT_EQ(childRows.made, 95);
            EXPECT_EQ(static_cast<QLabel*>(card->childRows()[7])->text().toStdString(),
                      childItems(95)[7].id());
        }

        // Rebinding the same card to 41 items and giving it one step of 40 leaves one item, which
        // checks the singular text as well as the reuse of a card for another subagent.
        card->bind(subagent(R"({})", nullptr, childItems(41)));
        card->setViewState({true, RevealMore::step});
        EXPECT_EQ(named<RevealMoreButton>(*card, "revealMore")->moreText(),
                  QStringLiteral("Show 1 more step"));
    }
    savePictures("subagent-steps", [&] {
        auto* c = new SubagentCard(palette);
        c->bind(subagent(exploreInput, nullptr, childItems(43)));
        c->setViewState({true, RevealMore::step});
        return c;
    });
}

TEST_F(GroupCards, AReportPastTheCapIsCutAndSaysHowMuchIsLeftOut) {
    // 2500 characters over the limit, each a single byte, which is where the 2.5 kB in the note
    // comes from. Measured from the limit itself, the test stays right if the limit changes.
    const std::string report(TranscriptDisplay::outputCap + 2500, 'x');
    auto* card = new SubagentCard(palette);
    card->bind(subagent(exploreInput, result("a1", JSONValue(report))));
    card->setViewState({true, RevealMore::step});
    EXPECT_EQ(named<LineLimitedText>(*card, "report")->text().size(),
              qsizetype(TranscriptDisplay::outputCap));
    const QString note = textOf(*card, "truncatedNote");
    EXPECT_TRUE(note.startsWith(QStringLiteral("Long output — showing the first "))) << note.toStdString();
    EXPECT_TRUE(note.contains(QStringLiteral("2.5 kB"))) << note.toStdString();
    // This card was never put into a window and has no parent, so the test has to delete it.
    delete card;
}

// --- Orchestration card ---

TEST_F(GroupCards, AnOrchestrationSumsUpItsSubagentsAndOpensEachRow) {
    // Four states side by side: succeeded, failed, still running with 45 steps, and running with
    // nothing to show. Two calls are finished, and the failed one counts among the two done, while
    // the head's chip shows the failure even though others are still running.
    std::vector<TranscriptToolEntry> entries{
        {call("w1", "Task", R"({"subagent_type":"Explore","task":"  Map the code\n"})"),
         result("w1", JSONValue(R"({"ok":true,"output":"Mapped."})")),
         true,
         {}},
        {call("w2", "Agent", R"({"description":"Fix the tests"})"),
         result("w2", JSONValue(R"({"ok":false,"message":"Gave up."})")),
         true,
         {}},
        {call("w3", "mcp__morvane__morvane_subagent", R"({"task":"Write docs"})"), nullptr, false,
         childItems(45)},
        {call("w4", "Task", R"({})"), nullptr, false, {}},
    };
    auto* card = new OrchestrationCard(palette);
    card->bind({entries, AppTheme::orchestra()});
    Shown shown(card);
    EXPECT_EQ(textOf(*card, "title"), QStringLiteral("Multiple Subagents"));
    EXPECT_EQ(textOf(*card, "count"), QStringLiteral("4 subagents · 2 done"));
    EXPECT_EQ(named<SubagentStatusChip>(*card->findChild<QWidget*>(QStringLiteral("head")), "")->text(),
              QStringLiteral("Failed"));
    // The labels follow the order of the calls. A type and a task are joined by a dash, a
    // description or a task alone stands by itself, and empty input falls back to the general
    // text.
    std::vector<QString> labels;
    for (QWidget* row : card->findChildren<QWidget*>(QStringLiteral("rowHead")))
        labels.push_back(row->findChild<LineLimitedText*>(QStringLiteral("label"))->text());
    EXPECT_EQ(labels,
              (std::vector<QString>{QStringLiteral("Explore — Map the code"), QStringLiteral("Fix the tests"),
                                    QStringLiteral("Write docs"), QStringLiteral("Subagent task")}));
    savePictures("orchestration", [&] {
        auto* c = new OrchestrationCard(palette);
        c->bind({entries, AppTheme::orchestra()});
        return c;
    });

    // A row with children opens onto its first 40; a row with only a report onto the report; a
    // row with neither ignores taps.
    QTest::mouseClick(card->rowHead("w3"), Qt::LeftButton);
    // Hidden widgets are counted too, so only 40 lines exist at this point. The remaining 5 of the
    // 45 are made once the button is pressed.
    EXPECT_EQ(card->findChildren<PlaceholderLine*>().size(), 40);
    QTest::mouseClick(named<RevealMoreButton>(*card, "revealMore"), Qt::LeftButton);
    EXPECT_EQ(card->findChildren<PlaceholderLine*>().size(), 45);
    QTest::mouseClick(card->rowHead("w1"), Qt::LeftButton);
    EXPECT_EQ(textOf(*card, "report"), QStringLiteral("Mapped."));
    QTest::mouseClick(card->rowHead("w4"), Qt::LeftButton);
    // The state need not have an entry for a row that was tapped in vain; either no entry or a
    // closed one is accepted.
    EXPECT_FALSE(card->viewState().count("w4") && card->viewState().at("w4").expanded);
    EXPECT_EQ(card->rowHead("w4")->findChild<QWidget*>(QStringLiteral("chevron")), nullptr);
    savePictures("orchestration-open", [&] {
        auto* c = new OrchestrationCard(palette);
        c->bind({entries, AppTheme::orchestra()});
        // The state is keyed by call id, each with whether the row is open and how many items it
        // reveals.
        c->setViewState({{"w1", {true, 40}}, {"w3", {true, 40}}});
        return c;
    });

    // Closing a row and opening it again lists its first 40 once more.
    QTest::mouseClick(card->rowHead("w3"), Qt::LeftButton);
    QTest::mouseClick(card->rowHead("w3"), Qt::LeftButton);
    // As hidden lines count as well, the five revealed earlier must be gone and not just out of
    // sight.
    EXPECT_EQ(card->findChildren<PlaceholderLine*>().size(), 40);
}

// With a maker each open row's stream is drawn by the owner's rows, told whose stream they are
// in; a stream keeps its rows across renders, reveals, closing and binding again, and lets them
// go with its call or with the maker that made them.
TEST_F(GroupCards, AnOrchestrationsStreamsAreTheOwnersRowsKeptAcrossRenders) {
    // The second subagent sits in the middle, so leaving it out moves the third one up. Rows have
    // to be kept by call id and not by position to get through that.
    auto entries = [](bool withSecond) {
        std::vector<TranscriptToolEntry> list{
            {call("w1", "Task", R"({"description":"Map the code"})"), nullptr, false, childItems(45)},
            {call("w3", "Task", R"({"description":"Sum up"})"),
             result("w3", JSONValue("Summed up.")),
             true,
             {}},
        };
        if (withSecond)
            list.insert(list.begin() + 1, {call("w2", "Agent", R"({"description":"Fix the tests"})"), nullptr,
                                           false, childItems(3)});
        return list;
    };
    RecordingChildRows childRows;
    auto* card = new OrchestrationCard(palette);
    card->setChildRowMaker(childRows.orchestrationMaker());
    card->bind({entries(true), AppTheme::orchestra()});
    Shown shown(card);
    // The card is bound and on screen, yet the maker has not been called: rows are made when a
    // subagent is opened, not when it is bound.
    EXPECT_EQ(childRows.made, 0) << "closed rows draw no items";

    QTest::mouseClick(card->rowHead("w1"), Qt::LeftButton);
    const std::vector<QWidget*> firstForty = card->childRows("w1");
    ASSERT_EQ(firstForty.size(), 40u);
    EXPECT_EQ(labelTexts(firstForty).front(), "w1/" + childItems(1)[0].id());
    EXPECT_TRUE(card->childRows("w2").empty());
    EXPECT_TRUE(card->findChildren<PlaceholderLine*>().empty());

    QTest::mouseClick(card->rowHead("w2"), Qt::LeftButton);
    std::vector<std::string> second;
    for (const TranscriptItem& item : childItems(3))
        second.push_back("w2/" + item.id());
    EXPECT_EQ(labelTexts(card->childRows("w2")), second);
    EXPECT_EQ(card->childRows("w1"), firstForty) << "another row opening draws the first one again";
    // 40 of the first stream and all 3 of the second.
    EXPECT_EQ(visibleChildRows(*card), 43);

    // Only the first stream has more than 40 items, so the one button on the card belongs to it.
    QTest::mouseClick(named<RevealMoreButton>(*card, "revealMore"), Qt::LeftButton);
    const std::vector<QWidget*> all = card->childRows("w1");
    ASSERT_EQ(all.size(), 45u);
    EXPECT_TRUE(std::equal(firstForty.begin(), firstForty.end(), all.begin()));
    QTest::mouseClick(card->rowHead("w1"), Qt::LeftButton);
    EXPECT_TRUE(card->childRows("w1").empty());
    EXPECT_EQ(visibleChildRows(*card), 3) << "a closed row's kept rows are hidden";
    QTest::mouseClick(card->rowHead("w1"), Qt::LeftButton);
    EXPECT_EQ(card->childRows("w1"), firstForty);
    // 45 for the first stream and 3 for the second. Closing and opening the first again made none,
    // and it lists 40 while the other five stay behind for the next reveal.
    EXPECT_EQ(childRows.made, 48) << "only new places make rows";

    // A row with only a report opens onto it, with no rows to draw.
    QTest::mouseClick(card->rowHead("w3"), Qt::LeftButton);
    EXPECT_EQ(textOf(*card, "report"), QStringLiteral("Summed up."));
    EXPECT_TRUE(card->childRows("w3").empty());

    // Bound again without w2, whose rows go; w1 keeps its own.
    card->bind({entries(false), AppTheme::orchestra()});
    EXPECT_EQ(card->childRows("w1"), firstForty);
    EXPECT_TRUE(card->childRows("w2").empty());
    card->bind({entries(true), AppTheme::orchestra()});
    // No click was needed after the second subagent came back: it is still open in the card's
    // state, although its rows had been let go. The 3 made anew bring the total from 48 to 51.
    ASSERT_EQ(card->childRows("w2").size(), 3u);
    EXPECT_EQ(childRows.made, 51) << "a call that left the card draws afresh when it comes back";

    // A new maker draws every row afresh.
    RecordingChildRows other;
    // Changing the maker redraws the open rows at once, without another bind.
    card->setChildRowMaker(other.orchestrationMaker());
    // 40 for the first stream and 3 for the second; the third has only a report and needs none. No
    // row of the old maker may be handed to the new one, which could not know what kind of widget
    // it is.
    EXPECT_EQ(other.made, 43);
    EXPECT_EQ(other.rebound, 0);
    QApplication::processEvents();
    // Still 43, so the old maker's rows do not show next to the new ones.
    EXPECT_EQ(visibleChildRows(*card), 43);
}

TEST_F(GroupCards, AnEmptyOrchestrationIsDone) {
    // Lives on the stack with no parent and no window, so nothing else may take ownership of it.
    // It also shows that the card can be measured without being on screen.
    OrchestrationCard card(palette);
    card.bind({});
    EXPECT_EQ(textOf(card, "count"), QStringLiteral("0 subagents · 0 done"));
    // With no calls there is none running and none failed, so the chip says done and not working.
    EXPECT_EQ(card.findChild<SubagentStatusChip*>()->text(), QStringLiteral("Done"));
    EXPECT_GT(card.heightForWidth(cardWidth), 0);
}

} // namespace
} // namespace morvane
