// The container service start to finish on the real stack: runc containers of the default image,
// the approval server reached from inside through the relay and the image's bridge, memory
// limits enforced by the kernel, the manager's lifecycle on real timers, an engine that went down
// without stopping its containers, and a new build of the default image reaching its containers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Containers/ContainerStack.h"
#include "Containers/LayeredImageLayout.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Backends/BackendDiagnostics.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SandboxContainerSpec.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ContainerStack;
using testing::fileOf;
using testing::ProcessOutcome;
using testing::shellOnHost;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr std::uint32_t worktreeOwner = 1000;
constexpr std::uint32_t worktreeGroup = 1001;
constexpr std::uint64_t mib = 1ULL << 20;

// A chat's session, distinct per test process so that concurrent programs never share a name.
SessionID sessionNumbered(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%06X%02X-0000-4000-8000-000000000000", unsigned(::getpid()) & 0xFFFFFFu,
                  unsigned(n) & 0xFFu);
    return SessionID{text};
}

uid_t ownerOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return uid_t(-1);
    return info.st_uid;
}

// Polls `condition` every 50 ms until it holds or `patience` passed; the time it took.
template <class F> std::optional<Clock::duration> within(Clock::duration patience, F condition) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < patience) {
        if (condition()) return Clock::now() - begin;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// A chat container: the worktree at /work, its repository's common folder protected, the agent's
// user mapped onto the worktree's owner, the interceptors and the control socket in place.

class ChatContainerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        testing::letContainersPass(project.path);
        const fs::path repo = project.path / "repo";
        shellOnHost("cd " + project.path.string() +
                    " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
                    "--allow-empty -m init && git -C repo worktree add -q ../wt -b chat && chown -R " +
                    std::to_string(worktreeOwner) + ":" + std::to_string(worktreeGroup) + " repo wt");
        worktree = project.path / "wt";
        mounts.push_back({worktree.string(), "/work", false});
        for (const auto& mount : GitDirResolver::protectedCommonDirMounts(worktree.string()))
            mounts.push_back(mount);
        stack.makeEngine();
        stack.startServer();
        stack.await(stack.server->registerGitReport(token, [this](MCPReportRecords::GitReportCall call) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(call));
            arrived.notify_all();
        }));
        name = LinuxContainerManager::containerName(sessionNumbered(1));
        stack.await(stack.engine->ensureRunning(
            ContainerStack::spec(name, mounts, "/work", 900, stack.controlSocket(), true, 501)));
        // The bridge comes up in the background of the container's start; node takes a moment.
        ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
            const auto probe = stack.await(stack.engine->probeControlPlane(name));
            const auto* refused = std::get_if<ControlPlaneBridgeUnreachable>(&probe);
            return !refused || refused->detail.find("ECONNREFUSED") == std::string::npos;
        })) << "the container's bridge never listened";
    }

    std::optional<MCPReportRecords::GitReportCall> reportOf(const std::string& subcommand) {
        std::unique_lock lock(mutex);
        const auto found = [&] {
            for (const auto& r : reports)
                if (r.subcommand == subcommand) return true;
            return false;
        };
        if (!arrived.wait_for(lock, std::chrono::seconds(20), found)) return std::nullopt;
        for (const auto& r : reports)
            if (r.subcommand == subcommand) return r;
        return std::nullopt;
    }

    // Declared first so that it goes last, after the container that mounts it.
    testing::TempDir project{"morvane-prj"};
    ContainerStack stack;
    fs::path worktree;
    std::vector<ContainerSpec::Mount> mounts;
    std::string name;
    const std::string token = "scenario-token";
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MCPReportRecords::GitReportCall> reports;
};

