/*
 * Sends synthesized key presses to a real MainWindow built over a rig's store, then reads back the
 * store's flags, the recorded window requests or the widgets. A shortcut takes one of two paths:
 * composer and to-do commands set presentation flags in the store, while the mesh viewer and
 * settings go through the openWindow service, which the fixture records in a vector. Setup has a
 * fixed order: rig, defaults, window, exposure, end of the startup task; teardown drops the window
 * before the rig.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "Shell/MainWindow.h"
#include "Shell/MenuCommands.h"
#include "Shell/ProviderAvailability.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Gathers the three composer flags so that one comparison covers them together; brace
// initialisation relies on this field order, so {true, true, false} means shown, in the
// background, not ephemeral.
struct Presented {
    bool presented, background, ephemeral;
    bool operator==(const Presented&) const = default;
};

Presented presented(const AppStore& store) {
    return {store.newChatComposerPresented(), store.newChatComposerStartsInBackground(),
            store.newChatComposerStartsEphemeral()};
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.build();
        defaults = std::make_unique<UserDefaults>(rig.settings);
        MainWindow::Services services;
        services.startup.providers = std::make_shared<NoProviderAvailability>();
        // The callback writes into the fixture's vector, which is declared after the window and so
        // would be destroyed before it; the explicit reset in TearDown ends the window first.
        services.openWindow = [this](MenuAction action) { opened.push_back(action); };
        window = std::make_unique<MainWindow>(rig.sharedStore(), *defaults, nullptr, std::move(services));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        // Keys are sent only after the startup task is done, so its work cannot mix with what a
        // test checks.
        ASSERT_TRUE(testing::processEventsUntil([&] { return window->startupTaskFinished(); }));
    }
    void TearDown() override {
        window.reset();
        rig.tearDown();
    }

    ShellTestRig rig;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<MainWindow> window;
    std::vector<MenuAction> opened;
};

TEST_F(MainWindowTest, TheNewChatShortcutsPresentTheComposerWithTheirFlags) {
    struct Case {
        QKeyCombination keys;
        Presented expected;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {Qt::ControlModifier | Qt::Key_N, {true, true, false}, "Ctrl+N starts in the background"},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_N,
         {true, false, false},
         "Ctrl+Shift+N reveals the chat"},
        {Qt::ControlModifier | Qt::AltModifier | Qt::Key_N,
         {true, true, true},
         "Ctrl+Alt+N is a scratch chat"},
    };
    for (const Case& c : cases) {
        // Clearing the flag makes each case prove its own key press. The background flag is not
        // cleared, and the cases expect true, false, true, so a shortcut has to write it both
        // ways.
        rig.store().setNewChatComposerPresented(false);
        QTest::keyClick(window.get(), c.keys.key(), c.keys.keyboardModifiers());
        EXPECT_EQ(presented(rig.store()), c.expected) << c.fault;
    }
    // The sheet follows the store's flag.
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->rootView()->sheet() != nullptr; }));
    rig.store().setNewChatComposerPresented(false);
    EXPECT_TRUE(testing::processEventsUntil([&] { return window->rootView()->sheet() == nullptr; }));
}

TEST_F(MainWindowTest, TheOtherCommandsReachTheStoreOrTheirWindows) {
    QTest::keyClick(window.get(), Qt::Key_T, Qt::ControlModifier);
    EXPECT_TRUE(rig.store().quickTodoPresented());
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    // Comparing the whole vector checks the order of the two requests and also that Ctrl+T asked
    // for no window.
    EXPECT_EQ(opened, (std::vector<MenuAction>{MenuAction::meshViewer, MenuAction::settings}));
}

TEST_F(MainWindowTest, TheFileMenuHasTheFourNewItemsAndNoNewWindow) {
    std::vector<std::pair<std::string, std::string>> file, windowMenu;
    for (QAction* menuAction : window->menuBar()->actions()) {
        // Whatever is not titled File lands in the second list, so an extra menu with items would
        // fail the comparison below.
        auto& into = menuAction->text() == "File" ? file : windowMenu;
        for (QAction* item : menuAction->menu()->actions())
            if (!item->isSeparator())
                into.emplace_back(item->text().toStdString(), item->shortcut().toString().toStdString());
    }
    EXPECT_EQ(file, (std::vector<std::pair<std::string, std::string>>{
                        {"New Chat in Background", "Ctrl+N"},
                        {"New Chat\u2026", "Ctrl+Shift+N"},
                        {"New Scratch Chat", "Ctrl+Alt+N"},
                        {"New To-Do", "Ctrl+T"},
                        {"Settings\u2026", "Ctrl+,"},
                        {"Quit", "Ctrl+Q"},
                    }));
    EXPECT_EQ(windowMenu,
              (std::vector<std::pair<std::string, std::string>>{{"Spanfield Mesh Viewer", "Ctrl+Alt+M"}}));
    // Looks through nested actions too, not just the menus' own; an item fails when its text has
    // both words, so "New Chat" passes.
    for (QAction* item : window->findChildren<QAction*>())
        EXPECT_FALSE(item->text().contains("Window", Qt::CaseInsensitive) && item->text().contains("New"))
            << item->text().toStdString();
}

TEST_F(MainWindowTest, TheWindowKeepsItsMinimumSize) {
    EXPECT_EQ(window->minimumSize(), QSize(720, 480));
    // Asks for less than the minimum in both directions; the window must stop at 720 by 480.
    window->resize(200, 200);
    EXPECT_GE(window->width(), 720);
    EXPECT_GE(window->height(), 480);
}

} // namespace
} // namespace morvane
