/*
 * Runs Node scripts as child processes joined to the tests by pipes. Both ways in use spawnNode to
 * start the child and endAndReap to finish it. startSDKServer keeps a NodeScript alive in the
 * background and reads the port from its first output line, while runMCPClient drains a client
 * until its output ends or its deadline passes, then splits the output into lines and parses them.
 * A descriptor of -1 means closed or never opened throughout, and the reading loops rely on that
 * to know when to stop.
 */
#include "NodeTools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace morvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Carries the token to both scripts. childEnvironment drops an inherited value, so a run given no
// token really has none.
constexpr std::string_view tokenVariable = "MORVANE_TEST_MCP_TOKEN";

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec so that children other tests spawn meanwhile never hold our ends open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

// Takes the descriptor by reference and resets it to -1, so a second call on the same variable
// does nothing and cannot close a number that has since been reused.
void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The test's environment without a token of its own, with `overrides` laid over it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        // An overridden name is left out here and appended below, so it occurs once in the child's
        // environment.
        if (name == tokenVariable || overrides.count(std::string(name))) continue;
        env.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        env.push_back(name + "=" + value);
    return env;
}

struct Spawned {
    pid_t pid = -1;
    int stdinFD = -1;
    int stdoutFD = -1;
    int stderrFD = -1; // -1 when stderr is the test's own
};

