#pragma once

// Applications of a Linux guest as its desktop knows them: desktop entries ("*.desktop" files
// below each XDG data folder's "applications"), read far enough to launch one, and programs
// found on PATH. Nothing here runs anything; the launch itself is the agent's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::vmagent {

struct DesktopEntry {
    std::string id;   // the desktop file ID: path below "applications" with "/" as "-"
    std::string name; // Name=
    // Exec= as arguments, with the field codes expanded for the URL the launch opens, if any. The
    // first is the program, as written (a bare name is looked up on PATH by the launcher).
    std::vector<std::string> argv;
    std::string workingDirectory; // Path=, empty when not given
};

namespace DesktopEntries {

// The "[Desktop Entry]" group of a file's text, when it is an application that can be launched:
// Type=Application, not Hidden, with an Exec= that splits into at least one argument. `filePath`
// is what %k stands for, `url` what the launch opens (see splitExec). TryExec is not checked here.
struct Parsed {
    DesktopEntry entry;
    std::string tryExec;
};
std::optional<Parsed> parse(std::string_view text, const std::string& filePath, std::string_view url = {});

// Exec= after the value's own escapes were undone: words split at blanks, double quotes group
// with \" \` \$ \\ inside, field codes expanded (%f %F %u %U %d %D %n %N %v %m vanish, %i gives
// "--icon" and the icon, %c the name, %k the file, %% a percent sign). A non-empty `url` is one
// argument: where the first of %f %F %u %U stands alone, else after the rest. Nothing when a
// quote is left open, no argument remains, or the URL would come first.
std::optional<std::vector<std::string>> splitExec(std::string_view exec, std::string_view name,
                                                  std::string_view icon, std::string_view filePath,
                                                  std::string_view url = {});

// The folders searched, most important first: $XDG_DATA_HOME (else $HOME/.local/share), then
// each of $XDG_DATA_DIRS (else /usr/local/share and /usr/share), each joined with "applications".
// Relative entries are ignored, as the XDG rules say.
std::vector<std::filesystem::path> applicationFolders(const char* dataHome, const char* home,
                                                      const char* dataDirs);

// The entry that `name` means: first the entry whose ID is `name` or `name` + ".desktop", then
// one whose ID (without ".desktop") or Name= equals `name` ignoring ASCII case. The first folder
// holding an ID decides it (a Hidden entry there hides the ID in later folders); entries whose
// TryExec is not found on `path` are skipped. A name with "/" or a NUL names no entry. The
// entry's arguments open `url` when it is not empty.
std::optional<DesktopEntry> find(std::string_view name, const std::vector<std::filesystem::path>& folders,
                                 std::string_view path, std::string_view url = {});

// An executable regular file named `program` in a folder of `path` (colon-separated; empty and
// relative folders are skipped); a `program` holding "/" is returned itself when it is one.
std::optional<std::string> findOnPath(std::string_view program, std::string_view path);

} // namespace DesktopEntries

} // namespace morvane::vmagent
