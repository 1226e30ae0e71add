// The agent container tool as the agent reaches it: tools/call on the run's approval server,
// first over a manager that runs the "containers'" commands on the host and records what it is
// asked, then on the real runc stack with the default agent image.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "AgentContainerChat.h"
#include "Containers/ContainerStack.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessSpec.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::AgentContainerChat;
using testing::fileOf;
using testing::shellOnHost;
using Names = std::vector<std::string>;

const std::string defaultImage(ProjectSandbox::defaultImage);
const std::string unknownForExec = "Unknown container. Create one first, or check `list` for the name.";
const std::string unknownForStop = "Unknown container. Check `list` for the name.";

// A missing key or a value that is no string reads as "<no key>", so a check against an empty
// string fails unless the reply really holds one.
std::string field(const JSONValue& reply, std::string_view key) {
    const JSONValue* value = reply[key];
    return value && value->stringValue() ? *value->stringValue() : "<no " + std::string(key) + ">";
}
// A missing key and a value that is no boolean both read as false, so EXPECT_FALSE on a flag also
// passes for a reply without it.
bool flag(const JSONValue& reply, std::string_view key) {
    const JSONValue* value = reply[key];
    return value && value->boolValue().value_or(false);
}
// A reply without a list reads like one with an empty list.
Names names(const JSONValue& reply) {
    Names out;
    if (const JSONValue* list = reply["names"]; list && list->arrayValue())
        for (const JSONValue& name : *list->arrayValue())
            out.push_back(*name.stringValue());
    return out;
}
// -999 marks a missing or non-numeric code. It must differ from -1, which the tool itself answers
// for a command ended at the time limit.
std::int64_t exitCode(const JSONValue& reply) {
    const JSONValue* value = reply["exit_code"];
    return value ? value->intValue().value_or(-999) : -999;
}
// Goes through the JSON writer so that quotes, backslashes and line breaks in a shell command
// reach the tool unchanged.
std::string quoted(const std::string& text) {
    return JSONValue(text).canonicalString();
}
std::string execCall(const std::string& name, const std::string& command) {
    return R"({"op":"exec","name":)" + quoted(name) + R"(,"command":)" + quoted(command) + "}";
}

// Runs the commands on the host as the engine would run them in a container, and records the
// container settings, users and lifecycle it is asked for.
class RecordingManager final : public ClaudeCodeBackend::ContainerManager {
public:
    RecordingManager(asio::any_io_executor executor, const SettingsStore& settings)
        : executor_(std::move(executor)), settings_(settings) {}

    std::vector<std::string> allSharedControlContainerNames() const override { return {}; }
    // Counts a use of the container before the start is tried, and takes it back if the start
    // fails. After a success the use stays until finishBookkeeping, so a caller that forgets that
    // call shows up in usersOf.
    asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        const std::string name = spec.name();
        {
            // The lock ends with this block, before the wait below. Held across the suspension it
            // would block other calls, and the coroutine may resume on another pool thread, which
            // must not unlock a mutex it never locked.
            std::lock_guard lock(mutex);
            ++users[name];
            ++starts;
            specs.push_back(spec);
        }
        // Lets a test freeze a start halfway, after it was counted but before the container runs.
        if (hold) co_await hold->wait();
        if (failStart) {
            std::lock_guard lock(mutex);
            --users[name];
            throw std::runtime_error("Container runtime unavailable: runc is missing");
        }
        std::lock_guard lock(mutex);
        // Marked as running once nothing can fail any more, so a failed start never appears in
        // isRunning.
        running.insert(name);
        co_return name;
    }
    // Starts the command as a host process in the given folder and ignores the two optional
    // numbers at the end. The first element of argv is the program, so argv must not be empty.
    asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t>, std::optional<std::int64_t>) override {
        {
            std::lock_guard lock(mutex);
            // Copied before the map is moved into the process spec, and recorded even if the exec
            // then fails.
            lastEnv = env;
            if (failExec) throw std::runtime_error("Container \"" + name + "\" isn't running.");
        }
        ProcessSpec spec{.executable = argv.front(),
                         .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                         .cwd = workdir,
                         .env = std::move(env),
                         .stdinMode = StdinMode::pipe};
        co_return ChildProcess::launch(spec, executor_, settings_);
    }
    std::string physical(const std::string& name) const override { return name; }
    // Gives back the one use that a successful ensureRunning took.
    void finishBookkeeping(const std::string& name) override {
        std::lock_guard lock(mutex);
        --users[name];
    }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string) override {
        co_return ContainerKillDiagnosis{};
    }
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string) override {
        co_return ControlPlaneResponsive{};
    }
    asio::awaitable<void> requestControlPlaneRecovery(std::string) override { co_return; }
    asio::awaitable<bool> isRunning(std::string name) override {
        std::lock_guard lock(mutex);
        co_return running.contains(name);
    }
    // Forgets the uses altogether instead of lowering the count, so usersOf reads 0 after a stop
    // whatever was open before.
    asio::awaitable<void> stopAgentContainer(std::string name) override {
        std::lock_guard lock(mutex);
        running.erase(name);
        users.erase(name);
        co_return;
    }
    // The container counts as stopped in either case; the result says whether its disk went too.
    // With keepDisk set the answer is false, which the tool has to report as an error while it
    // keeps the name.
    asio::awaitable<bool> removeAgentContainer(std::string name) override {
        std::lock_guard lock(mutex);
        running.erase(name);
        users.erase(name);
        co_return !keepDisk;
    }

    // A name never seen reads as 0 because the map lookup creates the entry.
    std::int64_t usersOf(const std::string& name) {
        std::lock_guard lock(mutex);
        return users[name];
    }

    // Guards the records against the pool's threads. Tests read specs and lastEnv without it,
    // which holds because they do so after the reply to the call that wrote them.
    std::mutex mutex;
    std::map<std::string, std::int64_t> users;
    std::set<std::string> running;
    std::vector<ContainerSpec> specs;
    std::map<std::string, std::string> lastEnv;
    // Atomic so that a test can poll it while a start is held, without taking the mutex.
    std::atomic<int> starts{0};
    // Null unless a test sets it, and then it must be set before the create is sent.
    std::shared_ptr<OneShotEvent> hold;
    bool failStart = false;
    bool failExec = false;
    bool keepDisk = false;

