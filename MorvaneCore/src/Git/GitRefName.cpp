/*
 * Decides from the text alone, without running git, whether a name may serve as a ref: rules on
 * the whole name first, then each byte, then each part between slashes.
 */
#include "MorvaneCore/Git/GitRefName.h"

namespace morvane::GitRefName {

namespace {

// Takes the byte unsigned: as a negative char, the bytes of UTF-8 letters would fall below 0x20
// and be refused.
bool isForbiddenCharacter(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
    case ' ':
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
        return true;
    default:
        return false;
    }
}

bool isValidComponent(std::string_view component) {
    if (component.empty() || component.front() == '.') return false;
    if (component.ends_with(".lock")) return false;
    return true;
}

} // namespace

bool isValid(std::string_view name) {
    if (name.empty() || name.front() == '-' || name == "@" || name == "HEAD") return false;
    if (name.back() == '.' || name.back() == '/') return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
    for (unsigned char c : name)
        if (isForbiddenCharacter(c)) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        // In "a//b" the second component is empty, so doubled and leading slashes fail here.
        if (!isValidComponent(name.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

} // namespace morvane::GitRefName
