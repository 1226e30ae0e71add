/*
 * Computes new lists and titles from the values passed in and keeps no state, so the caller has to
 * store what comes back. Whether a path exists is asked through a function argument, and
 * everything else is decided on the text of the path. Paths are compared as exact strings, which
 * is why trailing slashes are cut before a path is listed.
 */
#include "Settings/IncludedApps.h"

#include <algorithm>
#include <cctype>

#include "MorvaneCore/Guests/MacVMPackage.h"

namespace morvane::IncludedApps {

namespace {

bool isAppBundlePath(std::string path) {
    // A bundle dropped as a folder may come with a trailing slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t dot = path.rfind('.');
    // The last dot must belong to the last component: "/x.app/Contents" has a slash after it and
    // is refused.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A name is needed before the dot, so "/Apps/.app" and a bare ".app" fail while
    // "/Apps/Foo.APP" passes.
    return extension == "app" && dot > 0 && path[dot - 1] != '/';
}

std::string countedNoun(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

std::optional<std::vector<std::string>> adding(const std::vector<std::string>& listed,
                                               const std::vector<std::string>& paths,
                                               const FileExists& exists) {
    std::vector<std::string> next = listed;
    for (std::string path : paths) {
        if (!isAppBundlePath(path) || !exists(path)) continue;
        // Cut before the duplicate search, so that "/A/Foo.app/" and "/A/Foo.app" make one entry.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (std::find(next.begin(), next.end(), path) == next.end()) next.push_back(path);
    }
    if (next == listed) return std::nullopt;
    return next;
}

std::vector<std::string> removing(const std::vector<std::string>& listed, const std::string& path) {
    std::vector<std::string> next = listed;
    // Erases every equal entry. The path must be spelled as listed; no slash is trimmed here.
    std::erase(next, path);
    return next;
}

bool allImported(const std::optional<MacVMBaseStatus>& base, const std::vector<std::string>& listed) {
    // all_of is true for an empty list, so that case is ruled out first.
    if (!base || listed.empty()) return false;
    return std::all_of(listed.begin(), listed.end(), [&](const std::string& path) {
        return std::find(base->installedAppPaths.begin(), base->installedAppPaths.end(), path) !=
               base->installedAppPaths.end();
    });
}

std::string appCount(std::size_t count) {
    return countedNoun(count, "app");
}

std::string packageCount(std::size_t count) {
    return countedNoun(count, "package") + " selected";
}

std::string copyTitle(std::size_t running) {
    return "Copy to " + countedNoun(running, "running VM");
}

std::string installTitle(std::size_t running) {
    return "Install in " + countedNoun(running, "running VM");
}

std::vector<std::string> inCatalogueOrder(const std::set<std::string>& selected) {
    std::vector<std::string> ids;
    // Walks the catalogue because the set would yield the ids in sorted order.
    for (const MacVMPackage& package : MacVMPackage::catalog())
        if (selected.contains(package.id)) ids.push_back(package.id);
    return ids;
}

} // namespace morvane::IncludedApps
