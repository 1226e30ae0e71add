// The open chat's toolbar on a real store whose chats have live controllers over stored
// transcripts: its buttons, the "Git" menu's entries and what each calls, the notes they leave
// in the chat's transcript, the export through its save dialog, and the desktop programs the
// worktree is handed to. Pictures of the header with its toolbar and of the open menu, light
// and dark.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/SkerrowPromotion.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/WorkspaceOpener.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/BuildRunControls.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// The text as the menu draws it, where "&&" is one "&".
std::string menuText(const QAction& action) {
    // Qt reads a single "&" in an action's text as the mark of a shortcut letter, so a literal one
    // is stored doubled. "Squash && merge" comes back as "Squash & merge", which lets the tests
    // spell titles as the user sees them.
    return action.text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
}

// Stands in for the desktop: it starts no program, reports success and keeps each path in call
// order. The fixture shares it with the view, so a test reads these lists after triggering an
// entry.
class ToolbarRecordingOpener final : public WorkspaceOpener {
public:
    bool openTerminal(const std::string& folder) override {
        terminals.push_back(folder);
        return true;
    }
    bool reveal(const std::string& path) override {
        revealed.push_back(path);
        return true;
    }
    std::vector<std::string> terminals;
    std::vector<std::string> revealed;
};

// Answers both integrations at once, without touching git. A test steers the outcome through
// succeed and reason, and reads from the lists which chat or project was asked for.
class ToolbarFakePromotion final : public SkerrowPromotion {
public:
    explicit ToolbarFakePromotion(AppStore& store) : store_(store) {}
    boost::asio::awaitable<bool> promoteSkerrowSession(SessionID session) override {
        sessions.push_back(session);
        // The reason goes into the store before the coroutine returns, so the caller finds it
        // there as soon as it sees false. An empty reason is passed on too, which gives a failure
        // without words.
        if (!succeed) store_.setLastError(reason);
        co_return succeed;
    }
    boost::asio::awaitable<bool> promoteSkerrowTrunk(ProjectID project, bool manual) override {
        trunks.push_back(project);
        manualFlags.push_back(manual);
        if (!succeed) store_.setLastError(reason);
        co_return succeed;
    }
    bool succeed = true;
    std::optional<std::string> reason;
    std::vector<SessionID> sessions;
    std::vector<ProjectID> trunks;
    std::vector<bool> manualFlags;

private:
    // Only a reference: the store has to outlive the fake. In the fixture the promotion is
    // declared after the rig and so is released before it.
    AppStore& store_;
};

// Keeps a list of commands whose running flags follow start and stop, with no process behind them.
// commands() returns a copy, so a list handed out earlier does not change; the new state is seen
// only by asking again.
class ToolbarFakeCommands final : public BuildRunCommands {
public:
    std::vector<Command> commands(const Project&) override { return list; }
    void start(const Project&, const std::string& command,
               const std::optional<std::string>& folder) override {
        // A missing folder is recorded as an empty string, so a test can compare one plain pair,
        // such as "build" with the worktree path.
        started.emplace_back(command, folder.value_or(""));
        for (Command& c : list)
            if (c.id == command) c.running = true;
    }
    void stop(const Project&, const std::string& command) override {
        stopped.push_back(command);
        for (Command& c : list)
            if (c.id == command) c.running = false;
    }
    void showConsole(const Project&, const std::string& command, QWidget*) override {
        shown.push_back(command);
    }
    // The second text of each entry is what the tests expect as the button's tooltip, and the
    // order here is the order they expect the buttons in.
    std::vector<Command> list{{"build", "make build", false, BuildRunCommand::Kind::build},
                              {"run", "make serve", false, BuildRunCommand::Kind::run}};
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<std::string> stopped;
    std::vector<std::string> shown;
};

