#include "MorvaneCore/Git/GitRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneProtocol/Text.h"

extern char** environ;

namespace morvane {

namespace {

using namespace std::chrono_literals;

// Time git gets to end after SIGTERM before the group is killed.
constexpr auto terminationGrace = 3s;
// How long output is still read once git itself has ended (or has been killed): a process git
// left behind may hold the pipes open indefinitely.
constexpr auto drainLimit = 2s;
// After SIGKILL git can only fail to end when the kernel holds it (uninterruptible sleep); the
// run stops waiting then and leaves the reaping to a thread of its own.
constexpr auto killWaitLimit = 2s;

// The observer, read by every run: a flag first, so that a run while none is set takes no lock.
struct RunWatch {
    std::atomic<bool> watching{false};
    std::atomic<std::uint64_t> sequence{0};
    std::mutex mutex;
    std::shared_ptr<const GitRunObserver> observer;
};

RunWatch& runWatch() {
    static RunWatch watch;
    return watch;
}

// The observer and the number of the run about to start; none while nobody watches.
std::pair<std::shared_ptr<const GitRunObserver>, std::uint64_t> watchedRun() {
    RunWatch& watch = runWatch();
    if (!watch.watching.load(std::memory_order_acquire)) return {};
    std::shared_ptr<const GitRunObserver> observer;
    {
        const std::lock_guard lock(watch.mutex);
        observer = watch.observer;
    }
    if (!observer) return {};
    return {std::move(observer), watch.sequence.fetch_add(1, std::memory_order_relaxed)};
}

std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

std::string spaceJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

// Ill-formed sequences become U+FFFD.
std::string decodedUTF8(std::string bytes) {
    if (text::isValidUTF8(bytes)) return bytes;
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

constexpr std::pair<std::string_view, std::string_view> fixedSettings[] = {{"GIT_TERMINAL_PROMPT", "0"},
                                                                           {"GIT_OPTIONAL_LOCKS", "0"}};

// The application's environment, then the two fixed settings, then the caller's entries; a
// later entry replaces an earlier one of the same name.
std::vector<std::string> childEnvironment(const GitRunner::Environment& extra) {
    std::vector<std::string> entries;
    std::map<std::string, std::size_t, std::less<>> index;
    auto set = [&](std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        if (auto it = index.find(name); it != index.end()) {
            entries[it->second] = std::move(entry);
            return;
        }
        index.emplace(std::string(name), entries.size());
        entries.push_back(std::move(entry));
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            entries.emplace_back(entry);
            continue;
        }
        if (index.contains(entry.substr(0, eq))) continue;
        set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : fixedSettings)
        set(name, value);
    for (const auto& [name, value] : extra)
        set(name, value);
    return entries;
}

// What a watched run set on top of the process's environment.
std::map<std::string, std::string> recordedEnvironment(const GitRunner::Environment& extra) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : fixedSettings)
        out[std::string(name)] = value;
    for (const auto& [name, value] : extra)
        out[name] = value;
    return out;
}

// A folder where no hook can ever be: nothing can be made inside /dev/null, so git finds no
// hook there whoever writes where, and the engine keeps no folder of its own for it.
constexpr std::string_view noHooksFolder = "/dev/null";

bool liesInside(const std::string& folder, const std::string& tree) {
    const std::string a = GitDirResolver::standardised(folder);
    const std::string b = GitDirResolver::standardised(tree);
    return a == b || a.starts_with(b == "/" ? b : b + "/");
}

std::size_t configCount(const GitRunner::Environment& env) {
    std::string_view text;
    if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end())
        text = it->second;
    else if (const char* inherited = std::getenv("GIT_CONFIG_COUNT"))
        text = inherited;
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size() ? count : 0;
}

// The status a result reports: the exit code, or 128 plus the number of the signal that ended
// git; -1 when its end could not be seen.
std::int32_t statusOf(const ProcessTermination& ended) {
    if (ended.wasKilledBySignal()) return 128 + *ended.terminationSignal;
    return ended.status;
}

struct Invocation {
    std::string program;
    std::vector<std::string> argv;
};

