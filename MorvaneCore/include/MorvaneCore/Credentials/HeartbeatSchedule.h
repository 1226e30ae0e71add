#pragma once

// The install heartbeat's switch, its once-a-day schedule and where it goes. Every read looks at
// the settings (and the environment) when called; none of them fails.

#include <chrono>
#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

class HeartbeatSettings {
public:
    HeartbeatSettings() = delete;

    static constexpr std::string_view enabledKey = "morvane.shareAnonymousUsage";

    // The stored Boolean; on when the key is absent or holds anything else.
    static bool isEnabled(const SettingsStore& settings);
};

class HeartbeatSchedule {
public:
    HeartbeatSchedule() = delete;

    static constexpr std::string_view lastDayKey = "morvane.heartbeat.lastDay";
    // Where heartbeats go: the environment variable when set and not blank, else the setting
    // when it holds non-blank text, else `defaultEndpoint`.
    static constexpr std::string_view endpointKey = "morvane.heartbeat.endpoint";
    static constexpr std::string_view endpointVariable = "MORVANE_HEARTBEAT_ENDPOINT";
    static constexpr std::string_view defaultEndpoint = "https://telemetry.morvane.app/v1/heartbeat";

    // The UTC calendar date of `now`, "%04d-%02d-%02d".
    static std::string dayKey(std::chrono::system_clock::time_point now);
    // No heartbeat was marked on the UTC day of `now`.
    static bool isDue(const SettingsStore& settings, std::chrono::system_clock::time_point now);
    // Marks the UTC day of `now` as sent. Throws when the setting cannot be kept.
    static void markSent(SettingsStore& settings, std::chrono::system_clock::time_point now);
    static std::string endpoint(const SettingsStore& settings);
};

} // namespace morvane