// Sets up one project with two finished chats, the first without a branch and the second on
// "feature/x", and opens the first in a shown view. Tests act through choose() or a click and then
// wait with noted() or processEventsUntil(), since results arrive through the event loop.
class SessionDetailToolbarTest : public ::testing::Test {
protected:
    // The order matters: records are written to the database before the rig builds and loads its
    // store, and the view exists before open(), which waits on that view's transcript.
    void SetUp() override {
        project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        branched =
            rig.storeChat("chat-2", project, "Tidy the lexer", testing::finishedTurn(SessionID("chat-2")));
        branched.branch = "feature/x";
        // storeChat() has already written this chat, so the record is saved again with its branch.
        // This must come before rig.build() and rig.load() for the loaded store to know the
        // branch.
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(branched);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        makeView();
        open(chat.id);
    }
    void TearDown() override {
        // The view was built on parts of the rig's store, so it has to be gone before the rig is
        // taken down.
        view.reset();
        rig.tearDown();
    }
    // Replaces the view, destroying the old one first so that two never share the store. The
    // ASSERT here leaves only this helper on failure; the caller carries on.
    void makeView() {
        view.reset();
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        // promotion and commands are null until a test creates them, so by default the toolbar has
        // only the recording opener. Tests that need a fake call setToolbarServices() again on the
        // live view.
        view->setToolbarServices({promotion, commands, opener});
        view->resize(960, 520);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Waits for the session's id as well as the rows. When a second chat is opened, the view may
    // still show five or more rows of the first, so the count alone would prove nothing.
    void open(const SessionID& id) {
        rig.openStoredChat(id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == id &&
                   view->transcript()->count() >= 5;
        }));
        // Readers the last write woke run on the next loop turn.
        testing::drainEvents();
    }

    DetailToolbar& toolbar() { return *view->toolbar(); }
    // popup() returns at once, where exec() would block in an event loop of its own and the test
    // could not go on. The menu is placed with its corner at the button's bottom left.
    QMenu& showGitMenu() {
        QMenu& menu = *toolbar().gitMenu();
        menu.popup(toolbar().gitButton()->mapToGlobal(QPoint(0, toolbar().gitButton()->height())));
        EXPECT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
        return menu;
    }
    // An unknown title is reported as a test failure and gives null, which choose() accepts by
    // triggering nothing.
    QAction* gitEntry(const std::string& title) {
        QMenu& menu = showGitMenu();
        for (QAction* action : menu.actions())
            if (menuText(*action) == title) return action;
        ADD_FAILURE() << "no entry " << title;
        return nullptr;
    }
    // Triggers the action directly instead of clicking at a position in the menu. Qt ignores
    // trigger() on a disabled action, so choosing a disabled entry shows up only as a result that
    // never comes.
    void choose(const std::string& title) {
        QAction* action = gitEntry(title);
        toolbar().gitMenu()->close();
        if (action) action->trigger();
    }
    // The notes of the open chat's transcript, oldest first.
    std::vector<std::pair<std::string, std::string>> notes() {
        // Read afresh from the open transcript at each call as pairs of text and icon name, with
        // an empty string where a note has no icon. After another chat is opened, the notes are
        // that chat's.
        std::vector<std::pair<std::string, std::string>> found;
        for (const SharedAgentEvent& event : rig.store().openChat().openTranscript())
            if (const auto* note = event->kind.payloadIf<kind::Note>())
                found.emplace_back(note->text, note->icon.value_or(""));
        return found;
    }
    // Looks for the exact text anywhere in the transcript, not just at the end. A note left
    // earlier with the same text would satisfy it at once, so each wait within a test needs
    // wording of its own.
    bool noted(const std::string& text) {
        return testing::processEventsUntil([&] {
            for (const auto& [noteText, icon] : notes())
                if (noteText == text) return true;
            return false;
        });
    }
    // Time on the fixture's clock moves only by hand. Advancing it half a second before the
    // picture carries animations forward by the same amount in each run.
    void save(QWidget& widget, const std::string& name) {
        clock.advance(std::chrono::milliseconds(500));
        testing::saveViewPNG(widget, "SessionDetailToolbar/" + name);
    }

    // Declaration order counts here, because members are destroyed in reverse: the override is
    // built on the clock, observed on the rig's settings, and defaults on observed, so each must
    // follow what it uses.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Project project;
    Session chat;
    Session branched;
    std::shared_ptr<ToolbarRecordingOpener> opener = std::make_shared<ToolbarRecordingOpener>();
    std::shared_ptr<ToolbarFakePromotion> promotion;
    std::shared_ptr<ToolbarFakeCommands> commands;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(SessionDetailToolbarTest, ToolbarAndGitMenuInBothAppearances) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // The view is built anew inside the appearance's scope, so its widgets are created under
        // the light or dark look they are pictured in.
        makeView();
        ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().buildRunControls() != nullptr; }));
        const std::string suffix = dark ? "-dark" : "-light";
        save(*view->titleLabel()->parentWidget(), "header" + suffix);
        QMenu& menu = showGitMenu();
        save(menu, "git-menu" + suffix);
        menu.close();
    }
    EXPECT_FALSE(toolbar().stopButton()->isVisible()) << "the chat is idle";
    for (QToolButton* button : {toolbar().refreshButton(), toolbar().gitButton(), toolbar().exportButton(),
                                toolbar().discardButton()}) {
        EXPECT_TRUE(button->isVisible()) << button->text().toStdString();
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    }
    EXPECT_EQ(toolbar().gitButton()->toolTip().toStdString(),
              "Merge, or open this chat's worktree for any git command");

    // Without the work panels' commands the build controls say why they cannot be used.
    const std::vector<QToolButton*> standIn = toolbar().buildRunControls()->buttons();
    // No test step has made the fake commands here, so a single disabled button takes the place of
    // the two that the fake would give.
    ASSERT_EQ(standIn.size(), 1u);
    EXPECT_FALSE(standIn[0]->isEnabled());
    EXPECT_FALSE(toolbar().buildRunControls()->toolTip().isEmpty());
    EXPECT_EQ(toolbar().buildRunControls()->workingDirectory(), chat.worktreePath);

    // The project is not under skerrow: the menu starts with the merges into the chat's destination.
    std::vector<std::string> entries;
    // Only a separator without text becomes "|". One that carried a title would be listed under
    // that title, so the comparison would still show it.
    for (QAction* action : showGitMenu().actions())
        entries.push_back(action->isSeparator() && action->text().isEmpty() ? "|" : menuText(*action));
    toolbar().gitMenu()->close();
    EXPECT_EQ(entries, (std::vector<std::string>{"Merge into main", "Squash & merge", "Merge commit",
                                                 "Rebase & fast-forward", "|", "Open in Terminal",
                                                 "Reveal in File Manager", "|", "Copy Branch Name",
                                                 "Copy Worktree Path", "|", "Release File Locks"}));
}

