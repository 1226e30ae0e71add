// A Control clone registered through the store: the store's load of the projects after it brings
// the container service in line, which only the store's guests do. The registry alone is tested
// in `Projects/`.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreProjectRigSupport.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Support/GitDaemon.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ProjectRig;
using testing::ProjectRigOptions;
using testing::ScopedHome;
namespace settings = ContainerServiceSettings;

using Registration = std::function<asio::awaitable<std::optional<Project>>(AppStore&)>;

std::string git(const std::vector<std::string>& arguments, const fs::path& folder) {
    return GitRunner("git").checked(arguments, folder.string());
}

class ProjectRegistrationInTheStore : public ::testing::Test {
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

TEST_F(ProjectRegistrationInTheStore, ClonesIntoControlTakeTheNextFreeNameWithTheDefaultsOfNewProjects) {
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

} // namespace
} // namespace morvane
