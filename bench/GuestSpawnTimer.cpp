// The exec benchmark's timer inside a Linux guest, copied in and run there by the guest's agent as
// one of its commands, so that a spawn of the agent's shell is measured where that agent runs and
// as it starts its commands. It finds the agent among its forebears, and for each line of its
// standard input (a command) starts the agent's shell running that command with the agent's
// environment, working folder, pipes and process group, reads it to its end, reaps it and prints
// the seconds that took, one line each. An "error: " line and status 1 end it when it cannot; the
// end of its input ends it with status 0.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "GuestSpawnBenchSupport.h"

namespace {

// The process that `pid`'s parent is, from the end of its /proc status line; nothing when it
// cannot be read.
std::optional<pid_t> guestSpawnTimerParent(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name in parentheses may hold spaces or parentheses of its own: the fields follow the last.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent <= 0)
        return std::nullopt;
    return static_cast<pid_t>(parent);
}

// The nearest forebear that runs the agent's program.
std::optional<pid_t> guestSpawnTimerAgent() {
    for (std::optional<pid_t> pid = ::getppid(); pid && *pid > 1; pid = guestSpawnTimerParent(*pid)) {
        std::error_code error;
        const std::filesystem::path program =
            std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
        if (!error && program.filename() == "MorvaneVMAgent") return pid;
    }
    return std::nullopt;
}

int guestSpawnTimerFail(const std::string& why) {
    std::printf("error: %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace

int main() {
    const std::optional<pid_t> agent = guestSpawnTimerAgent();
    if (!agent) return guestSpawnTimerFail("no forebear runs the guest agent");
    if (!morvane::bench::sharesAgentWorkingFolder(*agent))
        return guestSpawnTimerFail("started outside the agent's working folder");
    // One invocation per command: the agent's environment is read once, as it never changes.
    std::map<std::string, morvane::vmagent::ExecSession::ShellInvocation> invocations;
    std::string command;
    while (std::getline(std::cin, command)) {
        auto known = invocations.find(command);
        if (known == invocations.end()) {
            std::optional<morvane::vmagent::ExecSession::ShellInvocation> invocation =
                morvane::bench::agentShellInvocation(*agent, command);
            if (!invocation) return guestSpawnTimerFail("cannot read how the agent starts its commands");
            known = invocations.emplace(command, std::move(*invocation)).first;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!morvane::bench::spawnAsAgent(known->second))
            return guestSpawnTimerFail("the agent's shell did not run " + command + " to a clean exit");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.9f\n", seconds);
        std::fflush(stdout);
    }
    return 0;
}