TEST_F(SessionDetailToolbarTest, StopShowsOnlyWhileTheChatIsBusy) {
    // The chat's own controller may still write its record back after the open; the record
    // under test is put back until the store keeps it.
    auto showWith = [&](SessionStatus status, bool stopShown) {
        // Each call starts from a copy of the current record and changes nothing but the status,
        // so the three checks below run as a sequence on the same chat.
        Session record = *rig.store().openSession();
        record.status = status;
        return testing::processEventsUntil([&] {
            if (rig.store().openSession()->status != status) rig.store().setOpenSession(record);
            return toolbar().stopButton()->isVisible() == stopShown;
        });
    };
    ASSERT_TRUE(showWith(SessionStatus::running, true));
    EXPECT_EQ(toolbar().stopButton()->toolTip().toStdString(), "Interrupt the running turn");
    save(*view->titleLabel()->parentWidget(), "header-busy-light");
    ASSERT_TRUE(showWith(SessionStatus::awaitingApproval, true));
    // Waiting for an approval still counts as busy, while waiting for the user's next input does
    // not: the button stays for the former and goes for the latter.
    ASSERT_TRUE(showWith(SessionStatus::awaitingInput, false));
}

TEST_F(SessionDetailToolbarTest, WorktreeEntriesHandThePathOnAndNoteIt) {
    choose("Open in Terminal");
    ASSERT_TRUE(noted("Opened worktree in Terminal"));
    EXPECT_EQ(opener->terminals, std::vector<std::string>{*chat.worktreePath});
    choose("Reveal in File Manager");
    ASSERT_TRUE(noted("Revealed worktree in the file manager"));
    EXPECT_EQ(opener->revealed, std::vector<std::string>{*chat.worktreePath});

    choose("Copy Worktree Path");
    ASSERT_TRUE(noted("Copied worktree path"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *chat.worktreePath);

    // This chat has no branch: nothing is copied and nothing noted.
    const std::size_t before = notes().size();
    choose("Copy Branch Name");
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed short
    // time before the note count is compared.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(notes().size(), before);
    // The clipboard still holds the path copied a few steps earlier, which shows that the missing
    // branch did not overwrite it with an empty text.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *chat.worktreePath);

    open(branched.id);
    choose("Copy Branch Name");
    ASSERT_TRUE(noted("Copied branch name: feature/x"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "feature/x");
    EXPECT_EQ(notes().back().second, "doc.on.doc");

    choose("Release File Locks");
    ASSERT_TRUE(noted("Released file locks — agents waiting on these files can proceed."));
    EXPECT_EQ(notes().back().second, "lock.open");
}

TEST_F(SessionDetailToolbarTest, WorktreeEntriesDoNothingForAChatWithoutAWorktree) {
    // A copy of the open record without its path is put back as the open session. The entries can
    // then be triggered as usual, and the test looks for the absence of any call or note.
    Session bare = *rig.store().openSession();
    bare.worktreePath.reset();
    rig.store().setOpenSession(bare);
    const std::size_t before = notes().size();
    choose("Open in Terminal");
    choose("Reveal in File Manager");
    choose("Copy Worktree Path");
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(opener->terminals.empty());
    EXPECT_TRUE(opener->revealed.empty());
    EXPECT_EQ(notes().size(), before);
}

TEST_F(SessionDetailToolbarTest, AFailedMergeIsNotedAndFreesTheMenu) {
    // The worktree is no git repository: the store integrates nothing.
    choose("Squash & merge");
    ASSERT_TRUE(noted("Squash & merge → main: failed"));
    EXPECT_EQ(notes().back().second, "exclamationmark.triangle");
    // The note and the button's release are waited for separately, so the test does not depend on
    // both happening in the same turn of the event loop.
    ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().gitButton()->isEnabled(); }));
    EXPECT_FALSE(view->viewState().integrating);
}

