#pragma once

// A program on a pseudo-terminal of its own: forkpty, the master end kept here, non-blocking.
// The child leads a new session whose controlling terminal is the slave end. Dropping the
// object hangs the session up: the terminal's process groups get SIGHUP, and whatever of the
// session still runs a moment later is killed, so no shell outlives its view. Main thread only.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

struct TerminalLaunch {
    std::string executable;
    std::vector<std::string> arguments;
    // The zeroth argument; none means the executable's path.
    std::optional<std::string> argv0;
    // Exactly the child's environment, as NAME=value.
    std::vector<std::string> environment;
    // A folder that can't be entered leaves the child in the application's own.
    std::string workingDirectory;
    int rows = 24;
    int columns = 80;
};

class TerminalPty {
public:
    // Starts the child; `ok()` tells whether forkpty succeeded. An executable that can't be run
    // makes a child that ends at once with status 127.
    explicit TerminalPty(const TerminalLaunch& launch);
    ~TerminalPty();
    TerminalPty(const TerminalPty&) = delete;
    TerminalPty& operator=(const TerminalPty&) = delete;

    bool ok() const { return master_ >= 0; }
    int masterFD() const { return master_; }
    pid_t pid() const { return pid_; }

    // The window size the kernel reports to the child (and SIGWINCH to its foreground group).
    void resize(int rows, int columns);
    // Reaps the child if it has ended; true once it has.
    bool reap();

    // The hang-up the destructor does, with the grace period before the kill; for the tests.
    static void hangUp(pid_t session, int master, int graceMilliseconds);

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// What the terminal's shell receives: TERM, COLORTERM, LANG (en_US.UTF-8 where that locale is
// installed, else C.UTF-8), then LOGNAME, USER, DISPLAY, LC_TYPE, HOME and PATH, each only when
// `inherited` has it.
std::vector<std::string> terminalEnvironment(const std::map<std::string, std::string>& inherited);
// The application's own environment as a map.
std::map<std::string, std::string> processEnvironment();
// `SHELL` when the environment has one; else /bin/zsh where it exists, else /bin/bash.
std::string terminalShell(const std::map<std::string, std::string>& inherited);

} // namespace morvane
