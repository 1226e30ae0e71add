// The overlapping-work sheet as the main window presents it over the store's prompt: what it
// shows of the prompt, the choice each press hands to the store, and that only the store's
// clearing of the prompt closes it (no Escape, no press).

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ConflictSheetRules.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "SignIn/AgentSignIn.h"
#include "Views/ConflictSheet.h"

namespace morvane {
namespace {

namespace conflictRules = ConflictSheetRules;
using testing::ShellTestRig;

ConflictMatch overlap(const std::string& id, const std::string& title, const std::string& reason) {
    ConflictMatch match;
    match.sessionID = SessionID(id);
    match.sessionTitle = title;
    match.reason = reason;
    return match;
}

ConflictPrompt severalMatches() {
    ConflictPrompt prompt;
    prompt.id = "prompt-1";
    prompt.sessionID = SessionID("chat-1");
    prompt.sessionTitle = "Why the parser test fails";
    prompt.task = "Rename the token type and update every caller in the lexer and the parser.";
    prompt.matches = {
        overlap("chat-2", "Tidy the lexer", "Both touch src/lexer.c, src/token.h"),
        overlap("chat-3", "Speed up the parser", "Similar task (rename the token type)"),
        // Another chat of the same title is another row.
        overlap("chat-4", "Tidy the lexer", "Both touch src/lexer.c"),
    };
    return prompt;
}

ConflictPrompt longTitle() {
    ConflictPrompt prompt;
    prompt.id = "prompt-2";
    prompt.sessionID = SessionID("chat-1");
    prompt.sessionTitle = "Make \"tokenize\" report the line and column of every error it finds, even in "
                          "macros expanded from other files";
    std::string task;
    for (int i = 0; i < 6; ++i)
        task += "Walk every source file, find each place that builds a token by hand, and move it to the "
                "factory so the position is always set. ";
    prompt.task = task;
    prompt.matches = {overlap("chat-2", "Tidy the lexer", "Both touch src/lexer.c")};
    return prompt;
}

class ConflictSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        rig.storeChat("chat-1", project, "Why the parser test fails",
                      testing::finishedTurn(SessionID("chat-1")));
        rig.build();
        rig.load();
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

    ConflictSheet* present(const ConflictPrompt& prompt) {
        rig.store().setPendingConflict(prompt);
        EXPECT_TRUE(testing::processEventsUntil([&] { return shown() != nullptr; }));
        return shown();
    }
    ConflictSheet* shown() const {
        return qobject_cast<ConflictSheet*>(view->presented(RootView::Presented::conflict));
    }
    static std::vector<std::string> entryIDs(const ConflictSheet& sheet) {
        std::vector<std::string> ids;
        for (const QWidget* entry : sheet.matchEntries())
            ids.push_back(entry->objectName().toStdString());
        return ids;
    }
    static std::vector<QString> entryTexts(const ConflictSheet& sheet) {
        std::vector<QString> texts;
        for (const QWidget* entry : sheet.matchEntries())
            for (const QLabel* label : entry->findChildren<QLabel*>())
                texts.push_back(label->text());
        return texts;
    }

    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::shared_ptr<AgentSignIn> signIn = AgentSignIn::off();
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<RootView> view;
};

TEST_F(ConflictSheetTest, EveryPressHandsItsChoiceAndTheSheetStaysUntilTheStoreClearsThePrompt) {
    ConflictSheet* sheet = present(severalMatches());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), ConflictSheet::sheetWidth);
    std::vector<ConflictChoice> choices;
    QObject::connect(sheet, &ConflictSheet::choiceMade, sheet,
                     [&choices](ConflictChoice choice) { choices.push_back(choice); });

    for (const conflictRules::Button& offered : conflictRules::buttons) {
        SCOPED_TRACE(std::string(offered.label));
        QPushButton* button = sheet->button(offered.choice);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), offered.label);
        QTest::mouseClick(button, Qt::LeftButton);
        testing::drainEvents();
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices.front(), offered.choice);
        choices.clear();
        EXPECT_EQ(shown(), sheet) << "a press closes nothing";
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_TRUE(button->isEnabled());
    }
    // Two quick presses are two answers.
    QTest::mouseClick(sheet->button(ConflictChoice::proceed), Qt::LeftButton);
    QTest::mouseClick(sheet->button(ConflictChoice::proceed), Qt::LeftButton);
    EXPECT_EQ(choices, (std::vector<ConflictChoice>{ConflictChoice::proceed, ConflictChoice::proceed}));
    choices.clear();

    // Return answers "Add to To-Do", never "Wait for Access"; Escape does nothing.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(choices, std::vector<ConflictChoice>{ConflictChoice::defer});
    choices.clear();
    QTest::keyClick(sheet, Qt::Key_Escape);
    testing::drainEvents();
    EXPECT_EQ(shown(), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(choices.empty());

    QPointer<ConflictSheet> open = sheet;
    rig.store().setPendingConflict(std::nullopt);
    EXPECT_TRUE(testing::processEventsUntil([&] { return open.isNull(); }));
    EXPECT_EQ(shown(), nullptr);
}