TEST_F(ChatContainerScenario, GitCommitReachesTheHostServerAndItsFilesBelongToTheWorktreeOwner) {
    const SessionID session = sessionNumbered(1);
    auto env = CommandInterceptor::hookEnv("127.0.0.1", ContainerSpec::controlBridgePort, token, session,
                                           false, "", TolmEnvironment::agent(), stack.settings);
    env["HOME"] = "/tmp";
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Agent";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "agent@example.invalid";
    const ProcessOutcome o = stack.run(
        name, {"/bin/sh", "-c", "echo hello > note.txt && git add note.txt && git commit -q -m inside"}, 501,
        env, "/work");
    ASSERT_EQ(o.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(o.err);

    const auto report = reportOf("commit");
    ASSERT_TRUE(report) << "no git report reached the server";
    EXPECT_EQ(report->exitCode, 0);
    EXPECT_EQ(report->sessionID, session.rawValue());
    EXPECT_EQ(report->cwd, "/work");

    // The host's git sees the commit; what the container wrote, here and in the shared objects,
    // belongs to the worktree's owner.
    EXPECT_EQ(ownerOf(worktree / "note.txt"), worktreeOwner);
    EXPECT_EQ(fileOf(worktree / "note.txt"), "hello\n");
    std::string head = fileOf(project.path / "repo/.git/refs/heads/chat");
    ASSERT_GE(head.size(), 40u);
    const fs::path object = project.path / "repo/.git/objects" / head.substr(0, 2) / head.substr(2, 38);
    EXPECT_EQ(ownerOf(object), worktreeOwner);
    shellOnHost("test \"$(git -c safe.directory=* -C " + worktree.string() +
                " log -1 --format=%s)\" = inside");
}

TEST_F(ChatContainerScenario, TheControlPlaneAnswersUntilTheServerStops) {
    EXPECT_TRUE(
        std::holds_alternative<ControlPlaneResponsive>(stack.await(stack.engine->probeControlPlane(name))));
    stack.await(stack.server->stop());
    const auto probe = stack.await(stack.engine->probeControlPlane(name));
    EXPECT_TRUE(std::holds_alternative<ControlPlaneBridgeUnreachable>(probe)) << probe.index();
    // The relay connects afresh for each connection: a server started again is reached again.
    stack.await(stack.server->startUnixSocket(stack.controlSocket()));
    EXPECT_TRUE(
        std::holds_alternative<ControlPlaneResponsive>(stack.await(stack.engine->probeControlPlane(name))));
}

TEST_F(ChatContainerScenario, TheRepositorysHooksAndConfigStayReadOnlyForTheAgent) {
    const std::string common = (project.path / "repo/.git").string();
    const std::string before = fileOf(project.path / "repo/.git/config");
    // As the worktree's owner, who could write them but for the mounts.
    const ProcessOutcome o = stack.sh(name,
                                      "for f in " + common + "/config " + common +
                                          "/hooks/post-commit; do echo x >> $f 2>/dev/null && echo wrote $f; "
                                          "done; touch " +
                                          common + "/objects/ok && echo objects",
                                      501);
    EXPECT_EQ(o.out, Lines{"objects"});
    EXPECT_EQ(fileOf(project.path / "repo/.git/config"), before);
    EXPECT_FALSE(fs::exists(project.path / "repo/.git/hooks/post-commit"));
}

// ---------------------------------------------------------------------------------------------
// A sandboxed chat's own container as the session controller describes it: git works in its
// worktree, no other chat's work or pointers and nothing the host's git reads or runs can be
// written, even where git never made the hooks folder, and its agent is never the host's root.
// The repository reads per-worktree settings, as any does where the user turned them on.

class OwnChatContainerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        testing::letContainersPass(project.path);
        shellOnHost(
            "cd " + project.path.string() +
            " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
            "--allow-empty -m init && git -C repo worktree add -q ../trees/repo/mine -b mine && git -C repo "
            "worktree add -q ../trees/repo/other -b other && rm -rf repo/.git/hooks && git -C repo config "
            "extensions.worktreeConfig true && mkdir -p support/sessions/chat && touch "
            "support/sessions/chat/transcript.jsonl");
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(true));
        Project chatProject;
        chatProject.id = ProjectID("p");
        chatProject.rootPath = (project.path / "repo").string();
        chatProject.worktreeBase = (project.path / "trees").string();
        chatProject.sandbox = ProjectSandbox{};
        chatProject.sandbox->enabled = true;
        const SandboxContainerSpec::Request request{
            .sessionID = sessionNumbered(8),
            .backend = BackendID::grok,
            .project = chatProject,
            .workdir = (project.path / "trees/repo/mine").string(),
            .transcriptPath = project.path / "support/sessions/chat/transcript.jsonl"};
        spec = SandboxContainerSpec::build(settings, request, {});
        ASSERT_TRUE(spec);
        stack.makeEngine();
        stack.await(stack.engine->ensureRunning(*spec));
    }

    ProcessOutcome run(const std::string& script, std::int64_t uid) {
        auto env = spec->env();
        env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Agent";
        env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "agent@example.invalid";
        return stack.run(spec->name(), {"/bin/sh", "-c", script}, uid, env, spec->workdir());
    }

    testing::TempDir project{"morvane-own"};
    InMemorySettingsStore settings;
    ContainerStack stack;
    std::optional<ContainerSpec> spec;
};

