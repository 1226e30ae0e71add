#include <gtest/gtest.h>

#include <signal.h>

#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTextBlock>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"
#include "QtSupport/QtTestSupport.h"
#include "WorkPanels/BuildRunConsoleView.h"
#include "WorkPanels/BuildRunRunner.h"

namespace morvane {
namespace {

using testing::processEventsUntil;

struct RunFolder {
    RunFolder() {
        testing::ensureQtApplication();
        path = std::filesystem::temp_directory_path() /
               ("build-run-console-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~RunFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
    }
    std::filesystem::path path;
};

bool ended(const BuildRunRunner& runner) {
    return !std::holds_alternative<BuildRunRunner::Idle>(runner.phase()) && !runner.isActive();
}

std::vector<std::string> texts(const BuildRunRunner& runner) {
    std::vector<std::string> out;
    for (const BuildRunRunner::ConsoleLine& line : runner.lines())
        out.push_back((line.isError ? "!" : "") + line.text);
    return out;
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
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
    const auto* failed = std::get_if<BuildRunRunner::Failed>(&missing.phase());
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->text.starts_with("Failed to launch: ")) << failed->text;
    EXPECT_TRUE(missing.lines().empty());

    BuildRunRunner once;
    once.start("echo first", folder.path.string());
    once.start("touch second", folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(once); }));
    once.start("touch third", folder.path.string());
    testing::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(texts(once), std::vector<std::string>{"first"});
    EXPECT_FALSE(std::filesystem::exists(folder.path / "second"));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "third"));
    EXPECT_EQ(once.command(), "echo first");
}

// The console keeps the newest 5,000 lines, numbered across what was dropped, and hands them
// over in batches rather than a change per line.
TEST(BuildRunRunner, KeepsTheNewestFiveThousandLines) {
    RunFolder folder;
    BuildRunRunner runner;
    int changes = 0;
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
    const std::vector<Case> cases{
        {"sleep 30 & echo $!; while :; do sleep 0.05; done", true},
        {"trap '' INT; sleep 30 & echo $!; while :; do sleep 0.05; done", true},
        {"trap '' INT TERM; sleep 30 & echo $!; while :; do sleep 0.05; done", true},
    };
    for (const Case& c : cases) {
        BuildRunRunner runner;
        runner.setStopGrace(std::chrono::milliseconds(150));
        runner.start(c.command, folder.path.string());
        ASSERT_TRUE(processEventsUntil([&] { return !runner.lines().empty(); })) << c.command;
        const pid_t child = std::stoi(runner.lines().front().text);
        ASSERT_FALSE(processGone(child));
        runner.stop();
        ASSERT_TRUE(processEventsUntil([&] { return ended(runner); }, std::chrono::seconds(5))) << c.command;
        EXPECT_TRUE(processEventsUntil([&] { return processGone(child); }, std::chrono::seconds(3)))
            << c.command;
        const auto* finished = std::get_if<BuildRunRunner::Finished>(&runner.phase());
        ASSERT_TRUE(finished) << c.command;
        EXPECT_NE(finished->status == 0 && !finished->bySignal, true) << c.command;
    }
}

// `make -pn` lists what make itself takes for targets; every proposed one is among them.
TEST(BuildRunDetector, ProposesTargetsRealMakeKnows) {
    RunFolder folder;
    folder.write("Makefile", "BIN = app\nbuild: deps\n\t@echo building\nrun: build\n"
                             "test:\n.PHONY: build run\n%.o: %.c\n$(BIN): main.o\nall: build\n"
                             "deps:\ndev-server serve: ; @echo serving\n");
    QProcess make;
    make.setWorkingDirectory(QString::fromStdString(folder.path.string()));
    make.start("make", {"-pn", "-f", "Makefile", "deps"});
    ASSERT_TRUE(make.waitForFinished(10000));
    std::set<std::string> known;
    std::istringstream listing(make.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(listing, line);) {
        const std::size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || line[0] == '\t' || colon == std::string::npos) continue;
        if (line.find('=') != std::string::npos && line.find('=') < colon + 2) continue;
        known.insert(line.substr(0, colon));
    }
    const std::vector<BuildRunCommand> found = BuildRunDetector::detect(folder.path.string());
    std::vector<std::string> commands;
    for (const BuildRunCommand& command : found) {
        commands.push_back(command.command);
        EXPECT_TRUE(known.contains(command.command.substr(5))) << command.command;
    }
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
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].command, "make 'build'\\''x'");
    EXPECT_EQ(found[0].label, "make build'x");
    EXPECT_EQ(found[1].command, "npm run 'build; touch pwned'");
    EXPECT_EQ(found[1].label, "npm run build; touch pwned");
    EXPECT_EQ(found[1].id(), "package.json|build|npm run 'build; touch pwned'");
    EXPECT_EQ(found[2].command, "npm start");

    BuildRunRunner npm;
    npm.start(found[1].command, folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(npm); }, std::chrono::seconds(30)));
    EXPECT_EQ(npm.phase(), (BuildRunRunner::Phase{BuildRunRunner::Finished{0, false}}))
        << ::testing::PrintToString(texts(npm));
    const std::vector<std::string> npmLines = texts(npm);
    EXPECT_NE(std::ranges::find(npmLines, "ran-build"), npmLines.end());
    EXPECT_FALSE(std::filesystem::exists(folder.path / "pwned"));

    BuildRunRunner make;
    make.start(found[0].command, folder.path.string());
    ASSERT_TRUE(processEventsUntil([&] { return ended(make); }));
    EXPECT_EQ(texts(make), std::vector<std::string>{"quoted"});
    EXPECT_FALSE(std::filesystem::exists(folder.path / "made-pwned"));
}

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

} // namespace
} // namespace morvane