private:
    asio::any_io_executor executor_;
    const SettingsStore& settings_;
};

const SessionID session{"abcdef12-3456-4789-8abc-def012345678"};
// The first eight characters of the session id tie a container's name to its chat.
const std::string base = "morvane-scr-abcdef12";

// Gives each test a real repository with a linked worktree, and a chat whose containers are host
// processes behind the recording manager.
class AgentContainerToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The socket that default-image containers report through lies in the runtime folder.
        environment.set("XDG_RUNTIME_DIR", runtime.path.string());
        // The empty commit gives the new branch something to start from, and the identity is
        // passed inline so that the commit doesn't depend on the git settings of the machine. As
        // -C repo applies first, ../wt lands beside the repository.
        shellOnHost("cd " + project.path.string() +
                    " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
                    "--allow-empty -m init && git -C repo worktree add -q ../wt -b chat");
        worktree = (project.path / "wt").string();
    }
    // The default limit is 1,800 seconds, or 30 minutes, far beyond what any command here takes;
    // the time limit test passes its own.
    std::unique_ptr<AgentContainerChat> chat(std::uint64_t timeoutNanos = 1'800'000'000'000ULL) {
        return std::make_unique<AgentContainerChat>(pool, settings, manager, folder.path, worktree, session,
                                                    timeoutNanos);
    }

    testing::TempDir project{"morvane-act"};
    testing::TempDir folder{"morvane-acf"};
    testing::TempDir runtime{"mvr"};
    gittest::ScopedEnvironment environment;
    InMemorySettingsStore settings;
    asio::thread_pool pool{4};
    // Declared after the settings and the pool because its initialiser uses both, and it keeps a
    // reference to the settings. Members are destroyed in reverse, so the fixture lets go of the
    // manager first.
    std::shared_ptr<RecordingManager> manager =
        std::make_shared<RecordingManager>(pool.get_executor(), settings);
    // Read when chat() is called, so a test that wants another checkout changes it before that.
    std::string worktree;
};

