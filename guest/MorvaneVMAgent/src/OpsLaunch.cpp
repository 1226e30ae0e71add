// Application launch in a Linux guest: the desktop entry the name means, else a program of that
// name on PATH, started detached (a session of its own, standard input from /dev/null, none of
// the agent's sockets) and never through a shell, so no name can become a command line. The
// application inherits the agent's environment, which is the user's X session with its buses.
// A launch counts once the application has outlived a short watch: one that ends within it
// other than with status 0 (a launcher that hands over to a running instance ends so) did not
// start, and the caller is told how it ended and what it said on its standard error. A browser
// is launched so too, with the URL it opens as one argument of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "AgentLog.h"
#include "ConnectionHandler.h"
#include "VMAgentCore/DesktopEntry.h"

extern char** environ;

namespace morvane::vmagent {

namespace {

constexpr std::string_view launchDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// Long enough for a program that cannot start to say so and end, even under the emulator's
// translator; short enough for the caller's request, which waits for it.
constexpr auto launchWatch = std::chrono::seconds(2);
// What of the application's standard error a failure quotes, from its start.
constexpr std::size_t launchQuotedBytes = 1024;

boost::json::object launchFailure(std::string_view message) {
    return {{"ok", false}, {"error", message}};
}

std::string launchPathVariable() {
    const char* path = std::getenv("PATH");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(launchDefaultPath);
}

std::string launchErrorText(int number) {
    char buffer[256];
    return ::strerror_r(number, buffer, sizeof buffer);
}

// The application's standard error goes on to the agent's own, where it went before it was
// watched; `quoted` keeps its start for a failure's reason.
bool launchForward(int from, std::string* quoted) {
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(from, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        for (ssize_t written = 0; written < count;) {
            const ssize_t step =
                ::write(STDERR_FILENO, chunk + written, static_cast<std::size_t>(count - written));
            if (step < 0 && errno == EINTR) continue;
            if (step <= 0) break;
            written += step;
        }
        if (quoted && quoted->size() < launchQuotedBytes)
            quoted->append(chunk, std::min<std::size_t>(static_cast<std::size_t>(count),
                                                        launchQuotedBytes - quoted->size()));
    }
}

// The quoted standard error on one line, cut at a character's start.
std::string launchSaid(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    text.erase(0, first);
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.size() >= launchQuotedBytes) {
        std::size_t end = text.size();
        while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0xC0) --end;
        text.resize(end);
        text += "...";
    }
    return text;
}

std::string launchEnding(int status, const std::string& said) {
    std::string ending = WIFSIGNALED(status)
                             ? "it was ended at once by signal " + std::to_string(WTERMSIG(status))
                             : "it exited at once with status " + std::to_string(WEXITSTATUS(status));
    if (const std::string line = launchSaid(said); !line.empty()) ending += " (" + line + ")";
    return ending;
}

// Collects the application's exit and passes its standard error on until both are over; the
// application outlives the request.
void launchFollow(pid_t pid, int exitFd, int errorFd) {
    std::thread([pid, exitFd, errorFd] {
        pollfd watched[2] = {{exitFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
        while (watched[0].fd >= 0 || watched[1].fd >= 0) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].fd >= 0 && watched[1].revents != 0 && launchForward(errorFd, nullptr)) {
                ::close(errorFd);
                watched[1].fd = -1;
            }
            if (watched[0].fd >= 0 && watched[0].revents != 0) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                ::close(exitFd);
                watched[0].fd = -1;
            }
        }
        if (watched[0].fd >= 0) ::close(exitFd);
        if (watched[1].fd >= 0) ::close(errorFd);
    }).detach();
}

// Starts `program` with `argv` in a new session and watches it for a moment: nothing when it is
// running (or ended well), else why it did not start.
std::optional<std::string> launchDetached(const std::string& program, const std::vector<std::string>& argv,
                                          const std::string& workingDirectory) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return launchErrorText(errno);
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    // The agent ignores SIGPIPE for itself; the application gets the default back.
    sigset_t defaults, mask;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&mask);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    // Host connections must end when the agent closes them, not live on in an application.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!workingDirectory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(errorPipe[1]);
    if (result != 0) {
        ::close(errorPipe[0]);
        return launchErrorText(result);
    }
    agentLog("launched " + program + " (pid " + std::to_string(pid) + ")");
    const int errorFd = errorPipe[0];
    ::fcntl(errorFd, F_SETFL, ::fcntl(errorFd, F_GETFL) | O_NONBLOCK);
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0) {
        // A kernel without pidfds (before 5.3): the launch is not watched.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        launchFollow(-1, -1, errorFd);
        return std::nullopt;
    }
    const int exitFd = static_cast<int>(opened);

    std::string said;
    bool errorOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + launchWatch;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched[2] = {{exitFd, POLLIN, 0}, {errorOpen ? errorFd : -1, POLLIN, 0}};
        if (::poll(watched, 2, static_cast<int>(left.count()) + 1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (errorOpen && watched[1].revents != 0 && launchForward(errorFd, &said)) errorOpen = false;
        if (watched[0].revents == 0) continue;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(exitFd);
        // What it wrote before it ended is in the pipe already.
        if (errorOpen && launchForward(errorFd, &said)) errorOpen = false;
        if (errorOpen)
            launchFollow(-1, -1, errorFd);
        else
            ::close(errorFd);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
        agentLog("launched " + program + " ended at once (status " + std::to_string(status) + ")");
        return launchEnding(status, said);
    }
    if (!errorOpen) {
        ::close(errorFd);
        launchFollow(pid, exitFd, -1);
    } else {
        launchFollow(pid, exitFd, errorFd);
    }
    return std::nullopt;
}

