/*
 * Builds the lists of apps and packages for a base. Order matters throughout: the first occurrence
 * keeps its place and later duplicates are dropped.
 */
#include "MorvaneCore/GuestBases/MacVMBaseLists.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace morvane {

// For {a, b} and {b, c} the result is {a, b, c}.
std::vector<std::string> orderedUnion(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* list : {&first, &second})
        for (const std::string& item : *list)
            if (seen.insert(item).second) out.push_back(item);
    return out;
}

std::vector<std::string> existingAppBundles(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        if (!path.ends_with(".app")) continue;
        std::error_code ec;
        // The error code form makes an unreadable path count as absent instead of throwing.
        if (std::filesystem::is_directory(path, ec)) out.push_back(path);
    }
    return out;
}

std::vector<std::string> dedupedByLeaf(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::set<std::string> leaves;
    for (const std::string& path : paths) {
        // "/x/A.app/" names the same bundle as "/x/A.app".
        std::filesystem::path leaf = std::filesystem::path(path).lexically_normal();
        // Normalising "/x/A.app/" leaves an empty file name, so the parent supplies "A.app". A
        // later "/y/A.app" is then dropped too, as only the leaf is compared.
        if (!leaf.has_filename()) leaf = leaf.parent_path();
        if (leaves.insert(leaf.filename().string()).second) out.push_back(path);
    }
    return out;
}

} // namespace morvane