TEST_F(AgentContainerToolTest, NamesListsAndRefusesWhatThisChatDidNotCreate) {
    auto agent = chat();
    JSONValue reply = agent->call(R"({"op":"list"})");
    EXPECT_TRUE(flag(reply, "ok"));
    EXPECT_EQ(field(reply, "name"), "");
    EXPECT_EQ(names(reply), Names{});
    EXPECT_EQ(field(reply, "message"), "You have not created any containers this session.");
    // The op is trimmed and lower-cased before it is matched, but the refusal of an unknown one
    // quotes it as it was sent.
    EXPECT_EQ(field(agent->call("{\"op\":\" LIST\\n\"}"), "message"),
              "You have not created any containers this session.");
    EXPECT_EQ(field(agent->call(R"({"op":"Start"})"), "message"),
              "Unknown op 'Start'. Use create, exec, stop, remove, or list.");

    struct Case {
        std::string arguments;
        std::string name;
    };
    // Names are lower-cased, runs of other characters become one dash, and dashes at the end go:
    // "My Build!!" gives my-build. Letters outside ASCII stay, so Ünï Ωmega gives ünï-ωmega. The
    // 30 letters are cut to 24, ending in x. If nothing is left, as with "!!!", the container gets
    // the next scratch number like one without a name, here 3. An empty image means the default
    // one.
    const std::vector<Case> creates = {
        {R"({"op":"create"})", base + "-scratch1-canary"},
        {R"({"op":"CREATE","image":""})", base + "-scratch2-canary"},
        {R"({"op":"create","name":"My Build!!"})", base + "-my-build-canary"},
        {R"({"op":"create","name":"!!!"})", base + "-scratch3-canary"},
        {R"({"op":"create","name":"abcdefghijklmnopqrstuvwxyzabcd"})",
         base + "-abcdefghijklmnopqrstuvwx-canary"},
        {R"({"op":"create","name":"Ünï Ωmega"})", base + "-ünï-ωmega-canary"},
    };
    for (const Case& c : creates) {
        reply = agent->call(c.arguments);
        EXPECT_TRUE(flag(reply, "ok")) << c.arguments << " " << reply.canonicalString();
        EXPECT_EQ(field(reply, "name"), c.name) << c.arguments;
        EXPECT_EQ(field(reply, "message"), "Created container " + c.name + " from " + defaultImage + ".");
    }
    // One note for each container made.
    const std::size_t notesBefore = agent->notesOnceThereAre(creates.size()).size();
    EXPECT_EQ(notesBefore, creates.size());
    // Clashes are found on the cleaned name: "my build" and "My Build!!" both come out as
    // my-build.
    EXPECT_EQ(field(agent->call(R"({"op":"create","name":"my build"})"), "message"),
              "A container named " + base +
                  "-my-build-canary already exists — exec into it, or remove it first.");
    EXPECT_EQ(agent->notes().size(), notesBefore) << "a refused create tells nothing";

    reply = agent->call(R"({"op":"list"})");
    Names expected;
    for (const Case& c : creates)
        expected.push_back(c.name);
    // The tool lists names in byte order, not in the order of creation. The name with ü comes last
    // because its UTF-8 bytes lie above those of ASCII letters.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(reply), expected);
    EXPECT_EQ(field(reply, "message"), "6 container(s).");

    // A removed number is given out again; a live one never is.
    EXPECT_EQ(field(agent->call(R"({"op":"remove","name":")" + base + R"(-scratch1-canary"})"), "message"),
              "Removed " + base + "-scratch1-canary.");
    EXPECT_EQ(field(agent->call(R"({"op":"create"})"), "name"), base + "-scratch1-canary");

    // Unlike create, the other ops take the full name exactly as it was given out, so a change of
    // case already makes it unknown. Missing and empty values get the same answer, both for the
    // name and for the command.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"op":"exec","name":")" + base + R"(-SCRATCH1-canary","command":"true"})", unknownForExec},
        {R"({"op":"exec","command":"true"})", unknownForExec},
        {R"({"op":"exec","name":"","command":"true"})", unknownForExec},
        {R"({"op":"exec","name":")" + base + R"(-scratch1-canary"})", "Provide a `command` to exec."},
        {R"({"op":"exec","name":")" + base + R"(-scratch1-canary","command":""})",
         "Provide a `command` to exec."},
        {R"({"op":"stop","name":"morvane-scr-other-canary"})", unknownForStop},
        {R"({"op":"remove"})", unknownForStop},
    };
    for (const auto& [arguments, message] : refusals) {
        reply = agent->call(arguments);
        EXPECT_TRUE(flag(reply, "denied")) << arguments;
        EXPECT_EQ(field(reply, "message"), message) << arguments;
    }
}

