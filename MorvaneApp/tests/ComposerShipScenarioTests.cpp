// A Morvane Control chat shipped from its composer, start to finish: the real application under a
// private X server, its chat run by the agent CLI the default image carries inside the shared
// control container on the real container stack, its controls found through AT-SPI and pressed
// with the pointer. The composer's Ship switch is turned on while the agent works, and the
// finished turn's work is squash-merged onto the project's main branch by the merge queue.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Containers/DefaultImageLayout.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

class ComposerShipScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        const fs::path baseImage = defaultImageLayout();
        ASSERT_FALSE(baseImage.empty());
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        // Commits in the test's home carry a name, as on any machine a user ships from.
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.invalid\n";

        // The project lies under Morvane Control, in the test's home.
        controlled = home / ".morvane" / "control" / "parser";
        fs::create_directories(controlled);
        GitRunner().checked({"init", "-q", "-b", "main"}, controlled.string(), gitEnvironment());
        GitRunner().checked({"commit", "-q", "--allow-empty", "-m", "first"}, controlled.string(),
                            gitEnvironment());
        const auto store = SQLiteMetadataStore::open(database);
        std::vector<Project> projects = store->loadProjects();
        ASSERT_EQ(projects.size(), 1u);
        projects[0].rootPath = controlled.string();
        store->saveProject(projects[0]);
        // The containers are on, as they are for anyone with a Control project; the image is
        // the one built here, and no registry is asked whether it moved. The agent reaches the
        // vendor through the token proxy, the one way out of a container here: the test's
        // network is loopback alone. Each agent has its shared container, under a name drawn
        // afresh: the one shared name is a single cgroup on the machine, which a test running
        // beside this one with that name would share.
        std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json")
            << R"({"morvane.home.lastProjectID": "project-1", "morvane.container.serviceEnabled": true, )"
            << R"("morvane.container.autoCheckImageUpdates": false, "morvane.claude.tokenProxy": true, )"
            << R"("morvane.container.control.splitByBackend": true})";

        // The default image, as this tree builds it, with the agent's CLI in it.
        environment["MORVANE_DEFAULT_IMAGE_LAYOUT"] = baseImage.string();
        // The proxy's upstream: the stand-in in place of the vendor.
        environment["ANTHROPIC_PROXY_UPSTREAM"] = standIn.baseURL();
    }

    GitRunner::Environment gitEnvironment() const { return {{"HOME", home.string()}}; }
    std::string git(const fs::path& folder, const std::vector<std::string>& arguments) const {
        return GitRunner().run(arguments, folder.string(), gitEnvironment()).stdout;
    }
    std::string column(const std::string& name) const {
        std::string value = sql("SELECT coalesce(" + name + ", '') FROM session;");
        return value.substr(0, value.find('\n'));
    }

    fs::path controlled;
};

TEST_F(ComposerShipScenario, TheShipSwitchSendsAContainedChatsWorkOntoMainWhenItsTurnEnds) {
    const std::string notes = "# Parser\n\nThe lexer drops the last token.\n";
    const std::uint64_t turn = standIn.scriptHold();
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    ASSERT_NO_FATAL_FAILURE(sendNewChat(*application, window, "Add the parser notes"));
    holdsWithin([&] { return standIn.waitingAt(turn) || column("status") == "error"; }, appBound);
    ASSERT_TRUE(standIn.waitingAt(turn))
        << "the CLI never asked the model\n"
        << sql("SELECT title, status FROM session;") << fileText(column("transcript_path")) << app.output();
    // It asked from inside the container: the run's system prompt says where it runs.
    const std::vector<StandInRequest> asked = standIn.messageRequests();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().body.find("you are running inside a Linux container sandbox"), std::string::npos)
        << "the chat did not run in its container";

    // The chat's work, committed on its branch in its own worktree while the turn runs.
    const fs::path worktree = column("worktree_path");
    ASSERT_FALSE(worktree.empty()) << sql("SELECT * FROM session;");
    std::ofstream(worktree / "NOTES.md") << notes;
    GitRunner().checked({"add", "NOTES.md"}, worktree.string(), gitEnvironment());
    GitRunner().checked({"commit", "-q", "-m", "Parser notes"}, worktree.string(), gitEnvironment());

    // The composer's Ship switch, on while the agent works; its destination comes with it.
    const auto ship = shown(*application, {"Ship", "push button"});
    ASSERT_TRUE(ship) << client->describe(*application);
    shot("before-ship");
    ASSERT_NO_FATAL_FAILURE(click(*ship));
    ASSERT_TRUE(holdsWithin([&] { return column("auto_ship") == "1"; }, appBound))
        << sql("SELECT auto_ship FROM session;");
    EXPECT_TRUE(shown(*application, {"main", "push button"})) << "no destination names main";
    shot("ship-on");
    EXPECT_EQ(git(controlled, {"show", "main:NOTES.md"}), "") << "nothing reached main before the turn ended";

    standIn.release(turn, StandInTurn::text("The notes are written."));
    ASSERT_TRUE(holdsWithin(
        [&] {
            return git(controlled, {"show", "main:NOTES.md"}) == notes;
        },
        appBound))
        << "the work never reached main\n"
        << sql("SELECT status, last_turn_disposition, auto_ship FROM session;")
        << git(controlled, {"log", "--oneline", "--all"}) << fileText(column("transcript_path"))
        << app.output();
    EXPECT_TRUE(shown(*application, {"Shipped", ""}));
    shot("shipped");

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
