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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "GitRunView.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneProtocol/Text.h"

extern char** environ;

namespace morvane {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// One setting as git resolves it for a run.
using ResolvedSetting = git_view::ListedSetting;

} // namespace

// git takes the extension from that one file, never through an include, and its name cannot be
// split there, so a file without the word cannot turn it on.
bool GitRunner::readsWorktreeConfig(const std::string& commonDir) {
    const fs::path file = fs::path(commonDir) / "config";
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // An unreadable configuration is taken as turning it on: the listing then says.
    if (!fd.valid()) return errno != ENOENT;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return true;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text::lowercased(text).find("worktreeconfig") != std::string::npos;
}

namespace {

// What `git config` with `arguments` lists for a run with `env`, run from the root folder. A
// witness of the runs sees it unless it is the sandbox view's own look-up (`witnessed` false),
// made once and again only when a file changes, which is no step of the operation it serves.
std::vector<ResolvedSetting> configListing(const std::string& executable,
                                           const std::vector<std::string>& arguments,
                                           const GitRunner::Environment& env, const std::stop_token& cancel,
                                           bool witnessed = true) {
    // A runner of gh holds the git it starts the same way; the listing is git's in any case.
    const std::string git =
        std::filesystem::path(executable).filename() == "git" ? executable : std::string("git");
    std::vector<std::string> environment = childEnvironment(env);
    auto call = invocation(git, arguments, environment);
    const auto [observer, sequence] =
        witnessed ? watchedRun() : std::pair<std::shared_ptr<const GitRunObserver>, std::uint64_t>{};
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
                                           .environment = recordedEnvironment(env),
                                           .status = ended ? statusOf(run.termination) : -1});
    }
    if (run.spawnError != 0) throw GitError::spawnFailed(git + ": " + systemErrorText(run.spawnError));
    if (run.end == CompletedRun::End::cancelled) throw GitRunCancelled();
    if (run.end == CompletedRun::End::timedOut)
        throw GitError::timedOut(git + " config --list", GitRunner::defaultTimeout);
    // Settings git cannot read leave what the run would follow unknown, and the run does not
    // happen.
    if (const auto status = statusOf(run.termination); status != 0)
        throw GitError::commandFailed("git config --list", status, std::move(run.stderr));
    return git_view::parsedConfigListing(run.stdout);
}

// Every setting git would read for a run with `env` (the confinement's folders set), as git
// resolves it: includes followed and conditional includes decided against the worktree's own
// folders and branch, which a listing of one file cannot do.
std::vector<ResolvedSetting> resolvedSettings(const std::string& executable,
                                              const GitRunner::Environment& env,
                                              const std::stop_token& cancel) {
    return configListing(executable, {"config", "--list", "--show-scope", "-z"}, env, cancel);
}

// "<section>.<subsection>.<key>" split at its first and last dots; the subsection (a driver's or
// a URL's name) may itself hold dots. None for a key without a subsection.
struct KeyParts {
    std::string_view section, subsection, key;
};

std::optional<KeyParts> keyParts(std::string_view name) {
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string_view::npos || last == first) return std::nullopt;
    return KeyParts{name.substr(0, first), name.substr(first + 1, last - first - 1), name.substr(last + 1)};
}