TEST_F(ConflictSheetTest, TheSheetShowsThePromptAndFollowsAReplacedOne) {
    ConflictSheet* sheet = present(severalMatches());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->subtitleLabel()->text().toStdString(),
              "\u201cWhy the parser test fails\u201d wants to start a task that overlaps work already in "
              "progress.");
    EXPECT_EQ(sheet->taskLabel()->text().toStdString(), severalMatches().task);
    EXPECT_EQ(entryIDs(*sheet), (std::vector<std::string>{"chat-2", "chat-3", "chat-4"}))
        << "one entry per chat, titles shared or not";
    const std::vector<QString> texts = entryTexts(*sheet);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "Tidy the lexer");
    EXPECT_EQ(texts[1], "Both touch src/lexer.c, src/token.h");
    // Titles, task and reasons come from agents and users: none is read as markup.
    for (const QLabel* label : sheet->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        rig.store().setPendingConflict(std::nullopt);
        ASSERT_TRUE(testing::processEventsUntil([&] { return shown() == nullptr; }));
        ConflictSheet* made = present(severalMatches());
        ASSERT_NE(made, nullptr);
        testing::drainEvents();
        testing::saveViewPNG(*made,
                             std::string("ConflictSheet/several-matches-") + (dark ? "dark" : "light"));
    }

    // A prompt replaced while the sheet is up: the same sheet shows the new one.
    sheet = shown();
    ConflictPrompt next = longTitle();
    rig.store().setPendingConflict(next);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->prompt().id == next.id; }));
    EXPECT_EQ(shown(), sheet);
    EXPECT_EQ(sheet->subtitleLabel()->text().toStdString(), conflictRules::subtitle(next.sessionTitle));
    EXPECT_EQ(entryIDs(*sheet), (std::vector<std::string>{"chat-2"}));
    EXPECT_TRUE(sheet->taskLabel()->wordWrap());
    // The whole task wraps inside the box: its label is as tall as its text at its width.
    const QLabel& task = *sheet->taskLabel();
    EXPECT_GE(task.height(), task.heightForWidth(task.width()));
    EXPECT_EQ(sheet->width(), ConflictSheet::sheetWidth);
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        rig.store().setPendingConflict(std::nullopt);
        ASSERT_TRUE(testing::processEventsUntil([&] { return shown() == nullptr; }));
        ConflictSheet* made = present(next);
        ASSERT_NE(made, nullptr);
        testing::drainEvents();
        testing::saveViewPNG(*made, std::string("ConflictSheet/long-title-") + (dark ? "dark" : "light"));
    }
}

TEST_F(ConflictSheetTest, APromptWithoutMatchesShowsTheCaptionAlone) {
    ConflictPrompt prompt = severalMatches();
    prompt.matches.clear();
    ConflictSheet* sheet = present(prompt);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->matchEntries().empty());
    bool caption = false;
    for (const QLabel* label : sheet->findChildren<QLabel*>())
        caption =
            caption || (label->text().toStdString() == conflictRules::conflictsCaption && label->isVisible());
    EXPECT_TRUE(caption);
    testing::saveViewPNG(*sheet, "ConflictSheet/no-matches-light");
}

} // namespace
} // namespace morvane
