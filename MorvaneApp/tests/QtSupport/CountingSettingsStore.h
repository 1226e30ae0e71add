#pragma once

// The user's defaults for a test, with every write recorded, so that a test can tell what a
// view stored and that it stored nothing it should not have.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

class CountingDefaults final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view key, Value value) override {
        writes.push_back(std::string(key));
        inner.set(key, std::move(value));
    }
    void remove(std::string_view key) override {
        writes.push_back(std::string(key));
        inner.remove(key);
    }
    InMemorySettingsStore inner;
    std::vector<std::string> writes;
};

} // namespace morvane::testing
