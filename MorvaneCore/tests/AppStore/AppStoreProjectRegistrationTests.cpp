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
#include "Projects/RegistrationSources.h"
#include "Support/GitDaemon.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::defaultSandbox;
using testing::defaultSkerrow;
using testing::makeRegistrationSources;
using testing::ProjectRig;
using testing::ProjectRigOptions;
using testing::ScopedHome;
using testing::turnOnProjectDefaults;

using Registration = std::function<asio::awaitable<std::optional<Project>>(AppStore&)>;

class ProjectRegistrationInTheStore : public ::testing::Test {
protected:
    void SetUp() override {
        makeRegistrationSources(work, source, bare);
        daemon.emplace(work);
    }

    std::optional<Project> registration(const Registration& op) { return rig.result(op(*rig.store)); }
    std::optional<std::string> lastError() {
        return rig.read([](AppStore& s) { return s.lastError(); });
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
    turnOnProjectDefaults(rig.defaults);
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
