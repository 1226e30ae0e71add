// Registering projects with real git: adopting a checkout, cloning (into a folder or the Control
// folder), creating a folder with or without a repository, every refusal with its sentence, and
// saving edited settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppStoreProjectRigSupport.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Store/MetadataStoreStub.h"
#include "Support/GitDaemon.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ProjectRig;
using testing::ProjectRigOptions;
using testing::ScopedHome;
using testing::storedProject;
namespace settings = ContainerServiceSettings;

using Registration = std::function<asio::awaitable<std::optional<Project>>(AppStore&)>;

std::string git(const std::vector<std::string>& arguments, const fs::path& folder) {
    return GitRunner("git").checked(arguments, folder.string());
}

std::vector<std::string> projectIDs(const std::vector<Project>& projects) {
    std::vector<std::string> ids;
    for (const auto& p : projects)
        ids.push_back(p.id.rawValue());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Every path below `root`, to see that a refusal left nothing behind.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code error;
    if (!fs::exists(root, error)) return out;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error) break;
        out.insert(it->path().string());
    }
    return out;
}

class ProjectRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // A source repository on "trunk" with a second branch, and a bare copy of it.
        fs::create_directories(source);
        git({"init", "-b", "trunk"}, source);
        git({"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "--allow-empty", "-m",
             "first"},
            source);
        git({"branch", "feature"}, source);
        git({"clone", "--bare", source.string(), bare.string()}, work);
        daemon.emplace(work);
    }

    std::optional<Project> registration(const Registration& op) { return rig.result(op(*rig.store)); }
    std::optional<std::string> lastError() {
        return rig.read([](AppStore& s) { return s.lastError(); });
    }
    std::vector<Project> projects() {
        return rig.read([](AppStore& s) { return s.projects(); });
    }
    void expectNewProject(const Project& p, const std::string& name, const fs::path& root,
                          const GitRef& branch) {
        EXPECT_FALSE(p.id.rawValue().empty());
        EXPECT_EQ(p.name, name);
        EXPECT_EQ(p.rootPath, root.string());
        EXPECT_EQ(p.defaultBranch, branch);
        EXPECT_EQ(p.autoShipBranch, std::nullopt);
        EXPECT_EQ(p.defaultBackend, BackendID::claudeCode);
        EXPECT_EQ(p.worktreeBase, std::nullopt);
        EXPECT_EQ(p.setupScript, std::nullopt);
        EXPECT_EQ(p.setupPolicy, SetupPolicy::block);
        EXPECT_EQ(p.createdAt, Date::fromReferenceSeconds(800000000));
        EXPECT_EQ(p.archivedAt, std::nullopt);
        // Registered, stored and listed.
        const auto listed = projects();
        EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end());
        const auto stored = rig.database->loadProjects();
        EXPECT_NE(std::find(stored.begin(), stored.end(), p), stored.end());
    }
    void turnOnDefaults() {
        settings::enableService(rig.defaults);
        rig.defaults.set(settings::sandboxByDefaultKey, true);
        rig.defaults.set(settings::skerrowByDefaultKey, true);
    }
    static ProjectSandbox defaultSandbox() {
        ProjectSandbox s;
        s.enabled = true;
        s.image = std::nullopt;
        s.idleTimeoutSeconds = 900;
        s.allowHostExec = true;
        s.perSessionContainers = false;
        return s;
    }
    static ProjectSkerrow defaultSkerrow() {
        ProjectSkerrow s;
        s.enabled = true;
        s.trunkBranch = "morvane/trunk";
        s.prelandHook = std::nullopt;
        s.keepWarmIdleSeconds = 4;
        return s;
    }

    ScopedHome home;
    ProjectRig rig;
    fs::path work = rig.dir.path;
    fs::path source = work / "src";
    fs::path bare = work / "remote" / "tool.git";
    // Typed URLs may use only network transports, so the sources are served over git://.
    std::optional<testing::GitDaemon> daemon;
    std::string bareURL() const { return daemon->url("remote/tool.git"); }
    std::string sourceURL() const { return daemon->url("src"); }
};

// ---------------------------------------------------------------------------------------------
// Cloning

