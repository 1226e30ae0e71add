#pragma once

#include <filesystem>
#include <string>

namespace morvane::app_store_paths {

// A project root as the overlap checks compare it: the symbolic links of its existing part
// resolved and no trailing slash, so that two spellings of one folder compare equal; a folder
// not made yet compares as written.
inline std::string resolvedProjectRoot(const std::string& path) {
    std::error_code error;
    std::string out =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).string();
    if (error) out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace morvane::app_store_paths
