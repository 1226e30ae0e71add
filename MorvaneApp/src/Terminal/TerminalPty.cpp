/*
 * Starts a program on a pseudo-terminal, ends its whole session again, and works out the
 * environment and shell a terminal starts with. The constructor prepares its data before forkpty()
 * and leaves pid_ and master_ at -1 when that fails, which the other methods test. reap() polls
 * for the child's end without blocking, and its result decides whether the destructor calls
 * hangUp() directly or with a grace period on a detached thread. hangUp() takes over the master
 * descriptor and works on the values passed in, as the object may be gone.
 */
#include "Terminal/TerminalPty.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace morvane {

namespace {

// Every process whose session is `session`, read from /proc (the fifth field after the
// command's closing parenthesis).
std::vector<pid_t> sessionMembers(pid_t session) {
    std::vector<pid_t> members;
    DIR* proc = opendir("/proc");
    if (!proc) return members;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Processes are the entries whose whole name is a positive number; "self" is skipped.
        if (!end || *end != '\0' || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command may itself hold spaces and parentheses: in "42 (a) b) S 1 42 42" the text
        // after the last ")" gives state S, parent 1, group 42, session 42.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, sid = 0;
        fields >> state >> ppid >> pgrp >> sid;
        // Zombies are left out: a signal does nothing to them, and they would keep hangUp()
        // waiting.
        if (fields && sid == session && state != "Z") members.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return members;
}

bool localeInstalled(const char* name) {
    locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (!locale) return false;
    freelocale(locale);
    return true;
}

} // namespace

TerminalPty::TerminalPty(const TerminalLaunch& launch) {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<std::string> argvText;
    argvText.push_back(launch.argv0.value_or(launch.executable));
    argvText.insert(argvText.end(), launch.arguments.begin(), launch.arguments.end());
    // These pointers lead into argvText, which must not change until execve() has used them.
    std::vector<char*> argv;
    for (auto& argument : argvText)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = launch.environment;
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string executable = launch.executable;
    const std::string folder = launch.workingDirectory;

    winsize size{};
    size.ws_row = static_cast<unsigned short>(std::max(1, launch.rows));
    size.ws_col = static_cast<unsigned short>(std::max(1, launch.columns));
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return;
    if (pid == 0) {
        // The application's own descriptors (sockets, databases) are none of the shell's.
        close_range(3, ~0U, 0);
        // Blocked and ignored signals survive execve(), so without this the shell would inherit
        // the application's choices.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD})
            ::signal(signal, SIG_DFL);
        if (!folder.empty()) (void)chdir(folder.c_str());
        execve(executable.c_str(), argv.data(), envp.data());
        // Unlike exit(), this runs none of the application's exit handlers and flushes none of its
        // copied buffers.
        _exit(127);
    }
    pid_ = pid;
    master_ = master;
    // TerminalView reads until EAGAIN; a blocking descriptor would stall the main thread there.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A copy of the master in another program would keep the terminal from hanging up when this
    // one closes.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

TerminalPty::~TerminalPty() {
    if (pid_ <= 0) {
        if (master_ >= 0) ::close(master_);
        return;
    }
    // With a grace of 0, hangUp() signals, looks once and kills what is left, without sleeping.
    if (reaped_) {
        // The shell is gone; what it left running in its session still hangs up with it.
        hangUp(pid_, master_, 0);
        return;
    }
    const pid_t pid = pid_;
    const int master = master_;
    // The grace period runs off the main thread, so closing a panel never waits for a shell.
    std::thread([pid, master] { hangUp(pid, master, 1500); }).detach();
}

void TerminalPty::hangUp(pid_t session, int master, int graceMilliseconds) {
    if (master >= 0) {
        // A foreground job has a process group of its own, which the signal to the shell's group
        // misses. It must be asked for before the master is closed.
        const pid_t foreground = tcgetpgrp(master);
        if (foreground > 0 && foreground != session) kill(-foreground, SIGHUP);
    }
    kill(-session, SIGHUP);
    // A stopped process acts on the SIGHUP once it is continued.
    kill(-session, SIGCONT);
    // Closing the master end hangs the slave up too, for a group that ignored the signal.
    if (master >= 0) ::close(master);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMilliseconds);
    bool leaderGone = false;
    while (true) {
        if (!leaderGone) {
            int status = 0;
            const pid_t done = waitpid(session, &status, WNOHANG);
            // ECHILD means the leader was collected earlier, by reap() for instance.
            leaderGone = done == session || (done < 0 && errno == ECHILD);
        }
        if (leaderGone && sessionMembers(session).empty()) return;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Matching by session also reaches background jobs in groups of their own.
    for (pid_t member : sessionMembers(session))
        kill(member, SIGKILL);
    if (!leaderGone) {
        int status = 0;
        waitpid(session, &status, 0);
    }
}

void TerminalPty::resize(int rows, int columns) {
    if (master_ < 0) return;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(std::max(1, rows));
    size.ws_col = static_cast<unsigned short>(std::max(1, columns));
    ioctl(master_, TIOCSWINSZ, &size);
}

bool TerminalPty::reap() {
    // A failed start has no child to wait for and counts as reaped.
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

std::vector<std::string> terminalEnvironment(const std::map<std::string, std::string>& inherited) {
    std::vector<std::string> environment{"TERM=xterm-256color", "COLORTERM=truecolor"};
    environment.push_back(localeInstalled("en_US.UTF-8") ? "LANG=en_US.UTF-8" : "LANG=C.UTF-8");
    for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME", "PATH"}) {
        const auto found = inherited.find(name);
        if (found != inherited.end()) environment.push_back(found->first + "=" + found->second);
    }
    return environment;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // Splits at the first "=": "A=b=c" gives A and "b=c".
        if (equals == std::string::npos || equals == 0) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

std::string terminalShell(const std::map<std::string, std::string>& inherited) {
    const auto shell = inherited.find("SHELL");
    if (shell != inherited.end() && !shell->second.empty()) return shell->second;
    std::error_code error;
    if (std::filesystem::exists("/bin/zsh", error)) return "/bin/zsh";
    return "/bin/bash";
}

} // namespace morvane