TEST_F(ProjectRegistration, ClonesAGitURLIntoAFolderOnTheBranchGitReports) {
    struct Case {
        const char* what;
        std::string name;
        std::string url;
        std::optional<GitRef> branch;
        std::string expectedName;
        std::string folder;
        GitRef expectedBranch;
    };
    const std::vector<Case> cases{
        {"bare repository, name and URL padded", "  My Tool \n", "  " + bareURL() + "\n", std::nullopt,
         "My Tool", "tool", GitRef("trunk")},
        {"checkout, no name", "", sourceURL(), std::nullopt, "src", "src", GitRef("trunk")},
        {"requested branch", "Feature", bareURL(), GitRef("feature"), "Feature", "tool", GitRef("feature")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path parent = work / ("into-" + std::to_string(++n));
        const auto project = registration([&](AppStore& s) {
            return s.projectRegistry().addClonedProject(c.name, c.url, false, "  " + parent.string() + " ",
                                                        c.branch);
        });
        ASSERT_TRUE(project) << lastError().value_or("");
        expectNewProject(*project, c.expectedName, parent / c.folder, c.expectedBranch);
        EXPECT_EQ(project->sandbox, std::nullopt);
        EXPECT_EQ(project->skerrow, std::nullopt);
        EXPECT_EQ(git({"log", "-1", "--format=%s"}, parent / c.folder), "first");
        EXPECT_FALSE(rig.read([](AppStore& s) { return s.projectRegistry().cloning(); }));
    }
}

TEST_F(ProjectRegistration, ClonesIntoControlTakeTheNextFreeNameWithTheDefaultsOfNewProjects) {
    turnOnDefaults();
    std::vector<fs::path> roots;
    for (int i = 0; i < 2; ++i) {
        // The destination parent is ignored for Control.
        const auto project = registration([&](AppStore& s) {
            return s.projectRegistry().addClonedProject("", bareURL(), true, "/nonexistent", std::nullopt);
        });
        ASSERT_TRUE(project) << lastError().value_or("");
        EXPECT_EQ(project->sandbox, defaultSandbox());
        EXPECT_EQ(project->skerrow, defaultSkerrow());
        EXPECT_EQ(project->name, "tool");
        roots.push_back(project->rootPath);
    }
    EXPECT_EQ(roots, (std::vector<fs::path>{home.control() / "tool", home.control() / "tool-2"}));
    EXPECT_TRUE(fs::exists(home.control() / "tool-2" / ".git"));
    EXPECT_TRUE(rig.read([](AppStore& s) { return s.guests().containerServiceLockedOn(); }));
}

TEST_F(ProjectRegistration, ASecondCloneWhileOneRunsReturnsNothingAndSaysNothing) {
    // Only the main loop runs until the end: the first clone stays on the blocking loop.
    auto first = rig.start(rig.store->projectRegistry().addClonedProject("", sourceURL(), false,
                                                                         work.string() + "/a", std::nullopt));
    bool cloning = false;
    rig.onMainOnly([&] {
        cloning = rig.store->projectRegistry().cloning();
        rig.store->setLastError("earlier");
    });
    ASSERT_TRUE(cloning);
    ASSERT_FALSE(*first);

    auto second = rig.start(rig.store->projectRegistry().addClonedProject(
        "", sourceURL(), false, work.string() + "/b", std::nullopt));
    rig.drainMainOnly();
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, std::nullopt);
    std::optional<std::string> said;
    rig.onMainOnly([&] { said = rig.store->lastError(); });
    EXPECT_EQ(said, "earlier");
    EXPECT_FALSE(fs::exists(work / "b"));

    rig.drain();
    ASSERT_TRUE(*first && **first);
    EXPECT_EQ((**first)->rootPath, (work / "a" / "src").string());
    EXPECT_FALSE(rig.read([](AppStore& s) { return s.projectRegistry().cloning(); }));
}

TEST_F(ProjectRegistration, OnlyNetworkTransportsCloneEvenWhereGitConfigAllowsTheRest) {
    // The user's configuration allows every transport; the typed URL still may not use them.
    git({"config", "--global", "protocol.allow", "always"}, work);
    git({"config", "--global", "protocol.ext.allow", "always"}, work);
    const fs::path marker = work / "ran";
    const fs::path parent = work / "clones";
    struct Case {
        const char* what;
        std::string url;
    };
    const std::vector<Case> cases{
        {"a command run by ext::", "ext::sh -c touch% " + marker.string()},
        {"a file URL", "file://" + bare.string()},
        {"a plain path", source.string()},
        {"a relative path", "../src"},
        {"plain http", "http://127.0.0.1:1/tool.git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto project = registration([&](AppStore& s) {
            return s.projectRegistry().addClonedProject("", c.url, false, parent.string(), std::nullopt);
        });
        EXPECT_EQ(project, std::nullopt);
        EXPECT_EQ(lastError(),
                  "Can't clone \u201c" + c.url + "\u201d: only an https, ssh or git URL can be cloned.");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(tree(parent).empty());
        EXPECT_TRUE(projects().empty());
    }
    // The same configuration, a git:// URL: cloned.
    ASSERT_TRUE(registration([&](AppStore& s) {
        return s.projectRegistry().addClonedProject("", bareURL(), false, parent.string(), std::nullopt);
    })) << lastError().value_or("");
}

