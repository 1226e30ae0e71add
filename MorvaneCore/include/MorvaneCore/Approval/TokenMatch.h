#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

// Whether two bearer tokens are equal, in a time that depends on their lengths only, so that a
// local process timing the server's answers learns nothing about a session's token.
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

// The entry of a token-keyed map whose key equals `token`, found by comparing with every key in
// constant time (an ordered lookup would stop at the first differing byte). The empty token
// never matches: it is what a request without credentials carries.
template <class Map> auto findToken(Map& map, std::string_view token) -> decltype(map.begin()) {
    auto found = map.end();
    if (token.empty()) return found;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (constantTimeEquals(it->first, token)) found = it;
    return found;
}

} // namespace morvane