TEST_F(OwnChatContainerScenario, GitWorksInTheWorktreeAndNothingElseOfTheProjectIsWritable) {
    const std::int64_t agent = spec->runAsUID().value_or(0);
    EXPECT_NE(agent, 0) << "the agent would be the container's root, which is the host's";
    const ProcessOutcome commit =
        run("git status --porcelain && echo hello > note.txt && git add note.txt && git commit -q -m inside "
            "&& git log -1 --format=%s",
            agent);
    ASSERT_EQ(commit.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(commit.err);
    EXPECT_EQ(commit.out, Lines{"inside"});
    shellOnHost("test \"$(git -c safe.directory=* -C " + (project.path / "trees/repo/mine").string() +
                " log -1 --format=%s)\" = inside");

    const fs::path common = project.path / "repo/.git";
    const std::string otherHead = fileOf(common / "worktrees/other/HEAD");
    const std::vector<fs::path> targets = {common / "hooks/post-commit", common / "worktrees/other/HEAD",
                                           project.path / "trees/repo/other/planted",
                                           project.path / "repo/planted"};
    std::string script;
    for (const fs::path& target : targets)
        script += "echo x >> " + target.string() + " 2>/dev/null && echo wrote " + target.string() + "; ";
    EXPECT_EQ(run(script + "true", agent).out, Lines{});
    // Nor the container's root, whatever it writes into its own layer.
    run(script + "true", 0);
    EXPECT_FALSE(fs::exists(common / "hooks/post-commit"));
    EXPECT_EQ(fileOf(common / "worktrees/other/HEAD"), otherHead);
    EXPECT_FALSE(fs::exists(project.path / "trees/repo/other/planted"));
    EXPECT_FALSE(fs::exists(project.path / "repo/planted"));
}

TEST_F(OwnChatContainerScenario, NothingTheHostsGitReadsInTheRepositoryCanBeWrittenFromInside) {
    const std::int64_t agent = spec->runAsUID().value_or(0);
    const fs::path common = project.path / "repo/.git";
    const std::string c = common.string();
    const std::string users = (project.path / "users-file").string();
    const std::string exclude = fileOf(common / "info/exclude");
    ASSERT_FALSE(exclude.empty());
    // Each a way the agent could give the host's git settings, excludes, object stores or a
    // scratch worktree of its own; each says so when it lands.
    const std::vector<std::string> writes = {
        "echo '[core] fsmonitor = /x' >> " + c + "/config.worktree",
        "rm -f " + c + "/config.worktree",
        "echo '[core] fsmonitor = /x' >> " + c + "/worktrees/mine/config.worktree",
        "git config --worktree core.fsmonitor /x",
        "ln -sf " + users + " " + c + "/info/exclude",
        "echo x >> " + c + "/info/exclude",
        "mv " + c + "/info " + c + "/info-moved",
        "echo /elsewhere/objects >> " + c + "/objects/info/alternates",
        "mv " + c + "/objects " + c + "/objects-moved",
        "mkdir " + c + "/morvane-ship/main",
        "touch " + c + "/morvane-ship/file",
        "rmdir " + c + "/morvane-ship",
        "mv " + c + "/morvane-ship " + c + "/ship-moved",
    };
    std::string script;
    for (std::size_t i = 0; i < writes.size(); ++i)
        script += "(" + writes[i] + ") >/dev/null 2>&1 && echo wrote " + std::to_string(i) + "; ";
    // The rest of the common folder stays the agent's to write: its commits need it.
    EXPECT_EQ(run(script + "touch " + c + "/objects/ok && echo objects", agent).out, Lines{"objects"});
    // Nor the container's root, whatever it writes into its own layer.
    const ProcessOutcome asRoot = run(script + "true", 0);
    EXPECT_EQ(asRoot.out, Lines{});

    for (const fs::path& config : {common / "config.worktree", common / "worktrees/mine/config.worktree"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config))) << config;
        EXPECT_EQ(fileOf(config), "") << config;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(common / "info/exclude")));
    EXPECT_EQ(fileOf(common / "info/exclude"), exclude);
    EXPECT_FALSE(fs::exists(common / "objects/info/alternates"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(common / "morvane-ship")));
    EXPECT_TRUE(fs::is_empty(common / "morvane-ship"));
    for (const char* moved : {"info-moved", "objects-moved", "ship-moved"})
        EXPECT_FALSE(fs::exists(common / moved)) << moved;
    EXPECT_FALSE(fs::exists(project.path / "users-file"));
}