TEST_F(ProjectRegistration, AFailedCloneNamesItsURLWithoutTheCredentialsItCarries) {
    const fs::path parent = work / "clones";
    struct Case {
        std::string url;
        std::string secret;
    };
    // Nothing listens on port 1 of the loopback, so each clone fails at once.
    const std::vector<Case> cases{
        {"https://alice:s3cret-pass@127.0.0.1:1/team/repo.git", "s3cret-pass"},
        {"https://ghp_tokenAsUser@127.0.0.1:1/team/repo.git", "ghp_tokenAsUser"},
        {"-https://alice:s3cret-pass@127.0.0.1:1/team/repo.git", "s3cret-pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(registration([&](AppStore& s) {
                      return s.projectRegistry().addClonedProject("", c.url, false, parent.string(),
                                                                  std::nullopt);
                  }),
                  std::nullopt);
        const std::string said = lastError().value_or("");
        EXPECT_TRUE(
            said.starts_with(c.url.front() == '-' ? "Clone failed: " : "Clone failed: \u201chttps://"))
            << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << "one sentence: " << said;
        EXPECT_NE(said.find("127.0.0.1:1/team/repo.git"), std::string::npos) << said;
        EXPECT_EQ(said.find(c.secret), std::string::npos) << said;
    }
}

// ---------------------------------------------------------------------------------------------
// Creating and adopting

TEST_F(ProjectRegistration, CreatesAFolderWithOrWithoutAFreshRepository) {
    struct Case {
        const char* what;
        std::string name;
        bool control;
        bool initGitRepo;
        std::string expectedName;
        fs::path root;
        bool repository;
    };
    const std::vector<Case> cases{
        {"with a repository", "  Web App \n", false, true, "Web App", work / "web-app", true},
        {"without one", "Notes", false, false, "Notes", work / "notes", false},
        {"a name of punctuation", "!!!", false, false, "!!!", work / "project", false},
        {"in Control, always a repository", "Web App", true, false, "Web App", home.control() / "web-app",
         true},
        {"in Control, name taken", "Web App", true, true, "Web App", home.control() / "web-app-2", true},
    };
    settings::enableService(rig.defaults);
    rig.defaults.set(settings::skerrowByDefaultKey, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto project = registration([&](AppStore& s) {
            return s.projectRegistry().createProject(c.name, " " + work.string(), c.control, c.initGitRepo);
        });
        ASSERT_TRUE(project) << lastError().value_or("");
        expectNewProject(*project, c.expectedName, c.root, GitRef("main"));
        EXPECT_TRUE(fs::is_directory(c.root));
        EXPECT_EQ(project->skerrow, c.control ? std::optional(defaultSkerrow()) : std::nullopt);
        EXPECT_EQ(fs::exists(c.root / ".git"), c.repository);
        if (!c.repository) continue;
        EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}, c.root), "main");
        EXPECT_EQ(git({"log", "--format=%s"}, c.root), "Initial commit");
    }
}

