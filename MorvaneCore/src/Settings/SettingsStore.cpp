/*
 * Builds typed reads on top of value(key), which the concrete stores supply. Most answer only when
 * the stored kind matches exactly; doubleValue also takes integers, and textValue turns plain
 * values into text.
 */
#include "MorvaneCore/Settings/SettingsStore.h"

#include <charconv>
#include <cmath>

namespace morvane {

namespace {
// The stored value when it is of kind T; nothing otherwise.
template <class T> std::optional<T> held(const std::optional<SettingsStore::Value>& stored) {
    if (!stored) return std::nullopt;
    // No conversion happens here: a stored 1 is not a bool, and the string "1" is not an integer.
    if (const T* v = std::get_if<T>(&*stored)) return *v;
    return std::nullopt;
}
} // namespace

std::optional<bool> SettingsStore::boolValue(std::string_view key) const {
    return held<bool>(value(key));
}

std::optional<std::int64_t> SettingsStore::integerValue(std::string_view key) const {
    return held<std::int64_t>(value(key));
}

std::optional<double> SettingsStore::doubleValue(std::string_view key) const {
    const auto stored = value(key);
    // An integer is widened, so a stored 3 reads as 3.0; beyond 2^53 the result may be rounded.
    if (auto i = held<std::int64_t>(stored)) return static_cast<double>(*i);
    return held<double>(stored);
}

std::optional<std::string> SettingsStore::stringValue(std::string_view key) const {
    return held<std::string>(value(key));
}

std::optional<std::string> SettingsStore::textValue(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(&*stored)) return *text;
    if (const bool* b = std::get_if<bool>(&*stored)) return std::string(*b ? "true" : "false");
    if (const std::int64_t* i = std::get_if<std::int64_t>(&*stored)) return std::to_string(*i);
    if (const double* d = std::get_if<double>(&*stored)) {
        // NaN and the infinities count as having no text.
        if (!std::isfinite(*d)) return std::nullopt;
        // A whole double is the number the file holds whatever its spelling: 0.0 is 0.
        if (std::trunc(*d) == *d && std::fabs(*d) < 9.0e15)
            return std::to_string(static_cast<std::int64_t>(*d));
        char buffer[32];
        // Shortest text that reads back as the same double: 1.5 gives "1.5" and 1e16 gives
        // "1e+16".
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return std::string(buffer, written.ptr);
    }
    // Only a value held as JSON is left here.
    return std::nullopt;
}

std::optional<JSONValue> SettingsStore::jsonValue(std::string_view key) const {
    return held<JSONValue>(value(key));
}

} // namespace morvane
