#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {
// The stored value when it is of kind T; nothing otherwise.
template <class T> std::optional<T> held(const std::optional<SettingsStore::Value>& stored) {
    if (!stored) return std::nullopt;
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
    if (auto i = held<std::int64_t>(stored)) return static_cast<double>(*i);
    return held<double>(stored);
}

std::optional<std::string> SettingsStore::stringValue(std::string_view key) const {
    return held<std::string>(value(key));
}

std::optional<JSONValue> SettingsStore::jsonValue(std::string_view key) const {
    return held<JSONValue>(value(key));
}

} // namespace morvane