// The commands that the worktree's own configuration could have the host's git run, each set
// back to what the user's configuration says without it. Settings that can only be replaced,
// never unset, come after it in the command scope: each first gets git's own default (or, where
// git has none, a value that runs nothing or only a harmless git), then every value the user's
// scopes give, in their order, so that the last one wins as it would have. The keys that name
// no driver are set back on every run, whether or not the worktree sets them now, so that a
// sandbox writing its configuration after the listing changes nothing for them; a driver's keys
// (filters, merge drivers, remote programs) are named by the sandbox, so only the drivers the
// listing shows are covered, and diffs in a chat run with external diffs and text conversion off.
// What else the worktree configures (a sparse checkout, its own normal settings) is kept.
ConfigEntries worktreeConfigOverrides(const std::vector<ResolvedSetting>& settings,
                                      const std::vector<std::string>& environment) {
    const auto inherited = [&](std::string_view name) -> std::optional<std::string_view> {
        std::optional<std::string_view> found;
        for (const std::string& entry : environment)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
                found = std::string_view(entry).substr(name.size() + 1);
        return found;
    };
    ConfigEntries out;
    const auto restore = [&](std::vector<std::pair<std::string, std::optional<std::string>>> defaults,
                             const std::function<bool(std::string_view)>& matches, bool boolean) {
        for (auto& [key, value] : defaults)
            if (value) out.emplace_back(std::move(key), std::move(*value));
        for (const ResolvedSetting& setting : settings) {
            if (setting.scope == "worktree" || !matches(setting.key)) continue;
            if (setting.value)
                out.emplace_back(setting.key, *setting.value);
            else if (boolean)
                out.emplace_back(setting.key, "true");
        }
    };
    const auto is = [](std::string_view key) { return [key](std::string_view name) { return name == key; }; };

    // Signing: the program of each format, the format, the key command and whether to sign.
    restore(
        {{"gpg.program", "gpg"}},
        [](std::string_view name) { return name == "gpg.program" || name == "gpg.openpgp.program"; }, false);
    restore({{"gpg.x509.program", "gpgsm"}}, is("gpg.x509.program"), false);
    restore({{"gpg.ssh.program", "ssh-keygen"}}, is("gpg.ssh.program"), false);
    restore({{"gpg.format", "openpgp"}}, is("gpg.format"), false);
    // Without a key or a key command git refuses to sign over ssh; "false" refuses as well.
    restore({{"gpg.ssh.defaultkeycommand", "false"}}, is("gpg.ssh.defaultkeycommand"), false);
    for (const char* key : {"commit.gpgsign", "tag.gpgsign", "push.gpgsign"})
        restore({{key, "false"}}, is(key), true);
    // Credential helpers add up; an empty value drops every one before it.
    restore(
        {{"credential.helper", ""}},
        [](std::string_view name) {
            const auto parts = keyParts(name);
            return name == "credential.helper" ||
                   (parts && parts->section == "credential" && parts->key == "helper");
        },
        false);
    // The ssh command and the password prompt, unless the environment already names them (which
    // git takes over any setting).
    if (!inherited("GIT_SSH_COMMAND")) {
        const auto ssh = inherited("GIT_SSH");
        restore({{"core.sshcommand", ssh ? shellQuoted(*ssh) : std::string("ssh")}}, is("core.sshcommand"),
                false);
    }
    if (!inherited("GIT_ASKPASS")) {
        // An empty program is none, and git then asks nobody, not even SSH_ASKPASS.
        const auto askpass = inherited("SSH_ASKPASS");
        restore({{"core.askpass", std::string(askpass.value_or(""))}}, is("core.askpass"), false);
    }

    // The drivers the worktree's own configuration names.
    std::set<std::string> filters, mergeDrivers, remotes;
    for (const ResolvedSetting& setting : settings) {
        if (setting.scope != "worktree") continue;
        const auto parts = keyParts(setting.key);
        if (!parts) continue;
        if (parts->section == "filter") filters.emplace(parts->subsection);
        if (parts->section == "merge") mergeDrivers.emplace(parts->subsection);
        if (parts->section == "remote") remotes.emplace(parts->subsection);
    }
    const auto inSubsection = [](std::string_view section, const std::string& name) {
        return [prefix = std::string(section) + "." + name + "."](std::string_view key) {
            return key.starts_with(prefix) && key.find('.', prefix.size()) == std::string_view::npos;
        };
    };
    for (const std::string& driver : filters) {
        // A required driver that runs nothing would fail every run that reads a file it names.
        const std::string prefix = "filter." + driver + ".";
        restore({{prefix + "clean", ""},
                 {prefix + "smudge", ""},
                 {prefix + "process", ""},
                 {prefix + "required", "false"}},
                inSubsection("filter", driver), true);
    }
    for (const std::string& driver : mergeDrivers) {
        // A driver cannot be unset, so one of the sandbox's own makes the text merge git makes
        // by default (its conflict markers labelled with the path), and its inner merges take
        // the driver itself, as they do while nothing names another.
        const std::string prefix = "merge." + driver + ".";
        restore({{prefix + "driver", "git merge-file --marker-size=%L -L %P -L %P -L %P %A %O %B"},
                 {prefix + "recursive", driver}},
                inSubsection("merge", driver), false);
    }
    for (const std::string& remote : remotes) {
        const std::string prefix = "remote." + remote + ".";
        restore(
            {{prefix + "receivepack", "git-receive-pack"}, {prefix + "uploadpack", "git-upload-pack"}},
            [prefix](std::string_view key) {
                return key == prefix + "receivepack" || key == prefix + "uploadpack";
            },
            false);
    }
    // Which transports may run: each policy the worktree names goes back to the user's (or git's
    // own default), and the two transports that run a command of the URL's own stay off
    // whatever anyone says, since no operation of the engine's reaches a remote through them.
    std::set<std::string> protocols;
    for (const ResolvedSetting& setting : settings)
        if (setting.scope == "worktree") {
            const auto parts = keyParts(setting.key);
            if (setting.key == "protocol.allow" ||
                (parts && parts->section == "protocol" && parts->key == "allow"))
                protocols.insert(setting.key);
        }
    for (const std::string& key : protocols) {
        // git's own defaults: the four network transports always, anything else (a local
        // folder, a remote helper, and the fallback itself) as a user's own command would be.
        const auto parts = keyParts(key);
        const std::string_view name = parts ? parts->subsection : std::string_view();
        const bool network = name == "http" || name == "https" || name == "git" || name == "ssh";
        restore({{key, network ? "always" : "user"}}, is(key), false);
    }
    out.emplace_back("protocol.ext.allow", "never");
    out.emplace_back("protocol.fd.allow", "never");
    return out;
}

