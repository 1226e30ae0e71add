#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "HookTestSupport.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ReceivedReport;
using testing::ReportServer;
using testing::runProgram;
using testing::TempDir;
using ShimEnv = std::map<std::string, std::string>;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::set<std::string> keys(const ShimEnv& env) {
    std::set<std::string> out;
    for (const auto& [key, value] : env)
        out.insert(key);
    return out;
}

TEST(CommandInterceptorHookEnv, VariablesFollowTracingAndTheLegacyShell) {
    const std::set<std::string> always = {"MORVANE_GIT_HOOK_URL",
                                          "MORVANE_GIT_HOOK_TOKEN",
                                          "MORVANE_GH_HOOK_URL",
                                          "MORVANE_GH_HOOK_TOKEN",
                                          "MORVANE_SESSION_ID",
                                          "MORVANE_SHELL_ENVIRONMENT_KIND",
                                          "MORVANE_SHELL_ENVIRONMENT_ID",
                                          "MORVANE_SHELL_ENVIRONMENT_LABEL",
                                          "MORVANE_SHELL_HOOK_URL",
                                          "MORVANE_SHELL_CAPTURE",
                                          "MORVANE_HOOK_TOKEN"};
    struct Case {
        bool tracing;
        bool legacy;
        std::set<std::string> extra;
    };
    const std::vector<Case> cases = {
        {false, false, {}},
        {false, true, {"MORVANE_TOLM_DISABLE"}},
        {true, false, {"MORVANE_CMD_HOOK_URL", "BASH_ENV"}},
        {true, true, {"MORVANE_CMD_HOOK_URL", "BASH_ENV", "MORVANE_TOLM_DISABLE"}},
    };
    for (const Case& c : cases) {
        InMemorySettingsStore settings;
        if (c.legacy) settings.set(ContainerServiceSettings::legacyShellKey, true);
        const ShimEnv env = CommandInterceptor::hookEnv("127.0.0.1", 9099, "tok", SessionID("s-1"), c.tracing,
                                                        "tmp", TolmEnvironment::agent(), settings);
        std::set<std::string> expected = always;
        expected.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(keys(env), expected) << c.tracing << c.legacy;
    }
}

TEST(CommandInterceptorHookEnv, ValuesPointEveryReporterAtItsEndpointWithOneToken) {
    InMemorySettingsStore settings;
    settings.set(ContainerServiceSettings::legacyShellKey, true);
    const ShimEnv env = CommandInterceptor::hookEnv("10.0.2.2", 65535, "secret", SessionID("S-42"), true,
                                                    "meta", TolmEnvironment::container("box"), settings);
    const ShimEnv expected = {
        {"MORVANE_GIT_HOOK_URL", "http://10.0.2.2:65535/git-event"},
        {"MORVANE_GIT_HOOK_TOKEN", "secret"},
        {"MORVANE_GH_HOOK_URL", "http://10.0.2.2:65535/gh-event"},
        {"MORVANE_GH_HOOK_TOKEN", "secret"},
        {"MORVANE_SESSION_ID", "S-42"},
        {"MORVANE_SHELL_ENVIRONMENT_KIND", "container"},
        {"MORVANE_SHELL_ENVIRONMENT_ID", TolmEnvironment::container("box").id},
        {"MORVANE_SHELL_ENVIRONMENT_LABEL", TolmEnvironment::container("box").label},
        {"MORVANE_SHELL_HOOK_URL", "http://10.0.2.2:65535/shell-event"},
        {"MORVANE_SHELL_CAPTURE", "meta"},
        {"MORVANE_HOOK_TOKEN", "secret"},
        {"MORVANE_TOLM_DISABLE", "1"},
        {"MORVANE_CMD_HOOK_URL", "http://10.0.2.2:65535/command-event"},
        {"BASH_ENV", "/usr/local/lib/morvane/trace.sh"},
    };
    EXPECT_EQ(env, expected);

    const std::vector<std::pair<TolmEnvironment, std::string>> kinds = {
        {TolmEnvironment::agent(), "agent"},
        {TolmEnvironment::host(), "host"},
        {TolmEnvironment::macVM("m"), "mac-vm"},
        {TolmEnvironment::linuxVM("l"), "linux-vm"},
        {TolmEnvironment::container("c"), "container"},
        {TolmEnvironment::app("o", "App"), "app"},
    };
    for (const auto& [environment, kind] : kinds)
        EXPECT_EQ(
            CommandInterceptor::hookEnv("h", 1, "t", SessionID("s"), false, "off", environment, settings)
                .at("MORVANE_SHELL_ENVIRONMENT_KIND"),
            kind);
}

