#include "Views/AddProjectRequest.h"

#include <exception>
#include <system_error>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

bool insideGitWorkTree(const std::filesystem::path& folder) {
    try {
        const GitCommandResult result =
            GitRunner().run({"rev-parse", "--is-inside-work-tree"}, folder.string());
        return result.status == 0 && text::trimmed(result.stdout) == "true";
    } catch (const std::exception&) {
        // git could not be run: the folder is not refused for it, as the store never asks.
        logDroppedError(LogCategory::git, "Could not tell whether the folder is a git repository");
        return true;
    }
}

} // namespace

std::variant<AddProjectRequest, std::string> addProjectRequest(const std::string& folder,
                                                               const std::string& name) {
    const std::string path = text::trimmed(folder);
    if (path.empty()) return std::string("Choose a folder to add.");
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return "There is no folder at " + path + ".";
    std::filesystem::path root = std::filesystem::weakly_canonical(path, error);
    if (error) root = path;
    // Every chat of a project works in a worktree of its repository: a folder without one would
    // only fail at each start.
    if (!insideGitWorkTree(root))
        return root.string() +
               " is not a git repository: choose a repository's folder, or make one with git init there or "
               "with New and \u201cCreate git repo\u201d.";
    std::string projectName = text::trimmed(name);
    if (projectName.empty()) projectName = root.filename().string();
    if (projectName.empty()) projectName = root.string();
    return AddProjectRequest{projectName, root.string()};
}

std::string checkedOutBranch(const std::filesystem::path& folder) {
    try {
        const GitCommandResult result =
            GitRunner().run({"symbolic-ref", "--short", "-q", "HEAD"}, folder.string());
        const std::string branch = text::trimmed(result.stdout);
        if (result.status == 0 && !branch.empty()) return branch;
    } catch (const std::exception&) {
        // The project starts from the usual default branch; the user can change it later.
        logDroppedError(LogCategory::git, "Could not read the folder's branch");
    }
    return "main";
}

} // namespace morvane
