#include "MorvaneCore/Credentials/HeartbeatSchedule.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

bool HeartbeatSettings::isEnabled(const SettingsStore& settings) {
    return settings.boolValue(enabledKey).value_or(true);
}

std::string HeartbeatSchedule::dayKey(std::chrono::system_clock::time_point now) {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

bool HeartbeatSchedule::isDue(const SettingsStore& settings, std::chrono::system_clock::time_point now) {
    const std::optional<std::string> last = settings.stringValue(lastDayKey);
    return !last || *last != dayKey(now);
}

void HeartbeatSchedule::markSent(SettingsStore& settings, std::chrono::system_clock::time_point now) {
    settings.set(lastDayKey, dayKey(now));
}

std::string HeartbeatSchedule::endpoint(const SettingsStore& settings) {
    if (const char* fromEnvironment = std::getenv(std::string(endpointVariable).c_str())) {
        std::string value = text::trimmed(fromEnvironment);
        if (!value.empty()) return value;
    }
    if (const std::optional<std::string> stored = settings.stringValue(endpointKey)) {
        std::string value = text::trimmed(*stored);
        if (!value.empty()) return value;
    }
    return std::string(defaultEndpoint);
}

} // namespace morvane
