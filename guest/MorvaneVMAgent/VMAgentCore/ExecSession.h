#pragma once

// One command run for the host over the connection that asked for it: the command's standard
// output and error go out as frames, the host's frames feed its standard input and deliver
// signals, and a last frame reports how it ended. The command leads a process group of its own,
// which receives the host's signals and, when the host goes away before the end, SIGKILL.
//
// The session runs on the connection's thread and blocks it for the command's whole life. It
// never closes the socket; the connection does. The process must ignore SIGPIPE (the agent does
// from its start), so that input for a command that stopped reading fails with EPIPE.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LineSplitBuffer.h"

namespace boost::json {
class object;
}

namespace morvane::vmagent {

class ExecSession {
public:
    static constexpr std::string_view defaultTolmPath = "/usr/local/bin/tolm";
    static constexpr int defaultPipeGraceMillis = 2000;
    static const std::string& tolmMissingMessage();

    using Environment = std::map<std::string, std::string>;

    struct ShellInvocation {
        std::string path;
        std::vector<std::string> args;
        Environment environment;
    };

    // `buffered` holds what the host sent after the exec line.
    ExecSession(int fd, LineSplitBuffer buffered, std::string tolmPath, int pipeGraceMillis);

    // Takes the exec request; returns when the exchange is over, having told the host everything
    // in frames.
    void run(const boost::json::object& request);

    // How `command` is run: the agent shell with "-lc" and its spool variables; with
    // MORVANE_TOLM_DISABLE exactly "1", `fallbackShell` with "-c" and the environment unchanged;
    // nothing when the agent shell is required but `isExecutable` says it is absent.
    static std::optional<ShellInvocation>
    shellInvocation(const std::string& command, const std::string& tolmPath, const Environment& environment,
                    const std::string& home, const std::string& fallbackShell,
                    const std::function<bool(const std::string&)>& isExecutable);

    // Starts `path` (taken as it stands, no PATH search) as the leader of a new process group
    // with the three descriptors as its standard streams and no other descriptor; the process
    // identifier, or nothing with errno set to the spawn's error.
    static std::optional<pid_t> spawnGroupLeader(const std::string& path,
                                                 const std::vector<std::string>& args,
                                                 const Environment& environment, int stdinFD, int stdoutFD,
                                                 int stderrFD);

    // The agent's own environment, home folder and plain shell (the user's login shell when it is
    // an executable file, else /bin/sh).
    static Environment processEnvironment();
    static std::string agentHome();
    static std::string fallbackShell();

private:
    void sendFrame(const std::string& line) const;

    int fd_;
    LineSplitBuffer lines_;
    std::string tolmPath_;
    int graceMillis_;
};

} // namespace morvane::vmagent