// Records each change of a widget's enabled state as it happens.
class ToolbarEnabledRecorder final : public QObject {
public:
    // Qt sends EnabledChange after the state has changed, so isEnabled() already gives the new
    // value. Returning false lets the event go on to the widget as if nobody were listening.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange)
            states.push_back(static_cast<QWidget*>(watched)->isEnabled());
        return false;
    }
    std::vector<bool> states;
};

TEST_F(SessionDetailToolbarTest, GitMenuIsDisabledWhileAMergeRuns) {
    ToolbarEnabledRecorder recorder;
    // Installed before the entry is chosen, so that a change made while the action is being
    // triggered is caught as well.
    toolbar().gitButton()->installEventFilter(&recorder);
    choose("Rebase & fast-forward");
    ASSERT_TRUE(noted("Rebase & fast-forward → main: failed"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().gitButton()->isEnabled(); }));
    // The whole sequence is compared, not just the final state. A button that came back too early
    // and went off again would leave false, true, false, true.
    EXPECT_EQ(recorder.states, (std::vector<bool>{false, true})) << "off for the whole merge, then on again";
    toolbar().gitButton()->removeEventFilter(&recorder);
}

TEST_F(SessionDetailToolbarTest, SkerrowIntegrationsCallTheTrunkServiceAndNoteTheOutcome) {
    // No trunk service: the integrations start nothing.
    rig.run(toolbar().promote(false));
    rig.run(toolbar().promote(true));
    // The shared beginning "Integrat" covers both "Integrated this chat" and "Integrate → main:
    // failed". The check for an empty list comes first because back() needs an element.
    EXPECT_TRUE(notes().empty() || notes().back().first.find("Integrat") == std::string::npos);

    promotion = std::make_shared<ToolbarFakePromotion>(rig.store());
    view->setToolbarServices({promotion, nullptr, opener});
    // The flag picks the scope: false reaches the fake's session call with the open chat, true its
    // trunk call with the chat's project.
    rig.run(toolbar().promote(false));
    EXPECT_EQ(promotion->sessions, std::vector<SessionID>{chat.id});
    ASSERT_TRUE(noted("Integrated this chat → main"));
    EXPECT_EQ(notes().back().second, "checkmark.seal");
    EXPECT_FALSE(view->viewState().promoting);

    promotion->succeed = false;
    promotion->reason = "Nothing of this chat is on the trunk yet.";
    rig.run(toolbar().promote(false));
    ASSERT_TRUE(noted("Nothing of this chat is on the trunk yet."));

    // The previous failure left its reason in the store. That and the fake's own reason are
    // emptied, so the next failure has no words of its own and the note must fall back to the
    // general "Integrate → main: failed".
    rig.store().setLastError(std::nullopt);
    promotion->reason.reset();
    rig.run(toolbar().promote(true));
    EXPECT_EQ(promotion->trunks, std::vector<ProjectID>{project.id});
    EXPECT_EQ(promotion->manualFlags, std::vector<bool>{true});
    ASSERT_TRUE(noted("Integrate → main: failed"));
    EXPECT_FALSE(view->viewState().promoting);
}

