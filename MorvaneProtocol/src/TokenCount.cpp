#include "MorvaneProtocol/TokenCount.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

namespace morvane::TokenCount {

namespace {

struct Unit {
    double divisor;
    const char* suffix;
};
// Largest first.
constexpr Unit units[] = {{1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
constexpr std::size_t billions = 0, millions = 1, thousands = 2;

// Rounds the exact binary value, an exact tie to the even digit, as "%.1f" does, but with a full
// stop whatever locale the process has set (the interface sets the user's).
std::string formatted(double value, int decimals) {
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

std::string scaled(double value, std::size_t unit) {
    std::string text = formatted(value / units[unit].divisor, 1);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text + units[unit].suffix;
}

struct Rendering {
    std::string text;
    double lead = 0;
};

Rendering render(std::int64_t count, std::size_t unit, int digits) {
    const double x = static_cast<double>(count) / units[unit].divisor;
    const int integerDigits = x >= 100 ? 3 : x >= 10 ? 2 : 1;
    const int decimals = std::max(digits - integerDigits, 0);
    Rendering rendering{formatted(x, decimals), x};
    double lead = 0;
    const char* begin = rendering.text.data();
    const char* end = begin + rendering.text.size();
    if (const auto [stop, error] = std::from_chars(begin, end, lead); error == std::errc() && stop == end)
        rendering.lead = lead;
    return rendering;
}

std::string compact(std::int64_t count, int digits) {
    if (count < 1000) return std::to_string(std::max<std::int64_t>(count, 0));
    std::size_t unit = count <= 999'999 ? thousands : count <= 999'999'999 ? millions : billions;
    Rendering rendering = render(count, unit, digits);
    // Billions are the largest unit: a count beyond them reads "1500B".
    if (unit != billions && rendering.lead >= 1000) {
        --unit;
        rendering = render(count, unit, digits);
    }
    std::string text = std::move(rendering.text);
    if (text.find('.') != std::string::npos) {
        while (text.ends_with('0'))
            text.pop_back();
        if (text.ends_with('.')) text.pop_back();
    }
    return text + units[unit].suffix;
}

} // namespace

std::string abbreviated(std::int64_t count) {
    if (count <= 999) return std::to_string(std::max<std::int64_t>(count, 0));
    const auto value = static_cast<double>(count);
    // The unit is chosen by the rounded figure, so that 999,950 reads "1M", never "1000K".
    std::size_t unit = thousands;
    while (unit > billions && std::round(value / units[unit].divisor * 10) >= 10'000)
        --unit;
    return scaled(value, unit);
}

std::vector<std::string> adaptiveCandidates(std::int64_t count) {
    count = std::max<std::int64_t>(count, 0);
    std::vector<std::string> texts{compact(count, 3)};
    std::string shorter = compact(count, 2);
    if (shorter != texts.front()) texts.push_back(std::move(shorter));
    return texts;
}

} // namespace morvane::TokenCount