TEST_F(AgentContainerToolTest, BuildsEachContainerWithTheWorktreeAndAProtectedGitFolder) {
    auto agent = chat();
    ASSERT_TRUE(flag(agent->call(R"({"op":"create"})"), "ok"));
    ASSERT_TRUE(
        flag(agent->call(R"({"op":"create","name":"custom","image":"docker.io/library/alpine:3"})"), "ok"));
    ASSERT_TRUE(flag(agent->call(R"({"op":"create","name":"again"})"), "ok"));
    // Stops the test here if a create went missing, since the checks below index all three specs.
    ASSERT_EQ(manager->specs.size(), 3u);

    // Mounts are compared as text, so the expected path has to be spelled in the same normal form
    // as the tool's.
    const std::string common = GitDirResolver::standardised((project.path / "repo/.git").string());
    // Each entry is the host path, the path in the container, and whether it is read-only. Both
    // paths are equal so that the absolute paths git stores in a linked worktree also hold inside.
    std::vector<ContainerSpec::Mount> mounts = {{worktree, worktree, false}};
    for (const ContainerSpec::Mount& mount : gittest::protectedGitFolder(common))
        mounts.push_back(mount);
    // Of the worktrees' records only the chat's own is writable, and its settings are not.
    const std::string own = common + "/worktrees/wt";
    // The order is part of the check, because a later mount covers an earlier one at or above its
    // path: the folder of records is closed first, the chat's own record is opened on top of it,
    // and its settings are closed again last. Any other order would hide one of the exceptions.
    mounts.insert(mounts.end(), {{common + "/worktrees", common + "/worktrees", true},
                                 {own, own, false},
                                 {own + "/config.worktree", own + "/config.worktree", true}});
    // What git in the user's checkout writes by name in the common folder stays read-only, but the
    // reflog of the chat's own branch; git inside makes no reflog of its own.
    for (const char* name : {"COMMIT_EDITMSG", "TAG_EDITMSG", "FETCH_HEAD", "logs"})
        mounts.push_back({common + "/" + name, common + "/" + name, true});
    // Lies inside the read-only logs folder, so it has to come after it.
    mounts.push_back({common + "/logs/refs/heads/chat", common + "/logs/refs/heads/chat", false});
    const ContainerSpec& first = manager->specs[0];
    EXPECT_EQ(first.image(), defaultImage);
    EXPECT_EQ(first.mounts(), mounts);
    EXPECT_EQ(first.workdir(), worktree);
    // Git reads these variables like settings on its command line: a count of 1 makes it take key
    // 0 and value 0. Reflogs are switched off this way because the logs folder can't be written in
    // the container.
    EXPECT_EQ(first.env(), (ContainerSpec::Environment{{"GIT_CONFIG_COUNT", "1"},
                                                       {"GIT_CONFIG_KEY_0", "core.logAllRefUpdates"},
                                                       {"GIT_CONFIG_VALUE_0", "false"}}));
    EXPECT_EQ(first.idleTimeout(), 900);
    EXPECT_EQ(first.cpus(), 4);
    EXPECT_EQ(first.memoryGiB(), 4);
    EXPECT_FALSE(first.runAsUID());
    EXPECT_FALSE(first.installGitInterceptor());
    EXPECT_FALSE(first.proxySocketHostPath());
    // A chat on the host gets one socket for its default-image containers, opened once.
    const std::string socket = (runtime.path / "morvane" / "scratch-abcdef12-canary.sock").string();
    EXPECT_EQ(first.controlSocketHostPath(), socket);
    struct stat info {};
    // lstat doesn't follow links, so a symbolic link to some socket would fail the next check. The
    // socket has to exist by the time create has answered.
    EXPECT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(manager->specs[1].image(), "docker.io/library/alpine:3");
    // An image of the agent's own choosing gets no socket, while the third container shares that
    // of the first.
    EXPECT_FALSE(manager->specs[1].controlSocketHostPath());
    EXPECT_EQ(manager->specs[2].controlSocketHostPath(), socket);

    // Only the default image's commands are told where to report, with the shell's full capture.
    ASSERT_EQ(exitCode(agent->call(execCall(base + "-custom-canary", "true"))), 0);
    // The exec recorded its environment just before this, so an empty map means that nothing was
    // passed, not that nothing ran.
    EXPECT_TRUE(manager->lastEnv.empty());
    ASSERT_EQ(exitCode(agent->call(execCall(base + "-again-canary", "true"))), 0);
    EXPECT_EQ(manager->lastEnv["MORVANE_SHELL_CAPTURE"], "tap");
    EXPECT_EQ(manager->lastEnv["MORVANE_SHELL_ENVIRONMENT_KIND"], "container");
    EXPECT_EQ(manager->lastEnv["MORVANE_SHELL_ENVIRONMENT_ID"], "container:" + base + "-again-canary");
    EXPECT_EQ(manager->lastEnv["MORVANE_SHELL_HOOK_URL"], "http://127.0.0.1:9099/shell-event");
    EXPECT_EQ(manager->lastEnv["MORVANE_SESSION_ID"], session.rawValue());
    EXPECT_FALSE(manager->lastEnv["MORVANE_HOOK_TOKEN"].empty());
}

TEST_F(AgentContainerToolTest, AMainCheckoutsGitFolderIsProtectedTheSameWay) {
    // Set before chat(), which hands the folder over.
    worktree = (project.path / "repo").string();
    auto agent = chat();
    ASSERT_TRUE(flag(agent->call(R"({"op":"create"})"), "ok"));
    const std::string git = worktree + "/.git";
    std::vector<ContainerSpec::Mount> mounts = {{worktree, worktree, false}};
    for (const ContainerSpec::Mount& mount : gittest::protectedGitFolder(git))
        mounts.push_back(mount);
    // The list ends here: a main checkout has no record of its own under worktrees, so no writable
    // exception follows. Its git folder lies within the writable worktree mount, which is why the
    // read-only entries must come after that one.
    mounts.push_back({git + "/worktrees", git + "/worktrees", true});
    EXPECT_EQ(manager->specs.at(0).mounts(), mounts);
}