// The PATH entry of a child environment; none when it has none.
std::optional<std::string_view> pathOf(const std::vector<std::string>& environment) {
    std::optional<std::string_view> found;
    for (const std::string& entry : environment)
        if (entry.starts_with("PATH=")) found = std::string_view(entry).substr(5);
    return found;
}

// Where the child's PATH finds `name`, as execvp would: the first absolute entry holding an
// executable regular file. None when the search cannot be made here exactly as env would make
// it in the child (no PATH, an entry relative to the child's folder) or finds nothing; env then
// searches, and reports a missing program as it always has.
std::optional<std::string> foundOnPath(const std::string& name, const std::vector<std::string>& environment) {
    const std::optional<std::string_view> path = pathOf(environment);
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.starts_with('/')) return std::nullopt;
        std::string candidate(folder);
        if (!candidate.ends_with('/')) candidate += '/';
        candidate += name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// A bare name is run from where the child's PATH finds it, with that name as its argv[0], as
// env would run it; starting env for the search costs every git run a second program.
Invocation invocation(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
    Invocation out;
    if (executable.find('/') != std::string::npos) {
        out.program = executable;
        out.argv.push_back(executable);
    } else if (std::optional<std::string> found = foundOnPath(executable, environment)) {
        out.program = std::move(*found);
        out.argv.push_back(executable);
    } else {
        out.program = "/usr/bin/env";
        out.argv.push_back("/usr/bin/env");
        out.argv.push_back(executable);
    }
    out.argv.insert(out.argv.end(), arguments.begin(), arguments.end());
    return out;
}

