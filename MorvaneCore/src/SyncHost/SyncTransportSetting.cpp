/*
 * Works out which transports sync uses, from the environment and the stored settings, and prepares
 * the tailnet node's configuration. resolveEnabled takes the environment's set first, or the
 * stored set if the environment has none, and turns to the older single choice in resolve when the
 * set names no known transport. The sets travel as comma-separated text, written by
 * serializeEnabled and read back by parseEnabled. Both resolvers fall back to the local network,
 * so a caller gets a usable answer from missing or unknown values too.
 */
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"

#include <optional>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transport/TailnetListener.h"

namespace morvane {

static_assert(SyncTransportSetting::tailnetPort == TailnetListener::syncPort,
              "the host listens where clients dial");

namespace {

// A variable that is present but empty counts as found, so it still takes precedence over the
// stored setting.
std::optional<std::string> syncTransportSettingLookup(const SyncTransportSetting::Environment& environment,
                                                      std::string_view key) {
    if (const auto found = environment.find(std::string(key)); found != environment.end())
        return found->second;
    return std::nullopt;
}

// Only spaces and tabs: a line break inside an entry makes it name no transport.
std::string_view syncTransportSettingTrim(std::string_view entry) {
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = entry.find_last_not_of(" \t");
    // For a space, "abc" and a tab, first is 1 and last is 3, which gives the three characters
    // from index 1.
    return entry.substr(first, last - first + 1);
}

} // namespace

// Unknown and blank entries are dropped without an error and repeats collapse in the set, so the
// result can be empty.
SyncTransportSetting::EnabledSet SyncTransportSetting::parseEnabled(std::string_view text) {
    EnabledSet enabled;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view entry = syncTransportSettingTrim(text.substr(0, comma));
        if (auto transport = enumFromRaw<SyncTransportHint>(entry)) enabled.insert(*transport);
        if (comma == std::string_view::npos) break;
        // Drops the entry and its comma: "a,b" has the comma at 1, so two characters go and "b"
        // remains.
        text.remove_prefix(comma + 1);
    }
    return enabled;
}

std::string SyncTransportSetting::serializeEnabled(const EnabledSet& enabled) {
    std::string text;
    // Walks the enum's own order, so equal sets give the same text.
    for (const SyncTransportHint transport : allCases<SyncTransportHint>()) {
        if (!enabled.contains(transport)) continue;
        if (!text.empty()) text.push_back(',');
        text.append(rawValue(transport));
    }
    return text;
}

void SyncTransportSetting::saveEnabled(const EnabledSet& enabled, SettingsStore& defaults) {
    defaults.set(setDefaultsKey, serializeEnabled(enabled));
}

// The environment hides the stored value even when it names no known transport; the result is then
// lan, not the stored choice.
SyncTransportHint SyncTransportSetting::resolve(const Environment& environment,
                                                const SettingsStore& defaults) {
    std::optional<std::string> candidate = syncTransportSettingLookup(environment, envKey);
    if (!candidate) candidate = defaults.stringValue(defaultsKey);
    if (!candidate) return SyncTransportHint::lan;
    return enumFromRaw<SyncTransportHint>(*candidate).value_or(SyncTransportHint::lan);
}

SyncTransportSetting::EnabledSet SyncTransportSetting::resolveEnabled(const Environment& environment,
                                                                      const SettingsStore& defaults) {
    if (const auto fromEnvironment = syncTransportSettingLookup(environment, setEnvKey)) {
        // An environment set that names nothing still overrides the stored set: only the older
        // setting is left to decide.
        if (EnabledSet enabled = parseEnabled(*fromEnvironment); !enabled.empty()) return enabled;
    } else if (const auto stored = defaults.stringValue(setDefaultsKey)) {
        if (EnabledSet enabled = parseEnabled(*stored); !enabled.empty()) return enabled;
    }
    // The older setting names one transport, but tailnet there adds to the local network and does
    // not replace it.
    if (resolve(environment, defaults) == SyncTransportHint::tailnet)
        return {SyncTransportHint::lan, SyncTransportHint::tailnet};
    return {SyncTransportHint::lan};
}

std::filesystem::path SyncTransportSetting::stateDirectory() {
    // The data folder already is the application's own ("…/Morvane").
    return applicationSupportDirectory() / ("tailnet-" + std::string(releaseChannel));
}

TailnetConfig SyncTransportSetting::nodeConfig(std::string_view hostName) {
    TailnetConfig config;
    // The release channel goes into both the node name and the state directory, so builds of
    // different channels keep separate node state.
    config.hostName = TailnetConfig::nodeName(hostName, releaseChannel);
    config.stateDirectory = stateDirectory();
    config.authKey = std::nullopt;
    config.controlURL = std::nullopt;
    config.ephemeral = false;
    return config;
}

} // namespace morvane
