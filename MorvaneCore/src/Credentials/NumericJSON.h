#pragma once

// Numbers that the vendors' and the tools' JSON carry either as numbers or as texts
// ("expires_in": "3600", "expiresAt": "1767225600000"), read the same way everywhere.

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::credentials {

// The number a text holds when it reads in full as one ("12.5", "1e3", "+7"); nothing for
// anything else, white space and trailing characters included. Like a JSON number it is finite:
// an expiry of "inf" would make a login look fresh for ever.
inline std::optional<double> numberFromText(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A JSON number as a double (an integer too large for one exactly becomes the nearest), or a
// string that reads in full as a number.
inline std::optional<double> numberOrNumericText(const JSONValue* value) {
    if (!value) return std::nullopt;
    if (auto number = value->numberValue()) return number;
    if (const std::string* text = value->stringValue()) return numberFromText(*text);
    return std::nullopt;
}

} // namespace morvane::credentials
