/*
 * Builds a private home for the application under one temporary folder, drives its windows with X
 * tools and checks that nothing it started outlives it. SetUp resolves that folder, and
 * makeAppHome fills it with XDG folders, a git repository, a stored project and settings, and
 * returns the environment the application is to be started with. Tests then press and type through
 * xdotool and read results back from sqlite3, screenshots or the accessibility tree. The root path
 * ties these together: the scan of /proc knows a test's processes by that path in their working
 * folder, command line or environment, so it must be resolved before the first scan.
 */
#include "QtSupport/AppEndToEndFixture.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/BuildFolders.h"

namespace morvane::testing {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
// file.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// A file of /proc: a process that ends while it is read makes the read fail (ESRCH), which the
// stream reports by throwing; it then has nothing left behind to report.
std::string processFileText(const fs::path& path) {
    try {
        return fileText(path);
    } catch (const std::exception&) {
        return {};
    }
}

// Whether the process was started by this test program itself (its window manager, say) rather
// than by an application: the parent field follows the command name's closing parenthesis.
bool startedByThisTest(const fs::path& process) {
    const std::string stat = processFileText(process / "stat");
    // The last parenthesis is the one to search for, since the command name may hold some itself:
    // "412 (my (odd) app) S 77 412" leaves " S 77 412", hence state S and parent 77.
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos) return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string state;
    // Stays 0 when the fields cannot be read, which equals no test program's own ID.
    pid_t parent = 0;
    fields >> state >> parent;
    return parent == ::getpid();
}

} // namespace

