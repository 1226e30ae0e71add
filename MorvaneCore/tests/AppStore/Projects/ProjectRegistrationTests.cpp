// The projects' registry built alone over the domains it declares, registering projects with
// real git: adopting a checkout, cloning (into a folder or the Control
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

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "RegistrationSources.h"
#include "RegistryRig.h"
#include "Store/MetadataStoreStub.h"
#include "Support/GitDaemon.h"
#include "Support/ScopedHome.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::defaultSandbox;
using testing::defaultSkerrow;
using testing::makeRegistrationSources;
using testing::RegistryRig;
using testing::ScopedHome;
using testing::turnOnProjectDefaults;
namespace settings = ContainerServiceSettings;

using RegistryCall = std::function<asio::awaitable<std::optional<Project>>(ProjectRegistry&)>;

std::string registryGit(const std::vector<std::string>& arguments, const fs::path& folder) {
    return GitRunner("git").checked(arguments, folder.string());
}

std::vector<std::string> registeredIDs(const std::vector<Project>& projects) {
    std::vector<std::string> ids;
    for (const auto& p : projects)
        ids.push_back(p.id.rawValue());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A project as the store keeps it.
Project registeredProject(const std::string& id, const std::string& name, const std::string& root) {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = root;
    p.defaultBranch = GitRef("main");
    p.createdAt = Date::fromReferenceSeconds(100);
    return p;
}

// Every path below `root`, to see that a refusal left nothing behind.
std::set<std::string> folderTree(const fs::path& root) {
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
        makeRegistrationSources(work, source, bare);
        daemon.emplace(work);
    }

    std::optional<Project> registration(const RegistryCall& op) { return rig.result(op(rig.registry())); }
    std::optional<std::string> lastError() {
        return rig.read([](AppStoreState& s) { return s.lastError(); });
    }
    std::vector<Project> projects() {
        return rig.read([](AppStoreState& s) { return s.projects(); });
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

    ScopedHome home;
    RegistryRig rig;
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
        const auto project = registration([&](ProjectRegistry& s) {
            return s.addClonedProject(c.name, c.url, false, "  " + parent.string() + " ", c.branch);
        });
        ASSERT_TRUE(project) << lastError().value_or("");
        expectNewProject(*project, c.expectedName, parent / c.folder, c.expectedBranch);
        EXPECT_EQ(project->sandbox, std::nullopt);
        EXPECT_EQ(project->skerrow, std::nullopt);
        EXPECT_EQ(registryGit({"log", "-1", "--format=%s"}, parent / c.folder), "first");
        EXPECT_FALSE(rig.readRegistry([](ProjectRegistry& s) { return s.cloning(); }));
    }
}

TEST_F(ProjectRegistration, ASecondCloneWhileOneRunsReturnsNothingAndSaysNothing) {
    // Only the main loop runs until the end: the first clone stays on the blocking loop.
    auto first = rig.start(
        rig.registry().addClonedProject("", sourceURL(), false, work.string() + "/a", std::nullopt));
    bool cloning = false;
    rig.onMainOnly([&] {
        cloning = rig.registry().cloning();
        rig.state().setLastError("earlier");
    });
    ASSERT_TRUE(cloning);
    ASSERT_FALSE(*first);

    auto second = rig.start(
        rig.registry().addClonedProject("", sourceURL(), false, work.string() + "/b", std::nullopt));
    rig.drainMainOnly();
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, std::nullopt);
    std::optional<std::string> said;
    rig.onMainOnly([&] { said = rig.state().lastError(); });
    EXPECT_EQ(said, "earlier");
    EXPECT_FALSE(fs::exists(work / "b"));

    rig.drain();
    ASSERT_TRUE(*first && **first);
    EXPECT_EQ((**first)->rootPath, (work / "a" / "src").string());
    EXPECT_FALSE(rig.readRegistry([](ProjectRegistry& s) { return s.cloning(); }));
}