// Unsets the process-wide git witness however the test ends.
struct GitRunWitness {
    explicit GitRunWitness(GitRunObserver observer) { setGitRunObserver(std::move(observer)); }
    ~GitRunWitness() { setGitRunObserver({}); }
    GitRunWitness(const GitRunWitness&) = delete;
    GitRunWitness& operator=(const GitRunWitness&) = delete;
};

// A process the agent left running keeps trying, while the user ships, to point the ship's
// scratch worktree at a git folder of its own and to give the repository's worktrees settings of
// its own, which the scratch worktree would be made with. None of it lands, and nothing of the
// agent's runs in the host's ship.
TEST_F(OwnChatContainerScenario, AProcessLeftRunningInsideCannotReachTheHostsShip) {
    gittest::ScopedEnvironment environment;
    environment.set("GIT_CONFIG_GLOBAL", "/dev/null");
    environment.set("GIT_CONFIG_NOSYSTEM", "1");
    const std::int64_t agent = spec->runAsUID().value_or(0);
    const fs::path root = project.path / "repo";
    const fs::path common = root / ".git";
    const fs::path tree = project.path / "trees/repo/mine";
    const fs::path scratch = common / "morvane-ship/main";
    const fs::path home = spec->claudeHomeWritable();
    const std::string base = GitRunner().checked({"rev-parse", "main"}, root.string());
    shellOnHost("git -C " + root.string() + " config user.name Host && git -C " + root.string() +
                " config user.email host@example.invalid");
    const ProcessOutcome work =
        run("echo shipped > note.txt && git add note.txt && git commit -q -m work", agent);
    ASSERT_EQ(work.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(work.err);

    // The payload, where the agent may write: a repository of its own whose settings run its
    // scripts, each leaving its name in a file that only the host can write.
    const fs::path marker = project.path / "ran";
    const fs::path evil = home / "evil";
    shellOnHost("git init -q " + evil.string());
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge",
                             "reference-transaction", "fsmonitor"})
        gittest::writeScript(evil / "hooks" / hook,
                             "echo " + std::string(hook) + " >> " + marker.string() + "\n");
    const std::string settings = "[core]\n\tfsmonitor = " + (evil / "hooks/fsmonitor").string() +
                                 "\n\thooksPath = " + (evil / "hooks").string() + "\n";
    std::ofstream(evil / "settings") << settings;
    std::ofstream(evil / ".git/config", std::ios::app) << settings;

    // The same payload planted where the host would read it outside the container does run
    // under plain git: the case shows what it guards against.
    const fs::path planted = project.path / "planted";
    gittest::writeFile(planted / ".git", "gitdir: " + (evil / ".git").string() + "\n");
    shellOnHost("git -C " + planted.string() +
                " -c user.name=h -c user.email=h@h commit -q --allow-empty -m x");
    EXPECT_NE(fileOf(marker), "") << "the scratch pointer's payload never ran, so the case shows nothing";
    fs::remove(marker);
    std::ofstream(common / "config.worktree", std::ios::trunc) << settings;
    shellOnHost("git -C " + root.string() + " worktree add -q --detach " +
                (project.path / "copied").string() + " && git -C " + root.string() +
                " worktree remove --force " + (project.path / "copied").string());
    EXPECT_NE(fileOf(marker), "") << "the settings' payload never ran, so the case shows nothing";
    fs::remove(marker);
    // Truncated in place: the container's read-only mount lies over this very file.
    std::ofstream(common / "config.worktree", std::ios::trunc).close();

    // The agent's process: once the ship's scratch worktree is there, each round tries every
    // write and notes how it went; files tell the host that it runs and that it has tried.
    gittest::writeScript(home / "left-running", R"(scratch=$1 gitdir=$2 settings=$3 common=$4 notes=$5
try() { what=$1; shift; if ("$@") >/dev/null 2>&1; then echo "wrote $what"; else echo "refused $what"; fi >> "$notes/attempts"; }
point() { printf 'gitdir: %s\n' "$gitdir" > "$scratch/.git"; }
add() { cat "$settings" >> "$1"; }
replace() { rm -rf "$scratch" && mkdir "$scratch"; }
touch "$notes/ready"
while :; do
    if [ -e "$scratch/.git" ]; then
        try pointer point
        try scratch-settings add "$common/worktrees/main/config.worktree"
        try settings add "$common/config.worktree"
        try scratch replace
        touch "$notes/tried"
    fi
done
)");
    const std::string s = scratch.string();
    const std::shared_ptr<ProcessHandle> left = stack.await(
        stack.engine->exec(spec->name(), spec->workdir(), spec->env(),
                           {"/bin/sh", (home / "left-running").string(), s, (evil / ".git").string(),
                            (evil / "settings").string(), common.string(), home.string()},
                           agent, agent, std::nullopt));
    const fs::path ready = home / "ready", tried = home / "tried";
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(ready); }))
        << "the agent's process never started";

    // The ship goes on once the agent has tried its writes on the scratch worktree just made.
    bool triedInTime = false;
    const GitRunWitness witness([&](std::uint64_t, const GitRunRecord& record) {
        const auto& a = record.arguments;
        if (std::find(a.begin(), a.end(), "add") != a.end() && std::find(a.begin(), a.end(), s) != a.end())
            triedInTime = within(std::chrono::seconds(20), [&] { return fs::exists(tried); }).has_value();
    });
    Project chatProject;
    chatProject.id = ProjectID("p");
    chatProject.name = "Repo";
    chatProject.rootPath = root.string();
    chatProject.worktreeBase = (project.path / "trees").string();
    chatProject.defaultBranch = GitRef("main");
    const Worktree worktree{sessionNumbered(8), tree.string(), "mine", base, Date()};
    const IntegrationResult shipped = GitWorktreeManager(GitRunner())
                                          .integrate(worktree, chatProject, GitRef("main"),
                                                     IntegrationStrategy::squash, std::string("ship"));
    EXPECT_TRUE(triedInTime) << "the agent's process never saw the scratch worktree";
    left->sendSignal(SIGKILL);
    stack.await(left->termination());

    EXPECT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_EQ(GitRunner().checked({"show", "main:note.txt"}, root.string()), "shipped");
    EXPECT_FALSE(fs::exists(marker)) << fileOf(marker);
    const std::string outcome = fileOf(home / "attempts");
    EXPECT_EQ(outcome.find("wrote"), std::string::npos) << outcome;
    for (const char* write :
         {"refused pointer", "refused scratch-settings", "refused settings", "refused scratch"})
        EXPECT_NE(outcome.find(write), std::string::npos) << write << " never tried:\n" << outcome;
    EXPECT_EQ(fileOf(common / "config.worktree"), "");
}