std::vector<pid_t> processIDsLeftBehind(const fs::path& root, const fs::path& cli) {
    std::error_code missing;
    const fs::path resolved = fs::canonical(cli, missing);
    // Command lines are searched for the path with its links resolved, or for the path as given
    // when it cannot be resolved.
    const std::string agent = missing ? cli.string() : resolved.string();
    std::vector<pid_t> found;
    std::error_code listing;
    // Processes come and go during the listing. With the error code passed in, a failed step ends
    // the loop with what was found so far instead of throwing.
    for (fs::directory_iterator it("/proc", listing), end; !listing && it != end; it.increment(listing)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; the check also makes the later
        // std::stol valid.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // The link cannot be read for a process that has ended or belongs to another user. Such a
        // process can then count only through its command line or environment.
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
        // The kernel reports the working folder with links resolved, so `root` has to be canonical
        // for this prefix to match.
        const bool inside = !error && cwd.string().starts_with(root.string());
        // The same agent runs for every test of the machine at once: one counts only when it
        // names this test's folders (its settings file, its home and runtime folder), so that
        // a test neither reports nor kills another's agent.
        const std::string commandLine = processFileText(entry.path() / "cmdline");
        // Arguments in cmdline and entries in environ are separated by NUL bytes, which
        // std::string::find searches across. The environment is read last, only for a process that
        // runs the agent without naming `root` in its arguments.
        const bool agentHere =
            commandLine.find(agent) != std::string::npos &&
            (commandLine.find(root.string()) != std::string::npos ||
             processFileText(entry.path() / "environ").find(root.string()) != std::string::npos);
        // Direct children of the test are left out, which covers an application started through
        // AppProcess as well: what counts is what such an application started in turn.
        if ((inside || agentHere) && !startedByThisTest(entry.path()))
            found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// The command line is read in a second step after the scan, so a process that ended in between
// appears as its number with nothing after it.
std::vector<std::string> processesLeftBehind(const fs::path& root, const fs::path& cli) {
    std::vector<std::string> found;
    for (pid_t pid : processIDsLeftBehind(root, cli))
        found.push_back(std::to_string(pid) + " " +
                        processFileText(fs::path("/proc") / std::to_string(pid) / "cmdline"));
    return found;
}

std::vector<std::string> processesOutlivingTheApps(const fs::path& root, const fs::path& cli,
                                                   std::chrono::milliseconds bound) {
    std::vector<std::string> left;
    // Each poll stores its list in `left`, so after the bound passes the result is the last look,
    // and an empty vector means that all of them ended in time.
    holdsWithin([&] { return (left = processesLeftBehind(root, cli)).empty(); }, bound);
    return left;
}

void firstOnLoginShellPATH(const fs::path& home, const fs::path& folder) {
    fs::create_directories(home);
    // Single quotes keep a folder with spaces in one piece, so the path itself may not contain
    // one. `$PATH` is written literally for the login shell to expand. An existing profile is
    // replaced.
    std::ofstream(home / ".profile") << "PATH='" << folder.string() << "':\"$PATH\"\nexport PATH\n";
}

AppHome makeAppHome(const fs::path& root, const std::string& projectID, const std::string& projectName,
                    const fs::path& cli, const MessagesAPIStandIn& standIn, const std::string& display) {
    AppHome made;
    made.home = root / "home";
    for (const char* dir : {"data", "config", "cache", "runtime"})
        fs::create_directories(root / "xdg" / dir);
    // The XDG convention wants the runtime folder accessible to its owner alone.
    fs::permissions(root / "xdg" / "runtime", fs::perms::owner_all);
    made.repo = root / projectName;
    fs::create_directories(made.repo);
    GitRunner git;
    git.checked({"init", "-q", "-b", "main"}, made.repo.string());
    // The identity is passed on the command line so that the commit does not depend on the git
    // settings of the machine. An empty commit is enough; without one, `main` would name no
    // commit.
    git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                 "--allow-empty", "-m", "first"},
                made.repo.string());

    // Has to agree with the XDG_DATA_HOME set below, as the settings file has to agree with
    // XDG_CONFIG_HOME.
    made.database = root / "xdg" / "data" / "Morvane" / "morvane.sqlite";
    fs::create_directories(made.database.parent_path());
    Project project;
    // The same ID goes into settings.json as the last project, which is how the application comes
    // to open on this one.
    project.id = ProjectID(projectID);
    project.name = projectName;
    project.rootPath = made.repo.string();
    project.defaultBranch = "main";
    project.createdAt = Date::now();
    SQLiteMetadataStore::open(made.database)->saveProject(project);
    fs::create_directories(root / "xdg" / "config" / "Morvane");
    // The ID is spliced in unescaped, so it may hold no quote or backslash: project-1 gives
    // {"morvane.home.lastProjectID": "project-1"}.
    std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json")
        << R"({"morvane.home.lastProjectID": ")" << projectID << R"("})";

    fs::create_directories(made.home / ".claude");
    // The agent CLI runs this helper command and takes what it prints as its key, so the key
    // reaches it through its own settings file rather than through the environment.
    std::ofstream(made.home / ".claude" / "settings.json")
        << R"({"apiKeyHelper": "echo )" << MessagesAPIStandIn::dummyAPIKey << R"("})";
    std::map<std::string, std::string>& environment = made.environment;
    environment = standIn.cliEnvironment(made.home);
    environment.erase("ANTHROPIC_API_KEY");
    environment["PATH"] = cli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
    firstOnLoginShellPATH(made.home, cli.parent_path());
    environment["HOME"] = made.home.string();
    environment["SHELL"] = "/bin/sh";
    environment["DISPLAY"] = display;
    environment["XDG_DATA_HOME"] = (root / "xdg" / "data").string();
    environment["XDG_CONFIG_HOME"] = (root / "xdg" / "config").string();
    environment["XDG_CACHE_HOME"] = (root / "xdg" / "cache").string();
    environment["XDG_RUNTIME_DIR"] = (root / "xdg" / "runtime").string();
    environment["LANG"] = "C.UTF-8";
    return made;
}

// The checks run before `root` is assigned. When one fails, `root` stays empty, and TearDown reads
// that as nothing to end.
void AppEndToEndTest::SetUp() {
    cli = pinnedClaudeCLI();
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: run `npm ci` in " << nodeTestDirectory().string();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // A temporary folder may be reached through a link, while /proc shows resolved paths; the
    // process scan compares the two as text.
    root = fs::canonical(folder.path);
    AppHome made = makeAppHome(root, "project-1", "parser", cli, standIn, x.display());
    home = made.home;
    repo = made.repo;
    database = made.database;
    environment = std::move(made.environment);
}

