// Application launch in a Linux guest: the desktop entry the name means, else a program of that
// name on PATH, started detached (a session of its own, standard input from /dev/null, none of
// the agent's sockets) and never through a shell, so no name can become a command line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

boost::json::object launchFailure(std::string_view message) {
    return {{"ok", false}, {"error", message}};
}

std::string launchPathVariable() {
    const char* path = std::getenv("PATH");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(launchDefaultPath);
}

// Starts `program` with `argv` in a new session; an error number when it could not be started.
// The launched application outlives the request; a thread of its own collects its exit.
int launchDetached(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& workingDirectory) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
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
    // Host connections must end when the agent closes them, not live on in an application.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!workingDirectory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0) return result;
    agentLog("launched " + program + " (pid " + std::to_string(pid) + ")");
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

std::string launchErrorText(int number) {
    char buffer[256];
    return ::strerror_r(number, buffer, sizeof buffer);
}

} // namespace

boost::json::object ConnectionHandler::opLaunchApp(const boost::json::object& request) {
    const boost::json::value* nameValue = request.if_contains("name");
    if (nameValue == nullptr || !nameValue->is_string() || nameValue->as_string().empty())
        return launchFailure("launch_app requires a non-empty \"name\"");
    const std::string name(nameValue->as_string());
    const std::string path = launchPathVariable();
    const std::vector<std::filesystem::path> folders = DesktopEntries::applicationFolders(
        std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("XDG_DATA_DIRS"));

    if (const std::optional<DesktopEntry> entry = DesktopEntries::find(name, folders, path)) {
        const std::optional<std::string> program = DesktopEntries::findOnPath(entry->argv.front(), path);
        if (!program) return launchFailure("could not launch " + name + ": " + launchErrorText(ENOENT));
        if (const int error = launchDetached(*program, entry->argv, entry->workingDirectory))
            return launchFailure("could not launch " + name + ": " + launchErrorText(error));
        return {{"ok", true}};
    }
    // A path is not a name: only programs the guest's PATH offers can be launched by name.
    const std::optional<std::string> program =
        name.find('/') == std::string::npos ? DesktopEntries::findOnPath(name, path) : std::nullopt;
    if (!program)
        return launchFailure("no application named \"" + name +
                             "\" (no desktop entry or program on PATH has it)");
    if (const int error = launchDetached(*program, {name}, {}))
        return launchFailure("could not launch " + name + ": " + launchErrorText(error));
    return {{"ok", true}};
}

} // namespace morvane::vmagent