// The caller owns the returned descriptors and must reap the pid. On a failed spawn, all pipe ends
// are closed before the throw.
Spawned spawnNode(const std::string& script, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment, bool captureStderr) {
    const auto node = findNode();
    if (!node) throw std::runtime_error("node is not on PATH");

    std::vector<std::string> argv{node->string(), (nodeTestDirectory() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv, which must not change or go away before
    // posix_spawn returns.
    std::vector<char*> argvPointers;
    for (auto& arg : argv)
        argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    auto env = childEnvironment(environment);
    std::vector<char*> envPointers;
    for (auto& entry : env)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = captureStderr ? makePipe() : Pipe{};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so the child keeps its standard
    // streams while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    if (captureStderr) posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out can end whatever the script started as well.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's pid its group id, which is what lets endAndReap signal the group as
    // -pid.
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses that and not errno.
    const int failed =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop the child's ends: while it held a write end of stdout or stderr,
    // reading would never reach end of file.
    closeFD(in.read);
    closeFD(out.write);
    closeFD(err.write);
    if (failed != 0) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        throw std::runtime_error("cannot start node: " + std::string(std::strerror(failed)));
    }
    return {pid, in.write, out.read, err.read};
}

// Gives the child `patience` to exit by itself, then ends its group (SIGTERM, SIGKILL two
// seconds later) and reaps it.
int endAndReap(pid_t pid, Clock::duration patience) {
    int status = 0;
    // Polls because waitpid has no time-out. The child is checked before the clock, so even zero
    // patience collects one that has already exited.
    const auto reaped = [&](Clock::duration within) {
        const auto deadline = Clock::now() + within;
        while (true) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    if (reaped(patience)) return status;
    ::kill(-pid, SIGTERM);
    // Until waitpid collects the child its pid cannot be reused, so both signals go out while the
    // number still belongs to it.
    if (reaped(std::chrono::seconds(2))) return status;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

int remainingMillis(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at zero because poll takes a negative time-out as waiting forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::optional<std::filesystem::path> findNode() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        // Empty PATH entries are skipped: "/a::/b" tries /a/node and then /b/node.
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / "node";
            // A directory can pass the X_OK check too, hence the second test.
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

::testing::AssertionResult nodeToolsReady() {
    if (!findNode())
        return ::testing::AssertionFailure() << "node is not on PATH; tools/install-deps.sh installs it";
    const auto dir = nodeTestDirectory();
    for (const char* package : {"@modelcontextprotocol/sdk", "zod"}) {
        if (!std::filesystem::exists(dir / "node_modules" / package / "package.json"))
            return ::testing::AssertionFailure()
                   << "the test's node packages are not installed (" << package << " is missing in "
                   << (dir / "node_modules").string()
                   << "); `tools/dev test` installs them, or run `npm ci` in " << dir.string();
    }
    return ::testing::AssertionSuccess();
}

std::unique_ptr<NodeScript> NodeScript::start(const std::string& script, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& environment) {
    const auto child = spawnNode(script, args, environment, false);
    return std::unique_ptr<NodeScript>(new NodeScript(child.pid, child.stdinFD, child.stdoutFD));
}

// Stdout stays open until the child is reaped, so its last writes do not meet a closed pipe. With
// no patience given, SIGTERM follows at once unless the child has already exited.
NodeScript::~NodeScript() {
    closeFD(stdinFD_);
    endAndReap(pid_, Clock::duration::zero());
    closeFD(stdoutFD_);
}

std::optional<std::string> NodeScript::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Buffered text is served before any waiting. If one read brings "8080\nready", this call
        // returns "8080" and "ready" stays for the next, as does a partial line when the time-out
        // passes.
        if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
            auto line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (stdoutFD_ < 0) return std::nullopt;
        pollfd waiting{stdoutFD_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const auto got = ::read(stdoutFD_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The next pass finds no line feed and returns nothing, so unterminated text at the
            // end of output is not reported as a line.
            closeFD(stdoutFD_);
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

SDKServer startSDKServer(const std::string& token, std::chrono::milliseconds timeout) {
    std::map<std::string, std::string> environment;
    if (!token.empty()) environment.emplace(tokenVariable, token);
    SDKServer server{NodeScript::start("sdk-server.mjs", {}, environment), 0};
    const auto line = server.process->readLine(timeout);
    if (!line) throw std::runtime_error("sdk-server.mjs did not report its port");
    // atoi gives 0 for text without leading digits, which the range check turns into the throw.
    // Unwinding then destroys the NodeScript and ends the child.
    const int port = std::atoi(line->c_str());
    if (port <= 0 || port > 65535) throw std::runtime_error("sdk-server.mjs reported no port: " + *line);
    server.port = static_cast<std::uint16_t>(port);
    return server;
}

MCPClientRun runMCPClient(const std::string& url, const std::string& stepsJSON, const std::string& token,
                          std::chrono::milliseconds timeout) {
    std::map<std::string, std::string> environment;
    if (!token.empty()) environment.emplace(tokenVariable, token);
    auto child = spawnNode("mcp-client.mjs", {url, stepsJSON}, environment, true);
    // The client gets no input; closing this end gives it end of file if it reads stdin.
    closeFD(child.stdinFD);

    MCPClientRun run;
    std::string out;
    const auto deadline = Clock::now() + timeout;
    // Both pipes are drained together: a client that fills its stderr must not stall its stdout.
    while (child.stdoutFD >= 0 || child.stderrFD >= 0) {
        // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended
        // can keep its slot.
        pollfd fds[2] = {{child.stdoutFD, POLLIN, 0}, {child.stderrFD, POLLIN, 0}};
        const int ready = ::poll(fds, 2, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            run.timedOut = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included, so output still in the pipe is
            // collected before read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[8192];
            const auto got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            // A reference to the child's own field, so closing it also ends the outer loop once
            // both are -1.
            int& fd = i == 0 ? child.stdoutFD : child.stderrFD;
            if (got <= 0) {
                closeFD(fd);
                continue;
            }
            (i == 0 ? out : run.errorOutput).append(chunk, static_cast<std::size_t>(got));
        }
    }
    closeFD(child.stdoutFD);
    closeFD(child.stderrFD);
    // After a normal end of output the client has five seconds to exit by itself; after a time-out
    // it has none.
    const int status =
        endAndReap(child.pid, run.timedOut ? Clock::duration::zero() : std::chrono::seconds(5));
    // A timed-out run reports -1 even if the client answered SIGTERM with an exit code of its own.
    run.exitStatus = WIFEXITED(status) && !run.timedOut ? WEXITSTATUS(status) : -1;

    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        // A last line without a line feed still counts. "a\nb" and "a\nb\n" both give two lines.
        if (end == std::string::npos) end = out.size();
        run.lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& line : run.lines) {
        try {
            run.steps.push_back(JSONValue::parse(line));
        } catch (const std::exception&) {
            // A placeholder keeps steps[i] matched to lines[i].
            run.steps.emplace_back();
        }
    }
    return run;
}

} // namespace morvane::testing
