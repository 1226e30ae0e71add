#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::AppProcess;
using testing::eventually;
using testing::runTool;

constexpr auto appBound = std::chrono::seconds(120);

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes working inside `root` or running `cli`: what a chat's agent would leave behind.
std::vector<std::string> processesLeftBehind(const fs::path& root, const fs::path& cli) {
    const std::string agent = fs::canonical(cli).string();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
        const std::string commandLine = fileText(entry.path() / "cmdline");
        const bool inside = !error && cwd.string().starts_with(root.string());
        if (inside || commandLine.find(agent) != std::string::npos) found.push_back(name + " " + commandLine);
    }
    return found;
}

// The whole application under a private X server: its own home, a stored project, the pinned
// agent CLI on PATH against the vendor stand-in.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        cli = morvane::testing::pinnedClaudeCLI();
        ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: run `npm ci` in "
                                     << morvane::testing::nodeTestDirectory().string();
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        root = fs::canonical(folder.path);
        home = root / "home";
        for (const char* dir : {"data", "config", "cache", "runtime"})
            fs::create_directories(root / "xdg" / dir);
        fs::permissions(root / "xdg" / "runtime", fs::perms::owner_all);
        repo = root / "parser";
        fs::create_directories(repo);
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, repo.string());
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    repo.string());

        database = root / "xdg" / "data" / "Morvane" / "morvane.sqlite";
        fs::create_directories(database.parent_path());
        Project project;
        project.id = ProjectID("project-1");
        project.name = "parser";
        project.rootPath = repo.string();
        project.defaultBranch = "main";
        project.createdAt = Date::now();
        SQLiteMetadataStore::open(database)->saveProject(project);
        fs::create_directories(root / "xdg" / "config" / "Morvane");
        std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json")
            << R"({"morvane.home.lastProjectID": "project-1"})";

        fs::create_directories(home / ".claude");
        std::ofstream(home / ".claude" / "settings.json")
            << R"({"apiKeyHelper": "echo )" << morvane::testing::MessagesAPIStandIn::dummyAPIKey << R"("})";
        environment = standIn.cliEnvironment(home);
        environment.erase("ANTHROPIC_API_KEY");
        environment["PATH"] = cli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
        environment["HOME"] = home.string();
        environment["SHELL"] = "/bin/sh";
        environment["DISPLAY"] = x.display();
        environment["XDG_DATA_HOME"] = (root / "xdg" / "data").string();
        environment["XDG_CONFIG_HOME"] = (root / "xdg" / "config").string();
        environment["XDG_CACHE_HOME"] = (root / "xdg" / "cache").string();
        environment["XDG_RUNTIME_DIR"] = (root / "xdg" / "runtime").string();
        environment["LANG"] = "C.UTF-8";
    }

    std::map<std::string, std::string> xEnvironment() const {
        return {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    }
    testing::ToolResult xdotool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "xdotool");
        return runTool(arguments, xEnvironment());
    }
    // The main window's X identifier once it is mapped.
    std::string mainWindow() const {
        std::string id;
        eventually(
            [&] {
                id = xdotool({"search", "--onlyvisible", "--name", "^Morvane$"}).output;
                id = id.substr(0, id.find('\n'));
                return !id.empty();
            },
            appBound);
        return id;
    }
    std::string sql(const std::string& query) const {
        return runTool({"sqlite3", "-readonly", database.string(), query}, xEnvironment()).output;
    }
    // A screenshot of the whole screen under build/dev/test-output; answers its colours.
    int screenshot(const std::string& name) const {
        const fs::path folder = MORVANE_TEST_OUTPUT_DIR;
        fs::create_directories(folder);
        const fs::path file = folder / (name + ".png");
        runTool({"import", "-window", "root", file.string()}, xEnvironment());
        const std::string colours =
            runTool({"identify", "-format", "%k", file.string()}, xEnvironment()).output;
        return colours.empty() ? 0 : std::stoi(colours);
    }
    // A window is mapped before it is painted: the colours of the first screenshot that shows
    // more than a blank screen's, or of the last one taken.
    int drawnScreenshot(const std::string& name) const {
        int colours = 0;
        eventually([&] { return (colours = screenshot(name)) > 16; }, std::chrono::seconds(30));
        return colours;
    }
    // Closes the window as a window manager would and expects a clean end with no agent left.
    void closeAndExpectCleanEnd(AppProcess& app, const std::string& window) {
        ASSERT_TRUE(x.requestClose(std::stoul(window)));
        EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 0) << app.output();
        EXPECT_EQ(processesLeftBehind(root, cli), std::vector<std::string>{})
            << "something the application started lives on";
    }

    morvane::testing::TempDir folder{"morvane-e2e"};
    testing::XvfbServer x;
    morvane::testing::MessagesAPIStandIn standIn;
    fs::path cli, root, home, repo, database;
    std::map<std::string, std::string> environment;
};