TEST_F(SessionDetailToolbarTest, ExportSavesWhereTheUserChoseOrSaysWhyNot) {
    std::optional<OpenChat::SessionExport> expected;
    // The coroutine reaches the captured variables through the lambda object, a temporary that
    // lives until this statement ends. It is sound only because rig.run() sees the coroutine
    // through before returning.
    rig.run([&]() -> boost::asio::awaitable<void> {
        expected = co_await rig.store().openChat().exportOpenSession();
    }());
    ASSERT_TRUE(expected);
    const std::filesystem::path folder = rig.support() / "exports";
    std::filesystem::create_directories(folder);
    auto exportPanel = [&]() -> QFileDialog* {
        QTest::mouseClick(toolbar().exportButton(), Qt::LeftButton);
        EXPECT_TRUE(testing::processEventsUntil([&] { return toolbar().exportPanel() != nullptr; }));
        return toolbar().exportPanel();
    };

    // Cancelled: nothing written, no error.
    QFileDialog* panel = exportPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle().toStdString(), "Export Chat");
    ASSERT_EQ(panel->selectedFiles().size(), 1);
    EXPECT_EQ(std::filesystem::path(panel->selectedFiles()[0].toStdString()).filename().string(),
              expected->filename)
        << "the store's name is proposed as it is";
    save(*panel, "export-panel");
    panel->reject();
    // The next export waits for a panel that is not null, so the cancelled one must be gone first
    // or it would be taken for the new one.
    ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().exportPanel() == nullptr; }));
    EXPECT_FALSE(rig.store().lastError());
    EXPECT_TRUE(opener->revealed.empty());

    const std::filesystem::path target = folder / expected->filename;
    panel = exportPanel();
    ASSERT_NE(panel, nullptr);
    panel->selectFile(QString::fromStdString(target.string()));
    // QFileDialog declares accept() protected, while QDialog has it public. The call through the
    // base class is virtual, so the file dialog's own version still runs.
    static_cast<QDialog*>(panel)->accept();
    // The recorded reveal serves as the sign that the export is through; the file is read only
    // after it.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !opener->revealed.empty(); }));
    std::ifstream written(target);
    std::stringstream text;
    text << written.rdbuf();
    // The chat may be touched between the two exports; all but its "Updated" line is the same.
    const auto withoutUpdated = [](std::string contents) {
        const std::size_t at = contents.find("- **Updated:** ");
        // Removes from the label up to the line's end but keeps the newline, so "- **Updated:**
        // noon" leaves an empty line in both texts. Without a newline the length is huge, and
        // erase() stops at the end of the string.
        if (at != std::string::npos) contents.erase(at, contents.find('\n', at) - at);
        return contents;
    };
    EXPECT_EQ(withoutUpdated(text.str()), withoutUpdated(expected->contents));
    EXPECT_EQ(opener->revealed, std::vector<std::string>{target.string()});

    // A folder that is not there: the write fails, the error says so, nothing is revealed.
    panel = exportPanel();
    ASSERT_NE(panel, nullptr);
    panel->selectFile(QString::fromStdString((folder / "gone" / "chat.md").string()));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
    // rfind() with position 0 can match only at the very start, so this tests for the prefix and
    // leaves the system's wording after it open.
    EXPECT_EQ(rig.store().lastError()->rfind("Export failed: ", 0), 0u) << *rig.store().lastError();
    // The one entry is from the successful export above; the failed one added none.
    EXPECT_EQ(opener->revealed.size(), 1u);
}

