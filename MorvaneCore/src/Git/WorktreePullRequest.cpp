// Pushing a chat's branch to "origin" and opening a pull request for it with gh.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CleanupOnce.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

using worktree_steps::Arguments;

constexpr double pushTimeout = 600;

void requirePullRequestBranch(const std::string& name) {
    if (!GitRefName::isValid(name))
        throw GitError::baseResolutionFailed(name, "'" + name + "' is not a valid branch name.");
}

std::string commandLabel(std::string_view program, const Arguments& arguments) {
    std::string label(program);
    for (const auto& argument : arguments)
        label += " " + argument;
    return label;
}

bool isASCIIAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// gh's output is not ours: only a whole line that is an absolute web address counts, never a
// notice, a path or a bare word.
bool isWebURL(std::string_view line) {
    std::size_t colon = line.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme(line.substr(0, colon));
    for (char& c : scheme) {
        if (!isASCIIAlpha(c)) return false;
        c = static_cast<char>(c | 0x20);
    }
    if (scheme != "https" && scheme != "http") return false;
    const std::string_view rest = line.substr(colon + 3);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.front() == ':' || host.front() == '@') return false;
    for (unsigned char c : line)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace

std::string GitWorktreeManager::createPR(const Worktree& worktree, const Project& project, const GitRef& base,
                                         const std::string& title, const std::string& body,
                                         std::stop_token cancel) {
    const std::string& branch = worktree.branch;
    const std::string& folder = worktree.path;
    // Checked before anything runs: both names reach git's and gh's command lines.
    requirePullRequestBranch(branch);
    requirePullRequestBranch(base.value);

    const ProjectCloner::HostCredentials credentials =
        cloner_.credentials.host ? cloner_.credentials.host() : ProjectCloner::HostCredentials{};
    // The pull request's outcome is what counts; leftover files are only logged.
    CleanupOnce cleanup(credentials.cleanup, "Could not remove the temporary credentials of a pull request");

    // The full refspec keeps a name such as "+main" from reading as a forced push.
    const std::string ref = "refs/heads/" + branch;
    // gh runs git in the worktree too, so it is held to the same folders.
    // The push and gh reach the remote with the user's credentials, which the sandbox's view holds
    // none of; neither reads a file of the worktree by name.
    const GitRunner inWorktree = worktreeGit(worktree, project).outsideSandboxView();
    const GitRunner gh =
        inWorktree.confinement ? gh_.confinedTo(*inWorktree.confinement).outsideSandboxView() : gh_;
    const auto pushed = inWorktree.run({"push", "-u", "--end-of-options", "origin", ref + ":" + ref}, folder,
                                       credentials.env, pushTimeout, cancel);
    if (!pushed.ok())
        throw GitError::commandFailed("git push -u origin " + branch, pushed.status, pushed.stderr);

    // The folder of the credentials is the push's; gh keeps its own configuration.
    GitRunner::Environment ghEnv = credentials.env;
    ghEnv.erase("GH_CONFIG_DIR");
    const Arguments arguments{"pr",   "create",  "--base", base.value, "--head",
                              branch, "--title", title,    "--body",   body};
    const auto created = gh.run(arguments, folder, ghEnv, GitRunner::defaultTimeout, cancel);
    if (!created.ok())
        throw GitError::commandFailed(commandLabel("gh", arguments), created.status, created.stderr);

    const std::string output = text::trimmed(created.stdout);
    std::string url;
    for (const auto line : worktree_steps::nonEmptyLines(output))
        if (isWebURL(line)) url = std::string(line);
    if (url.empty()) throw GitError::commandFailed("gh pr create", 0, "no URL in gh output: " + output);
    return url;
}

} // namespace morvane
