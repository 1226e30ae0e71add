/*
 * Checks the project model: how its settings are coded as JSON, how blank or missing values fall
 * back to defaults, and which paths, sandbox and trunk state follow from them. Most tests build a
 * project from sampleProject, change one setting and compare the derived result, often from a
 * table of cases. Whether a project is controlled is decided from the file system, so those tests
 * run on a fixture that points HOME at a temporary folder. Elsewhere the flag is passed in
 * directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Leaves the optional fields unset, so each test adds just the ones it is about and can also see
// how their absence is handled.
Project sampleProject(std::string rootPath = "/Users/u/src/App") {
    Project p;
    p.id = ProjectID("p1");
    p.name = "App";
    p.rootPath = std::move(rootPath);
    p.defaultBranch = GitRef("main");
    // A quarter of a second has an exact binary representation, so a round trip can be compared
    // for equality.
    p.createdAt = Date::fromUnixSeconds(1714564800.25);
    return p;
}

// The image and the 60 seconds differ from the defaults of no image and 900, so a result that
// wrongly fell back to defaults would not compare equal.
ProjectSandbox sandboxWith(bool enabled, bool perSession = false) {
    ProjectSandbox s;
    s.enabled = enabled;
    s.image = "registry.example/custom:1";
    s.idleTimeoutSeconds = 60;
    s.allowHostExec = false;
    s.perSessionContainers = perSession;
    return s;
}

// ---------------------------------------------------------------------------------------------
// GitRef

TEST(GitRef, CodesAsObjectWithValueAndKeepsTextUntrimmed) {
    GitRef ref(" feature/x ");
    EXPECT_EQ(toJSONText(ref), R"({"value":" feature/x "})");
    EXPECT_EQ(fromJSONText<GitRef>(R"({"value":" feature/x "})"), ref);
    EXPECT_EQ(ref.description(), " feature/x ");
    // A bare string is not accepted as a shorthand for the object form.
    EXPECT_THROW(fromJSONText<GitRef>(R"("main")"), CodingError);
}

TEST(GitRef, CanonicallyEqualNamesHashAlike) {
    const GitRef precomposed("caf\xC3\xA9"); // é as one scalar
    const GitRef decomposed("cafe\xCC\x81"); // e + combining acute
    // The two names are 5 and 6 bytes long, so comparing bytes would tell them apart; equality has
    // to follow Unicode canonical equivalence. The hashes must then agree too, or equal names
    // could land in different buckets of a hash table.
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_EQ(std::hash<GitRef>{}(precomposed), std::hash<GitRef>{}(decomposed));
    // Case is not folded: branch names differing only in case stay distinct.
    EXPECT_NE(GitRef("main"), GitRef("Main"));
}

// ---------------------------------------------------------------------------------------------
// ProjectSandbox

TEST(ProjectSandbox, EmptyObjectDecodesToDefaults) {
    const auto s = fromJSONText<ProjectSandbox>("{}");
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.image.has_value());
    EXPECT_EQ(s.idleTimeoutSeconds, 900);
    EXPECT_FALSE(s.allowHostExec);
    EXPECT_FALSE(s.perSessionContainers);
}

// An explicit null counts as a missing key, but a value of another type is an error and is not
// converted: neither the text 900 nor the number 1 for a flag is accepted.
TEST(ProjectSandbox, NullKeysReadAsDefaultsAndWrongTypesFail) {
    const auto s = fromJSONText<ProjectSandbox>(R"({"enabled":null,"idleTimeoutSeconds":null,"image":null})");
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.idleTimeoutSeconds, 900);
    EXPECT_FALSE(s.image.has_value());
    for (const char* bad : {R"({"enabled":"yes"})", R"({"idleTimeoutSeconds":"900"})", R"({"image":3})",
                            R"({"perSessionContainers":1})", "[]"})
        EXPECT_THROW(fromJSONText<ProjectSandbox>(bad), CodingError) << bad;
}

TEST(ProjectSandbox, WritesEveryKeyButAnAbsentImage) {
    ProjectSandbox s;
    s.enabled = true;
    // Compared as exact text, with the keys in alphabetical order. image has no value and its key
    // is left out, not written as null.
    EXPECT_EQ(
        toJSONText(s),
        R"({"allowHostExec":false,"enabled":true,"idleTimeoutSeconds":900,"perSessionContainers":false})");
    const ProjectSandbox full = sandboxWith(true, true);
    EXPECT_EQ(toJSONText(full), R"({"allowHostExec":false,"enabled":true,"idleTimeoutSeconds":60,)"
                                R"("image":"registry.example/custom:1","perSessionContainers":true})");
    EXPECT_EQ(fromJSONText<ProjectSandbox>(toJSONText(full)), full);
}

TEST(ProjectSandbox, ResolvedImage) {
    struct Case {
        std::optional<std::string> image;
        std::string expected;
    };
    // Taken from the constant, so the cases hold when the default image changes.
    const std::string def(ProjectSandbox::defaultImage);
    const Case cases[] = {
        {std::nullopt, def},
        {"", def},
        {"   ", def},
        {" \t ", def},
        {" custom:1 ", " custom:1 "}, // kept exactly as stored
        {"\n", "\n"},                 // only spaces and tabs count as blank
    };
    for (const auto& c : cases) {
        ProjectSandbox s;
        s.image = c.image;
        EXPECT_EQ(s.resolvedImage(), c.expected) << c.image.value_or("<none>");
    }
}

TEST(ProjectSandbox, ImageReferencesShareOneRegistry) {
    const std::string def(ProjectSandbox::defaultImage);
    // The host is cut out of the default image, up to the first slash, so it is not written down
    // here; the other two references must use the same one.
    const std::string host = def.substr(0, def.find('/'));
    EXPECT_TRUE(def.ends_with("/trelbo/tavix-agent:26.07"));
    EXPECT_EQ(std::string(ProjectSandbox::legacyImage), host + "/trelbo/morvane-sandbox:v7");
    EXPECT_EQ(std::string(ProjectSandbox::kernelImage), host + "/trelbo/morvane-kernel:6.18.15-186");
}

// ---------------------------------------------------------------------------------------------
// ProjectSkerrow

TEST(ProjectSkerrow, EmptyObjectDecodesToDefaults) {
    const auto s = fromJSONText<ProjectSkerrow>("{}");
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.trunkBranch, "morvane/trunk");
    EXPECT_FALSE(s.prelandHook.has_value());
    EXPECT_EQ(s.keepWarmIdleSeconds, 4);
}

TEST(ProjectSkerrow, BlankTrunkBranchIsOnlySpacesAndTabs) {
    struct Case {
        const char* json;
        std::string expected;
    };
    // A blank name gives the default and anything else is kept unchanged. In the raw literals \t,
    // \n and \r are JSON escapes, which the decoder turns into control characters; the no-break
    // space is written as its two UTF-8 bytes in an ordinary literal.
    const Case cases[] = {
        {R"({"trunkBranch":""})", "morvane/trunk"},
        {R"({"trunkBranch":"   "})", "morvane/trunk"},
        {R"({"trunkBranch":" \t\t "})", "morvane/trunk"},
        {R"({"trunkBranch":null})", "morvane/trunk"},
        {R"({"trunkBranch":" trunk "})", " trunk "}, // untrimmed
        {R"({"trunkBranch":"\n"})", "\n"},           // a line break is not blank here
        {R"({"trunkBranch":" \r "})", " \r "},
        {"{\"trunkBranch\":\"\xC2\xA0\"}", "\xC2\xA0"}, // no-break space
        {R"({"trunkBranch":"release/next"})", "release/next"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromJSONText<ProjectSkerrow>(c.json).trunkBranch, c.expected) << c.json;
}

TEST(ProjectSkerrow, WritesEveryKeyButAnAbsentHookAndRoundTrips) {
    ProjectSkerrow s;
    EXPECT_EQ(toJSONText(s), R"({"enabled":false,"keepWarmIdleSeconds":4,"trunkBranch":"morvane/trunk"})");
    s.enabled = true;
    s.prelandHook = "make check";
    s.keepWarmIdleSeconds = 30;
    s.trunkBranch = "t";
    EXPECT_EQ(fromJSONText<ProjectSkerrow>(toJSONText(s)), s);
    // A fraction is refused, not rounded or cut to 1.
    EXPECT_THROW(fromJSONText<ProjectSkerrow>(R"({"keepWarmIdleSeconds":1.5})"), CodingError);
}

TEST(ProjectSkerrow, ResolvedPrelandHook) {
    struct Case {
        std::optional<std::string> hook;
        std::optional<std::string> expected;
    };
    // Unlike the image and the trunk branch, the hook is trimmed of spaces and tabs at both ends.
    // Line breaks are not trimmed, and a hook that is blank counts as none.
    const Case cases[] = {
        {std::nullopt, std::nullopt},   {"", std::nullopt},
        {"\t", std::nullopt},           {" \t ", std::nullopt},
        {" make check ", "make check"}, {"\tnpm test\t", "npm test"},
        {"\nmake\n", "\nmake\n"},
    };
    for (const auto& c : cases) {
        ProjectSkerrow s;
        s.prelandHook = c.hook;
        EXPECT_EQ(s.resolvedPrelandHook(), c.expected) << c.hook.value_or("<none>");
    }
}

// ---------------------------------------------------------------------------------------------
// Slug

TEST(Slug, Sanitize) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Letters are lowercased, ASCII digits kept, and runs of space, underscore, dot, slash or dash
    // become one dash, with none at either end; other characters vanish. "  Hello__World!! " loses
    // its leading spaces, turns __ into one dash and drops !!, giving hello-world. The accented
    // literals are split because c and d are hex digits and would otherwise be read as part of the
    // preceding escape.
    const Case cases[] = {
        {"My Project", "my-project"},
        {"  Hello__World!! ", "hello-world"},
        {"a.b/c", "a-b-c"},
        {"A+B Tool", "ab-tool"},
        {"a!b", "ab"},
        {"Rel 1.2", "rel-1-2"},
        {"\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB6"
         "d\xC3\xA9",
         "\xC3\xBCn\xC3\xAF"
         "c\xC3\xB6"
         "d\xC3\xA9"}, // Ünïcödé
        {"\xD0\x9F\xD1\x80\xD0\xB8 \xD0\x9C\xD0\xB8\xD1\x80",
         "\xD0\xBF\xD1\x80\xD0\xB8-\xD0\xBC\xD0\xB8\xD1\x80"},
        {"a\tb", "ab"},               // a tab is dropped, not a separator
        {"a - b", "a-b"},             // a run of separators is one dash
        {"a-!-b", "a-b"},             // a dropped character does not end the run
        {"x\xF0\x9F\x9A\x80y", "xy"}, // emoji
        {"--lead", "lead"},
        {"trail. ", "trail"},
        {"v2", "v2"},
        {"\xEF\xBC\x91", "repo"}, // a full-width digit is neither ASCII nor a letter
        {"", "repo"},
        {"---", "repo"},
        {"!!!", "repo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Slug::sanitize(c.input, "repo"), c.expected) << c.input;
    // The fallback is the caller's choice, used when nothing of the input is left.
    EXPECT_EQ(Slug::sanitize("", "chat"), "chat");
}

// ---------------------------------------------------------------------------------------------
// Derived paths

TEST(Project, DerivedPaths) {
    struct Case {
        std::string rootPath;
        std::optional<std::string> worktreeBase;
        std::string expectedWorktreeBase;
        std::string expectedTrunk;
    };
    // Without a worktree base, worktrees go below the project root. With one, the root's last
    // component is added as a slug, so My Repo.git becomes my-repo-git below /w. The trunk path
    // stays under the root with its name unchanged. A trailing slash makes no difference, and the
    // root / has no last component, so its slug is the fallback repo.
    const Case cases[] = {
        {"/Users/u/src/App", std::nullopt, "/Users/u/src/App/.morvane/worktrees",
         "/Users/u/src/App/.morvane/trunk"},
        {"/Users/u/src/App/", std::nullopt, "/Users/u/src/App/.morvane/worktrees",
         "/Users/u/src/App/.morvane/trunk"},
        {"/Users/u/src/App", "/Volumes/W/", "/Volumes/W/app", "/Users/u/src/App/.morvane/trunk"},
        {"/Users/u/src/App", "/Volumes/W", "/Volumes/W/app", "/Users/u/src/App/.morvane/trunk"},
        {"/Users/u/src/My Repo.git/", "/w", "/w/my-repo-git", "/Users/u/src/My Repo.git/.morvane/trunk"},
        {"/Users/u/src/!!!", "/Volumes/W", "/Volumes/W/repo", "/Users/u/src/!!!/.morvane/trunk"},
        {"/", "/w", "/w/repo", "/.morvane/trunk"},
    };
    for (const auto& c : cases) {
        Project p = sampleProject(c.rootPath);
        p.worktreeBase = c.worktreeBase;
        EXPECT_EQ(p.resolvedWorktreeBase(), c.expectedWorktreeBase) << c.rootPath;
        EXPECT_EQ(p.resolvedTrunkPath(), c.expectedTrunk) << c.rootPath;
    }
    EXPECT_EQ(sampleProject("/Users/u/src/App").repoSlug(), "app");
    EXPECT_EQ(sampleProject("/Users/u/src/!!!").repoSlug(), "repo");
}

TEST(Project, AutoShipBranchFallsBackToDefaultBranch) {
    Project p = sampleProject();
    EXPECT_EQ(p.resolvedAutoShipBranch(), GitRef("main"));
    p.autoShipBranch = GitRef("release");
    EXPECT_EQ(p.resolvedAutoShipBranch(), GitRef("release"));
    // Being archived follows from archivedAt having a value, whatever the date.
    EXPECT_FALSE(p.isArchived());
    p.archivedAt = Date::fromUnixSeconds(1);
    EXPECT_TRUE(p.isArchived());
}

// ---------------------------------------------------------------------------------------------
// Effective sandbox and trunk

TEST(Project, EffectiveSandbox) {
    Project p = sampleProject();

    // Not controlled: only stored, enabled settings apply.
    EXPECT_FALSE(p.effectiveSandbox(false).has_value());
    // Stored but disabled settings give the same answer as no settings at all when the project is
    // not controlled.
    p.sandbox = sandboxWith(false);
    EXPECT_FALSE(p.effectiveSandbox(false).has_value());
    p.sandbox = sandboxWith(true);
    EXPECT_EQ(p.effectiveSandbox(false), sandboxWith(true));

    // Controlled: always enabled, the stored details kept.
    p.sandbox = sandboxWith(false, true);
    // Stored as disabled, yet returned enabled; the image, the 60 seconds, the per-session flag
    // and the refusal of host exec are carried over.
    EXPECT_EQ(p.effectiveSandbox(true), sandboxWith(true, true));

    // Controlled without stored settings: the control defaults, host exec allowed.
    p.sandbox.reset();
    const auto effective = p.effectiveSandbox(true);
    ASSERT_TRUE(effective.has_value());
    EXPECT_TRUE(effective->enabled);
    EXPECT_FALSE(effective->image.has_value());
    EXPECT_EQ(effective->idleTimeoutSeconds, 900);
    // Differs from a plain ProjectSandbox, where host exec defaults to false.
    EXPECT_TRUE(effective->allowHostExec);
    EXPECT_FALSE(effective->perSessionContainers);
}

TEST(Project, TrunkNeedsControlAndTheSharedContainer) {
    struct Case {
        bool controlled;
        std::optional<bool> skerrowEnabled; // none: no stored trunk settings
        std::optional<bool> perSession;     // none: no stored sandbox settings
        bool shared;
        bool active;
    };
    // The container is shared when the project is controlled and does not ask for per-session
    // containers. The trunk is active when it is also enabled: in the third case it is enabled,
    // but per-session containers rule out sharing, so both results are false.
    const Case cases[] = {
        {true, true, std::nullopt, true, true},
        {true, true, false, true, true},
        {true, true, true, false, false},
        {true, false, std::nullopt, true, false},
        {true, std::nullopt, std::nullopt, true, false},
        {false, true, std::nullopt, false, false},
        {false, true, false, false, false},
    };
    for (const auto& c : cases) {
        Project p = sampleProject();
        // With no value the project keeps no trunk settings at all, which is a different input
        // from settings that are disabled.
        if (c.skerrowEnabled) {
            ProjectSkerrow s;
            s.enabled = *c.skerrowEnabled;
            p.skerrow = s;
        }
        // The sandbox is enabled here in either case, so the per-session flag alone makes the
        // difference.
        if (c.perSession) p.sandbox = sandboxWith(true, *c.perSession);
        EXPECT_EQ(p.usesSharedControlContainer(c.controlled), c.shared);
        EXPECT_EQ(p.skerrowActive(c.controlled), c.active);
    }
}

// The Control folder lies under the home folder; each case gets a home of its own.
class ControlFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it created.
        char pattern[] = "/tmp/morvane-home-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        // Copied before setenv, which may invalidate the pointer from getenv. An unset HOME leaves
        // the optional empty, and TearDown then unsets it again.
        if (const char* old = std::getenv("HOME")) oldHome_ = old;
        setenv("HOME", home_.c_str(), 1);
        control_ = home_ / ".morvane" / "control";
        fs::create_directories(control_ / "App");
    }
    void TearDown() override {
        if (oldHome_)
            setenv("HOME", oldHome_->c_str(), 1);
        else
            unsetenv("HOME");
        // The overload taking an error code does not throw, so a failed clean-up cannot turn into
        // a test failure.
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
    fs::path home_;
    fs::path control_;
    std::optional<std::string> oldHome_;
};

TEST_F(ControlFolder, ControlCheckResolvesLinksAndComparesWholeComponents) {
    // Shares the text prefix .morvane/control with the real folder, so a check on string prefixes
    // alone would wrongly accept it.
    fs::create_directories(home_ / ".morvane" / "control-other" / "App");
    fs::create_directories(home_ / "elsewhere");
    fs::create_symlink(control_ / "App", home_ / "link-to-app");
    fs::create_symlink(home_ / "elsewhere", control_ / "escape");

    struct Case {
        fs::path root;
        bool controlled;
    };
    // A root that does not exist yet is judged by its path, and the folder itself counts as
    // inside. The path with two .. steps leads to control-other and is outside. On macOS /tmp is
    // itself a link, so the folder and the root both need resolving before they are compared.
    const Case cases[] = {
        {control_ / "App", true},
        {control_, true},
        {control_ / "not-yet-cloned", true},
        {fs::path(control_.string() + "/"), true},
        {home_ / "link-to-app", true},
        {home_ / ".morvane" / "control-other" / "App", false},
        {home_ / ".morvane", false},
        {control_ / "App" / ".." / ".." / "control-other", false},
        {control_ / "escape", false}, // a link out of the folder is judged by where it leads
        {"/Users/u/src/App", false},
    };
    for (const auto& c : cases) {
        const Project p = sampleProject(c.root.string());
        EXPECT_EQ(isMorvaneControlled(p), c.controlled) << c.root;
    }
}

TEST_F(ControlFolder, SummaryOfControlledProjectWithoutStoredSandbox) {
    Project p = sampleProject((control_ / "App").string());
    ProjectSkerrow trunk;
    trunk.enabled = true;
    p.skerrow = trunk;

    const ProjectSummary summary(p, isMorvaneControlled(p));
    EXPECT_EQ(summary.id, ProjectID("p1"));
    EXPECT_EQ(summary.name, "App");
    EXPECT_TRUE(summary.isMorvaneControlled);
    // Controlled and without a stored per-session flag, so the shared container applies and the
    // enabled trunk is active.
    EXPECT_TRUE(summary.skerrowActive);
    EXPECT_FALSE(summary.sandboxed); // the stored flag, not the effective sandbox
    EXPECT_FALSE(summary.isRemote());
    EXPECT_TRUE(p.effectiveSandbox(isMorvaneControlled(p)).has_value());

    // Storing per-session containers reverses both results: the stored sandbox flag is now set,
    // and the trunk loses the shared container it needs.
    p.sandbox = sandboxWith(true, true);
    const ProjectSummary perSession(p, isMorvaneControlled(p));
    EXPECT_TRUE(perSession.sandboxed);
    EXPECT_FALSE(perSession.skerrowActive);
}

TEST(ProjectSummary, RowIDAndRemoteness) {
    ProjectSummary local(ProjectID("p1"), "App", false, false, false, std::nullopt, std::nullopt);
    // The prefix is the host id, or local when there is none, so one project id seen on two
    // machines gives two distinct rows.
    EXPECT_EQ(local.rowID(), "local-p1");
    EXPECT_FALSE(local.isRemote());
    ProjectSummary remote(ProjectID("p1"), "App", false, false, false, "h7", "Studio");
    EXPECT_EQ(remote.rowID(), "h7-p1");
    EXPECT_TRUE(remote.isRemote());
    EXPECT_NE(local, remote);

    ProjectSummary same = remote;
    EXPECT_EQ(std::hash<ProjectSummary>{}(same), std::hash<ProjectSummary>{}(remote));
    // The label counts towards equality, so summaries that differ only there are unequal although
    // their row ids match.
    same.hostLabel.reset();
    EXPECT_NE(same, remote);
}

// ---------------------------------------------------------------------------------------------
// Whole-project coding

TEST(Project, CodingRoundTripsAndLeavesOutAbsentFields) {
    Project minimal = sampleProject();
    const JSONValue json = toJSON(minimal);
    // Looking up a key gives a pointer, null when the key is missing, which is how absent fields
    // are told from present ones here.
    for (const char* key : {"id", "name", "rootPath", "defaultBranch", "setupPolicy", "createdAt"})
        EXPECT_NE(json[key], nullptr) << key;
    for (const char* key : {"autoShipBranch", "defaultBackend", "worktreeBase", "setupScript", "sandbox",
                            "skerrow", "archivedAt"})
        EXPECT_EQ(json[key], nullptr) << key;
    EXPECT_EQ(*json["id"], JSONValue("p1"));
    EXPECT_EQ(*json["defaultBranch"], JSONValue::object({{"value", "main"}}));
    EXPECT_EQ(fromJSON<Project>(json), minimal);

    Project full = minimal;
    full.autoShipBranch = GitRef("release");
    full.defaultBackend = BackendID::codexExec;
    full.worktreeBase = "/w";
    full.setupScript = "npm ci";
    full.setupPolicy = SetupPolicy::warn;
    full.sandbox = sandboxWith(true);
    // Default settings that are present must stay present after a round trip and not collapse into
    // an absent field.
    full.skerrow = ProjectSkerrow{};
    full.archivedAt = Date::fromUnixSeconds(1714600000.5);
    const JSONValue fullJSON = toJSON(full);
    EXPECT_EQ(*fullJSON["defaultBackend"], JSONValue("codexExec"));
    EXPECT_EQ(*fullJSON["setupPolicy"], JSONValue("warn"));
    EXPECT_EQ(fromJSON<Project>(fullJSON), full);
    // Guards against an equality that ignores the optional fields, which would make the round trip
    // checks pass without proving anything.
    EXPECT_NE(fromJSON<Project>(fullJSON), minimal);
}

TEST(Project, DecodingRequiresTheSixKeys) {
    const JSONValue json = toJSON(sampleProject());
    for (const char* key : {"id", "name", "rootPath", "defaultBranch", "setupPolicy", "createdAt"}) {
        // A fresh copy each time, so exactly one key is missing in every attempt.
        JSONValue without = json;
        without.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<Project>(without), CodingError) << key;
    }
    JSONValue badPolicy = json;
    // Policy names are case-sensitive: warn is a known value, Warn is an error and does not fall
    // back to a default.
    badPolicy.mutableObject()->set("setupPolicy", "Warn");
    EXPECT_THROW(fromJSON<Project>(badPolicy), CodingError);
}

} // namespace
} // namespace morvane