TEST_F(AgentContainerToolTest, ExecAnswersTheCommandsOutputCappedAndBounded) {
    auto agent = chat();
    const std::string name = base + "-box-canary";
    ASSERT_TRUE(flag(agent->call(R"({"op":"create","name":"box"})"), "ok"));
    // The create starts the container, which takes a use, and must have given it back before it
    // answers.
    EXPECT_EQ(manager->usersOf(name), 0) << "a created container waits idle";

    // The command prints no line break after "two", yet the reply has one: output is gathered by
    // line and each line is ended.
    JSONValue reply = agent->call(execCall(name, "printf 'one\\ntwo'"));
    EXPECT_EQ(exitCode(reply), 0);
    EXPECT_EQ(field(reply, "stdout"), "one\ntwo\n");
    EXPECT_EQ(field(reply, "stderr"), "");
    reply = agent->call(execCall(name, "echo oops >&2; exit 3"));
    EXPECT_EQ(exitCode(reply), 3);
    EXPECT_EQ(field(reply, "stderr"), "oops\n");
    // Nothing is written to the command's input, which ends at once.
    EXPECT_EQ(exitCode(agent->call(execCall(name, "cat"))), 0);
    EXPECT_EQ(field(agent->call(R"({"op":"exec","name":")" + name + R"(","command":"pwd","workdir":"/tmp"})"),
                    "stdout"),
              "/tmp\n");
    // The byte 0xFF is not valid UTF-8 and could not travel in a JSON string, so it comes back as
    // U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(field(agent->call(execCall(name, "printf '\\377ok'")), "stdout"), "\xEF\xBF\xBDok\n");

    // 1,000 lines of 100 characters: the first 649 (65,549 bytes) and the note of the cut.
    reply =
        agent->call(execCall(name, "i=0; while [ $i -lt 1000 ]; do printf '%0100d\\n' $i; i=$((i+1)); done"));
    const std::string out = field(reply, "stdout");
    const std::string note = "\n…(output truncated)";
    ASSERT_TRUE(out.ends_with(note)) << out.substr(0, 200);
    // Each line is 100 digits and a line break, 101 bytes. 648 lines make 65,448 bytes and 649
    // make 65,549, so the line that crosses 65,536 is kept whole and the cut falls between lines.
    EXPECT_EQ(out.size() - note.size(), 649u * 101u);
    EXPECT_EQ(manager->usersOf(name), 0) << "every exec gives its use back";

    // Exec on a running container tells nothing; on a stopped one it tells the start first.
    auto starting = [&] {
        // Counts the start notes for this container by their exact text, and checks on the way
        // that each is marked as news of its own rather than as a tool's narration.
        int n = 0;
        for (const NoteEvent& n2 : agent->notes())
            if (n2.text == "Starting the Linux container " + name + "…") {
                EXPECT_EQ(n2.icon, "hourglass");
                EXPECT_FALSE(n2.narratesTool);
                ++n;
            }
        return n;
    };
    // The create and the execs so far found the container running or made it, and neither case
    // calls for this note.
    EXPECT_EQ(starting(), 0);
    reply = agent->call(R"({"op":"stop","name":")" + name + R"("})");
    EXPECT_EQ(field(reply, "message"), "Stopped " + name + " (its disk is kept; exec restarts it).");
    // A stopped container keeps its place in the chat's table, which is what lets the next exec
    // find and restart it.
    EXPECT_EQ(names(reply), Names{name});
    EXPECT_EQ(field(agent->call(execCall(name, "echo back")), "stdout"), "back\n");
    EXPECT_EQ(starting(), 1);
}

TEST_F(AgentContainerToolTest, ACommandPastTheTimeLimitIsEndedAndSaysSo) {
    // Half a second, long enough for the two echoes and far short of the sleep.
    auto agent = chat(500'000'000ULL);
    const std::string name = base + "-slow-canary";
    ASSERT_TRUE(flag(agent->call(R"({"op":"create","name":"slow"})"), "ok"));
    const JSONValue reply = agent->call(execCall(name, "echo started; echo warn >&2; sleep 600"));
    // No exit status exists for a command that was cut off, so the reply carries -1 together with
    // what had been printed by then.
    EXPECT_EQ(exitCode(reply), -1);
    EXPECT_EQ(field(reply, "stdout"), "started\n");
    const std::string err = field(reply, "stderr");
    // The limit is given in whole minutes, so half a second reads as 0m. The notice follows the
    // command's own error output after a blank line.
    EXPECT_TRUE(err.starts_with("warn\n\n… container command exceeded 0m with no exit and was terminated."))
        << err;
    // The use must be given back on this path as well, or the container would look busy from then
    // on.
    EXPECT_EQ(manager->usersOf(name), 0);
}