TEST_F(ProjectRegistration, OnlyNetworkTransportsCloneEvenWhereGitConfigAllowsTheRest) {
    // The user's configuration allows every transport; the typed URL still may not use them.
    registryGit({"config", "--global", "protocol.allow", "always"}, work);
    registryGit({"config", "--global", "protocol.ext.allow", "always"}, work);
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
        const auto project = registration([&](ProjectRegistry& s) {
            return s.addClonedProject("", c.url, false, parent.string(), std::nullopt);
        });
        EXPECT_EQ(project, std::nullopt);
        EXPECT_EQ(lastError(),
                  "Can't clone \u201c" + c.url + "\u201d: only an https, ssh or git URL can be cloned.");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(folderTree(parent).empty());
        EXPECT_TRUE(projects().empty());
    }
    // The same configuration, a git:// URL: cloned.
    ASSERT_TRUE(registration([&](ProjectRegistry& s) {
        return s.addClonedProject("", bareURL(), false, parent.string(), std::nullopt);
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
        EXPECT_EQ(registration([&](ProjectRegistry& s) {
                      return s.addClonedProject("", c.url, false, parent.string(), std::nullopt);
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
        const auto project = registration([&](ProjectRegistry& s) {
            return s.createProject(c.name, " " + work.string(), c.control, c.initGitRepo);
        });
        ASSERT_TRUE(project) << lastError().value_or("");
        expectNewProject(*project, c.expectedName, c.root, GitRef("main"));
        EXPECT_TRUE(fs::is_directory(c.root));
        EXPECT_EQ(project->skerrow, c.control ? std::optional(defaultSkerrow()) : std::nullopt);
        EXPECT_EQ(fs::exists(c.root / ".git"), c.repository);
        if (!c.repository) continue;
        EXPECT_EQ(registryGit({"rev-parse", "--abbrev-ref", "HEAD"}, c.root), "main");
        EXPECT_EQ(registryGit({"log", "--format=%s"}, c.root), "Initial commit");
    }
}

TEST_F(ProjectRegistration, AdoptsACheckoutAsWrittenAndAgainOnceItsOldProjectIsArchived) {
    turnOnProjectDefaults(rig.defaults);
    Project old = registeredProject("old", "Old", source.string());
    old.archivedAt = Date::fromReferenceSeconds(500);
    rig.database->saveProject(old);
    rig.run(rig.loadProjects());
    fs::create_directory_symlink(source, work / "link");

    const auto project = registration([&](ProjectRegistry& s) {
        return s.addProject("My Src", (work / "link").string(), GitRef("trunk"));
    });
    ASSERT_TRUE(project) << lastError().value_or("");
    expectNewProject(*project, "My Src", work / "link", GitRef("trunk"));
    EXPECT_EQ(project->sandbox, defaultSandbox());
    EXPECT_EQ(project->skerrow, std::nullopt) << "outside Control no trunk is set up";

    fs::create_directories(home.control() / "kept");
    const auto controlled = registration([&](ProjectRegistry& s) {
        return s.addProject("Kept", (home.control() / "kept").string(), GitRef("main"));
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
    rig.database->saveProject(registeredProject("alpha", "Alpha", alpha.string()));
    // Registered where nothing is yet: the clash check compares such a path as written.
    rig.database->saveProject(registeredProject("ghost", "Ghost", (home.control() / "tool").string()));
    rig.database->saveProject(registeredProject("planned", "Planned", (work / "planned").string()));
    rig.run(rig.loadProjects());
    fs::create_directories(alpha / "inner");
    fs::create_directories(work / "fresh");
    fs::create_directories(home.control());
    const auto before = registeredIDs(projects());
    const auto quoteOf = [](const fs::path& p) { return "\u201c" + p.string() + "\u201d"; };

    struct Case {
        const char* what;
        RegistryCall op;
        std::string sentence;
        bool prefixOnly = false;
        std::function<void()> setUp = {};
    };
    const auto clone = [](std::string url, std::optional<std::string> parent, bool control = false) {
        return [=](ProjectRegistry& s) { return s.addClonedProject("", url, control, parent, std::nullopt); };
    };
    const auto adopt = [](std::string name, fs::path root) {
        return [=](ProjectRegistry& s) { return s.addProject(name, root.string(), GitRef("main")); };
    };
    const auto create = [](std::string name, std::optional<std::string> parent, bool control = false) {
        return [=](ProjectRegistry& s) { return s.createProject(name, parent, control, true); };
    };
    const std::vector<Case> cases{
        {"a link to an active project's root",
         [&](ProjectRegistry& s) {
             return s.addProject("Again", (work / "alpha-link").string(), GitRef("main"));
         },
         "\u201cAlpha\u201d already uses that repository."},
        {"an active project's root with a trailing slash",
         [&](ProjectRegistry& s) { return s.addProject("Again", alpha.string() + "/", GitRef("main")); },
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
    const auto storedBefore = registeredIDs(rig.database->loadProjects());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setUp) c.setUp();
        const auto workBefore = folderTree(work);
        const auto controlBefore = folderTree(home.control());
        rig.onMain([&] { rig.state().setLastError(std::nullopt); });
        EXPECT_EQ(registration(c.op), std::nullopt);
        const std::string said = lastError().value_or("(nothing)");
        if (c.prefixOnly)
            EXPECT_TRUE(said.starts_with(c.sentence)) << said;
        else
            EXPECT_EQ(said, c.sentence);
        EXPECT_EQ(registeredIDs(projects()), before);
        EXPECT_EQ(registeredIDs(rig.database->loadProjects()), storedBefore);
        EXPECT_FALSE(rig.readRegistry([](ProjectRegistry& s) { return s.cloning(); }));
        EXPECT_EQ(folderTree(work), workBefore);
        EXPECT_EQ(folderTree(home.control()), controlBefore);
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
    RegistryRig rig{database};
    fs::path work = rig.dir.path;
};

TEST_F(FailedWrite, LeavesNoClonedOrCreatedFolderAndKeepsAnAdoptedCheckout) {
    const fs::path source = work / "src";
    fs::create_directories(source);
    registryGit({"init", "-b", "main"}, source);
    const testing::GitDaemon daemon(work);
    struct Case {
        const char* what;
        RegistryCall op;
        fs::path folder;
        bool kept;
    };
    const std::vector<Case> cases{
        {"adopt", [&](ProjectRegistry& s) { return s.addProject("Src", source.string(), GitRef("main")); },
         source, true},
        {"clone",
         [&](ProjectRegistry& s) {
             return s.addClonedProject("", daemon.url("src"), false, (work / "clones").string(),
                                       std::nullopt);
         },
         work / "clones" / "src", false},
        {"create", [&](ProjectRegistry& s) { return s.createProject("New", work.string(), false, true); },
         work / "new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rig.result(c.op(rig.registry())), std::nullopt);
        EXPECT_EQ(rig.read([](AppStoreState& s) { return s.lastError(); }), "Add project failed: disk full");
        EXPECT_EQ(fs::exists(c.folder), c.kept);
        EXPECT_FALSE(rig.readRegistry([](ProjectRegistry& s) { return s.cloning(); }));
    }
    EXPECT_EQ(database->loads, 0);
}

TEST_F(FailedWrite, AFailedSettingsSaveNeitherReloadsNorCleansUp) {
    Project p = registeredProject("p", "P", work.string());
    ProjectSandbox on;
    on.enabled = true;
    p.sandbox = on;
    rig.onMain([&] { rig.state().setProjectsByID({{p.id, p}}); });
    Project off = p;
    off.sandbox->enabled = false;
    rig.run(rig.registry().updateProject(off));
    EXPECT_EQ(rig.read([](AppStoreState& s) { return s.lastError(); }), "Update project failed: disk full");
    EXPECT_EQ(database->loads, 0);
    EXPECT_TRUE(rig.containers->calls.empty());
    EXPECT_EQ(rig.read([](AppStoreState& s) { return s.projectsByID(); }).at(p.id), p);
}

} // namespace
} // namespace morvane