TEST(CommandInterceptorShells, AgentShellGuardRunsTheLineUnquotedUnderShWhenTheShellIsMissing) {
    // The guard falls back to the container's plain sh, which is dash here as in Debian images.
    ASSERT_EQ(fs::canonical("/bin/sh").filename(), "dash");
    const std::string line = "printf '%s|' \"$0\" 'it'\\''s' \"${HOME:+home}\" \"$HOME\"\necho \"two\"";
    for (bool legacy : {false, true}) {
        InMemorySettingsStore settings;
        if (legacy) settings.set(ContainerServiceSettings::legacyShellKey, true);
        const std::vector<std::string> argv = CommandInterceptor::agentShellArgv(line, settings);
        const std::string shell = legacy ? "/usr/bin/bash.real" : "/usr/local/bin/tolm";
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[0], "/bin/sh");
        EXPECT_EQ(argv[1], "-c");
        EXPECT_EQ(argv[2], "if [ -x " + shell + " ]; then exec " + shell +
                               " -lc \"$0\"; else exec /bin/sh -lc \"$0\"; fi");
        EXPECT_EQ(argv[3], line);
        // Neither shell exists here: the guard falls back to sh, which sees the line verbatim.
        ASSERT_FALSE(fs::exists(shell));
        const auto result = runProgram(argv, {{"HOME", "/tmp"}});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "/bin/sh|it's|home|/tmp|two\n");
    }
}

TEST(CommandInterceptorShells, HostShellIsZshUnlessTheShippedAgentShellIsChosenAndPresent) {
    InMemorySettingsStore settings;
    const std::vector<std::string> zsh = {"/bin/zsh", "-lc", "ls -la"};
    EXPECT_EQ(CommandInterceptor::hostShellArgv("ls -la", false, settings), zsh);
    settings.set(HostShellSettings::shellKey, std::string("tolm"));
    EXPECT_EQ(CommandInterceptor::hostShellArgv("ls -la", true, settings), zsh);
    // The test program has no agent shell beside it.
    ASSERT_EQ(CommandInterceptor::bundledTolmPath(), std::nullopt);
    EXPECT_EQ(CommandInterceptor::hostShellArgv("ls -la", false, settings), zsh);
}

// What a host command line goes through: zsh as a login shell, or the agent shell of a bundle
// the test makes. Both run for real and must see the line exactly as given.
class HostShellTest : public ::testing::Test {
protected:
    // An agent shell that shows the arguments it was given, one per line between bars.
    static constexpr const char* fakeTolm = "#!/bin/sh\nfor a in \"$@\"; do printf '|%s|\\n' \"$a\"; done\n";
    static constexpr const char* line = "printf '%s;' \"it's\" \"$HOME\" \"$ZSH_NAME\"\necho 'two'";

    CommandInterceptor::Bundle bundle() const { return {dir.path / "bin", dir.path / "usr", std::nullopt}; }
    fs::path makeTolm(const fs::path& at, fs::perms mode = fs::perms(0755)) const {
        fs::create_directories(at.parent_path());
        { std::ofstream(at, std::ios::binary) << fakeTolm; }
        fs::permissions(at, mode);
        return at;
    }
    static void chooseTolm(InMemorySettingsStore& settings) {
        settings.set(HostShellSettings::shellKey, std::string("tolm"));
    }

    TempDir dir{"morvane-host-shell"};
    fs::path home = dir.path;
};