// A program the PATH found that does not start (a script with no "#!", or whose interpreter is
// missing) is left to env, whose execvp runs such a script in the shell, looks further along
// the PATH, and reports what it cannot run as it always has.
CompletedRun runInvocation(RunToCompletionSpec spec) {
    const bool searched = !spec.argv.empty() && spec.argv.front().find('/') == std::string::npos;
    if (!searched) return runToCompletion(std::move(spec));
    CompletedRun run = runToCompletion(spec);
    if (run.spawnError == 0) return run;
    spec.path = "/usr/bin/env";
    spec.argv.insert(spec.argv.begin(), "/usr/bin/env");
    return runToCompletion(std::move(spec));
}

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// The filter drivers that the worktree's own configuration ("config.worktree" in its private
// folder, read when the repository turns worktree configuration on) defines, each made to run
// nothing. A sandbox can write that file, and a driver's clean or smudge command is run by the
// host's status, diff and add of any file whose attributes name the driver. The drivers of the
// user's own configuration (the system's, the user's, the repository's) stay as they are.
ConfigEntries worktreeFilterOverrides(const std::string& executable,
                                      const GitRunner::Confinement& confinement,
                                      const std::stop_token& cancel) {
    const std::string file = confinement.gitDir + "/config.worktree";
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return {};
    // A runner of gh holds the git it starts the same way; the listing is git's in any case.
    const std::string git =
        std::filesystem::path(executable).filename() == "git" ? executable : std::string("git");
    const GitRunner::Environment extra{{"GIT_CONFIG_NOSYSTEM", "1"}};
    const std::vector<std::string> arguments{"config", "--file",      file,           "--includes",
                                             "--null", "--name-only", "--get-regexp", "^filter\\."};
    std::vector<std::string> environment = childEnvironment(extra);
    auto call = invocation(git, arguments, environment);
    const auto [observer, sequence] = watchedRun();
    RunToCompletionSpec spec{.path = std::move(call.program),
                             .argv = std::move(call.argv),
                             .environment = std::move(environment),
                             .cwd = "/",
                             .timeout = std::chrono::duration<double>(GitRunner::defaultTimeout),
                             .cancel = cancel,
                             .terminationGrace = terminationGrace,
                             .drainAfterExit = drainLimit,
                             .killWait = killWaitLimit};
    CompletedRun run = runInvocation(std::move(spec));
    if (observer) {
        const bool ended = run.spawnError == 0 && run.end == CompletedRun::End::exited;
        (*observer)(sequence, GitRunRecord{.executable = git,
                                           .arguments = arguments,
                                           .folder = "/",
                                           .environment = recordedEnvironment(extra),
                                           .status = ended ? statusOf(run.termination) : -1});
    }
    if (run.spawnError != 0) throw GitError::spawnFailed(git + ": " + systemErrorText(run.spawnError));
    if (run.end == CompletedRun::End::cancelled) throw GitRunCancelled();
    if (run.end == CompletedRun::End::timedOut)
        throw GitError::timedOut(git + " config --file " + file, GitRunner::defaultTimeout);
    // Status 1 is "no such setting". Any other failure leaves the drivers unknown, and the run
    // they would have been turned off for does not happen.
    if (const auto status = statusOf(run.termination); status != 0 && status != 1)
        throw GitError::commandFailed("git config --file " + file, status, std::move(run.stderr));
    std::set<std::string> drivers;
    std::string_view names(run.stdout);
    while (!names.empty()) {
        const auto end = names.find('\0');
        const std::string_view name = names.substr(0, end);
        // "filter.<driver>.<key>"; the driver's name may itself hold dots.
        if (const auto last = name.rfind('.'); last != std::string_view::npos && last > 7)
            drivers.emplace(name.substr(7, last - 7));
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    ConfigEntries out;
    for (const auto& driver : drivers) {
        for (std::string_view command : {"clean", "smudge", "process"})
            out.emplace_back("filter." + driver + "." + std::string(command), "");
        // A required driver that runs nothing would fail every run that reads a file it names.
        out.emplace_back("filter." + driver + ".required", "false");
    }
    return out;
}

// The caller's entries with the confinement's folders and settings. The settings come last in
// the command scope, so that no other entry of it turns them back. Besides fsmonitor and
// hooks, git is kept out of nested repositories: a status or diff of a gitlink whose folder is
// a repository runs git there, with that repository's configuration (its filters, fsmonitor),
// which whoever writes the worktree wrote.
GitRunner::Environment confinedEnvironment(const std::string& executable,
                                           const GitRunner::Confinement& confinement,
                                           GitRunner::Environment env, const std::stop_token& cancel) {
    env["GIT_DIR"] = confinement.gitDir;
    env["GIT_WORK_TREE"] = confinement.workTree;
    env["GIT_COMMON_DIR"] = confinement.commonDir;
    std::size_t count = configCount(env);
    ConfigEntries settings{{"core.fsmonitor", ""},
                           {"core.hooksPath", std::string(noHooksFolder)},
                           {"diff.ignoreSubmodules", "all"},
                           {"status.submoduleSummary", "false"},
                           {"submodule.recurse", "false"}};
    for (auto& entry : worktreeFilterOverrides(executable, confinement, cancel))
        settings.push_back(std::move(entry));
    for (const auto& [key, value] : settings) {
        env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
        env["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
        ++count;
    }
    env["GIT_CONFIG_COUNT"] = std::to_string(count);
    return env;
}

// Runs one child to its end. `stdoutFile` (when redirected) and `stdinFile` are already open;
// `captureStdout` says whether standard output goes to a pipe of the run.
// `redirects` name the files for a watcher.
struct Redirects {
    const std::optional<std::filesystem::path>* stdinFile = nullptr;
    const std::optional<std::filesystem::path>* stdoutFile = nullptr;
};

GitCommandResult execute(const GitRunner& runner, const std::vector<std::string>& arguments,
                         const std::string& folder, const GitRunner::Environment& env, int stdinFile,
                         bool captureStdout, int stdoutFile, double timeout, const std::stop_token& cancel,
                         Redirects redirects = {}) {
    const std::string& executable = runner.executable;
    const bool confined = runner.confinement && liesInside(folder, runner.confinement->workTree);
    const GitRunner::Environment extra =
        confined ? confinedEnvironment(executable, *runner.confinement, env, cancel) : env;
    std::vector<std::string> environment = childEnvironment(extra);
    auto call = invocation(executable, arguments, environment);
    const auto [observer, sequence] = watchedRun();
    RunToCompletionSpec spec{.path = std::move(call.program),
                             .argv = std::move(call.argv),
                             .environment = std::move(environment),
                             .cwd = folder,
                             .stdinFd = stdinFile,
                             .captureStdout = captureStdout,
                             .stdoutFd = stdoutFile,
                             .timeout = std::chrono::duration<double>(timeout),
                             .cancel = cancel,
                             .terminationGrace = terminationGrace,
                             .drainAfterExit = drainLimit,
                             .killWait = killWaitLimit};
    CompletedRun run = runInvocation(std::move(spec));
    if (observer) {
        const bool ended = run.spawnError == 0 && run.end == CompletedRun::End::exited;
        GitRunRecord record{.executable = executable,
                            .arguments = arguments,
                            .folder = folder,
                            .environment = recordedEnvironment(extra),
                            .status = ended ? statusOf(run.termination) : -1};
        if (redirects.stdinFile) record.stdinFile = *redirects.stdinFile;
        if (redirects.stdoutFile) record.stdoutFile = *redirects.stdoutFile;
        (*observer)(sequence, record);
    }
    if (run.spawnError != 0) throw GitError::spawnFailed(executable + ": " + systemErrorText(run.spawnError));
    // A caller that gave up while a timed-out git was being ended hears of its own cancellation.
    if (run.end == CompletedRun::End::cancelled ||
        (run.end == CompletedRun::End::timedOut && cancel.stop_requested()))
        throw GitRunCancelled();
    if (run.end == CompletedRun::End::timedOut)
        throw GitError::timedOut(executable + " " + spaceJoined(arguments), timeout);
    GitCommandResult result;
    result.status = statusOf(run.termination);
    result.stdout = decodedUTF8(std::move(run.stdout));
    result.stderr = decodedUTF8(std::move(run.stderr));
    return result;
}

UniqueFd openOrThrow(const std::string& executable, const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        throw GitError::spawnFailed(executable + ": " + path.string() + ": " + systemErrorText(errno));
    return UniqueFd(fd);
}

} // namespace

void setGitRunObserver(GitRunObserver observer) {
    RunWatch& watch = runWatch();
    std::shared_ptr<const GitRunObserver> next;
    if (observer) next = std::make_shared<const GitRunObserver>(std::move(observer));
    const std::lock_guard lock(watch.mutex);
    watch.observer = std::move(next);
    watch.watching.store(watch.observer != nullptr, std::memory_order_release);
}

GitCommandResult GitRunner::run(const std::vector<std::string>& arguments, const std::string& folder,
                                const Environment& env, double timeout, std::stop_token cancel) const {
    return execute(*this, arguments, folder, env, -1, true, -1, timeout, cancel);
}

GitCommandResult GitRunner::runRedirected(const std::vector<std::string>& arguments,
                                          const std::string& folder, const Environment& env,
                                          const std::optional<std::filesystem::path>& stdinFile,
                                          const std::optional<std::filesystem::path>& stdoutFile,
                                          double timeout, std::stop_token cancel) const {
    UniqueFd input, output;
    if (stdinFile) input = openOrThrow(executable, *stdinFile, O_RDONLY);
    if (stdoutFile) output = openOrThrow(executable, *stdoutFile, O_WRONLY | O_CREAT | O_TRUNC);
    auto result = execute(*this, arguments, folder, env, input.get(), false, output.get(), timeout, cancel,
                          Redirects{&stdinFile, &stdoutFile});
    result.stdout.clear();
    return result;
}

std::string GitRunner::checked(const std::vector<std::string>& arguments, const std::string& folder,
                               const Environment& env, const std::set<std::int32_t>& acceptStatuses,
                               double timeout, std::stop_token cancel) const {
    auto result = run(arguments, folder, env, timeout, std::move(cancel));
    if (!acceptStatuses.contains(result.status))
        throw GitError::commandFailed("git " + spaceJoined(arguments), result.status,
                                      std::move(result.stderr));
    return text::trimmed(result.stdout);
}

} // namespace morvane