void AppEndToEndTest::TearDown() {
    // GoogleTest calls TearDown after a failed SetUp too. With an empty root every readable
    // working folder would match as a prefix, and the loop below would kill processes that have
    // nothing to do with the test.
    if (root.empty()) return;
    // The scan leaves out the test's direct children: an application is ended by its AppProcess.
    for (pid_t pid : processIDsLeftBehind(root, cli))
        ::kill(pid, SIGKILL);
}

void AppEndToEndTest::manageWindows() {
    const fs::path settings = root / "window-manager";
    ASSERT_TRUE(x.startWindowManager(settings)) << "the window manager did not come up\n"
                                                << fileText(settings / "openbox.log");
}

// For the tools the tests run, not for the application: they get the test's display and home and
// inherit no other display from the caller.
std::map<std::string, std::string> AppEndToEndTest::xEnvironment() const {
    return {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
}

ToolRun AppEndToEndTest::xdotool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "xdotool");
    return runTool(arguments, xEnvironment());
}

void AppEndToEndTest::movePointer(int x, int y) const {
    // `mousemove --sync` waits for the pointer to leave the spot it rests on, and gives up only
    // after 15 s: a move onto that very spot (a second press of the same button) would wait it all.
    const std::string at = xdotool({"getmouselocation", "--shell"}).output;
    // The line breaks make the match exact: for (10, 50) the output has to begin with "X=10\n" and
    // contain "\nY=50\n", so a pointer at X=105 does not pass for 10.
    if (at.starts_with("X=" + std::to_string(x) + "\n") &&
        at.find("\nY=" + std::to_string(y) + "\n") != std::string::npos)
        return;
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

std::string AppEndToEndTest::mainWindow() const {
    std::string id;
    holdsWithin(
        [&] {
            // The anchors leave out windows whose title merely contains the name. Of several
            // matches the first line is taken; the result is empty when none appeared within
            // appBound.
            id = xdotool({"search", "--onlyvisible", "--name", "^Morvane$"}).output;
            id = id.substr(0, id.find('\n'));
            return !id.empty();
        },
        appBound);
    return id;
}

// Opened read-only, so a query cannot change the store under a running application. The output
// keeps its line breaks, one row to a line.
std::string AppEndToEndTest::sql(const std::string& query) const {
    return runTool({"sqlite3", "-readonly", database.string(), query}, xEnvironment()).output;
}

int AppEndToEndTest::screenshot(const std::string& name) const {
    const fs::path output = testOutputDirectory();
    fs::create_directories(output);
    const fs::path file = output / (name + ".png");
    runTool({"import", "-window", "root", file.string()}, xEnvironment());
    // `%k` is the number of distinct colours. No output, as when no picture was written, counts as
    // 0.
    const std::string colours = runTool({"identify", "-format", "%k", file.string()}, xEnvironment()).output;
    return colours.empty() ? 0 : std::stoi(colours);
}

int AppEndToEndTest::drawnScreenshot(const std::string& name) const {
    int colours = 0;
    // Each try overwrites the same file, so the picture left on disk is the one whose colours are
    // returned.
    holdsWithin([&] { return (colours = screenshot(name)) > 16; }, std::chrono::seconds(30));
    return colours;
}

void AppEndToEndTest::closeAndExpectCleanEnd(AppProcess& app, const std::string& window) {
    // std::stoul throws on an empty identifier, so `window` must come from a mainWindow() call
    // that found one.
    ASSERT_TRUE(x.requestClose(std::stoul(window)));
    // A timeout or an end by a signal gives no value, which differs from 0 and fails here too.
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 0) << app.output();
    EXPECT_EQ(processesOutlivingTheApps(root, cli), std::vector<std::string>{})
        << "something the application started lives on";
}