TEST_F(HostShellTest, ZshRunsTheLineAsGivenAsALoginShell) {
    const InMemorySettingsStore settings;
    const std::vector<std::string> argv = CommandInterceptor::hostShellArgv(line, false, settings, bundle());
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/zsh", "-lc", line}));
    const auto result = runProgram(argv, {{"HOME", home.string()}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "it's;" + home.string() + ";zsh;two\n");
}

TEST_F(HostShellTest, TheBundlesAgentShellGetsTheLineWhenChosen) {
    const fs::path tolm = makeTolm(dir.path / "bin" / "tolm");
    InMemorySettingsStore settings;
    chooseTolm(settings);
    const std::vector<std::string> argv = CommandInterceptor::hostShellArgv(line, false, settings, bundle());
    EXPECT_EQ(argv, (std::vector<std::string>{tolm.string(), "-c", line}));
    const auto result = runProgram(argv, {});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "|-c|\n|" + std::string(line) + "|\n");

    // Not chosen, overridden by the legacy shell, or zsh forced: zsh, agent shell or not.
    const std::vector<std::string> zsh = {"/bin/zsh", "-lc", line};
    EXPECT_EQ(CommandInterceptor::hostShellArgv(line, true, settings, bundle()), zsh);
    settings.set(HostShellSettings::legacyShellKey, true);
    EXPECT_EQ(CommandInterceptor::hostShellArgv(line, false, settings, bundle()), zsh);
    EXPECT_EQ(CommandInterceptor::hostShellArgv(line, false, InMemorySettingsStore(), bundle()), zsh);
}

TEST_F(HostShellTest, AgentShellIsLookedForBesideTheProgramThenUnderThePrefix) {
    const fs::path beside = dir.path / "bin" / "tolm";
    const fs::path installed = dir.path / "usr" / "libexec" / "morvane" / "tolm";
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(bundle()), std::nullopt);

    makeTolm(installed);
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(bundle()), installed.string());
    // Beside the program comes first, but only as an executable file.
    makeTolm(beside, fs::perms(0644));
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(bundle()), installed.string());
    fs::permissions(beside, fs::perms(0755));
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(bundle()), beside.string());

    fs::remove(installed);
    fs::remove(beside);
    fs::create_directories(beside); // a folder of that name is no program
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(bundle()), std::nullopt);
}

TEST_F(HostShellTest, AnEmptyOrRelativeBundleNamesNothingInTheWorkingDirectory) {
    // An agent shell in the working directory must not be taken for the bundle's.
    makeTolm(dir.path / "tolm");
    makeTolm(dir.path / "libexec" / "morvane" / "tolm");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(CommandInterceptor::Bundle{}), std::nullopt);
    EXPECT_EQ(CommandInterceptor::bundledTolmPath({".", ".", fs::path(".")}), std::nullopt);
    fs::current_path(previous);
}

TEST_F(HostShellTest, ADevelopmentBuildFindsTheAgentShellBuiltInItsSourceTree) {
    // root/scripts/build-tolm-linux.sh marks the tree; its build lies in root/shell/dist/linux.
    const fs::path root = dir.path / "tree";
    const fs::path sources = root / "a" / "b" / "c" / "d" / "e"; // root is its fifth ancestor
    fs::create_directories(sources);
    fs::create_directories(root / "scripts");
    std::ofstream(root / "scripts" / "build-tolm-linux.sh") << "#!/bin/sh\n";
    const fs::path built = root / "shell" / "dist" / "linux" / "tolm";
    CommandInterceptor::Bundle development = bundle();
    development.sourceDirectory = sources;

    EXPECT_EQ(CommandInterceptor::bundledTolmPath(development), std::nullopt); // not built yet
    makeTolm(built);
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(development), built.string());
    InMemorySettingsStore settings;
    chooseTolm(settings);
    EXPECT_EQ(CommandInterceptor::hostShellArgv("true", false, settings, development)[0], built.string());

    // A shipped agent shell wins over the one in the tree.
    const fs::path beside = makeTolm(dir.path / "bin" / "tolm");
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(development), beside.string());
    fs::remove(beside);

    // Six folders at most: from one level deeper the tree is out of reach.
    development.sourceDirectory = sources / "f";
    fs::create_directories(*development.sourceDirectory);
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(development), std::nullopt);

    // The nearest marked folder decides, even when its own build is missing.
    development.sourceDirectory = sources;
    fs::create_directories(root / "a" / "scripts");
    std::ofstream(root / "a" / "scripts" / "build-tolm-linux.sh") << "#!/bin/sh\n";
    EXPECT_EQ(CommandInterceptor::bundledTolmPath(development), std::nullopt);
}