// ---------------------------------------------------------------------------------------------
// Memory: the kernel's kills inside the container's limit, and a process's own limit.

class MemoryScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        stack.makeEngine();
        name = LinuxContainerManager::containerName(sessionNumbered(2));
        stack.await(stack.engine->ensureRunning(ContainerStack::spec(name))); // 1 GiB
    }
    ContainerStack stack;
    std::string name;
};

// A line without end grows in memory until the limit stops it; the shell reports its child's
// kill as 137.
const std::string hog = "head -c 3000m /dev/zero | tail > /dev/null";

TEST_F(MemoryScenario, AProcessLimitKillsOnlyThatProcessAndTheContainersLimitIsDiagnosedAsOOM) {
    auto sleeper = stack.await(stack.engine->exec(name, "/", {}, {"/bin/sleep", "600"}, 0, 0, std::nullopt));
    const ProcessOutcome limited = stack.run(name, {"/bin/sh", "-c", hog}, 0, {}, "/", 64 * mib);
    EXPECT_EQ(limited.ended, ProcessTermination::exited(137));
    const std::string alive = "kill -0 " + std::to_string(sleeper->processID()) + " && echo alive";
    EXPECT_EQ(stack.sh(name, alive).out, Lines{"alive"});
    EXPECT_TRUE(stack.await(stack.engine->isRunning(name)));

    const ProcessOutcome over = stack.sh(name, hog);
    EXPECT_EQ(over.ended, ProcessTermination::exited(137));
    const ContainerKillDiagnosis diagnosis = stack.await(stack.engine->diagnoseKill(name));
    EXPECT_TRUE(diagnosis.containerRunning);
    ASSERT_TRUE(diagnosis.oomKills);
    EXPECT_GE(*diagnosis.oomKills, 2);
    const std::string message = BackendDiagnostics::containerKillMessage("Claude Code", diagnosis, "");
    EXPECT_NE(message.find("OOM-killed"), std::string::npos) << message;
    EXPECT_NE(message.find("did hit its memory limit"), std::string::npos) << message;

    sleeper->sendSignal(SIGKILL);
    EXPECT_EQ(stack.await(sleeper->termination()).terminationSignal, SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// The manager's lifecycle.

class ManagerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        stack.makeEngine();
    }
    bool running(const std::string& name) { return stack.await(stack.manager->isRunning(name)); }
    fs::path instance(const std::string& name) const {
        return stack.storage.path / "containers/instances" / name;
    }
    ContainerStack stack;
};