void AccessibleAppTest::SetUp() {
    AppEndToEndTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // bus would be set up with an empty root.
    if (HasFatalFailure()) return;
    bus.emplace(root / "a11y", x.display());
    ASSERT_TRUE(bus->ok()) << bus->failure();
    // Has to happen before a test starts the application, which reads its environment once.
    for (const auto& [name, value] : bus->applicationEnvironment())
        environment[name] = value;
    client.emplace(*bus);
    ASSERT_TRUE(client->ok()) << "no AT-SPI connection";
}

void AppEndToEndTest::shot(const std::string& state) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_GT(drawnScreenshot(std::string(test->test_suite_name()) + "." + test->name() + "." + state), 16);
}

std::string AppEndToEndTest::worktree() const {
    // A chat without a worktree stores NULL, which becomes an empty line and so an empty result.
    // With no chat at all the result is empty as well.
    std::string path = sql("SELECT coalesce(worktree_path, '') FROM session;");
    return path.substr(0, path.find('\n'));
}

void AccessibleAppTest::TearDown() {
    // Order matters: leftover processes of the application go first, then the client leaves the
    // bus, and the bus stops last. The bus is absent when the base SetUp failed.
    AppEndToEndTest::TearDown();
    client.reset();
    if (bus) {
        bus->stop();
        EXPECT_FALSE(bus->anyRunning()) << "a process of the accessibility stack lives on";
    }
}

std::optional<AtSpiElement> AccessibleAppTest::shown(const AtSpiElement& under, const AtSpiQuery& query) {
    // Waits up to appBound. The failure is not fatal, so a caller must check the result before
    // using it.
    std::optional<AtSpiElement> found = client->find(under, query, appBound);
    if (!found)
        ADD_FAILURE() << "no showing " << query.role << " '" << query.name << "' in\n"
                      << client->describe(under);
    return found;
}

void AccessibleAppTest::click(const AtSpiElement& element) const {
    // The accessibility bus may not answer the first asking on a loaded machine.
    std::optional<ScreenRect> where;
    holdsWithin(
        [&] {
            where = element.extents();
            return where.has_value();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(where) << element.role() << " '" << element.name() << "' has no extents";
    // Extents are in screen coordinates, as xdotool expects them. The pointer has to be in place
    // before the press, which lands wherever it rests.
    movePointer(where->centreX(), where->centreY());
    xdotool({"click", "1"});
}

void AccessibleAppTest::replaceText(const AtSpiElement& field, const std::string& text) const {
    // A fatal failure inside click() returns from click() only; the wrapper ends this function
    // too, so no keys go to some other control.
    ASSERT_NO_FATAL_FAILURE(click(field));
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "20", text});
    ASSERT_TRUE(holdsWithin([&] { return field.text() == text; }, std::chrono::seconds(10)))
        << field.role() << " '" << field.name() << "' holds '" << field.text() << "', not '" << text << "'";
}

void AccessibleAppTest::typeInto(const AtSpiElement& field, const std::string& text) const {
    ASSERT_NO_FATAL_FAILURE(click(field));
    xdotool({"type", "--delay", "20", text});
    // Compares the whole content, so the field must start empty: typing "c" after a leftover "ab"
    // gives "abc" and fails after 10 s.
    ASSERT_TRUE(holdsWithin([&] { return field.text() == text; }, std::chrono::seconds(10)))
        << field.role() << " '" << field.name() << "' holds '" << field.text() << "', not '" << text << "'";
}

void AccessibleAppTest::sendNewChat(const AtSpiElement& application, const std::string& window,
                                    const std::string& text) {
    // Without a window manager nothing else hands the keyboard to a window, and the keys typed
    // below go to the one that has it.
    xdotool({"windowfocus", "--sync", window});
    const auto prompt = shown(application, {"New chat prompt", "text"});
    ASSERT_TRUE(prompt);
    ASSERT_NO_FATAL_FAILURE(typeInto(*prompt, text));
    // Pressed only after typeInto saw the full text in the field. Returns at once, without waiting
    // for the chat to start.
    xdotool({"key", "ctrl+Return"});
}

} // namespace morvane::testing