TEST(CommandInterceptorLog, CommandsReachTheCommandsCategoryOnlyRedacted) {
    const std::vector<std::string> argv = {"curl", "-H", "Authorization: Bearer sk-ant-api03-secretvalue",
                                           "https://user:hunter2@example.com/x", "GH_TOKEN=ghp_abcdefghijkl"};
    CapturedLog log;
    CommandInterceptor::commandLog.command(LogLevel::notice, "Agent ran", argv);
    CommandInterceptor::commandLog.write(LogLevel::info, "CMDTRACE origin=app");
    CommandInterceptor::commandLog.command(LogLevel::debug, "Nothing ran", {});

    const std::vector<LogRecord> records = log.records();
    ASSERT_EQ(records.size(), 3u);
    for (const LogRecord& record : records)
        EXPECT_EQ(record.category, LogCategory::commands);
    EXPECT_EQ(records[0].level, LogLevel::notice);
    EXPECT_TRUE(records[0].message.starts_with("Agent ran: curl -H ")) << records[0].message;
    for (const char* secret : {"sk-ant-api03-secretvalue", "hunter2", "ghp_abcdefghijkl"}) {
        EXPECT_EQ(records[0].message.find(secret), std::string::npos) << records[0].message;
        EXPECT_EQ(CommandInterceptor::CommandLog::redacted(argv).find(secret), std::string::npos);
    }
    EXPECT_EQ(records[0].message, "Agent ran: " + CommandInterceptor::CommandLog::redacted(argv));
    EXPECT_EQ(records[1], (LogRecord{LogLevel::info, LogCategory::commands, "CMDTRACE origin=app"}));
    EXPECT_EQ(records[2].message, "Nothing ran");
    EXPECT_EQ(CommandInterceptor::CommandLog::redacted({}), "");
    EXPECT_EQ(CommandInterceptor::CommandLog::redacted({"ls", "-la", "my dir"}), "ls -la 'my dir'");
}

TEST(CommandInterceptorTavix, ReleaseFileTest) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"NAME=Tavix\nID=tavix\n", true},
        {"ID=\"tavix\"\n", true},
        {"ID='tavix'", true},
        {"\n\nPRETTY_NAME=x\nID=tavix", true},
        {"ID=tavixos\n", false},
        {"ID=debian\nID=tavix\n", false}, // only the first ID line counts
        {"ID_LIKE=tavix\n", false},
        {"VERSION_ID=1\n", false},
        {"", false},
        {" ID=tavix", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CommandInterceptor::isTavixRelease(text), expected) << text;
    // This machine is Debian.
    EXPECT_FALSE(CommandInterceptor::hostIsTavix());
}

// The install line run for real by sh, with its folder moved into a temporary one.
TEST(CommandInterceptorInstall, InstallLineWritesThePosterAndAReadOnlyTracer) {
    const std::string script = CommandInterceptor::installScript();
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_TRUE(script.starts_with("mkdir -p /usr/local/lib/morvane && printf %s '")) << script.substr(0, 60);
    EXPECT_TRUE(script.ends_with(" | base64 -d > /usr/local/lib/morvane/trace.sh && chmod 0555 "
                                 "/usr/local/lib/morvane/trace.sh"));

    TempDir dir("morvane-install");
    const fs::path lib = dir.path / "usr" / "local" / "lib" / "morvane";
    const std::string moved = replaced(script, std::string(CommandInterceptor::libDir), lib.string());
    const auto result = runProgram({"sh", "-c", moved}, {});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    const std::vector<std::tuple<std::string, const std::string*, fs::perms>> files = {
        {"post-batch.js", &CommandInterceptor::batchPosterSource(), fs::perms(0755)},
        {"trace.sh", &CommandInterceptor::traceScriptSource(), fs::perms(0555)},
    };
    for (const auto& [name, source, mode] : files) {
        std::ifstream in(lib / name, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, *source) << name;
        EXPECT_EQ(fs::status(lib / name).permissions() & fs::perms::all, mode) << name;
    }
    EXPECT_TRUE(CommandInterceptor::batchPosterSource().starts_with("#!/usr/bin/env node\n"));
    EXPECT_TRUE(CommandInterceptor::traceScriptSource().starts_with("#"));
}

