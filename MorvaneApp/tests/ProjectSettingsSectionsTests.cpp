// The project settings sheet's trunk and repository location cards, the move sheet and the
// conversion dialog, on the application's real engine graph over real git: what each card shows
// in its states, and that the actions they start reach the store, whose sentences say why a
// refused one did nothing.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "ProjectView/MoveProjectSheet.h"
#include "ProjectView/ProjectSettingsSheet.h"
#include "ProjectView/ProjectSkerrowSection.h"
#include "ProjectView/RepositoryLocationSection.h"
#include "QtSupport/ShellTestRig.h"
#include "Support/ScopedHome.h"
#include "Widgets/CaptionPathLine.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ShellTestRig;
namespace settings = ContainerServiceSettings;

// The tests' own git commands go through the application's GitRunner. The returned output is what
// sectionsWorktrees() parses.
std::string sectionsGit(const std::vector<std::string>& arguments, const fs::path& folder) {
    return GitRunner().checked(arguments, folder.string());
}

// The identity is given on the command line, because the scoped home need not hold a git
// configuration. The empty commit gives the branch a start, without which a worktree could not be
// added on a new branch.
void sectionsCommitFirst(const fs::path& repo) {
    sectionsGit({"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "-q", "--allow-empty",
                 "-m", "first"},
                repo);
}

// The paths `git worktree list --porcelain` names, the main one first.
std::vector<std::string> sectionsWorktrees(const fs::path& repo) {
    std::vector<std::string> out;
    const std::string porcelain = sectionsGit({"worktree", "list", "--porcelain"}, repo);
    std::size_t at = 0;
    while ((at = porcelain.find("worktree ", at)) != std::string::npos) {
        const std::size_t end = porcelain.find('\n', at);
        // 9 is the length of "worktree ". From "worktree /a/web\nHEAD ..." this takes "/a/web",
        // and a last line without a newline is taken to its end.
        out.push_back(porcelain.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
        // Continues from the end of the line, so a path that itself contains "worktree " is not
        // matched a second time.
        at = end == std::string::npos ? porcelain.size() : end;
    }
    return out;
}

// Every test starts with one ordinary project, "web" with id p1, in a real repository with one
// commit on main. Tests that need a Control project add it through storeControlled(), and `sheet`
// holds the one settings sheet open at a time.
class ProjectSettingsSectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The project is stored and its repository made before the rig is built and loaded, so the
        // store finds both when it reads its list.
        project = rig.storeProject("p1", "web");
        root = project.rootPath;
        sectionsGit({"init", "-q", "-b", "main"}, root);
        sectionsCommitFirst(root);
        rig.build();
        rig.load();
    }
    void TearDown() override {
        // The sheet works on the rig's store, so it must go before the rig is torn down.
        sheet.reset();
        rig.tearDown();
    }
    // A Control project "tool" with the given trunk and sandbox settings, stored.
    Project storeControlled(std::optional<ProjectSkerrow> skerrow, bool perSession = false) {
        // The place makes the project a Control project: its root lies inside the Control folder
        // of the scoped home.
        const fs::path folder = home.control() / "tool";
        fs::create_directories(folder);
        sectionsGit({"init", "-q", "-b", "main"}, folder);
        // Starts as a copy of the ordinary project, so everything not set below is the same in
        // both. The id is fixed, so a further call overwrites p2 instead of adding a project, and
        // running git init again leaves the repository as it is.
        Project p = project;
        p.id = ProjectID("p2");
        p.name = "Tool";
        p.rootPath = folder.string();
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        sandbox.perSessionContainers = perSession;
        p.sandbox = sandbox;
        p.skerrow = std::move(skerrow);
        rig.run(rig.sharedStore()->projectRegistry().updateProject(p));
        return p;
    }
    void open(const Project& p) {
        // The old sheet is destroyed before the new one is made, so widget pointers taken from it
        // must not be used after this call.
        sheet.reset();
        AppStore& store = rig.store();
        sheet = std::make_unique<ProjectSettingsSheet>(rig.sharedStore(), store.projectRegistry(),
                                                       store.openChat(), store.shipping(), defaults, p);
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }
    // Saves the sheet's picture in both appearances, the sheet made anew in each.
    void picture(const Project& p, const std::string& name) {
        // Opens the sheet twice, so it must come after the checks on the current one. The sheet of
        // the dark pass stays open, and callers have to fetch its cards anew.
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            open(p);
            testing::saveViewPNG(*sheet, "ProjectSettingsSections/" + name + (dark ? "-dark" : "-light"));
        }
    }
    static void click(QAbstractButton* button) {
        // Clicks near the left edge and not in the middle. A check box stretched across a row
        // reacts only on its box and label, and the middle may lie beyond both.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    // The project as the metadata store holds it: the store's list read again from it.
    std::optional<Project> storedProject(const ProjectID& id) {
        rig.run(rig.sharedStore()->loadProjects());
        return rig.store().project(id);
    }
    void waitForMovesToEnd() {
        // The list is also empty before a move has begun, in which case this returns at once. Call
        // it only after the move has been handed to the store.
        ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().moves().empty(); }))
            << rig.store().lastError().value_or("");
    }

    // Declared before the rig, so the home folder is replaced before anything is built on it and
    // restored only after the rig is gone.
    testing::ScopedHome home;
    ShellTestRig rig;
    // Works on the rig's own settings, so a key set here is the one that the store and the sheet
    // read.
    UserDefaults defaults{rig.settings};
    Project project;
    fs::path root;
    std::unique_ptr<ProjectSettingsSheet> sheet;
};