TEST_F(ProjectRegistration, AdoptsACheckoutAsWrittenAndAgainOnceItsOldProjectIsArchived) {
    turnOnDefaults();
    Project old = storedProject("old", "Old", source.string());
    old.archivedAt = Date::fromReferenceSeconds(500);
    rig.database->saveProject(old);
    rig.run(rig.store->loadProjects());
    fs::create_directory_symlink(source, work / "link");

    const auto project = registration([&](AppStore& s) {
        return s.projectRegistry().addProject("My Src", (work / "link").string(), GitRef("trunk"));
    });
    ASSERT_TRUE(project) << lastError().value_or("");
    expectNewProject(*project, "My Src", work / "link", GitRef("trunk"));
    EXPECT_EQ(project->sandbox, defaultSandbox());
    EXPECT_EQ(project->skerrow, std::nullopt) << "outside Control no trunk is set up";

    fs::create_directories(home.control() / "kept");
    const auto controlled = registration([&](AppStore& s) {
        return s.projectRegistry().addProject("Kept", (home.control() / "kept").string(), GitRef("main"));
    });
    ASSERT_TRUE(controlled);
    EXPECT_EQ(controlled->skerrow, defaultSkerrow());
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(ProjectRegistration, EachRefusalSaysWhyAndChangesNothingElse) {
    const fs::path alpha = work / "alpha";
    fs::create_directories(alpha);
    fs::create_directory_symlink(alpha, work / "alpha-link");
    std::ofstream(work / "a-file") << "x";
    rig.database->saveProject(storedProject("alpha", "Alpha", alpha.string()));
    // Registered where nothing is yet: the clash check compares such a path as written.
    rig.database->saveProject(storedProject("ghost", "Ghost", (home.control() / "tool").string()));
    rig.database->saveProject(storedProject("planned", "Planned", (work / "planned").string()));
    rig.run(rig.store->loadProjects());
    fs::create_directories(alpha / "inner");
    fs::create_directories(work / "fresh");
    fs::create_directories(home.control());
    const auto before = projectIDs(projects());
    const auto quoteOf = [](const fs::path& p) { return "\u201c" + p.string() + "\u201d"; };

    struct Case {
        const char* what;
        Registration op;
        std::string sentence;
        bool prefixOnly = false;
        std::function<void()> setUp = {};
    };
    const auto clone = [](std::string url, std::optional<std::string> parent, bool control = false) {
        return [=](AppStore& s) {
            return s.projectRegistry().addClonedProject("", url, control, parent, std::nullopt);
        };
    };
    const auto adopt = [](std::string name, fs::path root) {
        return
            [=](AppStore& s) { return s.projectRegistry().addProject(name, root.string(), GitRef("main")); };
    };
    const auto create = [](std::string name, std::optional<std::string> parent, bool control = false) {
        return [=](AppStore& s) { return s.projectRegistry().createProject(name, parent, control, true); };
    };
    const std::vector<Case> cases{
        {"a link to an active project's root",
         [&](AppStore& s) {
             return s.projectRegistry().addProject("Again", (work / "alpha-link").string(), GitRef("main"));
         },
         "\u201cAlpha\u201d already uses that repository."},
        {"an active project's root with a trailing slash",
         [&](AppStore& s) {
             return s.projectRegistry().addProject("Again", alpha.string() + "/", GitRef("main"));
         },
         "\u201cAlpha\u201d already uses that repository."},
        {"a blank name to adopt", adopt(" \t", work / "fresh"), "Enter a name for the project."},
        {"no folder to adopt", adopt("Fresh", " "), "Choose the project's folder."},
        {"a folder that does not exist", adopt("Fresh", work / "missing"),
         "Can't add: " + quoteOf(work / "missing") + " does not exist."},
        {"a file to adopt", adopt("Fresh", work / "a-file"),
         "Can't add: " + quoteOf(work / "a-file") + " is not a folder."},
        {"the Control folder", adopt("Control", home.control()),
         "The Morvane Control folder holds every Control project \u2014 add one of the projects inside it "
         "instead."},
        {"a folder inside a project", adopt("Inner", alpha / "inner"),
         "That folder is inside \u201cAlpha\u201d."},
        {"a folder holding a project", adopt("Work", work), "\u201cAlpha\u201d is inside that folder."},
        {"a clone into a project", clone(sourceURL(), alpha.string()),
         "That folder is inside \u201cAlpha\u201d."},
        {"a new folder inside a project", create("New", alpha.string()),
         "That folder is inside \u201cAlpha\u201d."},
        {"a blank URL", clone(" \n\t", work.string()), "Enter a git URL to clone."},
        {"a URL starting with -", clone("--upload-pack=touch /tmp/x", work.string()),
         "Clone failed: \u201c--upload-pack=touch /tmp/x\u201d is not a git URL."},
        {"no folder to clone into", clone(sourceURL(), std::nullopt),
         "Choose a folder to clone into, or enable Morvane Control."},
        {"a blank folder to clone into", clone(sourceURL(), "  \n"),
         "Choose a folder to clone into, or enable Morvane Control."},
        {"a clone destination that exists", clone("https://example.invalid/team/alpha.git", work.string()),
         "Can't clone: " + quoteOf(alpha) + " already exists."},
        {"a Control clone into a registered location", clone(bareURL(), std::nullopt, true),
         "\u201cGhost\u201d already uses that location."},
        {"a URL that fails", clone(daemon->url("missing.git"), work.string()),
         "Clone failed: \u201c" + daemon->url("missing.git") + "\u201d: remote error: ", true},
        {"a blank name", create(" \n", work.string()), "Enter a name for the project."},
        {"Control without the container service", create("New", std::nullopt, true),
         "Morvane Control needs the container service \u2014 enable it in Settings \u2192 Sandbox first.",
         false, [&] { rig.defaults.remove(settings::serviceEnabledKey); }},
        {"no parent folder", create("New", std::nullopt), "Choose a parent folder for the new project."},
        {"a blank parent folder", create("New", " "), "Choose a parent folder for the new project."},
        {"a new folder that exists", create("Alpha", work.string()),
         "Can't create: " + quoteOf(alpha) + " already exists."},
        {"a new folder at a registered location", create("Planned", work.string()),
         "\u201cPlanned\u201d already uses that location."},
        {"a folder that cannot be made", create("New", (work / "a-file").string()),
         "Couldn't create the project folder: ", true},
    };
    const auto storedBefore = projectIDs(rig.database->loadProjects());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setUp) c.setUp();
        const auto workBefore = tree(work);
        const auto controlBefore = tree(home.control());
        rig.onMain([&] { rig.store->setLastError(std::nullopt); });
        EXPECT_EQ(registration(c.op), std::nullopt);
        const std::string said = lastError().value_or("(nothing)");
        if (c.prefixOnly)
            EXPECT_TRUE(said.starts_with(c.sentence)) << said;
        else
            EXPECT_EQ(said, c.sentence);
        EXPECT_EQ(projectIDs(projects()), before);
        EXPECT_EQ(projectIDs(rig.database->loadProjects()), storedBefore);
        EXPECT_FALSE(rig.read([](AppStore& s) { return s.projectRegistry().cloning(); }));
        EXPECT_EQ(tree(work), workBefore);
        EXPECT_EQ(tree(home.control()), controlBefore);
    }
}