// Whether a key says where a remote lies or how git reaches it: values that git adds up (a
// remote's addresses, URL rewrites) or takes from the first that matches (the proxy command), so
// that nothing set after them in the command scope takes them back.
bool namesRemoteRoute(std::string_view key) {
    if (key == "core.gitproxy" || key == "core.alternaterefscommand") return true;
    const auto parts = keyParts(key);
    if (!parts) return false;
    if (parts->section == "remote") return parts->key == "url" || parts->key == "pushurl";
    if (parts->section == "url") return parts->key == "insteadof" || parts->key == "pushinsteadof";
    return false;
}

// A run under worktree configuration that reroutes a remote cannot be held, so it does not
// happen; the message names what to take out of which file.
void refuseRemoteRoutes(const std::vector<ResolvedSetting>& settings, const GitRunner::Confinement& tree) {
    std::set<std::string> named;
    for (const ResolvedSetting& setting : settings)
        if (setting.scope == "worktree" && namesRemoteRoute(setting.key)) named.insert(setting.key);
    if (named.empty()) return;
    std::string keys;
    for (const std::string& key : named)
        keys += (keys.empty() ? "" : ", ") + key;
    throw GitError::commandFailed("git", 128,
                                  "The worktree configuration of " + tree.workTree +
                                      " sets where its remotes lie or how they are reached (" + keys +
                                      "), which git here does not follow; remove those settings from " +
                                      (fs::path(tree.gitDir) / "config.worktree").string() + ".\n");
}

