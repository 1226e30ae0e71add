#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneAppRules/ProjectSettingsForm.h"

namespace morvane {
namespace {

namespace settingsRules = ProjectSettings;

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
    form.defaultBranch = " \n";
    EXPECT_EQ(settingsRules::defaultBranchPlaceholder(form, project), "main");
}

TEST(ProjectSettingsForm, AProjectWithoutSandboxGainsTheDefaultOne) {
    const Project project = settingsProject();
    const settingsRules::Form form = settingsRules::seeded(project, false);
    const ProjectSandbox saved = *settingsRules::saved(project, project, form, false).sandbox;
    EXPECT_FALSE(saved.enabled);
    EXPECT_FALSE(saved.image);
    EXPECT_EQ(saved.idleTimeoutSeconds, 900);
    EXPECT_TRUE(saved.allowHostExec);
    EXPECT_FALSE(saved.perSessionContainers);

    // A Control project's sandbox is always on and never names an image.
    Project control = project;
    ProjectSandbox stored = sandboxWith(900);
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

    EXPECT_FALSE(
        settingsRules::saved(project, project, settingsRules::seeded(project, false), false).skerrow);

    settingsRules::Form form = settingsRules::seeded(project, true);
    const std::optional<ProjectSkerrow> kept = settingsRules::saved(project, project, form, true).skerrow;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->trunkBranch, "team/trunk");
    EXPECT_EQ(kept->prelandHook, "make check");
    EXPECT_EQ(kept->keepWarmIdleSeconds, 9);

    form.skerrowEnabled = false;
    EXPECT_FALSE(settingsRules::saved(project, project, form, true).skerrow);
}

TEST(ProjectSettingsForm, FieldsTheSheetDoesNotEditComeFromTheStoresCurrentCopy) {
    // The repository moved while the sheet was up: its new root must not be written back.
    const Project snapshot = settingsProject();
    Project moved = snapshot;
    moved.rootPath = "/elsewhere/web";
    moved.name = "Web (moved)";
    settingsRules::Form form = settingsRules::seeded(snapshot, false);
    form.defaultBranch = "dev";
    const Project saved = settingsRules::saved(snapshot, moved, form, false);
    EXPECT_EQ(saved.rootPath, "/elsewhere/web");
    EXPECT_EQ(saved.name, "Web (moved)");
    EXPECT_EQ(saved.defaultBranch.value, "dev");
    // A project gone from the store meanwhile is saved from the snapshot.
    EXPECT_EQ(settingsRules::saved(snapshot, std::nullopt, form, false).rootPath, "/repos/web");
}

} // namespace
} // namespace morvane
