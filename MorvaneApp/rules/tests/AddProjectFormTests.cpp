#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/AddProjectForm.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using namespace AddProjectForm;

constexpr std::string_view base = "/home/me/.morvane/control";

// A form as the user left it, for the tables below.
Fields fields(Mode mode, std::string name, std::string path, std::string url, bool control,
              std::string branch = "main") {
    Fields f;
    f.mode = mode;
    f.name = std::move(name);
    f.path = std::move(path);
    f.gitURL = std::move(url);
    f.morvaneControl = control;
    f.defaultBranch = std::move(branch);
    return f;
}

TEST(AddProjectForm, StartsOnNewWithControlOnlyWhenTheServiceMakesItTheDefault) {
    InMemorySettingsStore defaults;
    Fields fields = initialFields(defaults);
    EXPECT_EQ(fields, Fields{});
    EXPECT_EQ(fields.defaultBranch, "main");
    EXPECT_TRUE(fields.createGitRepo);
    EXPECT_FALSE(fields.morvaneControl);

    defaults.set(ContainerServiceSettings::controlByDefaultKey, true);
    EXPECT_FALSE(initialFields(defaults).morvaneControl) << "the service is off";
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    EXPECT_TRUE(initialFields(defaults).morvaneControl);

    EXPECT_EQ(segmentTitle(Mode::existing), "Existing");
    EXPECT_EQ(confirmTitle(Mode::create), "Create");
    EXPECT_EQ(confirmTitle(Mode::existing), "Add");
    EXPECT_EQ(confirmTitle(Mode::clone), "Clone");
}

TEST(AddProjectForm, ControlCountsOnlyWhereOfferedAskedForAndServed) {
    struct Case {
        Mode mode;
        bool asked, service, inEffect;
    };
    for (const Case& c : std::vector<Case>{
             {Mode::create, true, true, true},
             {Mode::clone, true, true, true},
             {Mode::existing, true, true, false},
             {Mode::create, true, false, false},
             {Mode::create, false, true, false},
         }) {
        Fields fields;
        fields.mode = c.mode;
        fields.morvaneControl = c.asked;
        EXPECT_EQ(controlInEffect(fields, c.service), c.inEffect)
            << segmentTitle(c.mode) << c.asked << c.service;
    }
}

TEST(AddProjectForm, PreviewsTheFolderThatWillBeUsed) {
    struct Case {
        Fields fields;
        bool service;
        Preview preview;
    };
    for (const Case& c : std::vector<Case>{
             {fields(Mode::create, "My App", "", "", true),
              true,
              {"Destination: /home/me/.morvane/control/my-app", false, false, true}},
             {fields(Mode::create, "My App", "/tmp/work", "", false),
              true,
              {"Creates: /tmp/work/my-app", true, true, false}},
             {fields(Mode::create, "!!!", "/tmp/work", "", false),
              false,
              {"Creates: /tmp/work/project", true, true, false}},
             // Control asked for while the service is off: the folder row and no destination.
             {fields(Mode::create, "My App", "/tmp/work", "", true),
              false,
              {"Creates: /tmp/work/my-app", true, true, false}},
             {fields(Mode::create, "My App", "", "", false), false, {"", true, true, false}},
             {fields(Mode::create, "", "/tmp/work", "", false), false, {"", true, true, false}},
             // As typed: no tilde expansion, spaces kept.
             {fields(Mode::create, "app", " ~/work ", "", false),
              false,
              {"Creates:  ~/work /app", true, true, false}},
             {fields(Mode::clone, "", "", "git@host:team/app.git", true),
              true,
              {"Destination: /home/me/.morvane/control/app", false, false, false}},
             {fields(Mode::clone, "", "", "https://host/team/app.git//", true),
              true,
              {"Destination: /home/me/.morvane/control/app", false, false, false}},
             {fields(Mode::clone, "", "", "https://host/team/app.git", false),
              true,
              {"", true, false, false}},
             {fields(Mode::existing, "x", "/tmp/x", "", true), true, {"", true, false, false}},
         })
        EXPECT_EQ(preview(c.fields, c.service, base), c.preview) << c.fields.name << c.fields.gitURL;
}