TEST_F(SessionDetailToolbarTest, DiscardDeletesTheOpenChat) {
    // The click alone is enough: the test answers no question before the chat's row disappears
    // from the summaries.
    QTest::mouseClick(toolbar().discardButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == chat.id) return false;
        return true;
    }));
    // Read through a newly opened database, so the deletion is checked in what was stored and not
    // just in the list in memory.
    EXPECT_FALSE(SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->loadSession(chat.id));
}

// A command starts in the chat's worktree and shows its console; chosen again while it runs,
// only its console shows, where it is stopped.
TEST_F(SessionDetailToolbarTest, BuildAndRunControlsStartInTheWorktreeAndShowTheConsole) {
    commands = std::make_shared<ToolbarFakeCommands>();
    view->setToolbarServices({nullptr, commands, opener});
    ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().buildRunControls() != nullptr; }));
    std::vector<QToolButton*> buttons = toolbar().buildRunControls()->buttons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]->text().toStdString(), "Build");
    EXPECT_EQ(buttons[1]->text().toStdString(), "Run");
    EXPECT_EQ(buttons[0]->toolTip().toStdString(), "make build");
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_TRUE(buttons[0]->autoRaise()) << "the toolbar's own style";
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    ASSERT_EQ(commands->started.size(), 1u);
    // The pair holds the command's id and the folder it was given, here the chat's worktree and
    // not the project's root.
    EXPECT_EQ(commands->started[0], std::make_pair(std::string("build"), *chat.worktreePath));
    EXPECT_EQ(commands->shown, std::vector<std::string>{"build"});
    testing::drainEvents();
    // The fake marked the command as running in its own list, and the event loop has since had a
    // turn. The buttons are asked for again because the controls may have replaced them, which
    // would leave the earlier pointers dangling.
    QTest::mouseClick(toolbar().buildRunControls()->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(commands->started.size(), 1u) << "a running command is not started twice";
    EXPECT_EQ(commands->shown, (std::vector<std::string>{"build", "build"}));
    EXPECT_TRUE(commands->stopped.empty());
}

