#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Support/SourceTree.h"

namespace morvane::testing {

// The pinned agent CLI that `tools/dev test` installs.
inline std::filesystem::path pinnedClaudeCLI() {
    return nodeTestDirectory() / "node_modules" / ".bin" / "claude";
}

// A private temporary folder holding an empty home for the CLI (its config, transcripts and
// sockets stay there) and a folder for the repository it works in.
struct CLIWorkspace {
    std::filesystem::path folder;
    std::filesystem::path home;
    std::filesystem::path repo;
};

inline CLIWorkspace makeCLIWorkspace(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    CLIWorkspace workspace;
    workspace.folder = std::filesystem::canonical(pattern);
    workspace.home = workspace.folder / "home";
    workspace.repo = workspace.folder / "repo";
    std::filesystem::create_directories(workspace.home);
    std::filesystem::create_directories(workspace.repo);
    return workspace;
}

} // namespace morvane::testing
