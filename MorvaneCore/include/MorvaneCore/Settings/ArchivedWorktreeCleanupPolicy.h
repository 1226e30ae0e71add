#pragma once

// How long after a chat was archived the store deletes its git worktree. Each case's raw value
// is its duration in whole seconds, so the settings file holds a plain integer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class ArchivedWorktreeCleanupPolicy {
public:
    enum Case : std::int64_t {
        never = 0,
        afterHour = 3600,
        afterDay = 86400,
        after3Days = 259200,
        afterWeek = 604800,
        afterMonth = 2592000,
    };
    static constexpr std::array<Case, 6> allCases{never,      afterHour, afterDay,
                                                  after3Days, afterWeek, afterMonth};
    static constexpr std::string_view settingsKey = "morvane.archivedWorktreeCleanupPolicy";

    constexpr ArchivedWorktreeCleanupPolicy(Case c) : case_(c) {}

    // The case whose raw value is exactly `rawValue`; none for any other integer.
    static std::optional<ArchivedWorktreeCleanupPolicy> fromRawValue(std::int64_t rawValue);
    // The policy the settings hold: afterDay when nothing is stored or the stored integer names
    // no case; a value that is no integer reads as 0, that is never. Reading never rewrites it.
    static ArchivedWorktreeCleanupPolicy stored(const SettingsStore& settings);

    constexpr Case value() const { return case_; }
    constexpr std::int64_t rawValue() const { return case_; }
    constexpr std::int64_t id() const { return case_; }
    // The store's cleanup interval in seconds; none for never, which turns the sweep off.
    std::optional<double> interval() const;

    friend constexpr bool operator==(ArchivedWorktreeCleanupPolicy, ArchivedWorktreeCleanupPolicy) = default;

private:
    Case case_;
};

} // namespace morvane

template <> struct std::hash<morvane::ArchivedWorktreeCleanupPolicy> {
    std::size_t operator()(morvane::ArchivedWorktreeCleanupPolicy p) const noexcept {
        return std::hash<std::int64_t>()(p.rawValue());
    }
};
