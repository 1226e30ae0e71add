// The toolbar of a chat that works in its Control project's shared trunk, on the application's
// own engine graph and no trunk service of the test's: the two integrations are offered, and
// each reaches the store's real promotion, whose answer the chat is told. A real repository
// with a trunk under a throwaway HOME's Control folder. A picture of the open menu.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/DetailActionsRules.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/SessionDetailView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

class SessionDetailTrunkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Control lives under HOME: this test's own, inside the rig's folder.
        if (const char* home = std::getenv("HOME")) savedHome = home;
        const std::filesystem::path home = rig.support().parent_path() / "home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);

        project = rig.storeProject("project-1", "parser");
        project.rootPath = ProjectCloner::controlBase() + "/parser";
        project.skerrow = ProjectSkerrow{.enabled = true};
        makeRepository();
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        chat.worktreePath = project.resolvedTrunkPath();
        auto database = SQLiteMetadataStore::open(rig.support() / "morvane.sqlite");
        database->saveProject(project);
        database->saveSession(chat);
        database.reset();
        rig.build();
        // The start-up finds the trunk ahead of main; its automatic integration must not come
        // before the clicks under test.
        rig.store().shipping().stateForTesting().setSkerrowAutoIntegrateDelay(std::chrono::hours(1));
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        view->resize(960, 520);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == chat.id &&
                   view->transcript()->count() >= 5;
        }));
        // Readers the last write woke run on the next loop turn.
        testing::drainEvents();
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        else
            unsetenv("HOME");
    }

    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
        return GitRunner().checked(arguments, folder.string());
    }
    // main with one file, and the trunk holding one file this chat landed.
    void makeRepository() {
        const std::filesystem::path root = project.rootPath;
        std::filesystem::create_directories(root);
        git(root, {"init", "-q", "-b", "main"});
        git(root, {"config", "user.name", "Test"});
        git(root, {"config", "user.email", "test@example.invalid"});
        std::ofstream(root / "README") << "hello\n";
        git(root, {"add", "README"});
        git(root, {"commit", "-q", "-m", "first"});
        const std::filesystem::path trunk = project.resolvedTrunkPath();
        git(root, {"worktree", "add", "-q", "-b", "morvane/trunk", trunk.string()});
        std::ofstream(trunk / "lexer.c") << "int lex;\n";
        git(trunk, {"add", "lexer.c"});
        git(trunk, {"commit", "-q", "-m", "lexer", "--trailer", "Morvane-Session: chat-1"});
    }

    DetailToolbar& toolbar() { return *view->toolbar(); }
    QMenu& showGitMenu() {
        QMenu& menu = *toolbar().gitMenu();
        menu.popup(toolbar().gitButton()->mapToGlobal(QPoint(0, toolbar().gitButton()->height())));
        EXPECT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
        return menu;
    }
    QAction* entry(QMenu& menu, const std::string& title) {
        for (QAction* action : menu.actions())
            if (action->text().toStdString() == title) return action;
        return nullptr;
    }
    bool noted(const std::string& text) {
        return testing::processEventsUntil([&] {
            for (const SharedAgentEvent& event : rig.store().openChat().openTranscript())
                if (const auto* note = event->kind.payloadIf<kind::Note>(); note && note->text == text)
                    return true;
            return false;
        });
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    testing::ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    std::optional<std::string> savedHome;
    Project project;
    Session chat;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(SessionDetailTrunkTest, TheIntegrationsAreOfferedAndReachTheStoresPromotion) {
    QMenu& menu = showGitMenu();
    QAction* chatEntry = entry(menu, "Integrate this chat \u2192 main");
    QAction* trunkEntry = entry(menu, "Integrate trunk \u2192 main");
    ASSERT_NE(chatEntry, nullptr);
    ASSERT_NE(trunkEntry, nullptr);
    for (QAction* action : {chatEntry, trunkEntry}) {
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        EXPECT_NE(action->toolTip().toStdString(), std::string(DetailActions::skerrowUnavailableHelp));
    }
    clock.advance(std::chrono::milliseconds(500));
    testing::saveViewPNG(menu, "SessionDetailTrunk/git-menu");
    menu.close();

    rig.run(toolbar().promote(false));
    EXPECT_TRUE(noted("Integrated this chat \u2192 main")) << rig.store().lastError().value_or("");
    EXPECT_EQ(git(project.rootPath, {"show", "main:lexer.c"}), "int lex;");
    EXPECT_EQ(git(project.rootPath, {"log", "-1", "--format=%s", "main"}),
              "skerrow: promote chat \"Why the parser test fails\" to main");

    // Its share is on main now; the whole trunk has nothing more either.
    rig.run(toolbar().promote(true));
    EXPECT_TRUE(noted("Nothing on the skerrow trunk to promote to main."));
    EXPECT_FALSE(rig.store().shipping().skerrowHasPendingIntegration(project.id));
    EXPECT_FALSE(view->viewState().promoting);
}

} // namespace
} // namespace morvane
