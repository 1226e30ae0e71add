/*
 * Sets up local repositories, by cloning or by initializing, and works out the names and folders
 * they go to. clone() and initRepo() obtain credentials for their own git commands, hand the
 * cleanup to a guard and throw GitError when git fails. detectDefaultBranch() falls back to a
 * fixed name instead, and adoptUpstreamRemote() lets a failed change of the remote pass. The path
 * and URL helpers run no git: they judge the form of a URL, derive a folder name, find a free path
 * and recognise folders below the control base.
 */
#include "MorvaneCore/Git/ProjectCloner.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "CleanupOnce.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Removing temporary credentials is best effort; the git outcome is what counts.
constexpr const char* credentialFailure = "Could not remove the temporary git credentials";

std::string ownHomeFolder() {
    // An empty HOME counts as unset; otherwise controlBase() would become a path relative to the
    // current folder.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Symbolic links of the existing part resolved, "." and ".." removed, no trailing slash.
std::string canonicalPath(const fs::path& path) {
    std::error_code error;
    std::string out = fs::weakly_canonical(fs::absolute(path, error), error).string();
    if (error) out = path.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Meant for error texts: arguments holding spaces are not quoted, so the result cannot be split
// back into them.
std::string joinedArguments(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

} // namespace

std::string ProjectCloner::controlBase() {
    return (fs::path(ownHomeFolder()) / ".morvane" / "control").string();
}

bool ProjectCloner::isControlled(std::string_view path) {
    if (path.empty()) return false;
    const std::string base = canonicalPath(controlBase());
    const std::string candidate = canonicalPath(fs::path(path));
    if (candidate == base) return true;
    // The character after the base must be a slash: with the base /h/.morvane/control,
    // /h/.morvane/control/app is inside and /h/.morvane/control-old is not.
    return candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 &&
           candidate[base.size()] == '/';
}

// Looks at the direct subfolders only. A missing or unreadable base gives an empty list, and an
// error midway keeps what was found so far.
std::vector<std::string> ProjectCloner::controlledRemnants() {
    std::vector<std::string> out;
    const fs::path base = controlBase();
    std::error_code error;
    fs::directory_iterator it(base, error);
    if (error) return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path full = base / it->path().filename();
        std::error_code statusError;
        if (!fs::is_directory(full, statusError)) continue;
        // The entry itself is tested without following it, so a .git folder, a .git file and even
        // a dangling link all count.
        if (!fs::exists(fs::symlink_status(full / ".git", statusError))) continue;
        out.push_back(full.string());
    }
    return out;
}

void ProjectCloner::clone(const std::string& source, const std::string& destination,
                          const std::optional<GitRef>& branch, std::stop_token cancel) const {
    fs::path parent = fs::path(destination).parent_path();
    // A bare name such as "app" has no parent part; "." gives both create_directories and git a
    // folder to work with.
    if (parent.empty()) parent = ".";
    fs::create_directories(parent);

    const HostCredentials provisioned = credentials.host ? credentials.host() : HostCredentials{};
    // The guard lives until the function ends, past the git run that needs the credentials.
    const CleanupOnce cleanup(provisioned.cleanup, credentialFailure);

    std::vector<std::string> arguments{"clone"};
    if (branch) {
        arguments.push_back("--branch");
        arguments.push_back(branch->value);
    }
    // The "--" ends the options, so a source or destination beginning with a dash is not read as
    // one.
    arguments.insert(arguments.end(), {"--", source, destination});

    const auto result = git.run(arguments, parent.string(), provisioned.env, cloneTimeout, std::move(cancel));
    if (!result.ok())
        throw GitError::commandFailed("git " + joinedArguments(arguments), result.status, result.stderr);
}

GitRef ProjectCloner::detectDefaultBranch(const std::string& repository, std::stop_token cancel) const {
    try {
        const auto result = git.run({"rev-parse", "--abbrev-ref", "HEAD"}, repository, {},
                                    GitRunner::defaultTimeout, std::move(cancel));
        if (result.ok()) {
            std::string name = text::trimmed(result.stdout);
            // On a detached HEAD git prints the word HEAD, which is no branch. That, an empty
            // answer and a failing status all lead to "main".
            if (!name.empty() && name != "HEAD") return GitRef(std::move(name));
        }
    } catch (const GitError&) {
    }
    return GitRef("main");
}

void ProjectCloner::initRepo(const std::string& folder, const GitRef& branch, std::stop_token cancel) const {
    const auto init = git.run({"init", "-b", branch.value}, folder, {}, GitRunner::defaultTimeout, cancel);
    if (!init.ok()) throw GitError::commandFailed("git init -b " + branch.value, init.status, init.stderr);

    const CommitCredentials commit = credentials.commit ? credentials.commit() : CommitCredentials{};
    const CleanupOnce cleanup(commit.cleanup, credentialFailure);

    // The flags stand before the subcommand because git reads its own options there; prepend()
    // puts its "-c" pairs ahead of them for the same reason.
    std::vector<std::string> arguments = commit.flags;
    arguments.insert(arguments.end(), {"commit", "--allow-empty", "-m", "Initial commit"});

    // Asked in the new folder after init, so the repository's own settings and the user's both
    // count.
    auto configured = [&](const char* key) {
        return git.run({"config", key}, folder, {}, GitRunner::defaultTimeout, cancel).ok();
    };
    auto prepend = [&](std::string setting) {
        arguments.insert(arguments.begin(), {"-c", std::move(setting)});
    };
    // The commit must have an author even where neither the credentials nor git name one.
    if (!commit.identity) {
        // Name and address are checked separately, as git may know only one of them. The fallback
        // is added only for a missing value, because "-c" would override a configured one.
        if (!configured("user.name")) prepend("user.name=" + std::string(fallbackAuthorName));
        if (!configured("user.email")) prepend("user.email=" + std::string(fallbackAuthorEmail));
    } else if (!commit.identity->email) {
        // This identity lacks only the address, so the name needs no fallback.
        if (!configured("user.email")) prepend("user.email=" + std::string(fallbackAuthorEmail));
    }

    const auto result = git.run(arguments, folder, commit.env, GitRunner::defaultTimeout, cancel);
    if (!result.ok())
        throw GitError::commandFailed("git commit --allow-empty -m 'Initial commit'", result.status,
                                      result.stderr);
}

void ProjectCloner::adoptUpstreamRemote(const std::string& localSource, const std::string& clonePath,
                                        std::stop_token cancel) const {
    // After a clone from a local folder, origin names that folder. The source's own origin takes
    // its place; where the source has none, origin is removed, so that the clone does not go on
    // pointing at the local folder.
    const std::string url = GitRepositoryProbe{git}.remoteURL(localSource, "origin", cancel).value_or("");
    try {
        if (!url.empty())
            git.run({"remote", "set-url", "--end-of-options", "origin", url}, clonePath, {},
                    GitRunner::defaultTimeout, cancel);
        else
            git.run({"remote", "remove", "origin"}, clonePath, {}, GitRunner::defaultTimeout, cancel);
    } catch (const GitError&) {
    }
}

bool ProjectCloner::clonesOverNetwork(std::string_view url) {
    auto schemeCharacter = [](char c, bool first) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };
    std::size_t scheme = 0;
    while (scheme < url.size() && schemeCharacter(url[scheme], scheme == 0))
        ++scheme;
    const std::string_view rest = url.substr(scheme);
    // "ext::" runs a command, "fd::" reads a descriptor: no helper is a network transport here.
    if (scheme > 0 && rest.starts_with("::")) return false;
    if (scheme > 0 && rest.starts_with("://")) {
        const std::string name = text::lowercased(url.substr(0, scheme));
        return rest.size() > 3 &&
               (name == "https" || name == "ssh" || name == "git" || name == "git+ssh" || name == "ssh+git");
    }
    // What remains is the host:path form or a local path. The colon counts only with text before
    // it and no slash in that text, so "host:team/app" is remote while "./a:b" and ":a" are not.
    const std::size_t colon = url.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           url.substr(0, colon).find('/') == std::string_view::npos;
}

std::string ProjectCloner::repoFolderName(std::string_view gitURL) {
    std::string text = text::trimmed(gitURL);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    std::string_view name = text;
    if (const auto cut = name.find_last_of("/:"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    if (name.ends_with(".git")) name.remove_suffix(4);
    std::string slug = Slug::sanitize(name, "repo");
    return slug.empty() ? std::string("repo") : slug;
}

// Only finds a free path and creates nothing, so the name can still be taken before the caller
// uses it. With "app" and "app-2" present the result ends in "app-3".
std::string ProjectCloner::uniqueDestination(const std::string& parent, std::string_view folder) {
    const std::string component = safePathComponent(folder);
    auto occupied = [](const fs::path& candidate) {
        std::error_code error;
        // Links are not followed, so a dangling link also counts as occupied.
        return fs::exists(fs::symlink_status(candidate, error));
    };
    fs::path candidate = fs::path(parent) / component;
    for (unsigned n = 2; occupied(candidate); ++n)
        candidate = fs::path(parent) / (component + "-" + std::to_string(n));
    return candidate.string();
}

} // namespace morvane
