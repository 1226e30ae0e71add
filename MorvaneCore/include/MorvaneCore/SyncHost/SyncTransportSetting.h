#pragma once

// Which transports the sync host listens on: a set kept under "morvane.sync.transports" (and the
// environment's "MORVANE_SYNC_TRANSPORTS", which wins), with the older single-transport setting
// "morvane.sync.transport" / "MORVANE_SYNC_TRANSPORT" still honoured when no set is given; and
// how the embedded tailnet node is configured. Holds no state: every read goes to the
// environment and settings the caller passes, so a change counts at the next start.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

class SettingsStore;

struct SyncTransportSetting {
    using Environment = std::map<std::string, std::string>;
    using EnabledSet = std::set<SyncTransportHint>;

    static constexpr std::string_view setDefaultsKey = "morvane.sync.transports";
    static constexpr std::string_view setEnvKey = "MORVANE_SYNC_TRANSPORTS";
    static constexpr std::string_view defaultsKey = "morvane.sync.transport";
    static constexpr std::string_view envKey = "MORVANE_SYNC_TRANSPORT";
    // The host's tailnet listener port, and the port clients dial on a host's tailnet address.
    static constexpr std::uint16_t tailnetPort = 43753;
    // This build's release channel, which names the tailnet node and its state folder.
    static constexpr std::string_view releaseChannel = "canary";

    // The environment's set, else the stored set, else the older single setting: `tailnet`
    // there gives {lan, tailnet}, anything else {lan}. A set text that names no transport counts
    // as no set; an environment set that names none also hides the stored set.
    static EnabledSet resolveEnabled(const Environment& environment, const SettingsStore& defaults);
    // The older setting: the environment's value, else the stored text, read as an exact raw
    // transport name; `lan` when absent or not a name.
    static SyncTransportHint resolve(const Environment& environment, const SettingsStore& defaults);
    // Comma-separated names, each trimmed of spaces and tabs; empty entries and words that name
    // no transport (case matters) are skipped. Never fails; may be empty.
    static EnabledSet parseEnabled(std::string_view text);
    // The raw names in the order lan, tailnet, relay, direct, joined by "," without spaces.
    static std::string serializeEnabled(const EnabledSet& enabled);
    // Stores `serializeEnabled(enabled)` as text under "morvane.sync.transports".
    static void saveEnabled(const EnabledSet& enabled, SettingsStore& defaults);

    // `tailnet-canary` inside the application's data folder; not created here.
    static std::filesystem::path stateDirectory();
    // The node named after this computer on the canary channel, in `stateDirectory()`, without
    // an auth key or control server, not ephemeral.
    static TailnetConfig nodeConfig(std::string_view hostName);
};

} // namespace morvane