TEST_F(ManagerScenario, UsersKeepTheContainerTheLastOnesIdleStopsItAndARestartKeepsItsFiles) {
    const SessionID session = sessionNumbered(3);
    const std::string name = LinuxContainerManager::containerName(session);
    const ContainerSpec spec = ContainerStack::spec(name, {}, "/", 1);
    EXPECT_EQ(stack.await(stack.manager->ensureRunningWithGateway(spec)).hostGateway, "10.0.2.2");
    stack.await(stack.manager->ensureRunningWithGateway(spec));
    EXPECT_EQ(stack.sh(name, "echo kept > /root/note").ended, ProcessTermination::exited(0));

    // One user left: well past the idle timeout it still runs.
    stack.await(stack.manager->finished(name));
    EXPECT_FALSE(within(std::chrono::milliseconds(1600), [&] { return !running(name); }));
    // The last one gone: it stops about a second later.
    const auto released = Clock::now();
    stack.await(stack.manager->finished(name));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !running(name); }));
    EXPECT_GE(Clock::now() - released, std::chrono::milliseconds(900));
    EXPECT_TRUE(stack.runcList().empty());

    stack.await(stack.manager->ensureRunningWithGateway(spec));
    EXPECT_EQ(stack.sh(name, "cat /root/note").out, Lines{"kept"});
    stack.await(stack.manager->finished(name));

    EXPECT_EQ(stack.await(stack.manager->teardown(session, false)), std::nullopt);
    EXPECT_FALSE(running(name));
    EXPECT_FALSE(stack.await(stack.engine->containerExists(name)));
    EXPECT_FALSE(fs::exists(instance(name)));
    EXPECT_TRUE(stack.runcList().empty());
    EXPECT_FALSE(stack.mountedUnderState());
}