// ---------------------------------------------------------------------------------------------
// The sandbox card

TEST_F(ProjectSettingsSectionsTest, TheSandboxCardSaysWhySandboxingIsFixedOrUnavailable) {
    Project ordinary = project;
    ProjectSandbox stored;
    stored.enabled = true;
    stored.image = "registry.example/web:2";
    stored.idleTimeoutSeconds = 600;
    stored.allowHostExec = false;
    ordinary.sandbox = stored;
    rig.run(rig.sharedStore()->projectRegistry().updateProject(ordinary));
    struct Case {
        const char* what;
        bool controlled, service;
        bool toggleEnabled, imageShown, idleShown;
        const char* picture;
    };
    // The idle row needs only the service. The toggle can be used, and the image row shows, only
    // with the service on and an ordinary project, because a Control project is always sandboxed
    // without an image of its own choice.
    const std::vector<Case> cases{
        {"ordinary, service off", false, false, false, false, false, "sandbox-service-off"},
        {"ordinary, service on", false, true, true, true, true, "sandbox-on"},
        {"Control, service on", true, true, false, false, true, "sandbox-control"},
        {"Control, service off", true, false, false, false, false, "sandbox-control-service-off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The store keeps the service on while a Control project exists; switched off after the
        // project is stored, it stays off until the next reload.
        const Project shown = c.controlled ? storeControlled(std::nullopt, true) : ordinary;
        defaults.set(settings::serviceEnabledKey, c.service);
        open(shown);
        // Both projects store the sandbox as enabled, and the toggle shows that even in the rows
        // where it cannot be used.
        EXPECT_TRUE(sheet->sandboxToggle()->isChecked());
        EXPECT_EQ(sheet->sandboxToggle()->isEnabled(), c.toggleEnabled);
        EXPECT_EQ(sheet->imageField()->isVisible(), c.imageShown);
        EXPECT_EQ(sheet->idleStepper()->isVisible(), c.idleShown);
        // The stored 600 seconds read as 10 minutes. The Control project sets no timeout in its
        // sandbox, so its wording is not checked.
        if (c.idleShown && !c.controlled) {
            EXPECT_EQ(sheet->idleStepper()->text(), "Stop container after 10 min idle");
        }
        picture(shown, c.picture);
    }
    // Saved with the service off, an ordinary project keeps what it had.
    defaults.set(settings::serviceEnabledKey, false);
    open(ordinary);
    // Compares the whole sandbox: image, 600 seconds and the forbidden host execution. The rows
    // for these are hidden while the service is off, and a hidden row must not clear its value on
    // saving.
    EXPECT_EQ(sheet->editedProject().sandbox, stored);
    // A Control project is saved sandboxed and without an image, whatever it stored.
    Project tool = storeControlled(std::nullopt);
    // Stores the very values a Control project must not be saved with, so the two checks below
    // show that the sheet replaces them.
    tool.sandbox->enabled = false;
    tool.sandbox->image = "registry.example/tool:1";
    rig.run(rig.sharedStore()->projectRegistry().updateProject(tool));
    open(tool);
    EXPECT_TRUE(sheet->editedProject().sandbox->enabled);
    EXPECT_EQ(sheet->editedProject().sandbox->image, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The trunk card

TEST_F(ProjectSettingsSectionsTest, TheTrunkCardShowsOnlyForControlProjectsAndSaysWhyItIsUnavailable) {
    open(project);
    EXPECT_EQ(sheet->skerrowSection(), nullptr) << "an ordinary project has no trunk card";

    ProjectSkerrow on;
    on.enabled = true;
    on.keepWarmIdleSeconds = 90; // outside the stepper's range
    on.prelandHook = "make check";
    struct Case {
        const char* what;
        bool service;
        bool perSession;
        bool toggleEnabled;
        QString unavailable; // empty: no caption
        bool details;
    };
    // Either obstacle alone makes the trunk unavailable, and each has its own caption. The
    // available row must stay last, because the checks after the loop go on with the sheet it
    // leaves open.
    const std::vector<Case> cases{
        {"service off", false, false, false,
         "Turn on the container service in Settings \u2192 Sandbox to use skerrow.", false},
        {"per-session containers", true, true, false,
         "Unavailable with per-session containers \u2014 skerrow needs the shared primary container in "
         "this version.",
         false},
        {"available", true, false, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Project tool = storeControlled(on, c.perSession);
        // Set after storeControlled(), since storing a Control project can switch the service back
        // on.
        defaults.set(settings::serviceEnabledKey, c.service);
        open(tool);
        ProjectSkerrowSection* card = sheet->skerrowSection();
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->toggle()->isChecked()) << "the stored state shows, enabled or not";
        EXPECT_EQ(card->toggle()->isEnabled(), c.toggleEnabled);
        // Caption and details exclude each other: either the card says why it cannot be used or it
        // shows its rows.
        EXPECT_EQ(card->unavailableCaption()->isVisible(), !c.unavailable.isEmpty());
        if (!c.unavailable.isEmpty()) {
            EXPECT_EQ(card->unavailableCaption()->text(), c.unavailable);
        }
        EXPECT_EQ(card->details()->isVisible(), c.details);
        // The per-session row has the service on as well, so it is tested first. The pictures are
        // named trunk-service-off, trunk-per-session and trunk-on.
        picture(tool, std::string("trunk-") + (c.perSession ? "per-session"
                                               : c.service  ? "on"
                                                            : "service-off"));
    }

    // Available: a stored keep-warm window beyond the range shows as it is and saves unchanged,
    // and the first step lands inside the range.
    ProjectSkerrowSection* card = sheet->skerrowSection();
    EXPECT_EQ(card->keepWarmStepper()->value(), 90);
    EXPECT_EQ(card->keepWarmStepper()->text(), "Release an idle file after 90s");
    EXPECT_EQ(card->prelandField()->text(), "make check");
    EXPECT_EQ(sheet->editedProject().skerrow->keepWarmIdleSeconds, 90);
    // One step down from 90 lands on 60, the top of the range, and not one step below 90.
    card->keepWarmStepper()->stepBy(-1);
    EXPECT_EQ(card->keepWarmStepper()->value(), 60);
    // The form follows the stepper. Before this step it still gave the stored 90, so merely
    // opening the sheet changes nothing.
    EXPECT_EQ(sheet->form().skerrowKeepWarm, 60);
    // Five steps up change nothing, because 60 is already the upper end. The 90 from before cannot
    // be reached again with the stepper.
    card->keepWarmStepper()->stepBy(5);
    EXPECT_EQ(card->keepWarmStepper()->value(), 60);

    // Typing into the default-branch field relabels the button at once.
    QTest::keyClicks(sheet->defaultBranchField(), QStringLiteral("x"));
    // The field held "main" and the typed letter goes to its end, so the button names "mainx"
    // before anything is saved.
    EXPECT_EQ(card->promoteButton()->text(), "Promote trunk \u2192 mainx");

    // Switched off: the rows go, and "Save" drops the trunk settings.
    click(card->toggle());
    EXPECT_FALSE(card->details()->isVisible());
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    // The sheet closes only after the save has run, so the stored project is read after this wait.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(storedProject(ProjectID("p2"))->skerrow, std::nullopt);
}

TEST_F(ProjectSettingsSectionsTest, PromotionWorksOnTheStoredProjectAndWaitsForRunningChats) {
    defaults.set(settings::serviceEnabledKey, true);
    // Stored without trunk settings, so the switch turned on below exists only in the open sheet.
    const Project tool = storeControlled(std::nullopt);
    open(tool);
    ProjectSkerrowSection* card = sheet->skerrowSection();
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(card->details()->isVisible()) << "the trunk is off";

    // Switched on but not saved: the store still has it off and says so.
    click(card->toggle());
    ASSERT_TRUE(card->promoteButton()->isVisible());
    EXPECT_TRUE(card->promoteButton()->isEnabled());
    EXPECT_EQ(card->promoteCaption()->text().toStdString(),
              "Squash everything currently on the trunk into your real branch as one commit. Trunk reaches "
              "your real branch only when you promote.");
    // The button can be clicked, but promotion reads the stored project, where the trunk is still
    // off. The refusal therefore comes from the store as its last error and not from the card.
    click(card->promoteButton());
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
    EXPECT_EQ(rig.store().lastError(), "skerrow is not active for this project.");
    // The label coming back is taken as the sign that the promotion is over, after which the
    // button must be usable again.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !card->promoteButton()->text().isEmpty(); }));
    EXPECT_TRUE(card->promoteButton()->isEnabled()) << "the promotion has ended";
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays open";

    // A running chat of the project holds the button until it ends.
    SessionSummary chat;
    chat.id = SessionID("c1");
    // Ties the chat to the project on the sheet, which is what makes it hold the button.
    chat.projectID = tool.id;
    chat.title = "Busy";
    chat.status = SessionStatus::running;
    chat.createdAt = chat.updatedAt = Date::fromReferenceSeconds(700000000);
    // Given to the store while the sheet is open: the card has to follow the chats without being
    // opened again.
    rig.store().setSummaries({chat});
    ASSERT_TRUE(testing::processEventsUntil([&] { return !card->promoteButton()->isEnabled(); }));
    EXPECT_EQ(card->promoteCaption()->text(),
              "Finish or stop this project's running chats before promoting.");
    testing::saveViewPNG(*sheet, "ProjectSettingsSections/trunk-chat-running");
    // The chat still exists but waits for input. That does not count as running, so the button is
    // released.
    chat.status = SessionStatus::awaitingInput;
    rig.store().setSummaries({chat});
    EXPECT_TRUE(testing::processEventsUntil([&] { return card->promoteButton()->isEnabled(); }));
}

// ---------------------------------------------------------------------------------------------
// The repository location card and the conversion dialog

TEST_F(ProjectSettingsSectionsTest, TheLocationCardOffersMoveAndConversionOnlyOutsideControl) {
    struct Case {
        const char* what;
        bool controlled;
        bool service;
        bool buttons, convertEnabled, badge, warning;
        const char* picture;
    };
    // An ordinary project has both buttons whatever the service does, but conversion also needs
    // the service, and the warning shows when it is off. A Control project has only the badge,
    // even with the service off.
    const std::vector<Case> cases{
        {"ordinary, service on", false, true, true, true, false, false, "location-service-on"},
        {"ordinary, service off", false, false, true, false, false, true, "location-service-off"},
        {"Control, service off", true, false, false, false, true, false, "location-control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Project shown = c.controlled ? storeControlled(std::nullopt) : project;
        defaults.set(settings::serviceEnabledKey, c.service);
        open(shown);
        RepositoryLocationSection* card = sheet->locationSection();
        ASSERT_NE(card, nullptr);
        // The card must show the root of the project it was opened with, which for the Control row
        // is the folder "tool" and not "web".
        EXPECT_EQ(card->pathText().toStdString(), shown.rootPath);
        EXPECT_EQ(card->moveButton()->isVisible(), c.buttons);
        EXPECT_EQ(card->convertButton()->isVisible(), c.buttons);
        if (c.buttons) {
            EXPECT_TRUE(card->moveButton()->isEnabled()) << "moving needs no container service";
        }
        // Also checked where the button is hidden: for a Control project it must be disabled as
        // well as out of sight.
        EXPECT_EQ(card->convertButton()->isEnabled(), c.convertEnabled);
        EXPECT_EQ(card->controlBadge()->isVisible(), c.badge);
        EXPECT_EQ(card->serviceWarning()->isVisible(), c.warning);
        EXPECT_TRUE(card->caption()->text().startsWith(c.controlled ? "This repo is permanently managed"
                                                                    : "Relocate this repo"));
        picture(shown, c.picture);
    }

    // The service switched on while the sheet is open enables the conversion at once.
    defaults.set(settings::serviceEnabledKey, false);
    open(project);
    // No events are processed before the two checks, so the sheet has to react while the key is
    // being set.
    defaults.set(settings::serviceEnabledKey, true);
    EXPECT_TRUE(sheet->locationSection()->convertButton()->isEnabled());
    EXPECT_FALSE(sheet->locationSection()->serviceWarning()->isVisible());

    // A long root stays on one line, shortened in the middle.
    Project deep = project;
    // A path of 127 characters that need not exist, since the card only displays it.
    deep.rootPath = "/srv/" + std::string(40, 'a') + "/" + std::string(40, 'b') + "/" + std::string(40, 'c');
    open(deep);
    EXPECT_EQ(sheet->width(), ProjectSettingsSheet::sheetWidth) << "a long path does not widen the sheet";
    const QString shown = sheet->locationSection()->pathLine()->shownText();
    // U+2026 is the ellipsis. With the first folder and the last letters both still there, the cut
    // must lie between them.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("/srv/"));
    EXPECT_TRUE(shown.endsWith("ccc"));
}

TEST_F(ProjectSettingsSectionsTest, TheConversionDialogCancelsOrConvertsAndClosesTheSheet) {
    defaults.set(settings::serviceEnabledKey, true);
    open(project);
    // An unsaved edit that serves as a marker: it must survive a cancelled dialog and be dropped
    // by a conversion.
    QTest::keyClicks(sheet->defaultBranchField(), QStringLiteral("-edited"));
    click(sheet->locationSection()->convertButton());
    // Read directly after the click, so the dialog has to open without blocking. One that ran its
    // own event loop would not return here until it was closed.
    QMessageBox* dialog = sheet->convertDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->text(), "Convert \u201cweb\u201d to Morvane Control?");
    EXPECT_TRUE(dialog->informativeText().startsWith("This permanently brings the project under Morvane"));
    // The three actions, the move in the destructive role.
    std::map<QString, QMessageBox::ButtonRole> actions;
    // Qt writes a literal ampersand in a button's text as "&&", which is turned back for the
    // comparison. The map is sorted by title, so the order of the buttons on screen is not
    // checked.
    for (QAbstractButton* b : dialog->buttons())
        actions[QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&"))] =
            dialog->buttonRole(b);
    EXPECT_EQ(actions, (std::map<QString, QMessageBox::ButtonRole>{
                           {QStringLiteral("Keep a Copy & Convert"), QMessageBox::AcceptRole},
                           {QStringLiteral("Move Repo In & Convert"), QMessageBox::DestructiveRole},
                           {QStringLiteral("Cancel"), QMessageBox::RejectRole}}));
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // The same dialog is kept for both pictures, so the change of appearance has to be
        // processed before it is drawn.
        testing::drainEvents();
        testing::saveViewPNG(*dialog, std::string("ProjectSettingsSections/convert-dialog-") +
                                          (dark ? "dark" : "light"));
    }
    // Captures `dialog` by reference, so after the variable is set to a newly opened dialog the
    // same lambda searches that one.
    const auto button = [&](const QString& title) -> QAbstractButton* {
        for (QAbstractButton* b : dialog->buttons())
            if (QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == title) return b;
        ADD_FAILURE() << "no button " << title.toStdString();
        return nullptr;
    };

    // Cancel: nothing starts and the edits stay.
    QTest::mouseClick(button(QStringLiteral("Cancel")), Qt::LeftButton);
    // From here on the old dialog pointer is dead. It is fetched again after each further click on
    // the convert button.
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->convertDialog() == nullptr; }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->defaultBranchField()->text(), "main-edited");
    EXPECT_TRUE(rig.store().moves().empty());

    // Keep a copy: the sheet closes at once, its edits unsaved, and the store clones.
    click(sheet->locationSection()->convertButton());
    dialog = sheet->convertDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(button(QStringLiteral("Keep a Copy & Convert")), Qt::LeftButton);
    // Checked without a wait: the sheet must be gone as soon as the button is clicked, while the
    // cloning has yet to finish.
    EXPECT_FALSE(sheet->isVisible());
    // The original and its copy make two projects. The new entry alone does not show that the work
    // on disk is over, hence the wait for the moves as well.
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().projects().size() == 2; }))
        << rig.store().lastError().value_or("");
    waitForMovesToEnd();
    EXPECT_TRUE(fs::exists(home.control() / "web" / ".git"));
    // The field read "main-edited" when the conversion began, so "main" in the store shows that
    // the sheet did not save on closing.
    EXPECT_EQ(storedProject(project.id)->defaultBranch.value, "main") << "the edits were dropped";
    EXPECT_EQ(storedProject(project.id)->rootPath, root.string()) << "the original stays";

    // Move it in while the Control folder already holds a "web": refused, with the sentence.
    rig.store().setLastError(std::nullopt);
    open(project);
    click(sheet->locationSection()->convertButton());
    dialog = sheet->convertDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(button(QStringLiteral("Move Repo In & Convert")), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
    // The copy cloned in the step before is what occupies the name, so this part depends on the
    // earlier one having succeeded.
    EXPECT_EQ(rig.store().lastError(),
              "Can't move: \u201c" + (home.control() / "web").string() + "\u201d already exists.");
    // A refusal leaves both sides alone: the store keeps the old root, and the repository is still
    // in place on disk.
    EXPECT_EQ(storedProject(project.id)->rootPath, root.string());
    EXPECT_TRUE(fs::exists(root / ".git"));
}

