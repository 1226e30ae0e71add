/*
 * Keeps settings in a map behind one mutex, which value, set and remove each hold for their whole
 * body.
 */
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

#include <utility>

namespace morvane {

std::optional<SettingsStore::Value> InMemorySettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemorySettingsStore::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    // The std::string key is built only for a new entry; an existing one keeps its key.
    auto it = values_.find(key);
    if (it == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        it->second = std::move(value);
}

void InMemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

} // namespace morvane