TEST_F(AgentContainerToolTest, FailuresAreRepliesAndLeaveTheTableAsItWas) {
    auto agent = chat();
    // The manager throws from ensureRunning; the tool has to turn that into a reply instead of
    // letting the call fail.
    manager->failStart = true;
    JSONValue reply = agent->call(R"({"op":"create"})");
    EXPECT_EQ(field(reply, "message"), "Container error: Container runtime unavailable: runc is missing");
    EXPECT_EQ(names(agent->call(R"({"op":"list"})")), Names{});
    manager->failStart = false;
    const std::string name = base + "-scratch1-canary";
    // Number 1 is free again because the failed create gave up the name it had taken.
    ASSERT_EQ(field(agent->call(R"({"op":"create"})"), "name"), name) << "a failed create keeps nothing";

    // Here the start succeeds and the exec throws, so a use has been taken by the time of the
    // failure and has to be given back.
    manager->failExec = true;
    EXPECT_EQ(field(agent->call(execCall(name, "true")), "message"),
              "Container error: Container \"" + name + "\" isn't running.");
    EXPECT_EQ(manager->usersOf(name), 0);
    manager->failExec = false;

    // A disk that stays is still this chat's to remove.
    manager->keepDisk = true;
    reply = agent->call(R"({"op":"remove","name":")" + name + R"("})");
    EXPECT_TRUE(flag(reply, "denied"));
    EXPECT_TRUE(field(reply, "message").starts_with("Container error: ")) << field(reply, "message");
    // Were the name dropped now, the agent could no longer reach the disk that was left behind.
    EXPECT_EQ(names(agent->call(R"({"op":"list"})")), Names{name});
    manager->keepDisk = false;
    // The failed attempt had already stopped the container, hence the other wording this time.
    EXPECT_EQ(field(agent->call(R"({"op":"remove","name":")" + name + R"("})"), "message"),
              "Removed " + name + " (was not running).");
    EXPECT_EQ(names(agent->call(R"({"op":"list"})")), Names{});
}

TEST_F(AgentContainerToolTest, OfTwoCreatesOfOneNameTheSecondIsRefused) {
    auto agent = chat();
    // Holds the first create inside the manager, so that the second one surely arrives while the
    // first is unfinished.
    manager->hold = std::make_shared<OneShotEvent>();
    // Sent without waiting for the answer, which can't come before the hold is released.
    testing::RawClient first = agent->send(R"({"op":"create","name":"twin"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the first create is inside the manager; the limit of 30 seconds turns a lost
    // request into a failure instead of a hang.
    while (manager->starts.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(manager->starts.load(), 1) << "the first create never reached the manager";
    // No container exists yet, so the refusal shows that a name is taken before the start begins.
    // Twin and twin clean up to the same name.
    const JSONValue second = agent->call(R"({"op":"create","name":"Twin"})");
    EXPECT_EQ(field(second, "message"),
              "A container named " + base +
                  "-twin-canary already exists — exec into it, or remove it first.");
    manager->hold->set();
    const JSONValue created = AgentContainerChat::replyOf(first.readResponse().value_or(""));
    EXPECT_EQ(field(created, "name"), base + "-twin-canary");
    // The second create was turned away before it reached the manager.
    EXPECT_EQ(manager->starts.load(), 1);
}

// Arguments that are no object, and values of the wrong type, are treated as missing, so the agent
// reads a normal refusal rather than a protocol error.
TEST_F(AgentContainerToolTest, AnyArgumentsGetTheirReply) {
    auto agent = chat();
    // A real container is needed for the row with the numeric command, which must get past the
    // check of the name.
    ASSERT_TRUE(flag(agent->call(R"({"op":"create","name":"box"})"), "ok"));
    const std::string name = base + "-box-canary";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "Unknown op ''. Use create, exec, stop, remove, or list."},
        {R"("list")", "Unknown op ''. Use create, exec, stop, remove, or list."},
        {"[1,2]", "Unknown op ''. Use create, exec, stop, remove, or list."},
        {R"({"op":5})", "Unknown op ''. Use create, exec, stop, remove, or list."},
        {R"({"op":["list"]})", "Unknown op ''. Use create, exec, stop, remove, or list."},
        {R"({"op":"exec","name":{"a":1},"command":"true"})", unknownForExec},
        {R"({"op":"exec","name":")" + name + R"(","command":5})", "Provide a `command` to exec."},
        {R"({"op":"stop","name":null})", unknownForStop},
        {R"({"op":"Ex ec"})", "Unknown op 'Ex ec'. Use create, exec, stop, remove, or list."},
    };
    // The last row shows that white space goes from the ends of an op but not from its middle.
    for (const auto& [arguments, message] : cases)
        EXPECT_EQ(field(agent->call(arguments), "message"), message) << arguments;
}

