#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

constexpr std::string_view gitlinkMode = "160000";

// The gitlink of one record of an "ls-files --stage -z" or "ls-tree -r -z" listing: path and
// commit. Both put the mode first and the path after a tab; the commit is the last word before
// the tab that is not the stage number.
std::optional<std::pair<std::string, std::string>> gitlinkOf(const std::string& record, bool stageColumn) {
    const auto tab = record.find('\t');
    if (tab == std::string::npos || !record.starts_with(gitlinkMode)) return std::nullopt;
    std::string_view head(record.data(), tab);
    if (stageColumn) head = head.substr(0, head.rfind(' '));
    const auto space = head.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return std::pair(record.substr(tab + 1), std::string(head.substr(space + 1)));
}

std::map<std::string, std::string> gitlinksOf(std::string_view listing, bool stageColumn) {
    std::map<std::string, std::string> links;
    for (const auto& record : worktree_steps::nulRecords(listing))
        if (auto link = gitlinkOf(record, stageColumn)) links.insert(std::move(*link));
    return links;
}

bool holdsGitEntry(const std::string& folder, std::string_view path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(
               std::filesystem::path(folder) / std::string(path) / ".git", error)) &&
           !error;
}

} // namespace

std::vector<std::string> worktree_steps::nestedRepositories(const GitRunner& git, const std::string& folder,
                                                            const std::stop_token& cancel) {
    // None of these listings looks inside a nested repository: they read the index, the tree and
    // the folders' names. The first gives the untracked names and then the index's entries
    // ("mode object stage", a tab, the path). An untracked repository is listed as its folder,
    // with a trailing "/", which no entry of the index has; any other record that reads as a
    // gitlink's entry is taken for one, so that a file named like one is at worst refused.
    std::map<std::string, std::string> staged;
    std::vector<std::string> untrackedFolders;
    std::set<std::string> untrackedParents;
    for (auto& record : worktree_steps::nulRecords(
             exactOutput(git, {"ls-files", "--stage", "--others", "--exclude-standard", "-z"}, folder, cancel,
                         {{"GIT_LITERAL_PATHSPECS", "1"}}))) {
        if (record.ends_with('/')) {
            record.pop_back();
            untrackedFolders.push_back(std::move(record));
        } else if (auto link = gitlinkOf(record, true)) {
            staged.insert(std::move(*link));
        } else if (record.find('\t') == std::string::npos) {
            // An untracked file. A nested ".git" that leads where git here cannot follow (outside
            // what the sandbox holds) leaves its folder listed file by file, as a plain folder.
            for (auto slash = record.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = record.rfind('/', slash - 1))
                untrackedParents.insert(record.substr(0, slash));
        }
    }
    for (const std::string& parent : untrackedParents)
        untrackedFolders.push_back(parent);
    std::map<std::string, std::string> committed;
    if (!staged.empty() && git.run({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, folder, {},
                                   GitRunner::defaultTimeout, cancel)
                               .ok())
        committed = gitlinksOf(
            exactOutput(git, {"ls-tree", "-r", "-z", "--full-tree", "HEAD"}, folder, cancel), false);
    std::vector<std::string> found;
    for (const auto& [path, commit] : staged) {
        const auto before = committed.find(path);
        if (holdsGitEntry(folder, path) || before == committed.end() || before->second != commit)
            found.push_back(path);
    }
    for (auto& path : untrackedFolders)
        if (holdsGitEntry(folder, path)) found.push_back(std::move(path));
    return found;
}

void worktree_steps::refuseNestedRepositories(const GitRunner& git, const std::string& folder,
                                              const std::string& command, const std::stop_token& cancel) {
    // Only a chat's worktree is run confined; the repositories nested in the user's own checkout
    // are the user's.
    if (!git.confinement) return;
    const auto nested = nestedRepositories(git, folder, cancel);
    if (nested.empty()) return;
    std::string message = "The worktree holds git repositories of its own, which the host does not record: ";
    for (std::size_t i = 0; i < nested.size(); ++i)
        message += (i ? ", " : "") + nested[i];
    message += ". Remove them, or their \".git\", and try again.\n";
    throw GitError::commandFailed(command, 128, std::move(message));
}

} // namespace morvane
