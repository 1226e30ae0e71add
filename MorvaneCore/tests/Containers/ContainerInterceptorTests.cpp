#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../Commands/HookTestSupport.h"
#include "../Support/TempDir.h"
#include "MorvaneCore/Containers/ContainerInterceptorSources.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ReportServer;
using testing::runProgram;
using testing::TempDir;
using InterceptorEnv = std::map<std::string, std::string>;

// The interceptors under real node, in front of a stand-in for the real program that prints its
// arguments and exits with FAKE_EXIT (or dies of FAKE_SIGNAL).
class InterceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        git = dir.write("git", gitInterceptorSource(), fs::perms(0755));
        gh = dir.write("gh", ghInterceptorSource(), fs::perms(0755));
        real = dir.write("real",
                         "#!/bin/sh\n"
                         "printf '[%s]' \"$@\"; echo\n"
                         "[ -n \"$FAKE_SIGNAL\" ] && kill -\"$FAKE_SIGNAL\" $$\n"
                         "exit \"${FAKE_EXIT:-0}\"\n",
                         fs::perms(0755));
        work = dir.path / "work";
        fs::create_directories(work);
    }

    InterceptorEnv gitEnv() const {
        return {{"MORVANE_REAL_GIT", real.string()},
                {"MORVANE_GIT_HOOK_URL", server.url("/git-event")},
                {"MORVANE_GIT_HOOK_TOKEN", "tok"},
                {"MORVANE_SESSION_ID", "s-9"}};
    }
    InterceptorEnv ghEnv() const {
        return {{"MORVANE_REAL_GH", real.string()},
                {"MORVANE_GH_HOOK_URL", server.url("/gh-event")},
                {"MORVANE_GH_HOOK_TOKEN", "tok"}};
    }

    testing::ProgramResult run(const fs::path& interceptor, const std::vector<std::string>& args,
                               const InterceptorEnv& env,
                               std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        std::vector<std::string> argv{"node", interceptor.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env, work, deadline);
    }

    static JSONValue argvJSON(const std::vector<std::string>& args) {
        JSONArray array;
        for (const std::string& arg : args)
            array.push_back(JSONValue(arg));
        return JSONValue(std::move(array));
    }

    TempDir dir{"morvane-interceptor"};
    fs::path git;
    fs::path gh;
    fs::path real;
    fs::path work;
    mutable ReportServer server;
};

// Each case runs on its own; an interceptor exits only once its report has been answered, so
// what the server holds after the exit is all the case sent.
TEST_F(InterceptorTest, GitReportsOnlyChangingSubcommandsPickedPastDashCAndDashc) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> reported; // the subcommand sent, or no report
    };
    const std::vector<Case> cases = {
        {{"-C", "/work", "-c", "core.x=y", "status"}, std::nullopt},
        {{"-C", "/work", "commit", "-m", "x"}, "commit"},
        {{"-c", "commit", "log"}, std::nullopt}, // "-c" takes "commit" as its value
        {{"--no-pager", "push", "origin"}, "push"},
        {{"format-patch", "-1"}, "format-patch"},
        {{"log", "--oneline"}, std::nullopt},
        {{"-C"}, std::nullopt},
        {{}, std::nullopt},
    };
    std::size_t expectedReports = 0;
    for (const Case& c : cases) {
        const auto result = run(git, c.args, gitEnv());
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        if (c.reported) ++expectedReports;
        const auto reports = server.received();
        ASSERT_EQ(reports.size(), expectedReports) << (c.args.empty() ? "(none)" : c.args.back());
        if (!c.reported) continue;
        const auto& report = reports.back();
        EXPECT_EQ(report.target, "/git-event");
        EXPECT_EQ(report.headers.at("authorization"), "Bearer tok");
        EXPECT_EQ(report.headers.at("content-type"), "application/json");
        const JSONValue expected = JSONValue::object({{"argv", argvJSON(c.args)},
                                                      {"cwd", JSONValue(work.string())},
                                                      {"exitCode", JSONValue(0)},
                                                      {"subcommand", JSONValue(*c.reported)},
                                                      {"sessionId", JSONValue("s-9")}});
        ASSERT_TRUE(report.json);
        EXPECT_EQ(*report.json, expected);
    }
}