TEST_F(EndToEndTest, StartsDrawsItsWindowAndEndsWhenTheWindowCloses) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    EXPECT_GT(drawnScreenshot("end-to-end-started"), 16) << "the screen shows no window";
    closeAndExpectCleanEnd(app, window);
}

// Attachments are stored as "<8 hex digits>-<name>" under the worktree's attachments folder.
bool storedAttachmentNamed(const fs::path& worktree, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(worktree / ".morvane" / "attachments", ignored)) {
        const std::string stored = entry.path().filename().string();
        if (stored.size() == 9 + name.size() && stored[8] == '-' && stored.ends_with(name)) return true;
    }
    return false;
}

TEST_F(EndToEndTest, AChatStartedInTheComposerCompletesAndAPastedImageTravelsWithTheNext) {
    const std::string prompt = "Why does the parser test fail";
    const std::string reply = "The lexer drops the last token; the test is right.";
    standIn.script(morvane::testing::StandInTurn::text(reply));
    standIn.script(morvane::testing::StandInTurn::text("It is a small red square."));

    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    xdotool({"windowfocus", "--sync", window});
    xdotool({"type", "--delay", "20", prompt});
    xdotool({"key", "ctrl+Return"});

    const std::string title = HeuristicTitle::fromMessage(prompt);
    ASSERT_TRUE(eventually(
        [&] {
            return sql("SELECT title || '|' || coalesce(last_turn_disposition, '') FROM session;") ==
                   title + "|completed\n";
        },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;") << app.output();
    const std::string transcript = sql("SELECT transcript_path FROM session;");
    EXPECT_NE(fileText(transcript.substr(0, transcript.find('\n'))).find(reply), std::string::npos);
    EXPECT_GT(drawnScreenshot("end-to-end-chat-completed"), 16);

    // The composer sheet, with an image pasted from the clipboard.
    xdotool({"key", "ctrl+shift+n"});
    const fs::path image = root / "red.png";
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(image.string()), "PNG"));
    ASSERT_EQ(
        runTool({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", image.string()}, xEnvironment())
            .status,
        0);
    xdotool({"key", "ctrl+v"});
    xdotool({"type", "--delay", "20", "Describe the picture"});
    EXPECT_GT(drawnScreenshot("end-to-end-sheet-with-attachment"), 16);
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(eventually(
        [&] {
            std::istringstream worktrees(sql("SELECT coalesce(worktree_path, '') FROM session;"));
            for (std::string path; std::getline(worktrees, path);)
                if (!path.empty() && storedAttachmentNamed(fs::path(path), "pasted-image.png")) return true;
            return false;
        },
        appBound))
        << sql("SELECT title, status, worktree_path FROM session;") << app.output();

    closeAndExpectCleanEnd(app, window);
}

// The engine graph's own backends on the real CLI, without the window: what the composer's
// send reaches.
TEST(EngineGraphOnTheAgentCLI, AChatRunsTheCLIFromThePATHAndCompletesUnderItsHeuristicTitle) {
    const fs::path cli = morvane::testing::pinnedClaudeCLI();
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing";
    testing::ShellTestRig rig;
    morvane::testing::MessagesAPIStandIn standIn;
    const std::string reply = "The lexer drops the last token; the test is right.";
    standIn.script(morvane::testing::StandInTurn::text(reply));
    gittest::ScopedEnvironment environment;
    testing::useStandInForTheCLI(environment, standIn, rig.folder.path / "home", cli);

    Project project = testing::storeGitProject(rig, "project-1", "parser");
    rig.build();
    rig.load();
    const std::string prompt = "Why does the parser test fail";
    std::optional<SessionID> made;
    rig.run(testing::startRevealedChat(rig.sharedStore(), project, prompt, &made), std::chrono::seconds(60));
    ASSERT_TRUE(made) << rig.store().lastError().value_or("");
    const std::string title = HeuristicTitle::fromMessage(prompt);
    auto row = [&]() -> std::optional<SessionSummary> {
        for (const SessionSummary& r : rig.store().summaries())
            if (r.id == *made) return r;
        return std::nullopt;
    };
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return row() && row()->title == title && row()->disposition == TurnDisposition::completed; },
        std::chrono::seconds(90)))
        << (row() ? row()->title + " " + std::string(row()->statusLabel()) : "no row");
    const std::string stored = runTool({"sqlite3", "-readonly", (rig.support() / "morvane.sqlite").string(),
                                        "SELECT title || '|' || last_turn_disposition FROM session;"},
                                       {{"PATH", "/usr/bin:/bin"}})
                                   .output;
    EXPECT_EQ(stored, title + "|completed\n");
    const Session session = rig.store().openSession().value();
    EXPECT_NE(fileText(session.transcriptPath).find(reply), std::string::npos);
    EXPECT_EQ(standIn.messageRequests().size(), 1u);
}

} // namespace
} // namespace morvane
