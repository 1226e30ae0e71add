// The exec agent run as a plain host process, with its socket in a temporary folder, driven
// through `ExecAgentClient` as the engine drives it inside a container.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "Containers/ContainerProcessSupport.h"
#include "MorvaneCore/Containers/ExecAgentClient.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Process/ProcessTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using AgentOutputLines = std::vector<std::string>;

// Gone from the process table: reaped, not merely ended.
bool reapedWithin(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (fs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(5'000);
    }
    return true;
}

class ExecAgent : public ::testing::Test {
protected:
    // Starts the agent with `init`, which must print "ready" first: the agent makes its socket
    // before it starts init, so that line means the socket is there.
    void startAgent(std::vector<std::string> init = {"/bin/sh", "-c", "echo ready; exec sleep 1000"}) {
        std::vector<std::string> args{"--socket", socketPath(), "--"};
        args.insert(args.end(), init.begin(), init.end());
        agent = ChildProcess::launch({.executable = ExecAgentClient::binaryPath(),
                                      .args = args,
                                      .cwd = "/",
                                      .stdinMode = StdinMode::pipe},
                                     io.get_executor(), settings);
        const auto first = runBounded(io, agent->stdoutLines().next());
        ASSERT_EQ(first, std::optional<std::string>("ready"));
    }
    void TearDown() override {
        if (!agent) return;
        // Through the agent to its init, so that nothing of the test outlives it.
        agent->sendSignal(SIGTERM);
        const bool ended = runBounded(io, agent->waitForExit(10'000'000'000ull));
        if (!ended) agent->sendSignal(SIGKILL);
        runBounded(io, agent->termination());
    }

    std::string socketPath() const { return (dir.path / "agent.sock").string(); }

    std::shared_ptr<ProcessHandle> spawn(RuntimeProcessConfig config,
                                         ExecAgentClient::PlaceProcess place = {}) {
        if (config.env.empty()) config.env = {"PATH=/usr/bin:/bin"};
        return runBounded(io, ExecAgentClient::spawn(io.get_executor(), socketPath(), config, place));
    }
    std::shared_ptr<ProcessHandle> sh(const std::string& script) {
        return spawn({.argv = {"/bin/sh", "-c", script}});
    }
    ProcessOutcome finish(std::shared_ptr<ProcessHandle> p) {
        return runBounded(io, outcomeOf(std::move(p)));
    }
    std::string spawnError(RuntimeProcessConfig config) {
        try {
            spawn(std::move(config));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(started)";
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    TempDir dir{"morvane-agent"};
    std::shared_ptr<ChildProcess> agent;
};

TEST_F(ExecAgent, RunsTheProgramWithItsArgumentsEnvironmentAndFolder) {
    startAgent();
    fs::create_directories(dir.path / "bin");
    dir.write("bin/greet", "#!/bin/sh\necho \"hello $1 from $GREETING\"\npwd\necho oops >&2\nexit 3\n",
              fs::perms::owner_all);
    // A bare name is looked up on the PATH the process is given, not the agent's.
    const auto o = finish(spawn({.argv = {"greet", "world"},
                                 .env = {"GREETING=agent", "PATH=" + (dir.path / "bin").string() + ":/bin"},
                                 .workdir = dir.path.string()}));
    EXPECT_EQ(o.out, (AgentOutputLines{"hello world from agent", dir.path.string()}));
    EXPECT_EQ(o.err, AgentOutputLines{"oops"});
    EXPECT_EQ(o.ended, ProcessTermination::exited(3));
}

TEST_F(ExecAgent, StartFailuresAreErrorRepliesNotExits) {
    startAgent();
    dir.write("not-executable", "#!/bin/sh\n");
    struct Case {
        RuntimeProcessConfig config;
        std::string text;
    };
    const std::vector<Case> cases{
        {{.argv = {"no-such-tool"}, .env = {"PATH=/bin"}}, "no-such-tool: No such file or directory"},
        {{.argv = {"/no/such/program"}}, "/no/such/program: No such file or directory"},
        {{.argv = {(dir.path / "not-executable").string()}},
         (dir.path / "not-executable").string() + ": Permission denied"},
        {{.argv = {"/bin/true"}, .workdir = "/no/such/folder"}, "cannot change to /no/such/folder"},
    };
    for (const auto& c : cases) {
        auto config = c.config;
        if (config.env.empty()) config.env = {"PATH=/bin"};
        EXPECT_NE(spawnError(config).find(c.text), std::string::npos)
            << c.text << " / " << spawnError(config);
    }
    // The agent serves on after them.
    EXPECT_EQ(finish(sh("echo still here")).out, AgentOutputLines{"still here"});
}

TEST_F(ExecAgent, OutputBecomesLinesWhateverItsChunks) {
    startAgent();
    struct Case {
        std::string script;
        AgentOutputLines lines;
    };
    const std::vector<Case> cases{
        {"printf 'one\\nunfinished'", {"one", "unfinished"}},
        {"printf 'crlf\\r\\ntwo-cr\\r\\r\\n'", {"crlf", "two-cr\r"}},
        {"printf 'par'; sleep 0.05; printf 'tial\\n'", {"partial"}},
        {"printf 'a\\nb\\nc\\n'", {"a", "b", "c"}},
        {"printf '\\n'", {""}},
        {"printf 'kept\\r'", {"kept\r"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(finish(sh(c.script)).out, c.lines) << c.script;
}

TEST_F(ExecAgent, StdinRoundTripsAndClosesOnce) {
    startAgent();
    auto p = spawn({.argv = {"/bin/cat"}});
    runBounded(io, p->writeLine("first"));
    runBounded(io, p->writeLine("second line"));
    p->closeStdin();
    EXPECT_THROW(runBounded(io, p->writeLine("late")), ProcessError);
    const auto o = finish(p);
    EXPECT_EQ(o.out, (AgentOutputLines{"first", "second line"}));
    EXPECT_EQ(o.ended, ProcessTermination::exited(0));
}

TEST_F(ExecAgent, ReportsExitCodesAndSignals) {
    startAgent();
    struct Case {
        std::string script;
        ProcessTermination ended;
    };
    const std::vector<Case> cases{
        {"exit 0", ProcessTermination::exited(0)},
        {"exit 42", ProcessTermination::exited(42)},
        {"kill -TERM $$", {128 + SIGTERM, SIGTERM}},
        {"kill -KILL $$", {128 + SIGKILL, SIGKILL}},
    };
    for (const auto& c : cases) {
        auto p = sh(c.script);
        EXPECT_EQ(runBounded(io, p->termination()), c.ended) << c.script;
        // Any number of waits, same answer.
        EXPECT_EQ(runBounded(io, p->wait()), c.ended.status) << c.script;
    }
}

TEST_F(ExecAgent, SignalsReachTheWholeProcessGroup) {
    startAgent();
    auto p = sh("sleep 1000 & echo $!; wait");
    const auto line = runBounded(io, p->stdoutLines().next());
    ASSERT_TRUE(line);
    const pid_t sleeper = std::stoi(*line);
    ASSERT_TRUE(isRunning(sleeper));
    p->signalGroup(SIGTERM);
    EXPECT_EQ(runBounded(io, p->termination()).terminationSignal, SIGTERM);
    // The shell's child went with it, and was reaped by the agent it fell to.
    EXPECT_TRUE(reapedWithin(sleeper));
}

TEST_F(ExecAgent, SwitchesToTheRequestedUserWithoutSupplementaryGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    startAgent();
    const auto o = finish(spawn({.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"}, .uid = 501, .gid = 0}));
    EXPECT_EQ(o.out, (AgentOutputLines{"501", "0", "0"}));
}

TEST_F(ExecAgent, AHeldProcessIsPlacedBeforeItRuns) {
    startAgent();
    pid_t placed = 0;
    std::string commandWhenPlaced;
    auto p = spawn({.argv = {"/bin/echo", "ran"}}, [&](pid_t hostPid) {
        placed = hostPid;
        commandWhenPlaced = procFile(hostPid, "comm");
    });
    ASSERT_GT(placed, 0);
    // Alive but still the agent's fork: echo has not started yet.
    EXPECT_EQ(commandWhenPlaced, "morvane-exec-ag");
    EXPECT_EQ(finish(p).out, AgentOutputLines{"ran"});

    // A refused placement never lets the process run.
    pid_t refused = 0;
    EXPECT_THROW(spawn({.argv = {"/bin/echo", "never"}},
                       [&](pid_t hostPid) {
                           refused = hostPid;
                           throw std::runtime_error("no group for it");
                       }),
                 std::runtime_error);
    ASSERT_GT(refused, 0);
    EXPECT_TRUE(reapedWithin(refused));
}

TEST_F(ExecAgent, ServesConcurrentSpawns) {
    startAgent();
    auto both = [this]() -> asio::awaitable<std::pair<AgentOutputLines, AgentOutputLines>> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        // Both stay blocked on their stdin until both exist.
        RuntimeProcessConfig config{.argv = {"/bin/sh", "-c", "read x; echo got $x"}, .env = {"PATH=/bin"}};
        auto [a, b] = co_await (ExecAgentClient::spawn(ex, socketPath(), config, {}) &&
                                ExecAgentClient::spawn(ex, socketPath(), config, {}));
        co_await a->writeLine("A");
        co_await b->writeLine("B");
        const auto outA = co_await collect(a->stdoutLines());
        const auto outB = co_await collect(b->stdoutLines());
        co_return std::pair{outA, outB};
    };
    const auto [outA, outB] = runBounded(io, both());
    EXPECT_EQ(outA, AgentOutputLines{"got A"});
    EXPECT_EQ(outB, AgentOutputLines{"got B"});
}

TEST_F(ExecAgent, ReapsOrphansAndHoldsAnEndedProcessUntilTheHostLetsGo) {
    startAgent();
    auto p = sh("sleep 0.05 & echo $!");
    const auto o = finish(p);
    ASSERT_EQ(o.out.size(), 1u);
    EXPECT_TRUE(reapedWithin(std::stoi(o.out[0])));
    // Ended but unreaped while the handle may still signal it, so its pid is nobody else's.
    const pid_t pid = p->processID();
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
    p.reset();
    EXPECT_TRUE(reapedWithin(pid));
}

TEST_F(ExecAgent, EndsWithItsInitChild) {
    startAgent({"/bin/sh", "-c", "echo ready; read x; exit 5"});
    runBounded(io, agent->writeLine("go"));
    EXPECT_EQ(runBounded(io, agent->termination()), ProcessTermination::exited(5));
    agent.reset();

    // SIGTERM goes on to init, and its end is the agent's.
    startAgent();
    agent->sendSignal(SIGTERM);
    EXPECT_EQ(runBounded(io, agent->termination()), ProcessTermination::exited(128 + SIGTERM));
    agent.reset();
}

TEST_F(ExecAgent, RefusesMalformedRequestsAndServesOn) {
    startAgent();
    struct Case {
        std::string bytes;
        std::string reply;
    };
    std::string huge(4, '\0');
    const std::uint32_t tooLarge = 64u << 20;
    std::memcpy(huge.data(), &tooLarge, 4);
    const std::vector<Case> cases{
        {std::string("\x03\0\0\0abc", 7), "a request brings exactly three descriptors"},
        {huge, "request too large"},
    };
    for (const auto& c : cases) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        std::string reply;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
        ASSERT_GT(reply.size(), 5u);
        EXPECT_EQ(reply[0], 'E');
        EXPECT_EQ(reply.substr(5), c.reply);
    }
    EXPECT_EQ(finish(sh("echo fine")).out, AgentOutputLines{"fine"});
}

// The agent started with `fd3` as its descriptor 3 (none: a closed 3); its pid.
pid_t spawnAgentWith(int fd3, std::vector<std::string> args) {
    args.insert(args.begin(), ExecAgentClient::binaryPath());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, fd3 >= 0 ? 4 : 3);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), noEnvironment), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exitOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A starter that cannot reach a socket the agent would bind hands it one of its own.
TEST(ExecAgentListener, AcceptsOnAnInheritedSocketAndLeavesItsFileToItsStarter) {
    asio::io_context io;
    TempDir dir{"morvane-agent-fd"};
    fs::create_directories(dir.path / "marker");
    const fs::path socket = dir.path / "host.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);

    const std::string markerSocket = (dir.path / "marker/agent.sock").string();
    const pid_t pid = spawnAgentWith(
        listener.get(), {"--socket", markerSocket, "--listen-fd", "3", "--", "/bin/sleep", "1000"});
    listener.reset();
    for (int i = 0; i < 2000 && !fs::exists(dir.path / "marker/init.started"); ++i)
        ::usleep(5'000);
    EXPECT_TRUE(fs::exists(dir.path / "marker/init.started"));
    EXPECT_FALSE(fs::exists(markerSocket)) << "the agent binds nothing of its own";

    auto p = runBounded(
        io, ExecAgentClient::spawn(io.get_executor(), socket.string(),
                                   {.argv = {"/bin/sh", "-c", "echo through $0"}, .env = {"PATH=/bin"}}, {}));
    EXPECT_EQ(runBounded(io, outcomeOf(p)).out, AgentOutputLines{"through /bin/sh"});

    ::kill(pid, SIGTERM);
    EXPECT_EQ(exitOf(pid), 128 + SIGTERM);
    EXPECT_TRUE(fs::exists(socket));
}

TEST(ExecAgentListener, RefusesWhatIsNoListeningDescriptor) {
    TempDir dir{"morvane-agent-fd"};
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    const std::string path = (dir.path / "agent.sock").string();
    struct Case {
        int fd3;
        std::string value;
        int exit;
    };
    const Case cases[] = {
        {readEnd.get(), "3", 127}, // a pipe
        {-1, "3", 127},            // nothing there
        {-1, "three", 2},
        {-1, "1", 2}, // a standard stream
        {-1, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const pid_t pid =
            spawnAgentWith(c.fd3, {"--socket", path, "--listen-fd", c.value, "--", "/bin/true"});
        EXPECT_EQ(exitOf(pid), c.exit);
        EXPECT_FALSE(fs::exists(dir.path / "init.started")) << "no init command ran";
    }
}

} // namespace
} // namespace morvane