// The tracer loaded by real bash through BASH_ENV and its poster under real node, both posting
// to a loopback server of the test.
class TracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        poster = dir.write("post-batch.js", CommandInterceptor::batchPosterSource(), fs::perms(0755));
        tracer = dir.write("trace.sh",
                           replaced(CommandInterceptor::traceScriptSource(),
                                    std::string(CommandInterceptor::posterPath), poster.string()),
                           fs::perms(0555));
        work = dir.path / "work";
        fs::create_directories(work);
    }

    ShimEnv tracedEnv() const {
        return {{"BASH_ENV", tracer.string()},
                {"MORVANE_CMD_HOOK_URL", server.url("/command-event")},
                {"MORVANE_HOOK_TOKEN", "tok"},
                {"MORVANE_SESSION_ID", "s-1"}};
    }

    testing::ProgramResult bash(const std::string& script, const ShimEnv& env) const {
        return runProgram({"bash", "-c", script}, env, work);
    }

    static std::vector<std::tuple<std::string, std::string, JSONValue>> events(const ReceivedReport& report) {
        std::vector<std::tuple<std::string, std::string, JSONValue>> out;
        const JSONArray* array = report.json ? (*report.json)["events"]->arrayValue() : nullptr;
        if (!array) return out;
        for (const JSONValue& event : *array)
            out.emplace_back(*event["line"]->stringValue(), *event["cwd"]->stringValue(), *event["exitCode"]);
        return out;
    }

    TempDir dir{"morvane-tracer"};
    fs::path poster;
    fs::path tracer;
    fs::path work;
    mutable ReportServer server;
};

TEST_F(TracerTest, RecordsEachCommandWithItsStatusAndDirectoryAndLeavesTheShellAlone) {
    const fs::path sub = work / "sub";
    fs::create_directories(sub);
    const auto result =
        bash("echo one; false; echo \"status $?\"; trap 'true' USR1; cd sub; f() { return 0; }; f; exit 3",
             tracedEnv());
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "one\nstatus 1\n");
    EXPECT_EQ(result.standardError, "");

    const auto reports = server.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    const ReceivedReport& report = reports[0];
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.target, "/command-event");
    EXPECT_EQ(report.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(report.headers.at("content-type"), "application/json");
    ASSERT_TRUE(report.json);
    EXPECT_EQ(*(*report.json)["type"], JSONValue("command-batch"));
    EXPECT_EQ(*(*report.json)["source"], JSONValue("tracer"));
    EXPECT_EQ(*(*report.json)["sessionId"], JSONValue("s-1"));
    // No record for the trap command; the last command is written at exit with the exit status.
    const std::vector<std::tuple<std::string, std::string, JSONValue>> expected = {
        {"echo one", work.string(), JSONValue(0)},
        {"false", work.string(), JSONValue(1)},
        {"echo \"status $?\"", work.string(), JSONValue(0)},
        {"cd sub", sub.string(), JSONValue(0)},
        {"f", sub.string(), JSONValue(0)},
        {"exit 3", sub.string(), JSONValue(3)},
    };
    EXPECT_EQ(events(report), expected);
    const JSONValue& first = (*(*report.json)["events"]->arrayValue())[0];
    EXPECT_EQ(first.objectValue()->size(), 4u);
    EXPECT_GE(first["durationMs"]->intValue().value_or(-1), 0);
}

TEST_F(TracerTest, MultiLineCommandIsOneLineAndANestedBashIsNotTracedTwice) {
    ShimEnv env = tracedEnv();
    env.erase("MORVANE_SESSION_ID");
    const auto result = bash("echo \"a\nb\"\nbash -c 'echo inner; true'", env);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "a\nb\ninner\n");
    const auto reports = server.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(*(*reports[0].json)["sessionId"], JSONValue(nullptr));
    const std::vector<std::tuple<std::string, std::string, JSONValue>> expected = {
        {"echo \"a b\"", work.string(), JSONValue(0)},
        {"bash -c 'echo inner; true'", work.string(), JSONValue(0)},
    };
    EXPECT_EQ(events(reports[0]), expected);
}

TEST_F(TracerTest, TwoHundredRecordsMakeABatchAndTheRestGoAtExit) {
    std::string script;
    for (int i = 1; i <= 250; ++i)
        script += ": " + std::to_string(i) + "\n";
    const auto result = bash(script, tracedEnv());
    EXPECT_EQ(result.exitStatus, 0);
    const auto reports = server.waitFor(2);
    ASSERT_EQ(reports.size(), 2u);
    std::vector<std::size_t> sizes;
    std::set<std::string> lines;
    for (const ReceivedReport& report : reports) {
        const auto batch = events(report);
        sizes.push_back(batch.size());
        for (const auto& event : batch)
            lines.insert(std::get<0>(event));
    }
    // Posters run detached, so the batches may arrive in either order.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 200}));
    EXPECT_EQ(lines.size(), 250u);
    EXPECT_TRUE(lines.contains(": 200"));
    EXPECT_TRUE(lines.contains(": 201"));
}

