#pragma once

// Shorthands the record tests share: JSON written as text, and CBOR trees taken apart, edited
// and read back through their bytes as a peer's message would be.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

inline JSONValue parse(std::string_view text) {
    return JSONValue::parse(text);
}

inline std::set<std::string> keysOf(const CBORValue& tree) {
    std::set<std::string> keys;
    for (const auto& [key, value] : *tree.mapValue())
        keys.insert(*key.textValue());
    return keys;
}

// The tree with `key` taken out, or set to `value` when one is given.
inline CBORValue with(CBORValue tree, const std::string& key, std::optional<CBORValue> value) {
    CBORMap& pairs = *tree.mutableMap();
    std::erase_if(pairs, [&](const auto& pair) { return *pair.first.textValue() == key; });
    if (value) pairs.emplace_back(CBORValue(key), std::move(*value));
    return tree;
}

template <class T> T throughBytes(const CBORValue& tree) {
    CBORBytes bytes;
    tree.write(bytes);
    return CBORDecoder().decode<T>(bytes);
}

} // namespace morvane
