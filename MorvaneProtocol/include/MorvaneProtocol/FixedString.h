#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace morvane {

// A string literal usable as a template argument (the "type" name of a tagged case).
template <std::size_t N> struct FixedString {
    char data[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
    constexpr std::string_view view() const { return {data, N - 1}; }
};

} // namespace morvane
