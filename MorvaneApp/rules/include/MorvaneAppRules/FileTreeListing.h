#pragma once

// What the file explorer lists and shows, decided without Qt: one folder's entries read once,
// when the user first unfolds it, and the symbol of a file by its extension. The explorer only
// reads the file system. Main thread (the listing is synchronous and bounded by one folder).

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct FileNode {
    std::string path;
    bool isDirectory = false;

    const std::string& id() const { return path; }
    // The last path component, shown as the row's name.
    std::string_view name() const;
    bool operator==(const FileNode&) const = default;
};

namespace FileTreeListing {

// The immediate entries of the folder at `path`, dot entries included and ".git" left out:
// folders first, then files, each by name in the current locale's case-insensitive order, ties
// in the order the system listed them. An entry is a folder only when it is one itself (a link
// to a folder is listed as a file). A folder that can't be read lists nothing.
std::vector<FileNode> loadChildren(const std::string& path);

// Sorts `nodes` as a listing is sorted, in the order of the ICU locale named `locale` rather than
// the current one.
void sortListing(std::vector<FileNode>& nodes, const std::string& locale);

// The symbol shown for a file named `name`, by its lowercased extension.
std::string_view icon(std::string_view name);

} // namespace FileTreeListing

} // namespace morvane
