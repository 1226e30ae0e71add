#include "SourceTree.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace morvane::testing {

std::filesystem::path sourceTree() {
    return MORVANE_SOURCE_TREE;
}

std::filesystem::path nodeTestDirectory() {
    return sourceTree() / "MorvaneCore" / "tests" / "node";
}

std::string nodeExecutable() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access((std::filesystem::path(folder) / "node").c_str(), X_OK) == 0)
            return (std::filesystem::path(folder) / "node").string();
    return "node";
}

} // namespace morvane::testing
