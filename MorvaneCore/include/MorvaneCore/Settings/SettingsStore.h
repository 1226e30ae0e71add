#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The engine's settings: one key per setting, all under "morvane.", read at the moment of use
// (nothing caches them), so a change applies to the next chat, container or guest that reads
// it. Values keep their type, because the reading rules of several settings depend on it (a
// number stored as text is not a number). The store is passed explicitly to whatever reads it;
// there is no global instance.
class SettingsStore {
public:
    // A stored value: a boolean, an integer, a floating-point number, text, or a list or
    // dictionary (held as JSON).
    using Value = std::variant<bool, std::int64_t, double, std::string, JSONValue>;

    virtual ~SettingsStore() = default;

    virtual std::optional<Value> value(std::string_view key) const = 0;
    // Raises when the value could not be kept (a store on disk that cannot write it), so that a
    // write that returns has been kept.
    virtual void set(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Typed reads. Each gives nothing when the key is absent or holds a value of another kind.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    // An integer reads as a double too.
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    // The value as a setting read as text sees it: text as it is, a Boolean as "true" or "false",
    // an integer, or a double with a whole value, in decimal digits, any other double in its
    // shortest round-trip spelling. Nothing for an absent key or a list, dictionary or null, so
    // that a switch written as false or 0 reads as the false or 0 it holds.
    std::optional<std::string> textValue(std::string_view key) const;
    std::optional<JSONValue> jsonValue(std::string_view key) const;
};

} // namespace morvane
