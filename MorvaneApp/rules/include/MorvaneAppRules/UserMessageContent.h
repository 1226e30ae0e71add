#pragma once

// What the bubble of a message the user sent shows, and which of its attachments may be
// opened. An attachment path comes from the message text, which the agent's worktree and the
// agent itself can shape, so a path is only ever followed once it is known to lie inside the
// worktree's attachment folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

namespace UserMessageRules {

inline constexpr std::size_t longCharacterCount = 700;
inline constexpr std::size_t longLineBreakCount = 11;
inline constexpr int collapsedLineLimit = 12;
inline constexpr std::string_view showMore = "Show more";
inline constexpr std::string_view showLess = "Show less";
inline constexpr std::string_view revertSymbol = "arrow.uturn.backward";
inline constexpr std::string_view revertHelp =
    "Revert to here: delete this and all later messages and put this message back in the composer to edit. "
    "The agent forgets the reverted turns; your files are left as-is.";

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph
// separators, each once; a carriage return followed by a line feed is one break.
std::size_t lineBreakCount(std::string_view text);

// More than 700 user-perceived characters, or more than 11 line breaks.
bool isLong(std::string_view text);

// The measured heights say the collapsed text hides something.
bool showsExpandToggle(double collapsedHeight, double fullHeight);

inline std::string_view expandToggleTitle(bool expanded) {
    return expanded ? showLess : showMore;
}

} // namespace UserMessageRules

namespace AttachmentRules {

inline constexpr double maxImageWidth = 260;
inline constexpr double maxImageHeight = 200;
inline constexpr double maxNameWidth = 190;

std::string displayName(std::string_view relativePath);

// The display name's extension: what follows its last dot, unless that dot starts the name.
std::string extension(std::string_view displayName);

// The type label when the system knows no description of the extension's type.
std::string fallbackTypeLabel(std::string_view extension);

struct Size {
    double width = 0;
    double height = 0;

    bool operator==(const Size&) const = default;
};

// Scaled down to fit 260 × 200, never enlarged; an image that reports no size takes the
// whole box.
Size shownImageSize(Size image);

// The name and type lines stay within 190 points and within the image above them.
double nameWidth(Size shownImage);

// The attachment's file, resolved through every symbolic link: only a regular file inside the
// worktree's own attachment folder (itself no link) counts. Nothing without a root, for a
// missing file, and for a path that leads anywhere else ("../", an absolute path, a link out).
std::optional<std::string> resolvedFile(std::string_view relativePath,
                                        const std::optional<std::string>& worktreeRoot);

// Whether opening the file with its default application would run something: an executable
// file, a desktop entry, a script by extension or by a "#!" first line.
bool isLaunchable(const std::string& resolvedPath);

// The same judgement from the system's type database: the type's name and every type it
// inherits from.
bool isLaunchableType(std::string_view typeName, const std::vector<std::string>& ancestorTypeNames);

// The help text over an attachment: "Open <name>" when a click opens it, the name otherwise.
std::string helpText(std::string_view displayName, bool opens);

} // namespace AttachmentRules

} // namespace morvane
