/*
 * Builds the two texts of a project move: the explanation of what will happen and the path the
 * folder will have afterwards. The path is the chosen parent, with a leading ~ expanded, plus the
 * last component of the current root, so the folder keeps its name.
 */
#include "MorvaneAppRules/MoveProjectForm.h"

namespace morvane::MoveProjectForm {

namespace {

// The last component of a folder's path, a trailing separator ignored.
std::string_view repositoryFolderName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string explanation(std::string_view name) {
    const std::string quoted = "\u201c" + std::string(name) + "\u201d";
    return "Copies " + quoted +
           " into the chosen folder, repairs its git worktrees, updates Morvane, then removes the original. "
           "Any running chats are paused and become resumable. The move runs in the background \u2014 you "
           "can keep using Morvane; " +
           quoted + " is locked until it finishes.";
}

std::string expandedParent(std::string_view destParent, std::string_view home) {
    if (destParent == "~") return std::string(home);
    // Dropping just the ~ keeps the slash: "~/src" with home "/Users/me" gives "/Users/me/src". A
    // form such as "~other/src" passes through unexpanded.
    if (destParent.starts_with("~/")) return std::string(home) + std::string(destParent.substr(1));
    return std::string(destParent);
}

std::string resolvedPath(std::string_view destParent, std::string_view rootPath, std::string_view home) {
    if (destParent.empty()) return {};
    std::string parent = expandedParent(destParent, home);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    // The root already ends in its separator, so "/" and "/a/app/" give "/app", not "//app".
    if (parent != "/") parent += '/';
    return parent + std::string(repositoryFolderName(rootPath));
}

} // namespace morvane::MoveProjectForm
