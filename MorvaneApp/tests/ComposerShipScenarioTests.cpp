// A Morvane Control chat shipped from its composer, start to finish: the real application under a
// private X server, its chat run by the pinned agent CLI inside the shared control container on
// the real container stack, its controls found through AT-SPI and pressed with the pointer. The
// composer's Ship switch is turned on while the agent works, and the finished turn's work is
// squash-merged onto the project's main branch by the merge queue.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Containers/DefaultImageLayout.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

// What the tools give for a file: its sha256 in hex, or empty.
std::string shipImageDigest(const fs::path& file) {
    const ToolRun run = runTool({"sha256sum", file.string()}, {{"PATH", "/usr/bin:/bin"}});
    return run.status == 0 ? run.output.substr(0, run.output.find(' ')) : std::string();
}

fs::path shipImageBlob(const fs::path& layout, const std::string& digest) {
    return layout / "blobs" / "sha256" / digest.substr(digest.find(':') + 1);
}

// Stores `file` in `layout`'s blobs under its digest; answers "sha256:<hex>".
std::string storeShipImageBlob(const fs::path& layout, const fs::path& file) {
    const std::string hex = shipImageDigest(file);
    fs::rename(file, layout / "blobs" / "sha256" / hex);
    return "sha256:" + hex;
}

std::string storeShipImageJSON(const fs::path& layout, const JSONValue& value) {
    const fs::path staged = layout / "staged.json";
    std::ofstream(staged, std::ios::binary) << value.encodedData();
    return storeShipImageBlob(layout, staged);
}

// The default agent image of `base` with one layer more: the link /usr/local/bin/claude to
// `cli`, a path the container sees through one of its mounts. The test image carries no agent
// CLI of its own, and copying the pinned one (300 MB) into a layer would cost each run seconds.
// Written into `layout`; the image's own layers are linked, not copied.
void writeAgentImageWithCLI(const fs::path& base, const fs::path& cli, const fs::path& layout) {
    fs::create_directories(layout / "blobs" / "sha256");
    const JSONValue index = JSONValue::parse(fileText(base / "index.json"));
    const JSONValue& entry = index["manifests"]->arrayValue()->front();
    const std::string reference =
        *(*entry["annotations"])["org.opencontainers.image.ref.name"]->stringValue();
    JSONValue manifest = JSONValue::parse(fileText(shipImageBlob(base, *entry["digest"]->stringValue())));
    JSONValue config =
        JSONValue::parse(fileText(shipImageBlob(base, *(*manifest["config"])["digest"]->stringValue())));
    JSONArray layers = *manifest["layers"]->arrayValue();
    for (const JSONValue& layer : layers) {
        const std::string digest = *layer["digest"]->stringValue();
        std::error_code linked;
        fs::create_hard_link(shipImageBlob(base, digest), shipImageBlob(layout, digest), linked);
        if (linked) fs::copy_file(shipImageBlob(base, digest), shipImageBlob(layout, digest));
    }

    const fs::path tree = layout / "cli-layer";
    fs::create_directories(tree / "usr" / "local" / "bin");
    fs::create_symlink(cli, tree / "usr" / "local" / "bin" / "claude");
    const fs::path tarball = layout / "cli-layer.tar";
    const std::map<std::string, std::string> tools{{"PATH", "/usr/bin:/bin"}};
    ASSERT_EQ(runTool({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", tree.string(), "-cf",
                       tarball.string(), "usr/local/bin/claude"},
                      tools)
                  .status,
              0);
    const std::string diffID = "sha256:" + shipImageDigest(tarball);
    ASSERT_EQ(runTool({"gzip", "-n", tarball.string()}, tools).status, 0);
    const fs::path compressed = layout / "cli-layer.tar.gz";
    const auto layerSize = std::int64_t(fs::file_size(compressed));
    const std::string layerDigest = storeShipImageBlob(layout, compressed);
    fs::remove_all(tree);
    layers.push_back(JSONValue::object({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                        {"digest", layerDigest},
                                        {"size", layerSize}}));

    JSONValue rootfs = *config["rootfs"];
    JSONArray diffIDs = *rootfs["diff_ids"]->arrayValue();
    diffIDs.push_back(diffID);
    rootfs.mutableObject()->set("diff_ids", JSONValue(std::move(diffIDs)));
    config.mutableObject()->set("rootfs", std::move(rootfs));
    const std::string configText = config.encodedData();
    const std::string configDigest = storeShipImageJSON(layout, config);

    JSONValue configDescriptor = *manifest["config"];
    configDescriptor.mutableObject()->set("digest", configDigest);
    configDescriptor.mutableObject()->set("size", std::int64_t(configText.size()));
    manifest.mutableObject()->set("config", std::move(configDescriptor));
    manifest.mutableObject()->set("layers", JSONValue(std::move(layers)));
    const std::string manifestText = manifest.encodedData();
    const std::string manifestDigest = storeShipImageJSON(layout, manifest);

    const JSONValue top = JSONValue::object(
        {{"schemaVersion", 2},
         {"mediaType", "application/vnd.oci.image.index.v1+json"},
         {"manifests",
          JSONValue::array({JSONValue::object(
              {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
               {"digest", manifestDigest},
               {"size", std::int64_t(manifestText.size())},
               {"platform", JSONValue::object({{"architecture", "amd64"}, {"os", "linux"}})},
               {"annotations", JSONValue::object({{"org.opencontainers.image.ref.name", reference}})}})})}});
    std::ofstream(layout / "index.json", std::ios::binary) << top.encodedData();
    std::ofstream(layout / "oci-layout", std::ios::binary) << R"({"imageLayoutVersion":"1.0.0"})";
}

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
        // The image built below carries the agent's CLI, and the project names it, as the user
        // of such an image does: the default one, as the system builds it, has none.
        ProjectSandbox sandbox = projects[0].sandbox.value_or(ProjectSandbox{.allowHostExec = true});
        sandbox.image = std::string(ProjectSandbox::defaultImage);
        projects[0].sandbox = sandbox;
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

        // The pinned CLI where the shared container sees it: in the Control folder, which it
        // mounts at its own path.
        const fs::path cliFolder = home / ".morvane" / "control" / ".agent-cli";
        fs::create_directories(cliFolder);
        const fs::path agentCLI = cliFolder / "claude";
        std::error_code linked;
        fs::create_hard_link(fs::canonical(cli), agentCLI, linked);
        if (linked) fs::copy_file(fs::canonical(cli), agentCLI);
        writeAgentImageWithCLI(baseImage, agentCLI, root / "agent-image");
        if (HasFatalFailure()) return;
        environment["MORVANE_DEFAULT_IMAGE_LAYOUT"] = (root / "agent-image").string();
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
    xdotool({"windowfocus", "--sync", window});
    const auto prompt = shown(*application, {"New chat prompt", "text"});
    ASSERT_TRUE(prompt);
    ASSERT_NO_FATAL_FAILURE(typeInto(*prompt, "Add the parser notes"));
    xdotool({"key", "ctrl+Return"});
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