// ---------------------------------------------------------------------------------------------
// Registration: offered only with the grant, a manager and a handler; the default image is the
// chat's own container's when it has one; a released backend answers without it.

asio::awaitable<MCPToolRecords::ContainerToolReply> echoBinding(MCPToolRecords::ContainerToolCall call,
                                                                std::string image, std::string worktree) {
    // Hands the image and the worktree that registration bound to the tool back as the names, so
    // that the test can read them from the reply.
    co_return MCPToolRecords::ContainerToolReply::ok(call.op, {image, worktree}, "echo");
}

TEST(AgentContainerRegistration, OffersTheToolOnlyWhereItCanServeIt) {
    asio::thread_pool pool{2};
    auto server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
    // Runs the work on the pool and blocks the test thread for its result; an exception thrown by
    // the work comes out of get().
    auto await = [&](auto work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    };
    const std::uint16_t port = await(server->start("127.0.0.1"));
    // All runs share one server, and the bearer token decides which run's tools a call reaches.
    auto callWith = [&](const std::string& token) {
        testing::RawClient client = testing::RawClient::tcp(port);
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"linux_container","arguments":{"op":"list"}}})";
        client.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return AgentContainerChat::replyOf(client.readResponse().value_or(""));
    };
    // Its lifetime is all that counts here: calls are answered as long as this object lives.
    auto backend = std::make_shared<int>(0);
    RunToolAccess granted = testing::noTools();
    granted.allowAgentContainers = true;
    const ContainerSpec own("morvane-abcdef12-canary", "example.invalid/own:2", {}, "/work", {}, 900, "", "",
                            false, 1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    struct Case {
        std::string token;
        RunToolAccess tools;
        bool manager;
        bool handler;
        std::optional<ContainerSpec> container;
        Names expected; // the bound image and worktree; empty when the tool is not served
    };
    // Each refused row takes away one of the three conditions and leaves the others in place, so
    // each is shown to be needed by itself. The tokens differ because the registrations pile up on
    // the same server.
    const std::vector<Case> cases = {
        {"host-run", granted, true, true, std::nullopt, {defaultImage, "/work/tree"}},
        {"container-run", granted, true, true, own, {"example.invalid/own:2", "/work/tree"}},
        {"no-grant", testing::noTools(), true, true, std::nullopt, {}},
        {"no-manager", granted, false, true, std::nullopt, {}},
        {"no-handler", granted, true, false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        ClaudeToolHost host{.backend = backend,
                            .approval = {},
                            .conflictCoordinator = nullptr,
                            .hasVMManager = false,
                            .hasContainerManager = c.manager,
                            .linuxContainer =
                                c.handler ? ClaudeLinuxContainerHandler(&echoBinding) : nullptr};
        await(registerMorvaneTools(*server, c.token,
                                   ClaudeToolRun{SessionID("session-1"), "/work/tree", c.container, c.tools},
                                   host));
        const JSONValue reply = callWith(c.token);
        if (c.expected.empty())
            EXPECT_FALSE(flag(reply, "ok")) << c.token << " " << reply.canonicalString();
        else
            EXPECT_EQ(names(reply), c.expected) << c.token << " " << reply.canonicalString();
    }
    // Registration must not keep the backend alive. The tool of host-run is still registered after
    // this, but its calls are denied because the backend behind it is gone.
    backend.reset();
    EXPECT_EQ(callWith("host-run").canonicalString(), R"({"denied":true,"message":"Session terminated"})");
    await(server->stop());
}

// ---------------------------------------------------------------------------------------------
// On the real stack: runc, the default agent image, the worktree of a real repository.

class AgentContainerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so nothing below goes on
        // without the container stack.
        ASSERT_FALSE(stack.layout.empty());
        environment.set("XDG_RUNTIME_DIR", runtime.path.string());
        testing::letContainersPass(project.path);
        // The container's root is the first id of the containers' range on the host.
        const std::string root = std::to_string(100000);
        // The files are handed to id 100000, which is id 0 inside, so the container's root owns
        // the repository. To the host's git it then belongs to someone else.
        shellOnHost("cd " + project.path.string() +
                    " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
                    "--allow-empty -m init && git -C repo worktree add -q ../wt -b chat && chown -R " +
                    root + ":" + root + " repo wt");
        worktree = (project.path / "wt").string();
        // Comes after the runtime folder is set in the environment, because the engine uses that
        // folder.
        stack.makeEngine();
    }

    testing::TempDir project{"morvane-acs"};
    // Before the stack, so that they go after it: the engine and its containers use the runtime
    // folder until the stack has stopped them, and one that wrote there after the folder had gone
    // made it again and left it behind.
    testing::TempDir runtime{"mvq"};
    gittest::ScopedEnvironment environment;
    testing::ContainerStack stack;
    testing::TempDir folder{"morvane-acc"};
    std::string worktree;
};

