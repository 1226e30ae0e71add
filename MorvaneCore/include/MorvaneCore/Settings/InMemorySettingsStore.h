#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

// Settings held in memory only, for tests and for callers that want a store of their own that
// nothing else sees. Safe to use from several threads at once.
class InMemorySettingsStore final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

} // namespace morvane