TEST_F(SessionDetailToolbarTest, ByDefaultTheProjectsManifestsGiveTheBuildAndRunButtons) {
    // Written before the new view exists, so the view finds it when it looks for commands. The
    // temporary stream closes the file at the end of the statement.
    std::ofstream(std::filesystem::path(project.rootPath) / "Makefile") << "build:\n\ttrue\nserve:\n\ttrue\n";
    // Built by hand instead of with makeView(), which would call setToolbarServices(). Leaving
    // that call out is the point: the toolbar has to find its commands itself.
    view.reset();
    view = std::make_unique<SessionDetailView>(
        SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                           rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                           rig.store().dashboards()},
        *defaults);
    view->resize(960, 520);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(testing::processEventsUntil([&] { return toolbar().buildRunControls() != nullptr; }));
    const std::vector<QToolButton*> buttons = toolbar().buildRunControls()->buttons();
    ASSERT_EQ(buttons.size(), 2u);
    for (QToolButton* button : buttons)
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    EXPECT_EQ(buttons[0]->text().toStdString(), "Build");
    EXPECT_EQ(buttons[0]->toolTip().toStdString(), "make build") << "one command: its label";
    EXPECT_EQ(buttons[1]->text().toStdString(), "Run");
    EXPECT_EQ(buttons[1]->toolTip().toStdString(), "make serve");
}

// The desktop's programs, stood in for by scripts that write down how they were started.
TEST(DesktopWorkspaceOpener, StartsTheTerminalInTheFolderAndTheOpenerOnItsURL) {
    testing::ensureQtApplication();
    // The process id keeps test programs running at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("morvane-opener-" + std::to_string(::getpid()));
    // The spaces and the semicolon make the name a test of how the path is handed over: put
    // unquoted into a shell command line, it would be split and would not come back whole.
    std::filesystem::create_directories(folder / "work tree; rm -rf x");
    const std::filesystem::path record = folder / "record";
    auto script = [&](const std::string& name, const std::string& body) {
        const std::filesystem::path path = folder / name;
        // The stream is a temporary and closes the file here. A script still open for writing
        // could be refused by the system when it is started.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    DesktopWorkspaceOpener::Programs programs;
    programs.terminal = script("terminal", "pwd > '" + record.string() + "'\n");
    programs.opener = script("opener", "printf '%s|%s' \"$#\" \"$1\" > '" + record.string() + "'\n");
    // With the bus left out, reveal() goes through the opener script, where the test can see it.
    programs.askFileManagerBus = false;
    DesktopWorkspaceOpener opener(programs);
    // The scripts are separate processes, and the shell creates the record file before anything is
    // written to it, so the wait is for text and not for the file. Removing it afterwards keeps
    // the next call from reading an old answer. If nothing arrives, the result is empty and the
    // comparison fails.
    auto recorded = [&] {
        std::string text;
        testing::processEventsUntil([&] {
            std::ifstream in(record);
            std::getline(in, text);
            return !text.empty();
        });
        std::filesystem::remove(record);
        return text;
    };

    const std::string worktree = (folder / "work tree; rm -rf x").string();
    ASSERT_TRUE(opener.openTerminal(worktree));
    EXPECT_EQ(recorded(), worktree);
    ASSERT_TRUE(opener.reveal(worktree));
    EXPECT_EQ(recorded(),
              "1|" + QUrl::fromLocalFile(QString::fromStdString(worktree)).toString().toStdString());
    // A file is shown in its folder, not opened.
    std::ofstream(folder / "work tree; rm -rf x" / "chat.md") << "# Chat\n";
    ASSERT_TRUE(opener.reveal(worktree + "/chat.md"));
    EXPECT_EQ(recorded(),
              "1|" + QUrl::fromLocalFile(QString::fromStdString(worktree)).toString().toStdString());

    // Neither program exists, so starting them fails, and both calls must report that by returning
    // false.
    DesktopWorkspaceOpener missing(
        {(folder / "no-such-terminal").string(), (folder / "no-such-opener").string(), false});
    EXPECT_FALSE(missing.openTerminal(worktree));
    EXPECT_FALSE(missing.reveal(worktree));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace morvane