TEST(AddProjectForm, CanSubmitOnceTheModesValuesAreThere) {
    struct Case {
        Fields fields;
        bool service, cloning, expected;
    };
    for (const Case& c : std::vector<Case>{
             {fields(Mode::create, "app", "/tmp", "", false), false, false, true},
             {fields(Mode::create, "  \t", "/tmp", "", false), false, false, false},
             {fields(Mode::create, "\n", "/tmp", "", false), false, false, true}, // not trimmed of newlines
             {fields(Mode::create, "app", "", "", false), false, false, false},
             {fields(Mode::create, "app", "", "", true), true, false, true},
             {fields(Mode::create, "app", "", "", true), false, false, false},     // Control out of effect
             {fields(Mode::create, "app", "/tmp", "", false), false, true, false}, // a clone runs
             {fields(Mode::existing, " ", "/tmp/x", "", false), false, false, true},
             {fields(Mode::existing, "", "/tmp/x", "", false), false, false, false},
             {fields(Mode::existing, "x", "", "", false), false, false, false},
             {fields(Mode::existing, "x", "/tmp/x", "", false, ""), false, false, false},
             {fields(Mode::existing, "x", "/tmp/x", "", true), false, true, false},
             {fields(Mode::clone, "", "/tmp", "https://h/a.git", false), false, false, true},
             {fields(Mode::clone, "", "", "https://h/a.git", true), true, false, true},
             {fields(Mode::clone, "", "", "https://h/a.git", false), true, false, false},
             {fields(Mode::clone, "", "/tmp", " ", false), false, false, false},
         })
        EXPECT_EQ(canSubmit(c.fields, c.service, c.cloning), c.expected)
            << segmentTitle(c.fields.mode) << " [" << c.fields.name << "] [" << c.fields.path << "] "
            << c.service << c.cloning;
}

TEST(AddProjectForm, SubmissionCallsTheModesOperationWithTheValuesAsTyped) {
    Fields fields;
    fields.name = " My App ";
    fields.path = "/tmp/work";
    fields.gitURL = "https://h/a.git";
    fields.createGitRepo = false;
    fields.morvaneControl = true;
    EXPECT_EQ(submission(fields, true), Submission(CreateCall{" My App ", std::nullopt, true, false}));
    EXPECT_EQ(submission(fields, false), Submission(CreateCall{" My App ", "/tmp/work", false, false}));
    fields.mode = Mode::clone;
    EXPECT_EQ(submission(fields, true),
              Submission(CloneCall{" My App ", "https://h/a.git", true, std::nullopt}));
    EXPECT_EQ(submission(fields, false),
              Submission(CloneCall{" My App ", "https://h/a.git", false, "/tmp/work"}));
    fields.mode = Mode::existing;
    fields.defaultBranch = "trunk";
    EXPECT_EQ(submission(fields, true), Submission(AddCall{" My App ", "/tmp/work", "trunk"}));
}

TEST(AddProjectForm, AChosenOrTypedFolderNamesOnlyAnUnnamedExistingProject) {
    Fields fields;
    fields.mode = Mode::existing;
    chooseFolder(fields, "/Users/me/dev/tool");
    EXPECT_EQ(fields.path, "/Users/me/dev/tool");
    EXPECT_EQ(fields.name, "tool");
    EXPECT_TRUE(canSubmit(fields, false, false)) << "Add is ready once the folder names the project";
    chooseFolder(fields, "/Users/me/dev/other/");
    EXPECT_EQ(fields.path, "/Users/me/dev/other/");
    EXPECT_EQ(fields.name, "tool") << "a name filled in from the first folder stays";

    // Typed or pasted, character by character, the path names the project as it goes.
    Fields typed;
    typed.mode = Mode::existing;
    for (const char* path : {"/", "/srv", "/srv/", "/srv/app"})
        editPath(typed, path);
    EXPECT_EQ(typed.name, "app");
    EXPECT_TRUE(canSubmit(typed, false, false));
    editPath(typed, "/");
    EXPECT_EQ(typed.name, "") << "no folder, no name";
    EXPECT_FALSE(canSubmit(typed, false, false));
    // Once the typing of the path is over, the name it filled in is left alone by a later path,
    // typed or chosen.
    editPath(typed, "/srv/app");
    finishPathEdit(typed);
    editPath(typed, "/srv/other");
    EXPECT_EQ(typed.name, "app") << "a second typed path";
    chooseFolder(typed, "/srv/third");
    EXPECT_EQ(typed.name, "app") << "a chosen folder after a typed one";
    // A chosen folder's name is a filled name too: typing a path afterwards leaves it.
    Fields chosen;
    chosen.mode = Mode::existing;
    chooseFolder(chosen, "/srv/tool");
    editPath(chosen, "/srv/toolkit");
    EXPECT_EQ(chosen.name, "tool") << "a typed path after a chosen folder";

    // A name the user typed stays.
    editName(fields, "My tool");
    chooseFolder(fields, "/Users/me/dev/third");
    editPath(fields, "/Users/me/dev/fourth");
    EXPECT_EQ(fields.name, "My tool") << "a typed name stays";
    editName(fields, "");
    editPath(fields, "/Users/me/dev/fifth");
    EXPECT_EQ(fields.name, "fifth") << "a name typed away is filled in again";

    for (Mode mode : {Mode::create, Mode::clone}) {
        Fields other;
        other.mode = mode;
        chooseFolder(other, "/Users/me/dev/tool");
        EXPECT_EQ(other.path, "/Users/me/dev/tool");
        EXPECT_EQ(other.name, "");
    }
    Fields cancelled;
    cancelled.path = "/kept";
    chooseFolder(cancelled, "");
    EXPECT_EQ(cancelled.path, "/kept");
}

} // namespace
} // namespace morvane
