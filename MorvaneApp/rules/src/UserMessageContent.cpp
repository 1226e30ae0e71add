/*
 * Decides how a user message and its attachments are shown: whether the text is long, how big an
 * image appears, and which file an attachment stands for. resolvedFile turns a stored relative
 * path into the real path of a regular file inside the worktree's attachment folder, or nothing.
 * isLaunchable takes such a resolved path and isLaunchableType takes type names; both answer
 * whether opening the file could run it.
 */
#include "MorvaneAppRules/UserMessageContent.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace UserMessageRules {

// Counts breaks, not lines, over UTF-8 bytes: "a\r\nb\nc" gives 2, and text without a break gives
// 0.
std::size_t lineBreakCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed, and a negative value would never equal 0xC2 or 0xE2.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            ++count;
        } else if (c == '\r') {
            ++count;
            // Stepping over the line feed makes a CR LF pair count once.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            ++count; // next line
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            ++count; // line or paragraph separator
            i += 2;
        }
    }
    return count;
}

bool isLong(std::string_view text) {
    // Counting breaks is cheap and settles most long messages before the grapheme walk.
    return lineBreakCount(text) > longLineBreakCount || text::graphemeCount(text) > longCharacterCount;
}

// The half-unit margin absorbs layout rounding: heights of 100 and 100.4 show no toggle, 100 and
// 101 do.
bool showsExpandToggle(double collapsedHeight, double fullHeight) {
    return fullHeight - collapsedHeight > 0.5;
}

} // namespace UserMessageRules

namespace AttachmentRules {

namespace fs = std::filesystem;

std::string displayName(std::string_view relativePath) {
    return AttachmentMaterializer::displayName(relativePath);
}

std::string extension(std::string_view displayName) {
    // Only the last dot counts, so "a.tar.gz" gives "gz". A leading dot marks a hidden name, so
    // ".profile" has no extension, and neither has "notes.".
    const auto dot = displayName.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == displayName.size()) return {};
    return std::string(displayName.substr(dot + 1));
}

std::string fallbackTypeLabel(std::string_view extension) {
    if (extension.empty()) return "File";
    return text::uppercased(extension) + " file";
}

Size shownImageSize(Size image) {
    // The negated comparisons catch NaN as well as zero and negative sizes; such an image gets the
    // full maximum box and is never divided by.
    if (!(image.width > 0) || !(image.height > 0)) return {maxImageWidth, maxImageHeight};
    // The smaller ratio wins, so both limits hold and the proportions stay. The 1.0 keeps a small
    // image from being enlarged.
    const double scale = std::min({maxImageHeight / image.height, maxImageWidth / image.width, 1.0});
    return {image.width * scale, image.height * scale};
}

double nameWidth(Size shownImage) {
    return std::min(maxNameWidth, shownImage.width);
}

std::optional<std::string> resolvedFile(std::string_view relativePath,
                                        const std::optional<std::string>& worktreeRoot) {
    if (!worktreeRoot || worktreeRoot->empty() || relativePath.empty()) return std::nullopt;
    // Stored paths are relative; a NUL would cut the name short where the system reads it.
    if (relativePath.front() == '/' || relativePath.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code error;
    // canonical follows links and fails on a path that does not exist, so the comparisons below
    // are between real locations.
    const fs::path root = fs::canonical(fs::path(*worktreeRoot), error);
    if (error) return std::nullopt;
    const fs::path expectedFolder = root / fs::path(std::string(AttachmentMaterializer::directory));
    // The folder itself must be the worktree's own, not a link the agent left in its place.
    const fs::path folder = fs::canonical(expectedFolder, error);
    if (error || folder != expectedFolder) return std::nullopt;
    // Links and ".." inside the stored path are resolved before the folder test, so a path that
    // leads out of the folder is judged by where it ends.
    const fs::path file = fs::canonical(fs::path(*worktreeRoot) / fs::path(std::string(relativePath)), error);
    if (error) return std::nullopt;
    // The added slash stops a sibling from matching: without it, a folder "/w/files" would also
    // accept "/w/files-old/a".
    if (!file.native().starts_with(folder.native() + "/")) return std::nullopt;
    if (!fs::is_regular_file(file, error) || error) return std::nullopt;
    return file.native();
}

namespace {

// Entries are lower case and have no dot, because isLaunchable compares them with a lowercased
// result of extension().
constexpr std::array launchableExtensions{
    "desktop", "sh",  "bash", "zsh", "ksh", "csh", "fish", "command",  "py",  "pyw", "pl",
    "rb",      "php", "js",   "mjs", "cjs", "lua", "tcl",  "run",      "bin", "exe", "msi",
    "bat",     "cmd", "ps1",  "vbs", "jar", "deb", "rpm",  "appimage", "so",  "elf", "out",
};

} // namespace

bool isLaunchable(const std::string& resolvedPath) {
    struct stat info {};
    if (::stat(resolvedPath.c_str(), &info) != 0) return true; // unknown is not safe to open
    // One execute bit is enough, whether it is for the owner, the group or others.
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
    const auto ext = text::lowercased(extension(fs::path(resolvedPath).filename().native()));
    if (std::find(launchableExtensions.begin(), launchableExtensions.end(), ext) !=
        launchableExtensions.end())
        return true;
    // A script may have neither an execute bit nor a known extension, so its first two bytes are
    // read too. A file shorter than that fails the read and gives false.
    std::ifstream file(resolvedPath, std::ios::binary);
    char head[2] = {};
    return file.read(head, 2) && head[0] == '#' && head[1] == '!';
}

bool isLaunchableType(std::string_view typeName, const std::vector<std::string>& ancestorTypeNames) {
    constexpr std::array launchableTypes{
        "application/x-executable",
        "application/x-sharedlib",
        "application/x-desktop",
        "application/x-shellscript",
        "application/x-executable-script",
        "application/x-msdownload",
        "application/x-ms-dos-executable",
        "application/vnd.microsoft.portable-executable",
        "application/x-java-archive",
        "application/vnd.debian.binary-package",
        "application/x-rpm",
        "application/vnd.appimage",
        "application/x-pie-executable",
    };
    auto launchable = [&](std::string_view name) {
        // The prefix test covers a whole family of names, such as "text/x-script.python"; the
        // other names must match exactly.
        return std::find(launchableTypes.begin(), launchableTypes.end(), name) != launchableTypes.end() ||
               name.starts_with("text/x-script") || name == "text/javascript" ||
               name == "application/javascript" || name == "text/x-python" || name == "text/x-python3" ||
               name == "application/x-perl" || name == "application/x-ruby" || name == "application/x-php";
    };
    if (launchable(typeName)) return true;
    // A type missing from the list still counts when one of its ancestors is on it, as with a
    // subtype of "application/x-executable".
    return std::any_of(ancestorTypeNames.begin(), ancestorTypeNames.end(),
                       [&](const std::string& name) { return launchable(name); });
}

std::string helpText(std::string_view displayName, bool opens) {
    return opens ? "Open " + std::string(displayName) : std::string(displayName);
}

} // namespace AttachmentRules

} // namespace morvane