// A metadata store whose writes fail and whose reads are counted.
class FailingWrites final : public testing::MetadataStoreStub {
public:
    void saveProject(const Project&) override { throw std::runtime_error("disk full"); }
    std::vector<Project> loadProjects() override {
        ++loads;
        return {};
    }
    int loads = 0;
};

class FailedWrite : public ::testing::Test {
protected:
    ScopedHome home;
    std::shared_ptr<FailingWrites> database = std::make_shared<FailingWrites>();
    ProjectRig rig{ProjectRigOptions{.database = database}};
    fs::path work = rig.dir.path;
};

TEST_F(FailedWrite, LeavesNoClonedOrCreatedFolderAndKeepsAnAdoptedCheckout) {
    const fs::path source = work / "src";
    fs::create_directories(source);
    git({"init", "-b", "main"}, source);
    const testing::GitDaemon daemon(work);
    struct Case {
        const char* what;
        Registration op;
        fs::path folder;
        bool kept;
    };
    const std::vector<Case> cases{
        {"adopt",
         [&](AppStore& s) { return s.projectRegistry().addProject("Src", source.string(), GitRef("main")); },
         source, true},
        {"clone",
         [&](AppStore& s) {
             return s.projectRegistry().addClonedProject("", daemon.url("src"), false,
                                                         (work / "clones").string(), std::nullopt);
         },
         work / "clones" / "src", false},
        {"create",
         [&](AppStore& s) { return s.projectRegistry().createProject("New", work.string(), false, true); },
         work / "new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rig.result(c.op(*rig.store)), std::nullopt);
        EXPECT_EQ(rig.read([](AppStore& s) { return s.lastError(); }), "Add project failed: disk full");
        EXPECT_EQ(fs::exists(c.folder), c.kept);
        EXPECT_FALSE(rig.read([](AppStore& s) { return s.projectRegistry().cloning(); }));
    }
    EXPECT_EQ(database->loads, 0);
}

TEST_F(FailedWrite, AFailedSettingsSaveNeitherReloadsNorCleansUp) {
    Project p = storedProject("p", "P", work.string());
    ProjectSandbox on;
    on.enabled = true;
    p.sandbox = on;
    rig.onMain([&] { rig.store->setProjectsByID({{p.id, p}}); });
    Project off = p;
    off.sandbox->enabled = false;
    rig.run(rig.store->projectRegistry().updateProject(off));
    EXPECT_EQ(rig.read([](AppStore& s) { return s.lastError(); }), "Update project failed: disk full");
    EXPECT_EQ(database->loads, 0);
    EXPECT_TRUE(rig.containers->calls.empty());
    EXPECT_EQ(rig.read([](AppStore& s) { return s.projectsByID(); }).at(p.id), p);
}

} // namespace
} // namespace morvane
