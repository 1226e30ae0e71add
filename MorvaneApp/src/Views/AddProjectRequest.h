#pragma once

// What the add-project sheet asks of the store, from what the user typed. Free of Qt.

#include <filesystem>
#include <string>
#include <variant>

namespace morvane {

struct AddProjectRequest {
    std::string name;
    std::string rootPath;
};

// The folder must exist and be inside a git working tree; a blank name takes the folder's own.
// Answers the request, or the sentence to show in the sheet. Runs git in the folder (blocking).
std::variant<AddProjectRequest, std::string> addProjectRequest(const std::string& folder,
                                                               const std::string& name);

// The branch checked out in `folder`, or "main" when it has none git can name. Blocking.
std::string checkedOutBranch(const std::filesystem::path& folder);

} // namespace morvane