TEST_F(AgentContainerScenario, TheAgentsContainerRunsGitAsRootButCannotPlantHooks) {
    char text[40];
    // The process id in hexadecimal fills the first eight digits, the part that goes into
    // container names, so test processes running at the same time don't clash. The id takes 36
    // characters and its terminator, which fits in 40.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000001", unsigned(::getpid()));
    const SessionID chatSession{text};
    const std::string name = "morvane-scr-" + std::string(text, 8) + "-box-canary";
    AgentContainerChat agent(stack.pool, stack.settings, stack.manager, folder.path, worktree, chatSession);

    JSONValue reply = agent.call(R"({"op":"create","name":"box"})");
    ASSERT_TRUE(flag(reply, "ok")) << reply.canonicalString();
    EXPECT_EQ(field(reply, "name"), name);

    reply = agent.call(execCall(name, "id -u"));
    EXPECT_EQ(exitCode(reply), 0) << field(reply, "stderr");
    EXPECT_EQ(field(reply, "stdout"), "0\n");
    // Shows that the reporting variables pass through the real engine into the command, not just
    // into the tool's request.
    EXPECT_EQ(field(agent.call(execCall(name, "echo $MORVANE_SHELL_CAPTURE")), "stdout"), "tap\n");

    reply = agent.call(execCall(name, "git log --format=%s"));
    EXPECT_EQ(field(reply, "stdout"), "init\n") << field(reply, "stderr");
    // A commit writes objects, the branch and the worktree's own record, so this fails if the
    // read-only mounts close off too much.
    reply = agent.call(execCall(name, "echo hi > note.txt && git add note.txt && git -c user.name=a "
                                      "-c user.email=a@a commit -q -m inside && git log -1 --format=%s"));
    EXPECT_EQ(exitCode(reply), 0) << field(reply, "stderr");
    EXPECT_EQ(field(reply, "stdout"), "inside\n");

    // Root in the container writes the worktree and the objects, never what the host's git runs
    // or reads as its settings.
    const fs::path common = project.path / "repo/.git";
    const std::string configBefore = fileOf(common / "config");
    // Each write that works would print a "wrote" line, so a bare "done" means that all three were
    // refused. Redirection errors don't matter, as the loop goes on and the check reads standard
    // output.
    reply = agent.call(execCall(name, "for f in .git/hooks/post-commit " + common.string() +
                                          "/hooks/post-commit " + common.string() +
                                          "/config; do echo x >> $f 2>/dev/null && echo wrote $f; "
                                          "done; echo done"));
    EXPECT_EQ(field(reply, "stdout"), "done\n");
    // Checked again from the host, so that the result doesn't rest on what the container printed.
    EXPECT_FALSE(fs::exists(common / "hooks/post-commit"));
    EXPECT_EQ(fileOf(common / "config"), configBefore);
    // Git refuses a repository owned by another user unless told otherwise, and this one belongs
    // to the container's root. The commit made inside must be visible here.
    shellOnHost("test \"$(git -c safe.directory=* -C " + worktree + " log -1 --format=%s)\" = inside");

    // Stopped, it keeps its place and starts again for the next command.
    reply = agent.call(R"({"op":"stop","name":")" + name + R"("})");
    EXPECT_TRUE(flag(reply, "ok")) << reply.canonicalString();
    EXPECT_EQ(names(agent.call(R"({"op":"list"})")), Names{name});
    // The list and the engine are asked separately: the chat still knows the name while the engine
    // has nothing running under it.
    EXPECT_FALSE(stack.await(stack.engine->isRunning(stack.manager->physical(name))));
    reply = agent.call(execCall(name, "cat note.txt"));
    EXPECT_EQ(field(reply, "stdout"), "hi\n") << reply.canonicalString();
    bool told = false;
    for (const NoteEvent& note : agent.notes())
        told = told || note.text == "Starting the Linux container " + name + "…";
    EXPECT_TRUE(told);

    reply = agent.call(R"({"op":"remove","name":")" + name + R"("})");
    // The exec before this restarted the container, so the message lacks the "(was not running)"
    // ending.
    EXPECT_EQ(field(reply, "message"), "Removed " + name + ".");
    // Removal has to delete the container's disk image, which a stop keeps.
    EXPECT_FALSE(fs::exists(stack.storage.path / "containers" / "instances" / (name + ".ext4")));
    reply = agent.call(R"({"op":"list"})");
    EXPECT_EQ(names(reply), Names{});
    EXPECT_EQ(field(reply, "message"), "You have not created any containers this session.");
}

} // namespace
} // namespace morvane