// ---------------------------------------------------------------------------------------------
// The move sheet and a move from the settings sheet

TEST_F(ProjectSettingsSectionsTest, TheMoveSheetPreviewsTheLandingAndHandsTheParentOver) {
    open(project);
    click(sheet->locationSection()->moveButton());
    MoveProjectSheet* move = sheet->moveSheet();
    ASSERT_NE(move, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(move));
    // With nothing typed there is no destination, so the move cannot start and no preview is
    // shown.
    EXPECT_FALSE(move->moveButton()->isEnabled());
    EXPECT_FALSE(move->locationLine()->isVisible());
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*move,
                             std::string("ProjectSettingsSections/move-empty-") + (dark ? "dark" : "light"));
    }

    struct Case {
        QString typed;
        std::string line;
    };
    // The preview is the typed parent plus the folder name "web". "~" becomes the scoped home, a
    // trailing slash is not doubled, and a single space is not trimmed but taken as a name, which
    // gives " /web" and so two spaces after the colon.
    const std::vector<Case> cases{
        {QStringLiteral("~/Work"), "New location: " + home.path().string() + "/Work/web"},
        {QStringLiteral("/tmp/"), "New location: /tmp/web"},
        {QStringLiteral("/tmp"), "New location: /tmp/web"},
        {QStringLiteral(" "), "New location:  /web"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Selecting everything makes the typed text replace the previous case instead of being
        // added to it.
        move->destinationField()->selectAll();
        QTest::keyClicks(move->destinationField(), c.typed);
        EXPECT_TRUE(move->moveButton()->isEnabled()) << "any text enables Move";
        EXPECT_TRUE(move->locationLine()->isVisible());
        // Compares the full text, because the line on screen may be shortened to fit its width.
        EXPECT_EQ(move->locationLine()->fullText().toStdString(), c.line);
    }
    // Puts the first destination back after the single space, for the picture and for the
    // cancelled panel below, which must leave it as it is.
    move->destinationField()->selectAll();
    QTest::keyClicks(move->destinationField(), QStringLiteral("~/Work"));
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*move,
                             std::string("ProjectSettingsSections/move-typed-") + (dark ? "dark" : "light"));
    }

    // The folder panel replaces what was typed; a cancelled one keeps it.
    move->setFolderChooser([] { return QString(); });
    // The chooser function takes the place of the folder panel, so no real dialog opens, and its
    // empty result stands for a cancelled one.
    QTest::mouseClick(move->chooseButton(), Qt::LeftButton);
    EXPECT_EQ(move->destinationField()->text(), "~/Work");
    move->setFolderChooser([] { return QStringLiteral("/srv/projects"); });
    QTest::mouseClick(move->chooseButton(), Qt::LeftButton);
    EXPECT_EQ(move->destinationField()->text(), "/srv/projects");

    // Cancel returns to the settings sheet with its edits.
    QTest::mouseClick(move->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->moveSheet() == nullptr; }));
    EXPECT_TRUE(sheet->isVisible());
    // A destination was filled in, yet cancelling must not have started a move.
    EXPECT_TRUE(rig.store().moves().empty());
}

