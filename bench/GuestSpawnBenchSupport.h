#pragma once

// How the guest agent starts a command, read from the agent's process, and one such start timed
// to its end: what the exec benchmarks set an exec against where the agent runs. Shared by the
// benchmark program, beside an agent run as a local process, and by the timer it copies into a
// Linux guest, beside the agent there; so it holds nothing of the engine.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "VMAgentCore/ExecSession.h"

namespace morvane::bench {

// How the agent (process `agent`) starts `command`, by the agent's own rule, from what it reads
// at each exec: its environment, which it never changes and /proc shows, and the user's plain
// shell, which is this process's user's when it runs as the agent's. Nothing when the agent's
// environment cannot be read.
inline std::optional<vmagent::ExecSession::ShellInvocation> agentShellInvocation(pid_t agent,
                                                                                 const std::string& command) {
    std::ifstream in("/proc/" + std::to_string(agent) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string entries((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vmagent::ExecSession::Environment environment;
    for (std::size_t start = 0; start < entries.size();) {
        std::size_t end = entries.find('\0', start);
        if (end == std::string::npos) end = entries.size();
        const std::string_view entry(entries.data() + start, end - start);
        if (const std::size_t equals = entry.find('='); equals != std::string_view::npos && equals > 0)
            environment.try_emplace(std::string(entry.substr(0, equals)),
                                    std::string(entry.substr(equals + 1)));
        start = end + 1;
    }
    return vmagent::ExecSession::shellInvocation(
        command, std::string(vmagent::ExecSession::defaultTolmPath), environment,
        environment.contains("HOME") ? environment.at("HOME") : vmagent::ExecSession::agentHome(),
        vmagent::ExecSession::fallbackShell(),
        [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
}

// Whether the agent's commands start in this process's working folder, as the agent never
// changes its own and a command starts in the agent's.
inline bool sharesAgentWorkingFolder(pid_t agent) {
    std::error_code error;
    const std::filesystem::path theirs =
        std::filesystem::read_symlink("/proc/" + std::to_string(agent) + "/cwd", error);
    return !error && theirs == std::filesystem::current_path(error) && !error;
}

// The invocation started as the agent starts a command: the leader of a process group of its own
// with its standard streams on pipes and no other descriptor, through the agent's own spawn; its
// output read to the end and the process reaped. False when it could not be started or did not
// exit with status 0.
inline bool spawnAsAgent(const vmagent::ExecSession::ShellInvocation& invocation) {
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    bool made = true;
    for (auto& pipe : pipes)
        made = made && ::pipe2(pipe, O_CLOEXEC) == 0;
    std::optional<pid_t> pid;
    if (made)
        pid = vmagent::ExecSession::spawnGroupLeader(invocation.path, invocation.args, invocation.environment,
                                                     pipes[0][0], pipes[1][1], pipes[2][1]);
    for (const int end : {pipes[0][0], pipes[0][1], pipes[1][1], pipes[2][1]})
        if (end >= 0) ::close(end);
    if (!pid) {
        for (const int end : {pipes[1][0], pipes[2][0]})
            if (end >= 0) ::close(end);
        return false;
    }
    pollfd outputs[2] = {{pipes[1][0], POLLIN, 0}, {pipes[2][0], POLLIN, 0}};
    char buffer[4096];
    for (int open = 2; open > 0;) {
        if (::poll(outputs, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (pollfd& output : outputs) {
            if (output.fd < 0 || output.revents == 0) continue;
            const ssize_t got = ::read(output.fd, buffer, sizeof buffer);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            ::close(output.fd);
            output.fd = -1;
            --open;
        }
    }
    for (const pollfd& output : outputs)
        if (output.fd >= 0) ::close(output.fd);
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(*pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace morvane::bench
