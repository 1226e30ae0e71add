#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../Approval/ApprovalTestSupport.h"
#include "../Support/TempDir.h"
#include "CommandTestSupport.h"
#include "HookTestSupport.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/CommandSummary.h"
#include "MorvaneCore/Commands/GhCommandSummary.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Containers/ContainerInterceptorSources.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using EventSource = CommandInterceptorEvent::Source;
using testing::TempDir;

using testing::ellipsis;
const Date observedAt = Date::fromUnixSeconds(1'700'000'000.25);

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(CommandInterceptorEventPreview, TakesTheFirstFilledLineOfOutputThenOfErrors) {
    struct Case {
        std::string out;
        std::string err;
        std::string preview;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"hello\nworld\n", "", "hello"},
        {"\n \t \n\t  two words \t\nnext", "", "two words"},
        {" \n\t\n", "fatal: not a git repository\n", "fatal: not a git repository"}, // blank output
        {"out", "err", "out"},
        {"", "\n\n  \n", ""},
        // Only line feeds end lines and only spaces and tabs are trimmed: a carriage return stays.
        {"done\r\n", "", "done\r"},
        // Bytes that are no UTF-8 pass through as they came; nothing fails on them.
        {"\xFF\xFE ok", "", "\xFF\xFE ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandInterceptorEvent::preview(c.out, c.err), c.preview) << c.out << "|" << c.err;
}

TEST(CommandInterceptorEventPreview, CutsALongLineToItsLimitInUserPerceivedCharacters) {
    // Each piece is one user-perceived character of several bytes; a cut by bytes or code points
    // would split one, or count too few.
    const std::string decomposedE = "e\xCC\x81";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    struct Case {
        std::string line;
        std::size_t max;
        std::string preview;
    };
    const std::vector<Case> cases = {
        {std::string(120, 'x'), 120, std::string(120, 'x')},
        {std::string(121, 'x'), 120, std::string(119, 'x') + ellipsis},
        {"  " + std::string(120, 'x') + "\t", 120, std::string(120, 'x')}, // trimmed before measuring
        {repeated(decomposedE, 120), 120, repeated(decomposedE, 120)},
        {repeated(decomposedE, 121), 120, repeated(decomposedE, 119) + ellipsis},
        // Far longer in bytes than the first piece the cut reads.
        {repeated(family, 300), 120, repeated(family, 119) + ellipsis},
        // Flag pairs after an odd start: each pair stays whole wherever the reading piece ends.
        {"a" + repeated(flag, 300), 120, "a" + repeated(flag, 118) + ellipsis},
        // Exactly the limit, the last character made long by marks of three bytes each: a reading
        // piece that ends inside a mark must not count the broken mark as one more character.
        {std::string(119, 'x') + "e" + repeated("\xE2\x83\x90", 300), 120,
         std::string(119, 'x') + "e" + repeated("\xE2\x83\x90", 300)},
        {"ab", 1, ellipsis},
        {"a", 1, "a"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string preview = CommandInterceptorEvent::preview(c.line, "", c.max);
        EXPECT_EQ(preview, c.preview) << c.line.substr(0, 40) << " max " << c.max;
        EXPECT_LE(text::graphemeCount(preview), c.max);
    }
}

TEST(CommandInterceptorEventPreview, HugeOutputIsReadOnlyAsFarAsThePreviewNeeds) {
    const std::string oneLine(64 << 20, 'y');
    EXPECT_EQ(CommandInterceptorEvent::preview(oneLine, ""), std::string(119, 'y') + ellipsis);
    const std::string blankThenLine = repeated(" \t\n", 4 << 20) + "found it\n" + oneLine;
    EXPECT_EQ(CommandInterceptorEvent::preview("", blankThenLine), "found it");
}

TEST(CommandInterceptorEventObserved, CopiesTheClassificationAndTheRun) {
    const CommandSummary::ObservedCommand rm{"rm",    "delete", "Delete build (recursive, forced)",
                                             "trash", true,     true};
    const CommandInterceptorEvent event = CommandInterceptorEvent::observed(
        SessionID("s-1"), "Fix login", rm, 0, 42, "\n" + std::string(130, 'o'), "warning", EventSource::shim,
        observedAt);
    const CommandInterceptorEvent expected{event.id,
                                           SessionID("s-1"),
                                           "Fix login",
                                           "rm",
                                           "delete",
                                           "Delete build (recursive, forced)",
                                           "trash",
                                           true,
                                           0,
                                           42,
                                           std::string(119, 'o') + ellipsis,
                                           EventSource::shim,
                                           observedAt};
    EXPECT_EQ(event, expected);
    EXPECT_TRUE(parseUUIDString(event.id) == event.id) << event.id;
    // Every event is an identity of its own, even for the same run.
    const auto again = CommandInterceptorEvent::observed(SessionID("s-1"), "Fix login", rm, 0, 42, "", "",
                                                         EventSource::shim, observedAt);
    EXPECT_NE(again.id, event.id);
}

TEST(GitInterceptorEventObserved, CopiesGitAndGhOperationsWithTheirTool) {
    const std::vector<std::string> commit = {"-C", "repo", "commit", "-m", "fix: login race"};
    const auto gitOp = GitCommandSummary::classify(commit);
    ASSERT_TRUE(gitOp);
    const auto gitEvent = GitInterceptorEvent::observed(SessionID("s-1"), "Fix login", *gitOp, 1, observedAt);
    EXPECT_EQ(gitEvent,
              (GitInterceptorEvent{gitEvent.id, SessionID("s-1"), "Fix login", InterceptorTool::git, "commit",
                                   "Commit: fix: login race", "checkmark.seal", false, 1, observedAt}));
    EXPECT_FALSE(gitEvent.succeeded());

    const std::vector<std::string> merge = {"gh", "pr", "merge", "42", "--squash"};
    const auto ghOp = GhCommandSummary::classify(merge);
    ASSERT_TRUE(ghOp);
    const auto ghEvent = GitInterceptorEvent::observed(SessionID("s-2"), "Ship", *ghOp, 0, observedAt);
    EXPECT_EQ(ghEvent,
              (GitInterceptorEvent{ghEvent.id, SessionID("s-2"), "Ship", InterceptorTool::gh, "pr.merge",
                                   "Merge pull request #42", "arrow.triangle.merge", true, 0, observedAt}));
    EXPECT_TRUE(ghEvent.succeeded());
    EXPECT_NE(ghEvent.id, gitEvent.id);
}

TEST(InterceptorEvents, SucceedOnlyOnExitCodeZeroAndCompareEveryField) {
    for (const auto& [code, succeeded] :
         std::vector<std::pair<std::int64_t, bool>>{{0, true}, {-1, false}, {1, false}, {127, false}}) {
        EXPECT_EQ((GitInterceptorEvent{.exitCode = code}.succeeded()), succeeded) << code;
        EXPECT_EQ((CommandInterceptorEvent{.exitCode = code}.succeeded()), succeeded) << code;
    }
    const CommandSummary::ObservedCommand ls{"ls", "list", "List src", "list.bullet", false, true};
    const auto event = CommandInterceptorEvent::observed(SessionID("s"), "t", ls, 0, std::nullopt, "", "",
                                                         EventSource::tracer, observedAt);
    auto later = event;
    later.at = observedAt.addingSeconds(0.001);
    EXPECT_NE(later, event);
    auto timed = event;
    timed.durationMs = 0; // measured as 0 is not the same as not measured
    EXPECT_NE(timed, event);
    EXPECT_EQ(rawValue(EventSource::tolm), "tolm");
    EXPECT_EQ(rawValue(InterceptorTool::gh), "gh");
}

// A real bash loads the tracer the install line wrote, under the hook environment the sandbox
// gets; its batch poster, and the gh and git interceptors in front of stand-ins for the real
// programs, post to a real approval server. Each report the server hands over is classified as
// the store classifies it and becomes the event the control panel lists.
class TracedShellEvents : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path lib = dir.path / "lib";
        std::string install = CommandInterceptor::installScript();
        replaceAll(install, std::string(CommandInterceptor::libDir), lib.string());
        const auto installed = testing::runProgram({"sh", "-c", install}, {});
        ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
        // The installed tracer starts its poster at the sandbox's path; here that is the folder.
        std::string tracerText = dir.read("lib/trace.sh");
        ASSERT_FALSE(tracerText.empty());
        replaceAll(tracerText, std::string(CommandInterceptor::posterPath), (lib / "post-batch.js").string());
        tracer = dir.write("trace.sh", tracerText, fs::perms(0555));

        fs::create_directories(dir.path / "bin");
        dir.write("bin/gh", ghInterceptorSource(), fs::perms(0755));
        dir.write("bin/git", gitInterceptorSource(), fs::perms(0755));
        dir.write("bin/npm", "#!/bin/sh\necho 'added 0 packages'\n", fs::perms(0755));
        real = dir.write("real", "#!/bin/sh\nexit \"${FAKE_EXIT:-0}\"\n", fs::perms(0755));
        work = dir.path / "work";
        fs::create_directories(work / "src");
        fs::create_directories(work / "build");

        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        testing::await(pool,
                       server->registerCommandReport(token, [this](MCPReportRecords::CommandReportCall c) {
                           keep(commands, std::move(c));
                       }));
        testing::await(pool, server->registerGhReport(token, [this](MCPReportRecords::GhReportCall c) {
            keep(ghReports, std::move(c));
        }));
        testing::await(pool, server->registerGitReport(token, [this](MCPReportRecords::GitReportCall c) {
            keep(gitReports, std::move(c));
        }));
        port = testing::await(pool, server->start("127.0.0.1"));
    }

    void TearDown() override {
        if (server) testing::await(pool, server->stop());
        server.reset();
        pool.join();
    }

    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size()))
            text.replace(i, from.size(), to);
    }

    template <class T> void keep(std::vector<T>& list, T report) {
        {
            std::lock_guard lock(mutex);
            list.push_back(std::move(report));
        }
        changed.notify_all();
    }

    // Waits within the bound until every report is in.
    bool allArrived(std::size_t commandCount, std::size_t ghCount, std::size_t gitCount) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, testing::bound, [&] {
            return commands.size() >= commandCount && ghReports.size() >= ghCount &&
                   gitReports.size() >= gitCount;
        });
    }

    std::map<std::string, std::string> environment() const {
        InMemorySettingsStore settings;
        auto env = CommandInterceptor::hookEnv("127.0.0.1", port, token, SessionID("s-1"), true, "off",
                                               TolmEnvironment::agent(), settings);
        env["BASH_ENV"] = tracer.string();
        env["PATH"] = (dir.path / "bin").string() + ":" + std::getenv("PATH");
        env["MORVANE_REAL_GH"] = real.string();
        env["MORVANE_REAL_GIT"] = real.string();
        return env;
    }

    static constexpr const char* token = "hook-token";
    TempDir dir{"morvane-traced-events"};
    fs::path tracer;
    fs::path real;
    fs::path work;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MCPReportRecords::CommandReportCall> commands;
    std::vector<MCPReportRecords::GhReportCall> ghReports;
    std::vector<MCPReportRecords::GitReportCall> gitReports;
};