TEST_F(InterceptorTest, GhReportsTheFirstWordWhenItIsAReportedNoun) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"pr", "list"}, "pr"},
        {{"auth", "status"}, std::nullopt},
        {{"--help"}, std::nullopt},
        {{"-R", "pr", "api"}, "pr"}, // no option takes a value before the noun
        {{"ssh-key", "add", "k.pub"}, "ssh-key"},
    };
    std::size_t expectedReports = 0;
    for (const auto& [args, noun] : cases) {
        const auto result = run(gh, args, ghEnv());
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        if (noun) ++expectedReports;
        const auto reports = server.received();
        ASSERT_EQ(reports.size(), expectedReports) << args.front();
        if (!noun) continue;
        EXPECT_EQ(reports.back().target, "/gh-event");
        EXPECT_EQ(*(*reports.back().json)["subcommand"], JSONValue(*noun));
        EXPECT_EQ(*(*reports.back().json)["sessionId"], JSONValue(nullptr));
    }
}

TEST_F(InterceptorTest, RealProgramsOutputAndExitCodeReachTheCallerAndTheReport) {
    struct Case {
        InterceptorEnv extra;
        int code;
    };
    const std::vector<Case> cases = {
        {{{"FAKE_EXIT", "5"}}, 5},
        {{{"FAKE_SIGNAL", "TERM"}}, 1}, // ended by a signal
        {{{"MORVANE_REAL_GIT", (dir.path / "no-such-git").string()}}, 127},
    };
    for (const Case& c : cases) {
        InterceptorEnv env = gitEnv();
        for (const auto& [name, value] : c.extra)
            env[name] = value;
        const auto result = run(git, {"commit", "-m", "it's \"quoted\""}, env);
        EXPECT_EQ(result.exitStatus, c.code) << result.standardError;
        if (c.code != 127) {
            EXPECT_EQ(result.standardOutput, "[commit][-m][it's \"quoted\"]\n");
        }
        const auto reports = server.received();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(*(*reports.back().json)["exitCode"], JSONValue(c.code));
    }

    // The same for gh, whose real program is missing.
    InterceptorEnv env = ghEnv();
    env["MORVANE_REAL_GH"] = (dir.path / "no-such-gh").string();
    const std::size_t before = server.received().size();
    EXPECT_EQ(run(gh, {"pr", "create"}, env).exitStatus, 127);
    const auto reports = server.received();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(*(*reports.back().json)["exitCode"], JSONValue(127));
}

TEST_F(InterceptorTest, WithoutAHookTheCommandOnlyPassesThrough) {
    std::vector<InterceptorEnv> envs;
    for (const char* missing : {"MORVANE_GIT_HOOK_TOKEN", "MORVANE_GIT_HOOK_URL"}) {
        InterceptorEnv env = gitEnv();
        env.erase(missing);
        envs.push_back(env);
    }
    InterceptorEnv badURL = gitEnv();
    badURL["MORVANE_GIT_HOOK_URL"] = "::not a url";
    envs.push_back(badURL);
    InterceptorEnv emptyToken = gitEnv();
    emptyToken["MORVANE_GIT_HOOK_TOKEN"] = "";
    envs.push_back(emptyToken);
    for (InterceptorEnv& env : envs) {
        env["FAKE_EXIT"] = "3";
        const auto result = run(git, {"push"}, env);
        EXPECT_EQ(result.exitStatus, 3);
        EXPECT_EQ(result.standardOutput, "[push]\n");
        EXPECT_EQ(result.standardError, "");
    }
    EXPECT_TRUE(server.received().empty());
}

TEST_F(InterceptorTest, ServerThatNeverAnswersIsGivenUpOnWithTheRealCode) {
    testing::SilentPort silent;
    InterceptorEnv env = gitEnv();
    env["MORVANE_GIT_HOOK_URL"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/git-event";
    env["FAKE_EXIT"] = "7";
    const auto result = run(git, {"commit"}, env, std::chrono::seconds(10));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(result.standardError, "");

    // Nothing listening at all is as quiet.
    env["MORVANE_GIT_HOOK_URL"] = "http://127.0.0.1:1/git-event";
    EXPECT_EQ(run(git, {"commit"}, env, std::chrono::seconds(10)).exitStatus, 7);
}

TEST(InterceptorSources, BothAreStrictNodeProgramsOfTheirOwnTool) {
    for (const std::string* source : {&gitInterceptorSource(), &ghInterceptorSource()}) {
        EXPECT_TRUE(source->starts_with("#!/usr/bin/env node\n"));
        EXPECT_NE(source->find("'use strict';"), std::string::npos);
        EXPECT_EQ(source->find('@'), std::string::npos); // every placeholder filled
    }
    EXPECT_NE(gitInterceptorSource().find("MORVANE_REAL_GIT"), std::string::npos);
    EXPECT_EQ(gitInterceptorSource().find("MORVANE_GH_HOOK"), std::string::npos);
    EXPECT_NE(ghInterceptorSource().find("MORVANE_REAL_GH"), std::string::npos);
    EXPECT_EQ(ghInterceptorSource().find("MORVANE_GIT_HOOK"), std::string::npos);
}

} // namespace
} // namespace morvane
