// Carrying a chat's branch to another computer as a git bundle, and the checks a non-forced
// discard makes before it touches anything.

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Ids come from another computer: only a full SHA-1 or SHA-256 id is taken, so that none can
// be read as an abbreviation, a revision expression or an option.
bool isFullCommitID(std::string_view id) {
    if (id.size() != 40 && id.size() != 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

void requireTransferBranch(const std::string& branch) {
    if (!GitRefName::isValid(branch))
        throw GitError::baseResolutionFailed(branch, "'" + branch + "' is not a valid branch name.");
}

// The bundle path goes to git absolute, so that a relative name beginning with "-" stays a path.
std::string absolutePath(const std::string& path) {
    return fs::absolute(fs::path(path)).lexically_normal().string();
}

// The tip of refs/heads/<branch>, or empty when there is no such branch.
std::string branchTip(const GitRunner& git, const std::string& branch, const std::string& root,
                      const std::stop_token& cancel) {
    auto result = git.run(
        {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch + "^{commit}"}, root,
        {}, GitRunner::defaultTimeout, cancel);
    if (!result.ok()) return {};
    std::string tip = result.stdout;
    while (!tip.empty() && (tip.back() == '\n' || tip.back() == '\r' || tip.back() == ' '))
        tip.pop_back();
    return tip;
}

} // namespace

std::vector<std::string> GitWorktreeManager::presentSHAs(const std::vector<std::string>& ids,
                                                         const Project& project, std::stop_token cancel) {
    return presentSHAs(ids, project.rootPath, cancel);
}

std::vector<std::string> GitWorktreeManager::presentSHAs(const std::vector<std::string>& ids,
                                                         const std::string& repo,
                                                         const std::stop_token& cancel) const {
    std::vector<std::string> present;
    for (const auto& id : ids) {
        if (!isFullCommitID(id)) continue;
        const auto found =
            git.run({"cat-file", "-e", id + "^{commit}"}, repo, {}, GitRunner::defaultTimeout, cancel);
        if (found.ok()) present.push_back(id);
    }
    return present;
}

void GitWorktreeManager::createTransferBundle(const Worktree& worktree, const Project& project,
                                              const std::vector<std::string>& haveSHAs,
                                              const std::string& destination, std::stop_token cancel) {
    requireTransferBranch(worktree.branch);
    const std::string& root = project.rootPath;
    const std::string target = absolutePath(destination);
    std::error_code ignored;
    fs::remove_all(target, ignored);

    const auto present = presentSHAs(haveSHAs, root, cancel);
    const std::vector<std::string> whole{"bundle", "create", target, "--end-of-options",
                                         "refs/heads/" + worktree.branch};
    if (!present.empty()) {
        auto thin = whole;
        for (const auto& id : present)
            thin.push_back("^" + id);
        // Fails when the receiver has the tip already: nothing would be left to bundle.
        if (git.run(thin, root, {}, GitRunner::defaultTimeout, cancel).ok()) return;
    }
    const auto full = git.run(whole, root, {}, GitRunner::defaultTimeout, cancel);
    if (!full.ok())
        throw GitError::commandFailed("git bundle create " + worktree.branch, full.status, full.stderr);
}

Worktree GitWorktreeManager::createFromTransfer(const std::string& bundle, const std::string& branch,
                                                const std::string& baseSHA, const std::string& destPath,
                                                const Project& project, std::stop_token cancel) {
    requireTransferBranch(branch);
    if (!isFullCommitID(baseSHA))
        throw GitError::baseResolutionFailed(baseSHA, "'" + baseSHA + "' is not a full commit id.");
    const std::string& root = project.rootPath;
    const std::string source = absolutePath(bundle);
    auto run = [&](const std::vector<std::string>& arguments) {
        return git.run(arguments, root, {}, GitRunner::defaultTimeout, cancel);
    };

    const auto verified = run({"bundle", "verify", source});
    if (!verified.ok()) throw GitError::commandFailed("git bundle verify", verified.status, verified.stderr);

    // An existing branch the fetch fast-forwards is put back on this tip if the worktree
    // cannot be added, rather than deleted with the work it held before.
    const std::string oldTip = branchTip(git, branch, root, cancel);
    const std::string ref = "refs/heads/" + branch;
    const auto fetched = run({"fetch", "--end-of-options", source, ref + ":" + ref});
    if (!fetched.ok()) throw GitError::commandFailed("git fetch <bundle>", fetched.status, fetched.stderr);

    const fs::path parent = fs::path(destPath).parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    const auto added = run({"worktree", "add", "--end-of-options", destPath, branch});
    if (!added.ok()) {
        try {
            if (oldTip.empty())
                run({"branch", "-D", "--end-of-options", branch});
            else
                run({"update-ref", ref, oldTip});
        } catch (const GitError&) {
            logDroppedError(LogCategory::git, "Could not put back the branch " + branch);
        } catch (const GitRunCancelled&) {
        }
        throw GitError::commandFailed("git worktree add " + destPath, added.status, added.stderr);
    }
    return Worktree{SessionID(""), destPath, branch, baseSHA, now()};
}

void GitWorktreeManager::discardAfterTransfer(const Worktree& worktree, const Project& project,
                                              std::stop_token cancel) {
    discard(worktree, project, true, cancel);
}

void GitWorktreeManager::checkBranchDeletable(const std::string& branch, const std::string& root,
                                              const std::stop_token& cancel) const {
    const std::string ref = "refs/heads/" + branch;
    // for-each-ref takes the name as a pattern, not a revision, so no name can be an option
    // or an expression here; the exact line is picked from what it lists.
    const auto listed = worktree_steps::exactOutput(
        git, {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)", "--end-of-options", ref},
        root, cancel);
    std::string tip;
    std::string upstream;
    bool found = false;
    std::size_t start = 0;
    while (start < listed.size()) {
        auto end = listed.find('\n', start);
        if (end == std::string::npos) end = listed.size();
        const auto fields = worktree_steps::nulFields(std::string_view(listed).substr(start, end - start));
        if (fields.size() >= 2 && fields[0] == ref) {
            found = true;
            tip = fields[1];
            if (fields.size() >= 3) upstream = fields[2];
            break;
        }
        start = end + 1;
    }
    const std::string label = "git branch -d " + branch;
    if (!found) throw GitError::commandFailed(label, 1, "error: branch '" + branch + "' not found.");

    // git measures a branch against its upstream when that still exists, else against HEAD.
    std::string reference = "HEAD";
    if (!upstream.empty() && git.run({"rev-parse", "--verify", "--quiet", upstream + "^{commit}"}, root, {},
                                     GitRunner::defaultTimeout, cancel)
                                 .ok())
        reference = upstream;
    const auto merged =
        git.run({"merge-base", "--is-ancestor", tip, reference}, root, {}, GitRunner::defaultTimeout, cancel);
    if (!merged.ok())
        throw GitError::commandFailed(label, merged.status == 0 ? 1 : merged.status,
                                      "error: the branch '" + branch + "' is not fully merged.");
}

} // namespace morvane