TEST_F(TracedShellEvents, EachTracedCommandBecomesItsClassifiedEvent) {
    const auto result = testing::runProgram({"bash", "-c",
                                             "ls src\n"
                                             "rm -rf build\n"
                                             "gh pr merge 7 --squash\n"
                                             "npm install\n"
                                             "FAKE_EXIT=1 git commit -m 'fix: login race'\n"
                                             "frobnicate x\n"},
                                            environment(), work);
    EXPECT_EQ(result.exitStatus, 127);
    EXPECT_EQ(result.standardOutput, "added 0 packages\n");
    EXPECT_FALSE(fs::exists(work / "build"));
    ASSERT_TRUE(allArrived(6, 1, 1));

    struct Expected {
        std::string command, category, label, symbol;
        bool isMutating;
        std::int64_t exitCode;
    };
    const std::vector<Expected> expected = {
        {"ls", "list", "List src", "list.bullet", false, 0},
        {"rm", "delete", "Delete build (recursive, forced)", "trash", true, 0},
        {"gh", "other", "Run gh pr", "terminal", false, 0},
        {"npm", "build", "Package/build: npm install", "shippingbox", true, 0},
        {"git", "other", "Run git commit", "terminal", false, 1},
        {"frobnicate", "other", "Run frobnicate x", "terminal", false, 127},
    };
    std::lock_guard lock(mutex);
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MCPReportRecords::CommandReportCall& call = commands[i];
        EXPECT_EQ(call.source, MCPReportRecords::CommandReportCall::Source::tracer);
        EXPECT_EQ(call.sessionID, std::optional<std::string>("s-1"));
        // The tracer reports lines, not words.
        ASSERT_TRUE(call.argv.empty() && call.commandLine) << i;
        const auto classified = CommandSummary::classify(*call.commandLine);
        ASSERT_TRUE(classified) << *call.commandLine;
        const auto event = CommandInterceptorEvent::observed(
            SessionID(*call.sessionID), "Fix login", *classified, call.exitCode, call.durationMs, call.stdout,
            call.stderr, EventSource::tracer, observedAt);
        const Expected& e = expected[i];
        EXPECT_EQ(event, (CommandInterceptorEvent{event.id, SessionID("s-1"), "Fix login", e.command,
                                                  e.category, e.label, e.symbol, e.isMutating, e.exitCode,
                                                  call.durationMs, "", EventSource::tracer, observedAt}))
            << *call.commandLine;
        EXPECT_EQ(event.succeeded(), e.exitCode == 0);
        EXPECT_GE(event.durationMs.value_or(-1), 0) << *call.commandLine;
    }

    ASSERT_EQ(ghReports.size(), 1u);
    const auto ghOp = GhCommandSummary::classify(ghReports[0].argv);
    ASSERT_TRUE(ghOp);
    const auto ghEvent = GitInterceptorEvent::observed(SessionID("s-1"), "Fix login", *ghOp,
                                                       ghReports[0].exitCode, observedAt);
    EXPECT_EQ(ghEvent,
              (GitInterceptorEvent{ghEvent.id, SessionID("s-1"), "Fix login", InterceptorTool::gh, "pr.merge",
                                   "Merge pull request #7", "arrow.triangle.merge", true, 0, observedAt}));

    ASSERT_EQ(gitReports.size(), 1u);
    const auto gitOp = GitCommandSummary::classify(gitReports[0].argv);
    ASSERT_TRUE(gitOp);
    const auto gitEvent = GitInterceptorEvent::observed(SessionID("s-1"), "Fix login", *gitOp,
                                                        gitReports[0].exitCode, observedAt);
    EXPECT_EQ(gitEvent,
              (GitInterceptorEvent{gitEvent.id, SessionID("s-1"), "Fix login", InterceptorTool::git, "commit",
                                   "Commit: fix: login race", "checkmark.seal", false, 1, observedAt}));
}