TEST_F(ProjectSettingsSectionsTest, AMoveRelinksTheWorktreesAndALaterSaveKeepsTheMovedRoot) {
    // A chat's worktree inside the repository, as the store makes them.
    const fs::path inside = root / ".morvane" / "worktrees" / "one";
    // Git records a worktree with absolute paths by default, in the worktree's .git file and in
    // the repository. Moving the root changes both ends, so the links have to be repaired after
    // the move.
    sectionsGit({"worktree", "add", "-q", "-b", "morvane/one", inside.string()}, root);
    const fs::path parent = rig.folder.path / "elsewhere";
    // Only the parent is created. The folder "web" inside it must not exist, or the move would be
    // refused.
    fs::create_directories(parent);
    const fs::path moved = parent / "web";

    open(project);
    // Left unsaved during the move. Its arrival in the store later shows that the save from this
    // sheet has gone through.
    QTest::keyClicks(sheet->autoShipBranchField(), QStringLiteral("release"));
    click(sheet->locationSection()->moveButton());
    MoveProjectSheet* move = sheet->moveSheet();
    ASSERT_NE(move, nullptr);
    QTest::keyClicks(move->destinationField(), QString::fromStdString(parent.string()));
    QTest::mouseClick(move->moveButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->moveSheet() == nullptr; }))
        << "the move sheet closes at once";
    EXPECT_TRUE(sheet->isVisible()) << "the settings sheet stays";
    waitForMovesToEnd();
    // Comes before the path checks, so a refused move is reported by its sentence and not just by
    // a wrong root.
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    ASSERT_EQ(rig.store().project(project.id)->rootPath, moved.string());
    EXPECT_FALSE(fs::exists(root));
    // The exact list, main worktree first. An entry left unrepaired would still name the old root.
    EXPECT_EQ(
        sectionsWorktrees(moved),
        (std::vector<std::string>{moved.string(), (moved / ".morvane" / "worktrees" / "one").string()}));

    // The sheet opened on the old root; saving now must not put it back.
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet->isVisible(); }));
    // A closed sheet does not prove that the store has taken the save. Once the branch is there
    // the save has been applied, and only then does checking the root mean anything.
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return rig.store().project(project.id)->autoShipBranch == std::optional(GitRef("release")); }));
    EXPECT_EQ(storedProject(project.id)->rootPath, moved.string());
    EXPECT_EQ(rig.store().project(project.id)->rootPath, moved.string());
}