// `settings` after the `count` command-scope entries `env` has, in their order.
void appendCommandSettings(GitRunner::Environment& env, std::size_t count, const ConfigEntries& settings) {
    for (const auto& [key, value] : settings) {
        env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
        env["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
        ++count;
    }
    env["GIT_CONFIG_COUNT"] = std::to_string(count);
}

// `first` in the command scope before the entries `env` has (its own or the process's), which keep
// their order after them and so win over them.
GitRunner::Environment withCommandSettingsFirst(GitRunner::Environment env, const ConfigEntries& first) {
    if (first.empty()) return env;
    const std::size_t count = configCount(env);
    ConfigEntries existing;
    const auto entry = [&](const std::string& name) {
        if (auto it = env.find(name); it != env.end()) return it->second;
        const char* inherited = std::getenv(name.c_str());
        return std::string(inherited ? inherited : "");
    };
    for (std::size_t i = 0; i < count; ++i)
        existing.emplace_back(entry("GIT_CONFIG_KEY_" + std::to_string(i)),
                              entry("GIT_CONFIG_VALUE_" + std::to_string(i)));
    appendCommandSettings(env, 0, first);
    appendCommandSettings(env, first.size(), existing);
    return env;
}

// The caller's entries with the confinement's folders and settings. The settings come last in
// the command scope, so that no other entry of it turns them back. Besides fsmonitor and
// hooks, git is kept out of nested repositories: a status or diff of a gitlink whose folder is
// a repository runs git there, with that repository's configuration (its filters, fsmonitor),
// which whoever writes the worktree wrote. With `pinFolders` false the folders are left to the
// caller's git (one that works on the worktree from elsewhere), and only the settings are set.
GitRunner::Environment confinedEnvironment(const std::string& executable,
                                           const GitRunner::Confinement& confinement,
                                           GitRunner::Environment env, const std::stop_token& cancel,
                                           bool pinFolders = true) {
    GitRunner::Environment pinned = env;
    pinned["GIT_DIR"] = confinement.gitDir;
    pinned["GIT_WORK_TREE"] = confinement.workTree;
    pinned["GIT_COMMON_DIR"] = confinement.commonDir;
    if (pinFolders) env = pinned;
    // No pager or editor is ever started from a setting: git asks for neither in the engine's
    // runs, and the variables win over whatever configuration names them.
    env["GIT_PAGER"] = "cat";
    env["GIT_EDITOR"] = ":";
    env["GIT_SEQUENCE_EDITOR"] = ":";
    std::size_t count = configCount(env);
    ConfigEntries settings{{"core.fsmonitor", ""},
                           {"core.hooksPath", std::string(noHooksFolder)},
                           {"diff.ignoreSubmodules", "all"},
                           {"status.submoduleSummary", "false"},
                           {"submodule.recurse", "false"}};
    if (GitRunner::readsWorktreeConfig(confinement.commonDir)) {
        const std::vector<ResolvedSetting> resolved = resolvedSettings(executable, pinned, cancel);
        refuseRemoteRoutes(resolved, confinement);
        for (auto& entry : worktreeConfigOverrides(resolved, childEnvironment(env)))
            settings.push_back(std::move(entry));
    }
    appendCommandSettings(env, count, settings);
    return env;
}

// A run in a pinned tree of the engine's: its folders set, and where the repository reads
// worktree configuration, what that configuration could have git run set back as in a chat,
// with the fsmonitor and the hooks folder set back to the user's too; the user's own programs
// stay.
GitRunner::Environment pinnedEnvironment(const std::string& executable, const GitRunner::Confinement& tree,
                                         GitRunner::Environment env, const std::stop_token& cancel) {
    env["GIT_DIR"] = tree.gitDir;
    env["GIT_WORK_TREE"] = tree.workTree;
    env["GIT_COMMON_DIR"] = tree.commonDir;
    if (!GitRunner::readsWorktreeConfig(tree.commonDir)) return env;
    const std::vector<ResolvedSetting> resolved = resolvedSettings(executable, env, cancel);
    refuseRemoteRoutes(resolved, tree);
    ConfigEntries settings = worktreeConfigOverrides(resolved, childEnvironment(env));
    const auto usersOwn = [&](std::string_view key, std::string fallback) {
        settings.emplace_back(std::string(key), std::move(fallback));
        for (const ResolvedSetting& setting : resolved)
            if (setting.scope != "worktree" && setting.key == key)
                settings.emplace_back(setting.key, setting.value.value_or("true"));
    };
    usersOwn("core.fsmonitor", "false");
    usersOwn("core.hookspath", (fs::path(tree.commonDir) / "hooks").string());
    std::size_t count = configCount(env);
    appendCommandSettings(env, count, settings);
    return env;
}

// What a run in `folder` is given: a chat's confinement where it lies in the chat's worktree,
// else the innermost pinned tree that holds it, else the caller's entries as they are.
GitRunner::Environment environmentFor(const GitRunner& runner, const std::string& folder,
                                      const GitRunner::Environment& env, const std::stop_token& cancel) {
    if (runner.confinement && liesInside(folder, runner.confinement->workTree))
        return confinedEnvironment(runner.executable, *runner.confinement, env, cancel);
    const GitRunner::Confinement* innermost = nullptr;
    for (const GitRunner::Confinement& tree : runner.pinnedTrees)
        if (liesInside(folder, tree.workTree) &&
            (!innermost || tree.workTree.size() > innermost->workTree.size()))
            innermost = &tree;
    GitRunner::Environment out =
        innermost ? pinnedEnvironment(runner.executable, *innermost, env, cancel) : env;
    if (runner.hooksFolder) {
        std::size_t count = configCount(out);
        appendCommandSettings(out, count, {{"core.hooksPath", *runner.hooksFolder}});
    }
    return out;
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
                         Redirects redirects = {},
                         const std::function<void(std::span<const char>)>* onStdout = nullptr) {
    const std::string& executable = runner.executable;
    const bool inView =
        runner.confinement && runner.inSandboxView && liesInside(folder, runner.confinement->workTree);
    GitRunner::Environment extra = environmentFor(runner, folder, env, cancel);
    git_view::ConfigEntries hostSettings;
    if (inView) {
        hostSettings = git_view::hostSettings(childEnvironment(env), [&] {
            return configListing(executable, {"config", "--list", "--show-scope", "--includes", "-z"}, env,
                                 cancel, false);
        });
        // The repository's own settings, read outside the view without the user's files.
        hostSettings = git_view::withoutRepositoryKeys(std::move(hostSettings), *runner.confinement, [&] {
            GitRunner::Environment own = env;
            own["GIT_DIR"] = runner.confinement->gitDir;
            own["GIT_COMMON_DIR"] = runner.confinement->commonDir;
            own["GIT_CONFIG_GLOBAL"] = "/dev/null";
            own["GIT_CONFIG_NOSYSTEM"] = "1";
            return configListing(executable, {"config", "--list", "--show-scope", "--includes", "-z"}, own,
                                 cancel, false);
        });
        extra = withCommandSettingsFirst(std::move(extra), hostSettings);
    }
    std::vector<std::string> environment = childEnvironment(extra);
    auto call = invocation(executable, arguments, environment);
    if (inView) {
        git_view::ViewedCall view = git_view::viewed(*runner.confinement, folder, call.program, call.argv,
                                                     extra, environment, hostSettings);
        call.program = std::move(view.program);
        call.argv = std::move(view.argv);
    }
    const auto [observer, sequence] = watchedRun();
    // In the view the folder is entered inside it: here it could pass through a link the sandbox
    // made.
    RunToCompletionSpec spec{.path = std::move(call.program),
                             .argv = std::move(call.argv),
                             .environment = std::move(environment),
                             .cwd = inView ? std::string("/") : folder,
                             .stdinFd = stdinFile,
                             .captureStdout = captureStdout,
                             .stdoutFd = stdoutFile,
                             .timeout = std::chrono::duration<double>(timeout),
                             .cancel = cancel,
                             .terminationGrace = terminationGrace,
                             .drainAfterExit = drainLimit,
                             .killWait = killWaitLimit};
    if (onStdout) spec.onStdout = *onStdout;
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
    if (inView && git_view::isViewFailure(result.status, result.stderr))
        throw GitError::spawnFailed(executable + ": the sandbox's view of " + runner.confinement->workTree +
                                    " could not be made: " + text::trimmed(result.stderr));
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

GitCommandResult GitRunner::runStreaming(const std::vector<std::string>& arguments, const std::string& folder,
                                         const Environment& env,
                                         const std::function<void(std::span<const char>)>& onOutput,
                                         double timeout, std::stop_token cancel) const {
    auto result = execute(*this, arguments, folder, env, -1, true, -1, timeout, cancel, {}, &onOutput);
    result.stdout.clear();
    return result;
}

GitRunner::Environment GitRunner::worktreeSettings(const Environment& env, std::stop_token cancel) const {
    if (!confinement) return env;
    return confinedEnvironment(executable, *confinement, env, cancel, false);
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