// Whatever a shell reports, classifying it and making its event never fails: a line of a
// megabyte, control characters, unbalanced quotes, bytes that are no UTF-8.
TEST(CommandInterceptorEventObserved, OddAndHugeCommandLinesStillMakeEvents) {
    const std::string huge = "frobnicate " + std::string(1 << 20, 'z');
    const std::vector<std::string> lines = {
        huge,
        "echo 'unbalanced",
        "\x01\x02\x7F",
        "\xFF\xFE --flag",
        "rm " + repeated("a ", 50000),
        "cat <<EOF\n" + repeated("body\n", 10000) + "EOF",
    };
    for (const std::string& line : lines) {
        const auto classified = CommandSummary::classify(line);
        ASSERT_TRUE(classified) << line.substr(0, 30);
        const auto event = CommandInterceptorEvent::observed(
            SessionID("s"), "t", *classified, 0, std::nullopt, line, line, EventSource::shim, observedAt);
        EXPECT_LE(text::graphemeCount(event.outputPreview), CommandInterceptorEvent::outputPreviewLimit);
        EXPECT_LE(text::graphemeCount(event.label), 100u) << event.label.substr(0, 30);
    }
    EXPECT_EQ(CommandSummary::classify(huge)->label, "Run frobnicate " + std::string(30, 'z') + ellipsis);
    EXPECT_EQ(CommandSummary::classify("rm " + repeated("a ", 50000))->label, "Delete 50000 paths");
}

} // namespace
} // namespace morvane