TEST_F(ProjectSettingsSectionsTest, ARefusedMoveClosesTheSheetAndTheStoreSaysWhy) {
    const fs::path parent = rig.folder.path / "taken";
    // Creating "web" here occupies the destination, because a move puts the project under the
    // parent with its own folder name.
    fs::create_directories(parent / "web");
    const std::string taken = "Can't move: \u201c" + (parent / "web").string() + "\u201d already exists.";
    struct Case {
        const char* what;
        std::string parent;
        std::string sentence;
    };
    // The first destination is an existing folder. The second, "sub" inside the repository, is
    // never created: the refusal rests on where the path lies and not on what is there.
    const std::vector<Case> cases{
        {"a folder of that name exists there", parent.string(), taken},
        {"inside its own folder", root.string() + "/sub", "Can't move a project inside its own folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the second case would find the sentence of the first and end its wait too
        // early.
        rig.store().setLastError(std::nullopt);
        // Opened directly on the stack, without the settings sheet, so these refusals concern the
        // move sheet and the store alone.
        MoveProjectSheet move(rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().projectRegistry()),
                              project);
        move.show();
        QTest::keyClicks(move.destinationField(), QString::fromStdString(c.parent));
        QTest::mouseClick(move.moveButton(), Qt::LeftButton);
        EXPECT_FALSE(move.isVisible()) << "closed before the store answered";
        ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
        EXPECT_EQ(rig.store().lastError(), c.sentence);
        // Neither the stored root nor the repository may have changed, which also lets the next
        // case start from the same place.
        EXPECT_EQ(rig.store().project(project.id)->rootPath, root.string());
        EXPECT_TRUE(fs::exists(root / ".git"));
    }
}

} // namespace
} // namespace morvane