TEST_F(TracerTest, StaysOutWithoutItsPreconditions) {
    ShimEnv noURL = tracedEnv();
    noURL.erase("MORVANE_CMD_HOOK_URL");
    ShimEnv active = tracedEnv();
    active["MORVANE_TRACE_ACTIVE"] = "1";
    for (const ShimEnv& env : {noURL, active}) {
        const auto result = bash("echo untraced; exit 4", env);
        EXPECT_EQ(result.exitStatus, 4);
        EXPECT_EQ(result.standardOutput, "untraced\n");
    }
    // A traced shell after them: its report is the only one.
    bash("echo traced", tracedEnv());
    const auto reports = server.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(events(reports[0]), (std::vector<std::tuple<std::string, std::string, JSONValue>>{
                                      {"echo traced", work.string(), JSONValue(0)}}));
}

// The poster run on hand-written buffer files.
TEST_F(TracerTest, PosterSkipsShortRecordsAndSendsAnUnreadableExitCodeAsNull) {
    const std::string US = "\x1f", RS = "\x1e";
    const fs::path batch =
        dir.write("batch", "ok" + US + "/w" + US + "0" + US + "12" + RS + "three" + US + "fields" + US + "1" +
                               RS + RS + "odd" + US + "/w" + US + "x1" + US + "soon" + RS + "neg" + US +
                               "/w" + US + "-2" + US + "5" + US + "extra" + RS);
    const ShimEnv env = {{"MORVANE_CMD_HOOK_URL", server.url("/command-event")},
                         {"MORVANE_HOOK_TOKEN", "tok"}};
    const auto result = runProgram({"node", poster.string(), batch.string()}, env);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_FALSE(fs::exists(batch));
    const auto reports = server.received(); // the poster waits for the answer before it exits
    ASSERT_EQ(reports.size(), 1u);
    const JSONValue expected = JSONValue::parse(R"({"type":"command-batch","source":"tracer","sessionId":null,
        "events":[{"line":"ok","cwd":"/w","exitCode":0,"durationMs":12},
                  {"line":"odd","cwd":"/w","exitCode":null,"durationMs":0},
                  {"line":"neg","cwd":"/w","exitCode":-2,"durationMs":5}]})");
    EXPECT_EQ(*reports[0].json, expected);
    EXPECT_EQ(reports[0].body.find("\"type\""), 1u); // keys in the documented order
    EXPECT_LT(reports[0].body.find("\"exitCode\""), reports[0].body.find("\"durationMs\""));
}

TEST_F(TracerTest, PosterSendsNothingForAnEmptyBatchOrWithoutItsHook) {
    const std::string short3 = "a\x1f"
                               "b\x1f"
                               "1\x1e";
    const ShimEnv hook = {{"MORVANE_CMD_HOOK_URL", server.url("/command-event")},
                          {"MORVANE_HOOK_TOKEN", "tok"}};
    struct Case {
        ShimEnv env;
        bool fileRead;
    };
    const std::vector<Case> cases = {
        {hook, true},
        {{{"MORVANE_CMD_HOOK_URL", server.url("/command-event")}}, false},
        {{{"MORVANE_CMD_HOOK_URL", "not a url"}, {"MORVANE_HOOK_TOKEN", "tok"}}, false},
        {{{"MORVANE_CMD_HOOK_URL", server.url("/command-event")}, {"MORVANE_HOOK_TOKEN", ""}}, false},
    };
    for (const Case& c : cases) {
        const fs::path batch = dir.write("short", short3);
        const auto result = runProgram({"node", poster.string(), batch.string()}, c.env);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(fs::exists(batch), !c.fileRead);
    }
    // A file that cannot be read is no failure either.
    EXPECT_EQ(runProgram({"node", poster.string(), (dir.path / "missing").string()}, hook).exitStatus, 0);
    EXPECT_TRUE(server.received().empty());
}

} // namespace
} // namespace morvane
