/*
 * Supplies the wording of the convert-to-Control form and previews where the repository will end
 * up. The functions only build text from their arguments and touch nothing on disk.
 */
#include "MorvaneAppRules/ConvertToControlForm.h"

#include <filesystem>

namespace morvane::ConvertToControlForm {

std::string subtitle(std::string_view name) {
    return "Bring \u201c" + std::string(name) +
           "\u201d under Morvane Control \u2014 managed in ~/.morvane/control/, kept out of synced folders "
           "and away from manual edits, so it can use the shared sandbox container, the git interceptor, "
           "and autoship.";
}

// The returned view points at a string literal, so it stays valid without the caller keeping
// anything alive.
std::string_view explanation(bool keepOriginal) {
    if (keepOriginal)
        return "Clones the repo into Morvane Control and leaves your original folder exactly where it is. "
               "The "
               "managed copy starts from your committed history; uncommitted changes stay in your original. "
               "Best if you still edit this repo by hand.";
    return "Relocates the whole repository \u2014 including any uncommitted work \u2014 into Morvane "
           "Control, "
           "then removes the original once the move is verified. Live chats pause and resume automatically.";
}

std::string newLocation(std::string_view controlBase, std::string_view rootPath) {
    // A folder written with a trailing slash still names its last component.
    std::string_view root = rootPath;
    // The path library gives an empty filename for "/src/app/", which would lose the folder name.
    // With the slash trimmed, a base of "/control" gives "New location: /control/app". The size
    // test leaves a bare "/" intact.
    while (root.size() > 1 && root.back() == '/')
        root.remove_suffix(1);
    const std::string folder = std::filesystem::path(std::string(root)).filename().string();
    return "New location: " + (std::filesystem::path(std::string(controlBase)) / folder).string();
}

} // namespace morvane::ConvertToControlForm
