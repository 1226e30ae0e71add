/*
 * Checks how the project settings sheet turns a stored project into editable fields and back, and
 * what its cards show. seeded() makes a Form from a project; saved() takes the project as it was
 * when the sheet opened, the store's copy, the form and a Control flag, and returns the project to
 * store. The flag goes into both calls and decides whether the sandbox is forced on and whether
 * trunk settings are kept. The trunk and location cards are checked apart from that round trip,
 * from flags for the service, the chats and the kind of project.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneAppRules/ProjectSettingsForm.h"

namespace morvane {
namespace {

namespace settingsRules = ProjectSettings;

// Sets no sandbox, trunk settings or autoship branch; a test that needs one assigns it to its own
// copy.
Project settingsProject() {
    Project p;
    p.id = ProjectID("web");
    p.name = "Web";
    p.rootPath = "/repos/web";
    p.defaultBranch = GitRef("main");
    return p;
}

ProjectSandbox sandboxWith(std::int64_t idleSeconds) {
    ProjectSandbox sandbox;
    sandbox.enabled = true;
    sandbox.idleTimeoutSeconds = idleSeconds;
    return sandbox;
}

TEST(ProjectSettingsForm, IdleMinutesSeedWholeAndAtLeastOneAndSaveAsMinutes) {
    struct Case {
        std::int64_t stored;
        std::int64_t shown;
        std::int64_t saved;
    };
    // The form works in whole minutes, rounded down and at least 1: 59 seconds gives 0, raised to
    // 1, and 20000 gives 333. Saving multiplies back by 60, so even an untouched form can change
    // the stored value: 90 becomes 60 and 20000 becomes 19980.
    for (const Case c : {Case{90, 1, 60}, Case{0, 1, 60}, Case{59, 1, 60}, Case{20000, 333, 19980}}) {
        Project project = settingsProject();
        project.sandbox = sandboxWith(c.stored);
        const settingsRules::Form form = settingsRules::seeded(project, false);
        EXPECT_EQ(form.idleMinutes, c.shown) << c.stored;
        EXPECT_EQ(settingsRules::saved(project, project, form, false).sandbox->idleTimeoutSeconds, c.saved)
            << c.stored;
    }
}

// Build-and-run GitHub access seeds off for a project that never chose, and a project left off
// keeps no stored choice; one that chose keeps what the form says.
TEST(ProjectSettingsForm, BuildRunGitHubAccessIsOffUnlessChosen) {
    struct Case {
        std::optional<bool> stored;
        bool shown;
        bool typed;
        std::optional<bool> saved;
    };
    // No choice and a stored false look alike in the form, so saved() has to consult the project:
    // an untouched false stays absent in the first case and false in the last. Turning a stored
    // true off stores false, not an absent value.
    for (const Case c :
         {Case{std::nullopt, false, false, std::nullopt}, Case{std::nullopt, false, true, true},
          Case{true, true, false, false}, Case{false, false, false, false}}) {
        Project project = settingsProject();
        project.buildRunGitHubCredentials = c.stored;
        settingsRules::Form form = settingsRules::seeded(project, false);
        EXPECT_EQ(form.buildRunGitHubCredentials, c.shown);
        form.buildRunGitHubCredentials = c.typed;
        EXPECT_EQ(settingsRules::saved(project, project, form, false).buildRunGitHubCredentials, c.saved);
    }
}

TEST(ProjectSettingsForm, BranchesAreTrimmedAndAnAutoshipBranchEqualToTheDefaultIsAbsent) {
    // A blank default branch keeps the stored one.
    struct Case {
        std::string defaultField;
        std::string autoShipField;
        std::string storedDefault;
        std::optional<std::string> storedAutoShip;
    };
    // Both fields are trimmed before they are compared, and the comparison uses the default branch
    // about to be saved: with dev typed, main is a branch of its own and is kept. With a blank
    // default the stored main takes its place first, so an autoship branch of main equals it and
    // is dropped.
    for (const Case& c :
         {Case{"main", "  main \n", "main", std::nullopt}, Case{"dev", "dev", "dev", std::nullopt},
          Case{"dev", "main", "dev", "main"}, Case{"main", "   ", "main", std::nullopt},
          Case{" \n", "main", "main", std::nullopt}, Case{" release ", "ship", "release", "ship"}}) {
        const Project project = settingsProject();
        settingsRules::Form form = settingsRules::seeded(project, false);
        form.defaultBranch = c.defaultField;
        form.autoShipBranch = c.autoShipField;
        const Project saved = settingsRules::saved(project, project, form, false);
        EXPECT_EQ(saved.defaultBranch.value, c.storedDefault) << c.defaultField;
        EXPECT_EQ(saved.autoShipBranch ? std::optional<std::string>(saved.autoShipBranch->value)
                                       : std::nullopt,
                  c.storedAutoShip)
            << c.defaultField << " / " << c.autoShipField;
    }
}

TEST(ProjectSettingsForm, PlaceholderFollowsTheTypedDefaultElseTheStoredOne) {
    const Project project = settingsProject();
    settingsRules::Form form = settingsRules::seeded(project, false);
    form.defaultBranch = "release";
    EXPECT_EQ(settingsRules::defaultBranchPlaceholder(form, project), "release");
    // Whitespace alone counts as nothing typed, so the stored branch shows again.
    form.defaultBranch = " \n";
    EXPECT_EQ(settingsRules::defaultBranchPlaceholder(form, project), "main");
}

TEST(ProjectSettingsForm, AProjectWithoutSandboxGainsTheDefaultOne) {
    const Project project = settingsProject();
    const settingsRules::Form form = settingsRules::seeded(project, false);
    // Taken by value, since the Project that saved() returns is gone at the end of this statement.
    const ProjectSandbox saved = *settingsRules::saved(project, project, form, false).sandbox;
    EXPECT_FALSE(saved.enabled);
    EXPECT_FALSE(saved.image);
    // 900 seconds is exactly 15 minutes, so this default passes through the form's whole minutes
    // unchanged.
    EXPECT_EQ(saved.idleTimeoutSeconds, 900);
    EXPECT_TRUE(saved.allowHostExec);
    EXPECT_FALSE(saved.perSessionContainers);

    // A Control project's sandbox is always on and never names an image.
    Project control = project;
    ProjectSandbox stored = sandboxWith(900);
    // The stored off switch and the image are both overruled for a Control project: seeded()
    // already shows the sandbox on, and saved() turns it on even after the form was switched off.
    // perSessionContainers is the counterpart, a setting that must come through as stored.
    stored.enabled = false;
    stored.image = "registry.example/custom:1";
    stored.perSessionContainers = true;
    control.sandbox = stored;
    settingsRules::Form controlForm = settingsRules::seeded(control, true);
    EXPECT_TRUE(controlForm.sandboxEnabled);
    controlForm.sandboxEnabled = false;
    const ProjectSandbox savedControl = *settingsRules::saved(control, control, controlForm, true).sandbox;
    EXPECT_TRUE(savedControl.enabled);
    EXPECT_FALSE(savedControl.image);
    EXPECT_TRUE(savedControl.perSessionContainers);
}

TEST(ProjectSettingsForm, BlankImageFallsBackToTheDefaultAndTextIsTrimmed) {
    Project project = settingsProject();
    project.sandbox = sandboxWith(900);
    project.sandbox->image = "old:1";
    settingsRules::Form form = settingsRules::seeded(project, false);
    // A blank image clears the stored old:1 instead of falling back to it, unlike a blank default
    // branch, which keeps the stored name.
    form.image = "   ";
    EXPECT_FALSE(settingsRules::saved(project, project, form, false).sandbox->image);
    form.image = " new:2 ";
    EXPECT_EQ(settingsRules::saved(project, project, form, false).sandbox->image, "new:2");
}

TEST(ProjectSettingsForm, TrunkSettingsSurviveOnlyOnControlProjects) {
    Project project = settingsProject();
    ProjectSkerrow skerrow;
    skerrow.enabled = true;
    skerrow.trunkBranch = "team/trunk";
    skerrow.prelandHook = "make check";
    skerrow.keepWarmIdleSeconds = 9;
    project.skerrow = skerrow;

    // Without the Control flag the trunk settings are dropped on saving, although the project
    // still carries them and has them enabled.
    EXPECT_FALSE(
        settingsRules::saved(project, project, settingsRules::seeded(project, false), false).skerrow);

    settingsRules::Form form = settingsRules::seeded(project, true);
    const std::optional<ProjectSkerrow> kept = settingsRules::saved(project, project, form, true).skerrow;
    // Dereferencing an empty optional is undefined behaviour, so the test has to stop here if
    // nothing was kept.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->trunkBranch, "team/trunk");
    EXPECT_EQ(kept->prelandHook, "make check");
    EXPECT_EQ(kept->keepWarmIdleSeconds, 9);

    // Switching the trunk off removes the whole block, so its branch, hook and keep-warm time go
    // with it.
    form.skerrowEnabled = false;
    EXPECT_FALSE(settingsRules::saved(project, project, form, true).skerrow);
}

TEST(ProjectSettingsForm, FieldsTheSheetDoesNotEditComeFromTheStoresCurrentCopy) {
    // The repository moved while the sheet was up: its new root must not be written back.
    const Project snapshot = settingsProject();
    Project moved = snapshot;
    moved.rootPath = "/elsewhere/web";
    moved.name = "Web (moved)";
    // The form is seeded from the older copy and saved over the newer one. The default branch
    // comes from the form, while name and root path come from the second argument.
    settingsRules::Form form = settingsRules::seeded(snapshot, false);
    form.defaultBranch = "dev";
    const Project saved = settingsRules::saved(snapshot, moved, form, false);
    EXPECT_EQ(saved.rootPath, "/elsewhere/web");
    EXPECT_EQ(saved.name, "Web (moved)");
    EXPECT_EQ(saved.defaultBranch.value, "dev");
    // A project gone from the store meanwhile is saved from the snapshot.
    EXPECT_EQ(settingsRules::saved(snapshot, std::nullopt, form, false).rootPath, "/repos/web");
}

// The trunk card: its toggle is held by the container service and by per-session containers,
// the detail rows need the trunk on and the toggle free, and the promote button waits for chats.
TEST(ProjectSettingsForm, TheTrunkCardFollowsTheServicePerSessionContainersAndRunningChats) {
    const Project snapshot = settingsProject();
    settingsRules::Form on = settingsRules::seeded(snapshot, true);
    on.skerrowEnabled = true;
    settingsRules::Form off = on;
    off.skerrowEnabled = false;
    const std::string serviceOff = "Turn on the container service in Settings \u2192 Sandbox to use skerrow.";
    const std::string perSession =
        "Unavailable with per-session containers \u2014 skerrow needs the shared primary container in this "
        "version.";
    const std::string idleCaption = "Squash everything currently on the trunk into your real branch as one "
                                    "commit. Trunk reaches your real branch only when you promote.";
    const std::string runningCaption = "Finish or stop this project's running chats before promoting.";
    struct Case {
        const char* what;
        settingsRules::Form form;
        settingsRules::SkerrowInputs inputs;
        bool toggleEnabled;
        std::string unavailable;
        bool details;
        std::string label;
        bool promoteEnabled;
        std::string caption;
    };
    // The inputs are, in order: service available, per-session containers, a chat running, a
    // promotion under way. Details need a free toggle and the trunk on, so turning the service off
    // hides them though the form says on. The promote button follows the last two inputs and not
    // the toggle, so it stays enabled with the trunk off. While promoting, the label is empty and
    // the caption is the idle one.
    const std::vector<Case> cases{
        {"available and on",
         on,
         {true, false, false, false},
         true,
         "",
         true,
         "Promote trunk \u2192 main",
         true,
         idleCaption},
        {"available and off",
         off,
         {true, false, false, false},
         true,
         "",
         false,
         "Promote trunk \u2192 main",
         true,
         idleCaption},
        {"service off, trunk on",
         on,
         {false, false, false, false},
         false,
         serviceOff,
         false,
         "Promote trunk \u2192 main",
         true,
         idleCaption},
        {"per-session wins over the service",
         on,
         {false, true, false, false},
         false,
         perSession,
         false,
         "Promote trunk \u2192 main",
         true,
         idleCaption},
        {"a chat runs",
         on,
         {true, false, true, false},
         true,
         "",
         true,
         "Promote trunk \u2192 main",
         false,
         runningCaption},
        {"promoting", on, {true, false, false, true}, true, "", true, "", false, idleCaption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const settingsRules::SkerrowCard card = settingsRules::skerrowCard(c.form, snapshot, c.inputs);
        EXPECT_EQ(card.toggleEnabled, c.toggleEnabled);
        EXPECT_EQ(card.unavailableCaption, c.unavailable);
        EXPECT_EQ(card.showsDetails, c.details);
        EXPECT_EQ(card.promoteLabel, c.label);
        EXPECT_EQ(card.promoteEnabled, c.promoteEnabled);
        EXPECT_EQ(card.promoteCaption, c.caption);
    }
    // The label follows the typed default branch, else the stored one.
    settingsRules::Form typed = on;
    typed.defaultBranch = " release ";
    // The braces set the service flag and leave the other inputs at their defaults.
    EXPECT_EQ(settingsRules::skerrowCard(typed, snapshot, {true}).promoteLabel,
              "Promote trunk \u2192 release");
    typed.defaultBranch = "  ";
    EXPECT_EQ(settingsRules::skerrowCard(typed, snapshot, {true}).promoteLabel, "Promote trunk \u2192 main");
    EXPECT_EQ(settingsRules::keepWarmLabel(4), "Release an idle file after 4s");
    EXPECT_EQ(settingsRules::idleLabel(333), "Stop container after 333 min idle");
}

TEST(ProjectSettingsForm, TheLocationCardOffersMoveAndConversionOnlyOutsideControl) {
    struct Case {
        bool controlled, service;
        settingsRules::LocationCard expected;
    };
    // Both captions come from the function under test, so the table below cannot notice a wrong
    // text; the checks on their opening words do that. What the table adds is that the service
    // flag leaves the caption alone.
    const std::string relocate = settingsRules::locationCard(false, true).caption;
    const std::string managed = settingsRules::locationCard(true, true).caption;
    EXPECT_TRUE(relocate.starts_with("Relocate this repo to a new folder"));
    EXPECT_TRUE(managed.starts_with("This repo is permanently managed by Morvane under ~/.morvane/control/"));
    EXPECT_EQ(relocate.find("iCloud"), std::string::npos) << "no service Linux lacks is named";
    // In a Control project the service makes no difference. Outside it, the service moves the
    // third and the last field in opposite directions, while the second stays true.
    const std::vector<Case> cases{
        {false, true, {false, true, true, relocate, false}},
        {false, false, {false, true, false, relocate, true}},
        {true, true, {true, false, false, managed, false}},
        {true, false, {true, false, false, managed, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsRules::locationCard(c.controlled, c.service), c.expected)
            << c.controlled << " " << c.service;
    EXPECT_EQ(settingsRules::convertDialogTitle("Web"), "Convert \u201cWeb\u201d to Morvane Control?");
    const std::string_view message = settingsRules::convertDialogMessage();
    // One search spans the end of a paragraph, the blank line and the start of the next, so it
    // fails if the break between them is lost as well as when the words change.
    EXPECT_NE(message.find("moved back.\n\n\u201cKeep a Copy\u201d clones"), std::string_view::npos);
}

} // namespace
} // namespace morvane
