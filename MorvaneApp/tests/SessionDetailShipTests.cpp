// Shipping a chat from its "Git" menu as a newcomer does, on a real repository: first on a
// computer where git knows no name or e-mail, then once the identity is set. The window says what
// to set in one sentence rather than git's output, and a ship that lands shows it: the chat's
// "Shipped" state and the note with the new commit. Pictures of both.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/Text.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/ErrorToast.h"
#include "SessionDetailView/DetailStatusLine.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/WorkspaceOpener.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ShellTestRig;

// git as on a fresh computer while it lives: no global or system configuration, so that only
// what a repository says names the author.
class FreshGitConfiguration {
public:
    explicit FreshGitConfiguration(const fs::path& folder) : file_(folder / "empty-gitconfig") {
        std::ofstream(file_).flush();
        keep("GIT_CONFIG_GLOBAL", file_.string());
        keep("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name :
             {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            keep(name, std::nullopt);
    }
    ~FreshGitConfiguration() {
        for (const auto& [name, value] : before_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    FreshGitConfiguration(const FreshGitConfiguration&) = delete;
    FreshGitConfiguration& operator=(const FreshGitConfiguration&) = delete;

private:
    void keep(const std::string& name, const std::optional<std::string>& value) {
        const char* was = std::getenv(name.c_str());
        before_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    fs::path file_;
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

class ShipNoWorkspace final : public WorkspaceOpener {
public:
    bool openTerminal(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
};

void shipWriteText(const fs::path& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary) << contents;
}

std::string shipMenuText(const QAction& action) {
    return action.text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
}

class SessionDetailShipTest : public ::testing::Test {
protected:
    void SetUp() override {
        project = rig.storeProject("project-1", "notes");
        root = project.rootPath;
        // Set up with an identity of its own, so that the repository itself holds none.
        git({"init", "-q", "-b", "main"}, root);
        shipWriteText(root / "README", "notes\n");
        git({"add", "README"}, root);
        git({"-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-m",
             "first"},
            root);
        base = git({"rev-parse", "HEAD"}, root);
        worktree = rig.folder.path / "worktrees" / "tidy";
        git({"worktree", "add", "-q", "-b", "morvane/tidy", worktree.string(), "main"}, root);
        // The agent's work, left uncommitted as a turn leaves it: one new file of four lines.
        shipWriteText(worktree / "TODO.md", "- one\n- two\n- three\n- four\n");
        // Git would otherwise make up an address from the computer's name where it can.
        git({"config", "user.useConfigOnly", "true"}, root);

        chat = rig.storeChat("chat-1", project, "Tidy the notes", testing::finishedTurn(SessionID("chat-1")));
        chat.worktreePath = worktree.string();
        chat.branch = "morvane/tidy";
        chat.baseSHA = base;
        chat.lastTurnDisposition = TurnDisposition::completed;
        chat.diffStat = DiffStat{.filesChanged = 1, .added = 4, .removed = 0};
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(chat);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        view->setToolbarServices({nullptr, nullptr, std::make_shared<ShipNoWorkspace>()});
        view->resize(960, 560);
        toast = new ErrorToast(rig.sharedStore(), view.get());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == chat.id &&
                   view->transcript()->count() >= 5;
        }));
        testing::drainEvents();
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    std::string git(const std::vector<std::string>& arguments, const fs::path& where) {
        return text::trimmed(GitRunner().checked(arguments, where.string()));
    }
    void squashAndMerge() {
        DetailToolbar& toolbar = *view->toolbar();
        QMenu& menu = *toolbar.gitMenu();
        menu.popup(toolbar.gitButton()->mapToGlobal(QPoint(0, toolbar.gitButton()->height())));
        ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
        QAction* squash = nullptr;
        for (QAction* action : menu.actions())
            if (shipMenuText(*action) == "Squash & merge") squash = action;
        menu.close();
        ASSERT_NE(squash, nullptr);
        squash->trigger();
        ASSERT_TRUE(testing::processEventsUntil([&] { return !view->viewState().integrating; }));
    }
    bool noted(const std::string& text) {
        return testing::processEventsUntil([&] {
            for (const SharedAgentEvent& event : rig.store().openChat().openTranscript())
                if (const auto* note = event->kind.payloadIf<kind::Note>(); note && note->text == text)
                    return true;
            return false;
        });
    }
    void save(const std::string& name) {
        clock.advance(std::chrono::milliseconds(500));
        testing::saveViewPNG(*view, "SessionDetailShip/" + name);
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    FreshGitConfiguration freshGit{rig.folder.path};
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Project project;
    Session chat;
    fs::path root;
    fs::path worktree;
    std::string base;
    std::unique_ptr<SessionDetailView> view;
    ErrorToast* toast = nullptr;
};

TEST_F(SessionDetailShipTest, WithoutAGitIdentityTheShipSaysWhatToSetAndOnceSetItLandsAndShowsIt) {
    squashAndMerge();
    const std::string refusal = "Integrate failed: " + std::string(GitError::identityMissingMessage);
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError() == refusal; }))
        << rig.store().lastError().value_or("no error");
    EXPECT_TRUE(noted("Squash & merge \u2192 main: failed"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return toast->isVisible(); }));
    EXPECT_EQ(toast->text()->text().toStdString(), refusal) << "one sentence, not git's output";
    EXPECT_EQ(git({"rev-parse", "main"}, root), base) << "nothing landed";
    // The work is where it was, staged for the commit that was refused.
    EXPECT_EQ(git({"status", "--porcelain"}, worktree), "A  TODO.md");
    EXPECT_FALSE(view->statusLine()->shipStatusPill()->isVisible());
    save("no-identity");

    // The user sets what the sentence says and ships again.
    git({"config", "user.name", "Ada"}, root);
    git({"config", "user.email", "ada@example.invalid"}, root);
    rig.store().setLastError(std::nullopt);
    squashAndMerge();
    const std::string landed = git({"rev-parse", "main"}, root);
    ASSERT_NE(landed, base);
    EXPECT_EQ(git({"log", "-1", "--format=%an", "main"}, root), "Ada");
    EXPECT_EQ(git({"show", "main:TODO.md"}, root), "- one\n- two\n- three\n- four");
    EXPECT_TRUE(noted("Squash & merge \u2192 main \u00b7 " + landed.substr(0, 7)));
    // The chat's state says so too, as after a ship of the merge queue.
    StatusLineLabel* pill = view->statusLine()->shipStatusPill();
    ASSERT_TRUE(testing::processEventsUntil([&] { return pill->isVisible(); }));
    EXPECT_EQ(pill->text().toStdString(), "Shipped");
    EXPECT_EQ(pill->symbol(), "checkmark.seal");
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    save("landed");
}

} // namespace
} // namespace morvane