// What a name starts: the desktop entry it means, else the program of that name on PATH, opening
// `url` when it is not empty.
struct LaunchTarget {
    std::string program;
    std::vector<std::string> argv;
    std::string workingDirectory;
};
struct LaunchResolution {
    std::optional<LaunchTarget> target;
    bool known = false; // an entry or a program has the name, though it may not be launchable
};

LaunchResolution launchResolve(const std::string& name, const std::string& url) {
    const std::string path = launchPathVariable();
    const std::vector<std::filesystem::path> folders = DesktopEntries::applicationFolders(
        std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("XDG_DATA_DIRS"));
    if (std::optional<DesktopEntry> entry = DesktopEntries::find(name, folders, path, url)) {
        std::optional<std::string> program = DesktopEntries::findOnPath(entry->argv.front(), path);
        if (!program) return {std::nullopt, true};
        return {LaunchTarget{std::move(*program), std::move(entry->argv), std::move(entry->workingDirectory)},
                true};
    }
    // A path is not a name: only programs the guest's PATH offers can be launched by name.
    std::optional<std::string> program =
        name.find('/') == std::string::npos ? DesktopEntries::findOnPath(name, path) : std::nullopt;
    if (!program) return {};
    std::vector<std::string> argv{name};
    if (!url.empty()) argv.push_back(url);
    return {LaunchTarget{std::move(*program), std::move(argv), {}}, true};
}

std::optional<std::string> launchStart(const std::string& name, const LaunchResolution& resolved) {
    if (!resolved.target) return "could not launch " + name + ": " + launchErrorText(ENOENT);
    if (const auto failed = launchDetached(resolved.target->program, resolved.target->argv,
                                           resolved.target->workingDirectory))
        return "could not launch " + name + ": " + *failed;
    return std::nullopt;
}

bool browseAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Why the browser is not handed `url`; nothing when it is. Web pages and the guest's own files
// open: the guest is the session's disposable machine, whose files its commands read anyway, and
// a page built in a shared worktree is looked at as a file. Other schemes are refused: about:,
// the browser's own schemes and view-source: reach the browser's internals rather than a page,
// javascript: and data: are code and content rather than an address, and the rest would hand
// the URL over to some other application.
std::optional<std::string> browseRefusal(std::string_view url) {
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::string("a URL holds no spaces or control characters (percent-encode them)");
    std::size_t colon = 0;
    while (colon < url.size() &&
           (browseAsciiLetter(url[colon]) ||
            (colon > 0 && ((url[colon] >= '0' && url[colon] <= '9') || url[colon] == '+' ||
                           url[colon] == '-' || url[colon] == '.'))))
        ++colon;
    if (colon == 0 || colon == url.size() || url[colon] != ':')
        return std::string("not an absolute URL (give its scheme, as in http://host/)");
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//") || rest.size() == 2 ||
            std::string_view("/?#").find(rest[2]) != std::string_view::npos)
            return scheme + " URL without a host";
        return std::nullopt;
    }
    if (scheme == "file") {
        // Only this machine's files: a host in a file URL would be another machine's share.
        if (!rest.starts_with("///"))
            return std::string("a file URL names a path of the guest, as in file:///tmp/page.html");
        return std::nullopt;
    }
    return "only http, https and file URLs are opened, not " + scheme + ":";
}

} // namespace

boost::json::object ConnectionHandler::opLaunchApp(const boost::json::object& request) {
    const boost::json::value* nameValue = request.if_contains("name");
    if (nameValue == nullptr || !nameValue->is_string() || nameValue->as_string().empty())
        return launchFailure("launch_app requires a non-empty \"name\"");
    const std::string name(nameValue->as_string());
    const LaunchResolution resolved = launchResolve(name, {});
    if (!resolved.known)
        return launchFailure("no application named \"" + name +
                             "\" (no desktop entry or program on PATH has it)");
    if (const auto failed = launchStart(name, resolved)) return launchFailure(*failed);
    return {{"ok", true}};
}

boost::json::object ConnectionHandler::opBrowse(const boost::json::object& request) {
    const boost::json::value* browsersValue = request.if_contains("browsers");
    std::vector<std::string> browsers;
    if (browsersValue != nullptr && browsersValue->is_array())
        for (const boost::json::value& browser : browsersValue->as_array()) {
            if (!browser.is_string() || browser.as_string().empty()) {
                browsers.clear();
                break;
            }
            browsers.emplace_back(browser.as_string());
        }
    if (browsers.empty())
        return launchFailure("browse requires \"browsers\", a non-empty list of non-empty names");
    std::string url;
    if (const boost::json::value* urlValue = request.if_contains("url")) {
        if (!urlValue->is_string() || urlValue->as_string().empty())
            return launchFailure("browse's \"url\" must be a non-empty string when given");
        url = urlValue->as_string();
        if (const auto refused = browseRefusal(url))
            return launchFailure("will not open \"" + url + "\": " + *refused);
    }
    // The first browser the guest has is the one: another is no second chance for a URL the first
    // could not open.
    for (const std::string& browser : browsers) {
        const LaunchResolution resolved = launchResolve(browser, url);
        if (!resolved.known) continue;
        if (const auto failed = launchStart(browser, resolved)) return launchFailure(*failed);
        return {{"ok", true}, {"browser", browser}};
    }
    std::string names;
    for (const std::string& browser : browsers)
        names += (names.empty() ? "" : ", ") + browser;
    return launchFailure("no browser found (no desktop entry or program on PATH is named " + names + ")");
}

} // namespace morvane::vmagent