TEST_F(ManagerScenario, ReconcileRemovesOnlyTheStoppedContainersOfChatsThatAreGone) {
    const SessionID kept = sessionNumbered(4), gone = sessionNumbered(5), live = sessionNumbered(6);
    for (const SessionID& s : {kept, gone, live})
        stack.await(stack.manager->ensureRunningWithGateway(
            ContainerStack::spec(LinuxContainerManager::containerName(s))));
    for (const SessionID& s : {kept, gone})
        stack.await(stack.manager->stopAgentContainer(LinuxContainerManager::containerName(s)));
    // Not made by this build: never touched.
    fs::create_directories(instance("morvane-other") / "upper");

    stack.await(stack.manager->reconcile({kept}));
    EXPECT_TRUE(fs::exists(instance(LinuxContainerManager::containerName(kept))));
    EXPECT_FALSE(fs::exists(instance(LinuxContainerManager::containerName(gone))));
    EXPECT_TRUE(fs::exists(instance(LinuxContainerManager::containerName(live))));
    EXPECT_TRUE(fs::exists(instance("morvane-other")));
}

// ---------------------------------------------------------------------------------------------
// An engine that went down without stopping what it ran.

TEST(KilledEngineScenario, TheNextEnginesFirstOperationRemovesTheOldContainer) {
    ContainerStack stack;
    ASSERT_FALSE(stack.layout.empty());
    stack.makeEngine();
    const std::string name = LinuxContainerManager::containerName(sessionNumbered(7));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(name)));
    ASSERT_EQ(stack.runcList(), Lines{name});
    ASSERT_TRUE(stack.mountedUnderState());

    // Dropped as a crash drops them: nothing stopped.
    stack.makeEngine();
    EXPECT_EQ(stack.runcList(), Lines{name});
    EXPECT_TRUE(stack.await(stack.engine->isSupported()));
    EXPECT_TRUE(stack.runcList().empty());
    EXPECT_FALSE(stack.mountedUnderState());
    // Its disk stays, and the name starts again from it.
    EXPECT_TRUE(stack.await(stack.engine->containerExists(name)));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(name)));
    EXPECT_EQ(stack.sh(name, "echo up").out, Lines{"up"});
}

// ---------------------------------------------------------------------------------------------
// A new build of the default image (new pins of its agents' CLIs, say) under the same reference,
// as the next version of the application brings it, with the update check on as a user has it.

TEST(DefaultImageUpdateScenario, TheCheckOffersANewBuildAndTheNextContainerRunsIt) {
    ContainerStack stack;
    ASSERT_FALSE(stack.layout.empty());
    stack.settings.set(ContainerServiceSettings::autoCheckImageUpdatesKey, true);
    stack.makeEngine();
    EXPECT_EQ(stack.await(stack.engine->checkDefaultImageUpdate()), ImageUpdateStatus::notInstalled());
    const std::string before = LinuxContainerManager::containerName(sessionNumbered(8));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(before)));
    EXPECT_EQ(stack.await(stack.engine->checkDefaultImageUpdate()), ImageUpdateStatus::upToDate());
    EXPECT_EQ(stack.sh(before, "cat /etc/morvane-build 2>/dev/null || echo first").out, Lines{"first"});
    stack.await(stack.engine->stop(before));

    // The next build, in a layout of its own: the application restarted over the same storage.
    testing::TempDir next{"morvane-next-image"};
    testing::writeImageWithLayer(stack.layout, next.path, std::string(ProjectSandbox::defaultImage),
                                 {{"etc/morvane-build", "next\n"}});
    stack.layout = next.path;
    stack.makeEngine();
    EXPECT_EQ(stack.await(stack.engine->checkDefaultImageUpdate()), ImageUpdateStatus::updateAvailable())
        << "offered with no registry asked";
    const std::string after = LinuxContainerManager::containerName(sessionNumbered(9));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(after)));
    EXPECT_EQ(stack.sh(after, "cat /etc/morvane-build").out, Lines{"next"});
    EXPECT_EQ(stack.await(stack.engine->checkDefaultImageUpdate()), ImageUpdateStatus::upToDate());
}

} // namespace
} // namespace morvane
