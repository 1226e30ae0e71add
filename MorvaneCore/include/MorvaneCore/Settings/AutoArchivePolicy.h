#pragma once

// How long a completed chat may sit idle before the store archives it by itself. Each case's
// raw value is its duration in whole seconds, so the settings file holds a plain integer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class AutoArchivePolicy {
public:
    enum Case : std::int64_t {
        never = 0,
        after30Minutes = 1800,
        afterHour = 3600,
        after3Hours = 10800,
        afterDay = 86400,
        afterWeek = 604800,
    };
    static constexpr std::array<Case, 6> allCases{never,       after30Minutes, afterHour,
                                                  after3Hours, afterDay,       afterWeek};
    static constexpr std::string_view settingsKey = "morvane.autoArchivePolicy";

    constexpr AutoArchivePolicy(Case c) : case_(c) {}

    // The case whose raw value is exactly `rawValue`; none for any other integer.
    static std::optional<AutoArchivePolicy> fromRawValue(std::int64_t rawValue);
    // The policy the settings hold: afterDay when nothing is stored or the stored integer names
    // no case; a value that is no integer reads as 0, that is never. Reading never rewrites it.
    static AutoArchivePolicy stored(const SettingsStore& settings);

    constexpr Case value() const { return case_; }
    constexpr std::int64_t rawValue() const { return case_; }
    constexpr std::int64_t id() const { return case_; }
    // The store's idle interval in seconds; none for never, which turns the sweep off.
    std::optional<double> interval() const;

    friend constexpr bool operator==(AutoArchivePolicy, AutoArchivePolicy) = default;

private:
    Case case_;
};

} // namespace morvane

template <> struct std::hash<morvane::AutoArchivePolicy> {
    std::size_t operator()(morvane::AutoArchivePolicy p) const noexcept {
        return std::hash<std::int64_t>()(p.rawValue());
    }
};
