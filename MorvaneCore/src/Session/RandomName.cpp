/*
 * Makes random names of three words and a four-character suffix, joined by dashes, and tells
 * whether a title has that shape.
 */
#include "MorvaneCore/Session/RandomName.h"

#include <random>
#include <vector>

namespace morvane::RandomName {

namespace {

// uniform_int_distribution rejects the draws that would favour some values, so every index is
// equally likely.
std::size_t draw(std::random_device& source, std::size_t count) {
    // count must be at least 1; for 0 the upper bound would wrap round to the largest size_t.
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    return pick(source);
}

bool isLowerWord(std::string_view piece) {
    if (piece.empty()) return false;
    for (const char c : piece)
        if (c < 'a' || c > 'z') return false;
    return true;
}

} // namespace

std::string generate() {
    std::random_device source;
    std::string name;
    name += adjectives[draw(source, adjectives.size())];
    name += '-';
    name += textures[draw(source, textures.size())];
    name += '-';
    name += animals[draw(source, animals.size())];
    name += '-';
    for (int i = 0; i < 4; ++i)
        name += suffixCharacters[draw(source, suffixCharacters.size())];
    return name;
}

// Checks the shape only, not whether the words come from the lists. Three words without a suffix
// also pass.
bool isGenerated(std::string_view title) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t dash = title.find('-');
        // At the last piece dash is npos, so substr takes all that is left. "a--b" gives an empty
        // middle piece, which isLowerWord refuses.
        pieces.push_back(title.substr(0, dash));
        if (dash == std::string_view::npos) break;
        title.remove_prefix(dash + 1);
    }
    if (pieces.size() != 3 && pieces.size() != 4) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (!isLowerWord(pieces[i])) return false;
    if (pieces.size() == 3) return true;
    const std::string_view suffix = pieces[3];
    if (suffix.size() != 4) return false;
    for (const char c : suffix)
        if (suffixCharacters.find(c) == std::string_view::npos) return false;
    return true;
}

} // namespace morvane::RandomName
