/*
 * Runs real shell commands, make and npm through BuildRunRunner and checks what comes back: lines,
 * end phase, processes left behind and hook tokens. BuildRunDetector supplies commands from
 * project files, BuildRunConsoleView shows a runner live, and DetectedBuildRunCommands joins them
 * for a project, with credentials and the agent shell coming from its services. Runs are
 * asynchronous, so the tests start one, pump the Qt event loop until a condition holds and then
 * assert. Files created in a temporary folder serve as evidence of what was or was not executed.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTextBlock>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/BuildRunDetector.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProjectView/DetectedBuildRunCommands.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Widgets/BuildRunControls.h"
#include "WorkPanels/BuildRunConsoleView.h"
#include "WorkPanels/BuildRunRunner.h"

namespace morvane {
namespace {

using testing::processEventsUntil;

// A temporary project folder with a random name, removed with the object. It also makes sure the
// Qt application exists, so a test that declares its folder first can create runners and widgets
// afterwards.
struct RunFolder {
    RunFolder() {
        testing::ensureQtApplication();
        path = std::filesystem::temp_directory_path() /
               ("build-run-console-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~RunFolder() {
        // The error_code overload reports a failed removal instead of throwing, which would end
        // the program from inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    void write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so the file is flushed and closed when the statement ends and
        // a command started next reads all of it.
        std::ofstream(path / name, std::ios::binary) << text;
    }
    std::filesystem::path path;
};

// An idle runner is not active either, so Idle is ruled out first; otherwise a run that never
// began would pass for one that is over.
bool ended(const BuildRunRunner& runner) {
    return !std::holds_alternative<BuildRunRunner::Idle>(runner.phase()) && !runner.isActive();
}

// Error lines get a "!" in front, so one comparison covers text, order and stream: "err" written
// to stderr becomes "!err".
std::vector<std::string> texts(const BuildRunRunner& runner) {
    std::vector<std::string> out;
    for (const BuildRunRunner::ConsoleLine& line : runner.lines())
        out.push_back((line.isError ? "!" : "") + line.text);
    return out;
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and merely asks whether the process can be signalled. It still
    // succeeds for a zombie, which is why the state is read as well.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The stat line has the form "812 (sleep) Z ...", and the name in parentheses may itself hold
    // spaces or parentheses, so the search runs from the end. Here the last ")" is at index 10 and
    // the state letter two further on, at 12. Without a readable stat file the text is empty and
    // the process counts as running.
    const std::size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(BuildRunRunner, TurnsOutputIntoLinesAndEndsWithTheStatus) {
    RunFolder folder;
    struct Case {
        const char* command;
        std::vector<std::string> lines;
        BuildRunRunner::Phase phase;
    };
    // Stdout and stderr are separate streams with no common order, so the short sleeps space the
    // writes far enough apart to make the expected order hold. In the last case the byte 377
    // (octal) is not valid UTF-8 and arrives as the replacement character, whose three bytes are
    // EF BF BD.
    const std::vector<Case> cases{
        {"true", {}, BuildRunRunner::Finished{0, false}},
        // CR LF loses its CR, an empty line stays, an unterminated last line still arrives.
        {"printf 'one\\r\\n\\ntwo'", {"one", "", "two"}, BuildRunRunner::Finished{0, false}},
        {"echo out; sleep 0.05; echo err >&2; sleep 0.05; echo again; exit 3",
         {"out", "!err", "again"},
         BuildRunRunner::Finished{3, false}},
        {"printf '\\377ok\\n'", {"\xEF\xBF\xBDok"}, BuildRunRunner::Finished{0, false}},
    };
    for (const Case& c : cases) {
        // A runner launches once, so the cases cannot share one.
        BuildRunRunner runner;
        runner.start(c.command, folder.path.string());
        ASSERT_TRUE(processEventsUntil([&] { return ended(runner); })) << c.command;
        EXPECT_EQ(texts(runner), c.lines) << c.command;
        EXPECT_EQ(runner.phase(), c.phase) << c.command;
    }
}

TEST(BuildRunRunner, LaunchesOnceAndReportsAMissingFolder) {
    RunFolder folder;
    BuildRunRunner missing;
    missing.start("echo never", (folder.path / "gone").string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(missing); }));
    // A failed launch is reported as a phase, not thrown, and it too is reached through the event
    // loop. The system's reason follows the fixed prefix, so the test compares the prefix alone.
    const auto* failed = std::get_if<BuildRunRunner::Failed>(&missing.phase());
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->text.starts_with("Failed to launch: ")) << failed->text;
    EXPECT_TRUE(missing.lines().empty());

    BuildRunRunner once;
    once.start("echo first", folder.path.string());
    // This call comes while the first run may still be active, the one for "third" after it has
    // ended; both must be ignored. Each would leave a file behind if it ran, and the pause below
    // gives a wrongly started command time to create it.
    once.start("touch second", folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(once); }));
    once.start("touch third", folder.path.string());
    testing::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(texts(once), std::vector<std::string>{"first"});
    EXPECT_FALSE(std::filesystem::exists(folder.path / "second"));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "third"));
    // The ignored calls must not replace the stored command either.
    EXPECT_EQ(once.command(), "echo first");
}

// The console keeps the newest 5,000 lines, numbered across what was dropped, and hands them
// over in batches rather than a change per line.
TEST(BuildRunRunner, KeepsTheNewestFiveThousandLines) {
    RunFolder folder;
    BuildRunRunner runner;
    int changes = 0;
    // Counts signals, not lines: 6,000 lines have to arrive in fewer than 100 changes.
    QObject::connect(&runner, &BuildRunRunner::linesChanged, [&] { ++changes; });
    runner.start("seq 0 5999", folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(runner); }));
    ASSERT_EQ(runner.lines().size(), 5000u);
    EXPECT_EQ(runner.lines().front().id, 1000);
    EXPECT_EQ(runner.lines().front().text, "1000");
    EXPECT_EQ(runner.lines().back().id, 5999);
    EXPECT_EQ(runner.lines().back().text, "5999");
    EXPECT_LT(changes, 100);
}

// Stop interrupts the command's whole group; what ignores the interrupt gets SIGTERM and then
// SIGKILL, the background children it started included.
TEST(BuildRunRunner, StopEndsTheWholeGroup) {
    RunFolder folder;
    struct Case {
        const char* command;
        bool bySignal;
    };
    // The three commands need stronger means in turn: the first shell yields to the interrupt, the
    // second ignores it and needs SIGTERM, the third ignores both and needs SIGKILL. A signal
    // ignored through an empty trap stays ignored in the processes the shell starts, so the
    // sleeping child resists as its shell does.
    const std::vector<Case> cases{
        {"sleep 30 & echo $!; while :; do sleep 0.05; done", true},
        {"trap '' INT; sleep 30 & echo $!; while :; do sleep 0.05; done", true},
        {"trap '' INT TERM; sleep 30 & echo $!; while :; do sleep 0.05; done", true},
    };
    for (const Case& c : cases) {
        BuildRunRunner runner;
        // A short grace lets the whole escalation finish well inside the five seconds waited for
        // below.
        runner.setStopGrace(std::chrono::milliseconds(150));
        runner.start(c.command, folder.path.string());
        // The command prints the pid of its background child first, and stopping before that line
        // has arrived would leave the test nothing to follow.
        ASSERT_TRUE(processEventsUntil([&] { return !runner.lines().empty(); })) << c.command;
        const pid_t child = std::stoi(runner.lines().front().text);
        // The child has to be alive before the stop, or finding it gone afterwards would prove
        // nothing.
        ASSERT_FALSE(processGone(child));
        runner.stop();
        ASSERT_TRUE(processEventsUntil([&] { return ended(runner); }, std::chrono::seconds(5))) << c.command;
        // The child belongs to the shell and not to this process, so the test cannot wait on it
        // and polls instead; a zombie counts as gone.
        EXPECT_TRUE(processEventsUntil([&] { return processGone(child); }, std::chrono::seconds(3)))
            << c.command;
        const auto* finished = std::get_if<BuildRunRunner::Finished>(&runner.phase());
        ASSERT_TRUE(finished) << c.command;
        // The one outcome refused is a normal exit with status 0. Death by a signal passes, and so
        // does a shell that turns the signal into a non-zero exit.
        EXPECT_NE(finished->status == 0 && !finished->bySignal, true) << c.command;
    }
}

// The run lasts while anything of the command's group still writes its output, so what a
// background child prints after the shell ended arrives; a writer that left the group (a
// daemon of its own session) is not waited for once the group is gone.
TEST(BuildRunRunner, ReadsWhatBackgroundChildrenPrintAfterTheShellEnded) {
    RunFolder folder;
    struct Case {
        const char* command;
        std::vector<std::string> lines;
        BuildRunRunner::Phase phase;
    };
    // In both commands "late" is written 200 ms after "early", when the shell has already exited.
    // The expected status is still that of the shell: 4 in the second case, not the 0 of the
    // subshell that finished last.
    const std::vector<Case> cases{
        {"sh -c '(sleep 0.2; echo late) & echo early'",
         {"early", "late"},
         BuildRunRunner::Finished{0, false}},
        {"(sleep 0.2; echo late >&2) & echo early; exit 4",
         {"early", "!late"},
         BuildRunRunner::Finished{4, false}},
    };
    for (const Case& c : cases) {
        BuildRunRunner runner;
        runner.start(c.command, folder.path.string());
        ASSERT_TRUE(processEventsUntil([&] { return ended(runner); })) << c.command;
        EXPECT_EQ(texts(runner), c.lines) << c.command;
        EXPECT_EQ(runner.phase(), c.phase) << c.command;
    }

    BuildRunRunner escaped;
    // setsid puts the sleep into a session, and so a process group, of its own while it keeps the
    // inherited output open. It forks only when it already leads a group, which a background job
    // of a shell without job control does not, so $! is the pid of the sleep itself.
    escaped.start("setsid sleep 30 & echo $!", folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(escaped); }, std::chrono::seconds(5)))
        << "a writer outside the group holds the output";
    ASSERT_EQ(escaped.lines().size(), 1u);
    // The daemon is expected to survive the run. Nothing else would end it before its 30 seconds
    // are over, so the test kills it after the check.
    const pid_t daemon = std::stoi(escaped.lines().front().text);
    EXPECT_FALSE(processGone(daemon));
    ::kill(daemon, SIGKILL);

    // The shell is gone at once; its child holds the output until Stop ends the group.
    BuildRunRunner held;
    held.setStopGrace(std::chrono::milliseconds(150));
    held.start("sleep 30 & echo $!", folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return !held.lines().empty(); }));
    const pid_t child = std::stoi(held.lines().front().text);
    // Gives the shell ample time to exit, so that the run being active afterwards is due to the
    // child holding the output.
    testing::processEventsFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(held.isActive());
    held.stop();
    ASSERT_TRUE(processEventsUntil([&] { return ended(held); }, std::chrono::seconds(5)));
    EXPECT_TRUE(processEventsUntil([&] { return processGone(child); }, std::chrono::seconds(3)));
    EXPECT_EQ(held.phase(), (BuildRunRunner::Phase{BuildRunRunner::Finished{0, false}}))
        << "the shell's own status, though it ended first";
}

// A stand-in for the agent shell: it says what hook it was given, then runs the command line.
std::string agentShell(const RunFolder& folder) {
    const std::filesystem::path path = folder.path / "agent-shell";
    // The script is called as "agent-shell -c command", so "$2" is the command line. For the token
    // it prints just the word "given" when one is set. The final exec replaces the script, which
    // makes the exit status that of the command. The temporary stream is closed at the end of this
    // statement, and that matters because Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo \"hook=$MORVANE_SHELL_HOOK_URL token=${MORVANE_HOOK_TOKEN:+given} "
                           "capture=$MORVANE_SHELL_CAPTURE\"\n"
                           "exec /bin/sh -c \"$2\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Plays the listener that hands out hooks and records the origins asked for and the tokens given
// back. With answerAtOnce off, the reply waits until the test calls answer(), so a test can place
// it at any point in a runner's life.
class RecordingShellHooks final : public ShellEventHooks {
public:
    void registerShell(const std::string& origin,
                       std::function<void(std::optional<ShellEventHook>)> done) override {
        origins.push_back(origin);
        // Stored before the reply, because answer() takes the callback from here.
        pending = std::move(done);
        if (answerAtOnce) answer();
    }
    void unregisterShell(const std::string& token) override { released.push_back(token); }
    // The callback is moved out before it is called, so one registration is answered once. Calling
    // this with nothing pending throws std::bad_function_call.
    void answer() { std::exchange(pending, nullptr)(hook); }

    // What a registration is answered with; nullopt means that no hook is granted.
    std::optional<ShellEventHook> hook;
    bool answerAtOnce = true;
    std::function<void(std::optional<ShellEventHook>)> pending;
    std::vector<std::string> origins;
    std::vector<std::string> released;
};

// Under the agent shell a run registers a hook under its origin and gives the token back at
// its end; under the login shell the listener is never asked.
TEST(BuildRunRunner, AnAgentShellRunGetsItsHookAndGivesItBack) {
    RunFolder folder;
    const std::string shell = agentShell(folder);
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::optional<ShellEventHook> hook;
        std::vector<std::string> lines;
        std::vector<std::string> origins;
        std::vector<std::string> released;
    };
    // The script merely echoes the URL, so nothing has to listen there. In the second case the
    // registration is asked for but refused: the command still runs, the hook variables are all
    // empty, the capture mode included although the launch asks for "full", and there is no token
    // to give back.
    const std::vector<Case> cases{
        {"hook",
         {shell, "-c", "echo ran"},
         ShellEventHook{"http://127.0.0.1:9/shell-event", "t-1"},
         {"hook=http://127.0.0.1:9/shell-event token=given capture=full", "ran"},
         {"buildrun:p"},
         {"t-1"}},
        {"no hook",
         {shell, "-c", "echo ran"},
         std::nullopt,
         {"hook= token= capture=", "ran"},
         {"buildrun:p"},
         {}},
        {"login shell", {"/bin/zsh", "-lc", "echo ran"}, std::nullopt, {"ran"}, {}, {}},
    };
    for (const Case& c : cases) {
        // The test keeps its own reference, since the launch is moved into the runner and the
        // records are read after the run.
        auto hooks = std::make_shared<RecordingShellHooks>();
        hooks->hook = c.hook;
        BuildRunRunner::Launch launch;
        launch.argv = c.argv;
        launch.hooks = hooks;
        launch.origin = "buildrun:p";
        launch.shellCapture = "full";
        BuildRunRunner runner;
        runner.start("echo ran", folder.path.string(), std::move(launch));
        ASSERT_TRUE(processEventsUntil([&] { return ended(runner); })) << c.name;
        EXPECT_EQ(texts(runner), c.lines) << c.name;
        EXPECT_EQ(hooks->origins, c.origins) << c.name;
        EXPECT_EQ(hooks->released, c.released) << c.name;
        // The program launched is compared with what shellPath() names, not with the path written
        // in the case.
        if (c.name == "login shell")
            EXPECT_EQ(runner.launchedArgv().front(), BuildRunRunner::shellPath().toStdString());
    }

    // A console gone before the listener answered launches nothing and gives the token back.
    auto hooks = std::make_shared<RecordingShellHooks>();
    hooks->hook = ShellEventHook{"http://127.0.0.1:9/shell-event", "t-2"};
    // Leaves the registration unanswered while the runner is created, started and destroyed in the
    // scope below.
    hooks->answerAtOnce = false;
    {
        BuildRunRunner::Launch launch;
        launch.argv = {shell, "-c", "touch launched"};
        launch.hooks = hooks;
        BuildRunRunner runner;
        runner.start("touch launched", folder.path.string(), std::move(launch));
    }
    // The callback now runs without its runner. It may not touch the destroyed object, yet it
    // still has to release the token "t-2" that arrives with this answer.
    hooks->answer();
    testing::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "launched"));
    EXPECT_EQ(hooks->released, std::vector<std::string>{"t-2"});
}

// `make -pn` lists what make itself takes for targets; every proposed one is among them.
TEST(BuildRunDetector, ProposesTargetsRealMakeKnows) {
    RunFolder folder;
    // BUILD_DIR and DIST would classify as builds: make takes them for variables, not targets.
    folder.write("Makefile", "BIN = app\nBUILD_DIR := out\nDIST ::= d\nbuild: deps\n\t@echo building\n"
                             "run: build\ntest:\n.PHONY: build run\n%.o: %.c\n$(BIN): main.o\nall: build\n"
                             "deps:\ndev-server serve: ; @echo serving\n");
    // The dry run flag -n keeps recipes from being executed and -p prints make's own database of
    // rules and variables, which serves here as the reference.
    QProcess make;
    make.setWorkingDirectory(QString::fromStdString(folder.path.string()));
    make.start("make", {"-pn", "-f", "Makefile", "deps"});
    ASSERT_TRUE(make.waitForFinished(10000));
    std::set<std::string> known;
    std::istringstream listing(make.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(listing, line);) {
        const std::size_t colon = line.find(':');
        // Comments, recipe lines and lines without a colon cannot name a target.
        if (line.empty() || line[0] == '#' || line[0] == '\t' || colon == std::string::npos) continue;
        // Drops assignments, where "=" stands before the colon or directly after it. For
        // "BUILD_DIR := out" the colon is at 10 and "=" at 11, below 12, so the line is skipped;
        // "build: deps" has no "=" and adds "build".
        if (line.find('=') != std::string::npos && line.find('=') < colon + 2) continue;
        known.insert(line.substr(0, colon));
    }
    const std::vector<BuildRunCommand> found = BuildRunDetector::detect(folder.path.string());
    std::vector<std::string> commands;
    for (const BuildRunCommand& command : found) {
        commands.push_back(command.command);
        // Cuts off the five characters of "make ". This works because none of the targets in this
        // Makefile needs quoting.
        EXPECT_TRUE(known.contains(command.command.substr(5))) << command.command;
    }
    // Builds come first and runs after them, each group in file order, so "all" moves ahead of
    // "run" although it is written later. The rule with two targets yields two commands, while
    // "test", "deps", the pattern rule and the target named through a variable yield none.
    EXPECT_EQ(commands, (std::vector<std::string>{"make build", "make all", "make run", "make dev-server",
                                                  "make serve"}));
}

// A script name is one word of the command line: "build; touch pwned" runs as one npm script
// and the shell runs nothing else.
TEST(BuildRunDetector, QuotesScriptAndTargetNamesForTheShell) {
    RunFolder folder;
    folder.write(
        "package.json",
        R"({"name":"x","version":"1.0.0","scripts":{"build; touch pwned":"echo ran-build","start":"echo s"}})");
    folder.write("Makefile", "build$$(touch made-pwned):\n\techo nope\nbuild'x: ; @echo quoted\n");
    const std::vector<BuildRunCommand> found = BuildRunDetector::detect(folder.path.string());
    // One command comes from the Makefile and two from package.json. The target containing "$$("
    // is not proposed at all.
    ASSERT_EQ(found.size(), 3u);
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an
    // escaped quote and opens again. The shell joins 'build', \' and 'x' into the one word
    // build'x.
    EXPECT_EQ(found[0].command, "make 'build'\\''x'");
    EXPECT_EQ(found[0].label, "make build'x");
    // The command carries the quotes and the label below shows the name as written, so the label
    // is for reading and must not be run.
    EXPECT_EQ(found[1].command, "npm run 'build; touch pwned'");
    EXPECT_EQ(found[1].label, "npm run build; touch pwned");
    // The id joins source file, kind and quoted command, so renaming a script gives its command a
    // new id.
    EXPECT_EQ(found[1].id(), "package.json|build|npm run 'build; touch pwned'");
    EXPECT_EQ(found[2].command, "npm start");

    BuildRunRunner npm;
    npm.start(found[1].command, folder.path.string());
    // npm can be slow to start, hence a longer limit than the other runs get.
    ASSERT_TRUE(processEventsUntil([&] { return ended(npm); }, std::chrono::seconds(30)));
    EXPECT_EQ(npm.phase(), (BuildRunRunner::Phase{BuildRunRunner::Finished{0, false}}))
        << ::testing::PrintToString(texts(npm));
    const std::vector<std::string> npmLines = texts(npm);
    // npm prints lines of its own around the script's output, so the test looks for the one line
    // instead of comparing them all.
    EXPECT_NE(std::ranges::find(npmLines, "ran-build"), npmLines.end());
    EXPECT_FALSE(std::filesystem::exists(folder.path / "pwned"));

    BuildRunRunner make;
    make.start(found[0].command, folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(make); }));
    // The "@" in the recipe stops make from echoing the command, so this single line is the
    // complete output. It shows that the shell passed the quoted name to make unchanged.
    EXPECT_EQ(texts(make), std::vector<std::string>{"quoted"});
    EXPECT_FALSE(std::filesystem::exists(folder.path / "made-pwned"));
}

// Reads the console back line by line, one text block for each. A QTextDocument has at least one
// block even when empty, so the result is never empty and front() may be called on it before any
// output has arrived.
std::vector<std::string> consoleTexts(const BuildRunConsoleView& view) {
    std::vector<std::string> out;
    for (QTextBlock block = view.console()->document()->begin(); block.isValid(); block = block.next())
        out.push_back(block.text().toStdString());
    return out;
}

TEST(BuildRunConsoleView, ShowsThePhaseAndTheOutputLive) {
    RunFolder folder;
    struct Case {
        std::string name;
        BuildRunCommand command;
        std::string cwd;
        std::string badge;
        bool waitForEnd;
    };
    const std::string cwd = folder.path.string();
    // An empty badge marks the case that cannot launch: its text ends in a reason from the system,
    // so just the beginning is compared. The running case sleeps for 30 seconds and is therefore
    // not waited out; its first line of output is enough to go on.
    const std::vector<Case> cases{
        {"running",
         {BuildRunCommand::Kind::run, "npm run dev", "echo listening on 5173; sleep 30", "package.json"},
         cwd,
         "Running",
         false},
        {"finished",
         {BuildRunCommand::Kind::build, "make build",
          "echo compiling; echo; sleep 0.05; echo 'warning: unused' >&2; sleep 0.05; echo done", "Makefile"},
         cwd,
         "Succeeded",
         true},
        {"failed",
         {BuildRunCommand::Kind::build, "make test", "echo checking; echo 'error: 1 failed' >&2; exit 3",
          "Makefile"},
         cwd,
         "Exited 3",
         true},
        {"not-launched",
         {BuildRunCommand::Kind::run, "go run", "go run .", "go.mod"},
         cwd + "/gone",
         "",
         true},
    };
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        for (const Case& c : cases) {
            // Runner and view are created anew in each pass, and the test keeps a share of the
            // runner so that it can still ask for the phase after the sheet has been closed.
            auto runner = std::make_shared<BuildRunRunner>();
            runner->setStopGrace(std::chrono::milliseconds(100));
            runner->start(c.command.command, c.cwd);
            BuildRunConsoleView view(c.command, runner, AppPalette::make(ColorVisionMode::standard, false));
            view.show();
            if (c.waitForEnd)
                ASSERT_TRUE(processEventsUntil([&] { return ended(*runner); })) << c.name;
            else
                ASSERT_TRUE(processEventsUntil([&] { return !consoleTexts(view).front().empty(); }))
                    << c.name;
            if (!c.badge.empty())
                EXPECT_EQ(view.badgeText().toStdString(), c.badge) << c.name;
            else
                EXPECT_TRUE(view.badgeText().startsWith("Failed to launch: "))
                    << view.badgeText().toStdString();
            // isVisibleTo asks whether the button would show with the view, which leaves the
            // window system out of it. Stop is offered exactly as long as the runner is active.
            EXPECT_EQ(view.stopButton()->isVisibleTo(&view), runner->isActive()) << c.name;
            EXPECT_TRUE(view.closeButton()->isDefault());
            testing::saveViewPNG(view,
                                 std::string("BuildRunConsoleView/") + c.name + (dark ? "-dark" : "-light"));
            if (c.name == "finished")
                EXPECT_EQ(consoleTexts(view),
                          (std::vector<std::string>{"compiling", "", "warning: unused", "done"}));
            if (c.name == "running") {
                // Closing the sheet stops what it runs.
                view.closeButton()->click();
                EXPECT_TRUE(processEventsUntil([&] { return ended(*runner); }, std::chrono::seconds(5)));
            }
        }
    }
}

// The store's answers for the run, with GitHub credentials that are recognisable when they leak.
class CredentialRunServices final : public DetectedBuildRunCommands::RunServices {
public:
    std::optional<Project> currentProject(const ProjectID&) override { return current; }
    BuildRunRunner::Provision gitHubCredentials() override {
        // Counting provisions and cleanups separately shows both that credentials are not made
        // without need and that those made are disposed of once. The cleanup captures this object,
        // which therefore has to outlive the run; the shared pointer in the test sees to that.
        ++provisions;
        return {{{"GH_TOKEN", std::string(token)}, {"GH_CONFIG_DIR", "/tmp/morvane-gh-config"}},
                [this] { ++cleanups; }};
    }
    // No arguments, no hooks and no capture mode: the agent shell plays no part in these runs.
    std::vector<std::string> shellArgv(const std::string&) override { return {}; }
    std::shared_ptr<ShellEventHooks> hooks() override { return nullptr; }
    std::string shellCapture() override { return {}; }

    // The view covers a string literal, so data() ends in a null character, which the conversion
    // to QString in the test relies on.
    static constexpr std::string_view token = "gho_build-run-secret-4711";
    // Returned for whatever id is asked, in place of the project as the store holds it now.
    std::optional<Project> current;
    int provisions = 0;
    int cleanups = 0;
};

// showConsole() hands nothing back, so the test searches the top-level widgets for the window. It
// takes the first visible one, which is unambiguous as long as an earlier console has been
// deleted.
BuildRunConsoleView* shownConsole() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* console = qobject_cast<BuildRunConsoleView*>(widget); console && console->isVisible())
            return console;
    return nullptr;
}

// The user's GitHub credentials reach a build or run command only when its project, as it is
// stored now, asks for them; the command says whether it sees the token, never the token.
TEST(DetectedBuildRunCommands, GivesGitHubCredentialsOnlyWhenTheProjectAsks) {
    RunFolder folder;
    // make turns "$$" into "$", so the shell and not make expands the variables. The recipe prints
    // whether the token is set and keeps its value out of the output.
    folder.write("Makefile", "run-check:\n"
                             "\t@if [ -n \"$$GH_TOKEN\" ]; then echo token set; else echo token unset; fi\n"
                             "\t@echo config=$${GH_CONFIG_DIR:-none}\n");
    gittest::ScopedEnvironment environment;
    // A token in the environment of whoever runs the tests would otherwise make the pass without
    // credentials print "token set".
    environment.set("GH_TOKEN", std::nullopt);
    // The application's own gh configuration is the user's sign-in: it never reaches the run.
    environment.set("GH_CONFIG_DIR", "/tmp/morvane-inherited-gh-config");
    Project shown;
    shown.id = ProjectID("p");
    shown.rootPath = folder.path.string();
    for (const bool asked : {false, true}) {
        auto services = std::make_shared<CredentialRunServices>();
        services->current = shown;
        services->current->buildRunGitHubCredentials = asked;
        // What the view holds is older: the stored setting decides.
        shown.buildRunGitHubCredentials = !asked;
        DetectedBuildRunCommands commands;
        commands.setServices(services);
        ASSERT_EQ(commands.commands(shown).size(), 1u);
        const std::string id = commands.commands(shown)[0].id;
        // The project passed in holds the opposite setting from the stored one, so a run that
        // trusted the caller's copy would fail in both passes.
        commands.start(shown, id, std::nullopt);
        ASSERT_TRUE(processEventsUntil([&] { return commands.lastExitCode(shown, id).has_value(); }));
        EXPECT_EQ(commands.lastExitCode(shown, id), 0);
        commands.showConsole(shown, id, nullptr);
        BuildRunConsoleView* console = shownConsole();
        ASSERT_NE(console, nullptr);
        const std::vector<std::string> lines = consoleTexts(*console);
        EXPECT_EQ(lines, (std::vector<std::string>{asked ? "token set" : "token unset", "config=none"}))
            << "asked " << asked;
        // -1 means not found: the token's text appears nowhere in the console.
        EXPECT_EQ(
            console->console()->toPlainText().indexOf(QString::fromUtf8(CredentialRunServices::token.data())),
            -1);
        // Without the setting the credentials are not even requested, rather than requested and
        // then withheld.
        EXPECT_EQ(services->provisions, asked ? 1 : 0);
        EXPECT_EQ(services->cleanups, asked ? 1 : 0) << "what was made for the run goes with its end";
        // The test disposes of the window itself; left open, it could be the one shownConsole()
        // finds in the next pass.
        delete console;
    }
}

// The commands as the detector orders them, builds first; what was started or shown is kept.
class MenuFakeCommands final : public BuildRunCommands {
public:
    std::vector<Command> commands(const Project&) override { return list; }
    void start(const Project&, const std::string& command,
               const std::optional<std::string>& folder) override {
        // A call without a folder is recorded as an empty string.
        started.emplace_back(command, folder.value_or(""));
        for (Command& c : list)
            if (c.id == command) c.running = true;
    }
    void stop(const Project&, const std::string& command) override { stopped.push_back(command); }
    void showConsole(const Project&, const std::string& command, QWidget*) override {
        shown.push_back(command);
    }

    // One build and three runs give both forms of control at once. The "&" in the last label is
    // there because Qt treats that character in a menu text as a mnemonic mark.
    std::vector<Command> list{{"b", "make build", false, BuildRunCommand::Kind::build},
                              {"r1", "npm run dev", false, BuildRunCommand::Kind::run},
                              {"r2", "npm start", false, BuildRunCommand::Kind::run},
                              {"r3", "make serve & watch", false, BuildRunCommand::Kind::run}};
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<std::string> stopped;
    std::vector<std::string> shown;
};

// One build command is a "Build" button whose tooltip is its label; three run commands are a
// "Run" menu of their labels in order. Choosing starts a command and shows its console; one that
// runs already only shows it. The page's form is bordered, the toolbar's takes its container's.
TEST(BuildRunControls, OffersABuildButtonAndARunMenu) {
    testing::ensureQtApplication();
    Project project;
    project.id = ProjectID("web");
    project.rootPath = "/work/web";
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        for (const bool compact : {false, true}) {
            auto commands = std::make_shared<MenuFakeCommands>();
            // The folder differs from the project's root path, so the recorded starts show which
            // of the two is passed on.
            BuildRunControls bar(commands, project, std::string("/work/web-tree"), compact);
            bar.show();
            const std::vector<QToolButton*> buttons = bar.buttons();
            ASSERT_EQ(buttons.size(), 2u);
            EXPECT_EQ(buttons[0]->text(), "Build");
            EXPECT_EQ(buttons[0]->toolTip(), "make build");
            EXPECT_EQ(buttons[0]->menu(), nullptr);
            EXPECT_EQ(buttons[1]->text(), "Run");
            EXPECT_TRUE(buttons[1]->toolTip().isEmpty()) << "the menu has no tooltip";
            QMenu* menu = buttons[1]->menu();
            ASSERT_NE(menu, nullptr);
            std::vector<std::string> items;
            // A literal "&" has to be doubled in an action's text, so the doubling is undone
            // before comparing with the plain label.
            for (QAction* action : menu->actions())
                items.push_back(
                    action->text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString());
            EXPECT_EQ(items, (std::vector<std::string>{"npm run dev", "npm start", "make serve & watch"}));
            for (QToolButton* button : buttons)
                EXPECT_EQ(button->autoRaise(), compact) << "bordered only on the page";
            const std::string form = compact ? "compact" : "full";
            testing::saveViewPNG(bar, "BuildRunControls/" + form + suffix);
            // The open menu is pictured from the full form alone, once per appearance. popup()
            // returns at once, where exec() would block until the menu closed.
            if (!compact) {
                menu->popup(buttons[1]->mapToGlobal(QPoint(0, buttons[1]->height())));
                ASSERT_TRUE(processEventsUntil([&] { return menu->isVisible(); }));
                testing::saveViewPNG(*menu, "BuildRunControls/run-menu" + suffix);
                menu->close();
            }

            // Index 1 is "npm start" with the id "r2". Triggering the action works whether or not
            // the menu is open.
            menu->actions()[1]->trigger();
            // Lets the controls take in the new running state. Buttons and menu are fetched from
            // the bar again afterwards, because the pointers taken earlier may belong to widgets
            // since replaced.
            QApplication::processEvents();
            EXPECT_EQ(commands->started,
                      (std::vector<std::pair<std::string, std::string>>{{"r2", "/work/web-tree"}}));
            EXPECT_EQ(commands->shown, std::vector<std::string>{"r2"});
            // Drawn again: the one now running is only shown.
            bar.buttons()[1]->menu()->actions()[1]->trigger();
            bar.buttons()[0]->click();
            QApplication::processEvents();
            // "r2" was chosen twice but started once, while the list of shown consoles below has
            // it twice.
            EXPECT_EQ(commands->started, (std::vector<std::pair<std::string, std::string>>{
                                             {"r2", "/work/web-tree"}, {"b", "/work/web-tree"}}));
            EXPECT_EQ(commands->shown, (std::vector<std::string>{"r2", "r2", "b"}));
            EXPECT_TRUE(commands->stopped.empty()) << "stopping is the console's";
        }
    }

    // Only run commands: no "Build" at all.
    auto runs = std::make_shared<MenuFakeCommands>();
    runs->list.erase(runs->list.begin());
    // Leaves "npm run dev" as the single command. One run command gets a plain button with its
    // label as tooltip, as a lone build does, instead of a menu.
    runs->list.resize(1);
    BuildRunControls bar(runs, project, std::nullopt, false);
    ASSERT_EQ(bar.buttons().size(), 1u);
    EXPECT_EQ(bar.buttons()[0]->text(), "Run");
    EXPECT_EQ(bar.buttons()[0]->toolTip(), "npm run dev");
}

// The store's services with the agent shell stood in for by a script that reports one command
// to its hook, as the agent shell does, keeps its token where the test finds it, and runs the
// command line.
class StandInShellServices final : public DetectedBuildRunCommands::RunServices {
public:
    StandInShellServices(std::shared_ptr<RunServices> store, std::string shell)
        : store_(std::move(store)), shell_(std::move(shell)) {}
    std::optional<Project> currentProject(const ProjectID& id) override { return store_->currentProject(id); }
    BuildRunRunner::Provision gitHubCredentials() override { return store_->gitHubCredentials(); }
    std::vector<std::string> shellArgv(const std::string& command) override {
        return {shell_, "-c", command};
    }
    std::shared_ptr<ShellEventHooks> hooks() override { return store_->hooks(); }
    std::string shellCapture() override { return store_->shellCapture(); }

private:
    std::shared_ptr<RunServices> store_;
    std::string shell_;
};

// Posts one report with the given token and returns the HTTP status as text, "401" for a refusal.
// curl writes "000" when it gets no response. The call blocks this thread, which works because the
// listener is served by the engine pool and not by the Qt event loop.
std::string postReport(const std::string& url, const std::string& token) {
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                        QString::fromStdString("Authorization: Bearer " + token), "-H",
                        "Content-Type: application/json", "--data",
                        R"({"type":"shell-batch","events":[{"kind":"cd","from":"/a","to":"/b"}]})",
                        QString::fromStdString(url)});
    if (!curl.waitForFinished(10000)) return "timeout";
    return curl.readAllStandardOutput().toStdString();
}

// A command run under the agent shell is reported to the application's own listener under
// "buildrun:" and the project's id, lands in the agent-shell log as a Build & Run event, and its
// token is refused once the run has ended.
TEST(DetectedBuildRunCommands, AgentShellReportsOfARunReachTheLogUnderItsOrigin) {
    RunFolder folder;
    folder.write("Makefile", "run-hello:\n\t@echo hello\n");
    const std::filesystem::path shell = folder.path / "agent-shell";
    // The script writes URL and token to "hook" in its working directory, which is the project
    // folder here, and the umask leaves that file to its owner. The report goes out before the
    // exec, so it is sent while the run, and with it the token, still lasts.
    std::ofstream(shell)
        << "#!/bin/sh\n"
           "umask 077; printf '%s %s' \"$MORVANE_SHELL_HOOK_URL\" \"$MORVANE_HOOK_TOKEN\" > hook\n"
           "curl -s -o /dev/null -X POST -H \"Authorization: Bearer $MORVANE_HOOK_TOKEN\" "
           "-H 'Content-Type: application/json' --data "
           "'{\"type\":\"shell-batch\",\"events\":[{\"kind\":\"exec\",\"argv\":[\"make\","
           "\"run-hello\"],\"cwd\":\"/w\",\"exitCode\":0}]}' \"$MORVANE_SHELL_HOOK_URL\"\n"
           "exec /bin/sh -c \"$2\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);

    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database =
        SQLiteMetadataStore::open(folder.path / "metadata.sqlite");
    // The folder is made before the store is created with it as its transcripts directory.
    std::filesystem::create_directories(folder.path / "sessions");
    auto server =
        MCPApprovalServer::create(testing::storeEnginePool().get_executor(), std::chrono::seconds(20));
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = folder.path / "sessions";
    // A fixed clock keeps the store's times independent of when the test runs.
    arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
    arguments.engineExecutor = testing::storeEnginePool().get_executor();
    arguments.blockingExecutor = testing::storeBlockingPool().get_executor();
    arguments.hostShellEvents =
        HostShellEventListener::create(testing::storeEnginePool().get_executor(), server);
    std::shared_ptr<AppStore> store =
        AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments));
    // The store installs its sink in a task of its start-up; registrations wait for it.
    const std::shared_ptr<DetectedBuildRunCommands::RunServices> storeServices =
        DetectedBuildRunCommands::servicesOf(store);
    ASSERT_TRUE(storeServices->hooks());
    bool installed = false;
    // Tries again until a registration is granted, since an attempt made before the sink is
    // installed is answered without a hook. A granted probe is released at once and leaves no
    // registration behind.
    ASSERT_TRUE(processEventsUntil([&] {
        bool answered = false;
        storeServices->hooks()->registerShell("probe", [&](std::optional<ShellEventHook> hook) {
            answered = true;
            if (hook) storeServices->hooks()->unregisterShell(hook->token);
            installed = hook.has_value();
        });
        // The callback writes to a local variable of this attempt, so its answer is awaited before
        // the attempt returns.
        processEventsUntil([&] { return answered; });
        return installed;
    }));

    Project project;
    project.id = ProjectID("web");
    project.name = "Web";
    project.rootPath = folder.path.string();
    DetectedBuildRunCommands commands;
    commands.setServices(std::make_shared<StandInShellServices>(storeServices, shell.string()));
    ASSERT_EQ(commands.commands(project).size(), 1u);
    const std::string id = commands.commands(project)[0].id;
    commands.start(project, id, std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return commands.lastExitCode(project, id).has_value(); }));
    EXPECT_EQ(commands.lastExitCode(project, id), 0);

    const SessionID origin("buildrun:web");
    // The log is filled on the listener's path and not on the runner's, so the event may arrive
    // after the exit code. The origin is "buildrun:" followed by the project id "web".
    ASSERT_TRUE(processEventsUntil([&] { return store->tolmEvents()->events(origin).size() == 1; }));
    const TolmEvent& event = store->tolmEvents()->events(origin).front();
    EXPECT_EQ(event.kind, TolmEvent::Kind::exec);
    EXPECT_EQ(event.environment.label, "Build & Run");
    // The report carried "make" and "run-hello" as separate arguments; the summary shows them
    // joined by a space.
    EXPECT_NE(event.summary.find("make run-hello"), std::string::npos) << event.summary;

    std::ifstream hookFile(folder.path / "hook");
    std::string url, token;
    // The script wrote both values with a single space between them, so two extractions split them
    // again.
    hookFile >> url >> token;
    ASSERT_FALSE(token.empty());
    std::string answer;
    // The exit code can be known before the listener has dropped the token, so the post is
    // repeated until it is refused. The last answer is kept for the failure message.
    ASSERT_TRUE(processEventsUntil([&] { return (answer = postReport(url, token)) == "401"; }))
        << "the run's token outlived it: " << answer;
    EXPECT_EQ(store->tolmEvents()->events(origin).size(), 1u);

    // The store gives up its share of the listener before the server behind it is stopped.
    store.reset();
    bool stopped = false;
    // stop() is a coroutine spawned on the main executor, so the event loop must be pumped for it
    // to finish. The handler ignores the exception it is given, so a stop that throws counts as
    // finished too.
    boost::asio::co_spawn(testing::qtMainExecutor()->asioExecutor(), server->stop(),
                          [&](std::exception_ptr) { stopped = true; });
    EXPECT_TRUE(processEventsUntil([&] { return stopped; }));
}

} // namespace
} // namespace morvane
