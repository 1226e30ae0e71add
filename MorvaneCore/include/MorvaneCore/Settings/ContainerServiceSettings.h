#pragma once

// The settings of the Linux-container service, and the reading rules that every settings
// namespace of the engine shares. Each getter takes the store to read; nothing is cached, so
// every call reads the store anew and a change applies to the next reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// How agents in the control container sign in with their vendor.
MORVANE_ENUM(ControlAuthMode, oauth, apiKey)

// How tightly the memory of container virtual machines is ballooned.
MORVANE_ENUM(MemoryManagementLevel, conservative, balanced, aggressive)

// How the container engine sizes a virtual machine's memory balloon.
struct BalloonPolicy {
    bool enabled = false;
    double headroom = 1;               // factor applied to the guest's working set
    std::uint64_t reserveBytes = 0;    // added to the working set
    std::uint64_t floorBytes = 0;      // lowest target
    std::uint64_t cadenceSeconds = 0;  // sleep of the engine's balloon loop between adjustments
    std::uint64_t hysteresisBytes = 0; // handed to the balloon with each new target

    // The larger of the scaled and the padded working set, at least the floor and at most the
    // ceiling; every step saturates instead of wrapping.
    std::uint64_t target(std::uint64_t workingSetBytes, std::uint64_t ceilingBytes) const;
};
BOOST_DESCRIBE_STRUCT(BalloonPolicy, (),
                      (enabled, headroom, reserveBytes, floorBytes, cadenceSeconds, hysteresisBytes))

// The raw value with its first letter capitalised: "Conservative", "Balanced", "Aggressive".
std::string_view label(MemoryManagementLevel level);
// The level's balloon policy, always enabled.
BalloonPolicy policy(MemoryManagementLevel level);

namespace ContainerServiceSettings {

// ---------------------------------------------------------------------------------------------
// Reading rules, shared by every settings namespace.

// The store's Boolean reading: a Boolean as it is, a number as "not zero"; anything else
// (text included), or nothing stored, reads false.
bool readBoolean(const SettingsStore& store, std::string_view key);
// True when nothing is stored; otherwise readBoolean.
bool readBooleanDefaultTrue(const SettingsStore& store, std::string_view key);
// The stored value when it is a Boolean, a stored number 0 or 1 counting as one; any other
// value, or nothing stored, gives true.
bool readBooleanStoredOrTrue(const SettingsStore& store, std::string_view key);
// The store's integer reading: an integer as it is, a double truncated toward zero (saturating
// at the 64-bit range), a Boolean as 0 or 1; text (even "12") and nothing stored read 0.
std::int64_t readInteger(const SettingsStore& store, std::string_view key);
// The stored text trimmed of white space and newlines; none when nothing (or no text) is stored
// or nothing is left.
std::optional<std::string> readString(const SettingsStore& store, std::string_view key);
// The case whose raw value is exactly the stored text (letter case included); `fallback` for
// any other text, any other kind of value, or nothing stored.
template <CodedEnum E> E readChoice(const SettingsStore& store, std::string_view key, E fallback) {
    const auto stored = store.stringValue(key);
    if (!stored) return fallback;
    return enumFromRaw<E>(*stored).value_or(fallback);
}

// ---------------------------------------------------------------------------------------------
// Keys

inline constexpr std::string_view serviceEnabledKey = "morvane.container.serviceEnabled";
inline constexpr std::string_view sandboxByDefaultKey = "morvane.container.sandboxByDefault";
inline constexpr std::string_view controlByDefaultKey = "morvane.container.controlByDefault";
inline constexpr std::string_view skerrowByDefaultKey = "morvane.container.skerrowByDefault";
inline constexpr std::string_view controlContainerCPUsKey = "morvane.container.control.cpus";
inline constexpr std::string_view controlContainerMemoryGiBKey = "morvane.container.control.memoryGiB";
inline constexpr std::string_view controlPerSessionMemoryGiBKey =
    "morvane.container.control.perSessionMemoryGiB";
inline constexpr std::string_view sessionContainerCPUsKey = "morvane.container.session.cpus";
inline constexpr std::string_view sessionContainerMemoryGiBKey = "morvane.container.session.memoryGiB";
inline constexpr std::string_view registryUsernameKey = "morvane.container.registry.username";
inline constexpr std::string_view controlAuthModeKey = "morvane.container.control.authMode";
inline constexpr std::string_view codexControlAuthModeKey = "morvane.container.control.codex.authMode";
inline constexpr std::string_view splitControlContainersByBackendKey =
    "morvane.container.control.splitByBackend";
inline constexpr std::string_view commandTracingEnabledKey = "morvane.container.commandTracing";
inline constexpr std::string_view legacyShellKey = "morvane.container.legacyShell";
inline constexpr std::string_view claudeTokenProxyEnabledKey = "morvane.claude.tokenProxy";
inline constexpr std::string_view autoCheckImageUpdatesKey = "morvane.container.autoCheckImageUpdates";
inline constexpr std::string_view memoryManagementKey = "morvane.container.memoryManagement";
inline constexpr std::string_view agentContainersEnabledKey = "morvane.container.agentContainersEnabled";
inline constexpr std::string_view hostExecEnabledKey = "morvane.container.hostExecEnabled";
// Read by the store at start-up: until it is true, the service is turned on when repositories
// already lie in the Control folder, and then it is written true.
inline constexpr std::string_view didCompleteFirstLaunchKey = "morvane.firstLaunchCompleted";

inline constexpr std::int64_t defaultContainerCPUs = 4;
inline constexpr std::int64_t defaultContainerMemoryGiB = 4;
inline constexpr std::int64_t defaultControlContainerCPUs = 8;
inline constexpr std::int64_t defaultControlContainerMemoryGiB = 8;

// ---------------------------------------------------------------------------------------------
// Getters. The ones marked "service on" are false while serviceEnabled is false, without
// reading their own key.

// The Linux-container service as a whole.
bool serviceEnabled(const SettingsStore& store);
// Service on: new projects get enabled sandbox settings.
bool sandboxByDefault(const SettingsStore& store);
// Service on: new projects are created as Control projects.
bool controlByDefault(const SettingsStore& store);
// Service on: new projects get enabled trunk settings.
bool skerrowByDefault(const SettingsStore& store);
// CPUs of a shared control container; below 1 gives 8.
std::int64_t controlContainerCPUs(const SettingsStore& store);
// GiB of a shared control container; below 1 gives what the machine's memory recommends.
std::int64_t controlContainerMemoryGiB(const SettingsStore& store);
// The same, for a machine with `physicalBytes` of memory.
std::int64_t controlContainerMemoryGiB(const SettingsStore& store, std::uint64_t physicalBytes);
// GiB limit of each process a chat starts in a shared control container; 0 (also for negative
// values) means no limit.
std::int64_t controlPerSessionMemoryGiB(const SettingsStore& store);
// CPUs of a per-session container; below 1 gives 4.
std::int64_t sessionContainerCPUs(const SettingsStore& store);
// GiB of a per-session container; below 1 gives 4.
std::int64_t sessionContainerMemoryGiB(const SettingsStore& store);
// User name for the container registry.
std::optional<std::string> registryUsername(const SettingsStore& store);
// Sign-in of the Claude agent in the control container; oauth unless "apiKey" is stored.
ControlAuthMode controlAuthMode(const SettingsStore& store);
// Sign-in of the Codex agent in the control container; oauth unless "apiKey" is stored.
ControlAuthMode codexControlAuthMode(const SettingsStore& store);
// One control container per agent backend instead of one for all.
bool splitControlContainersByBackend(const SettingsStore& store);
// Command tracing in sandbox shells.
bool commandTracingEnabled(const SettingsStore& store);
// Sandboxes run commands through the legacy shell instead of the agent shell.
bool legacyShell(const SettingsStore& store);
// The Claude agent in containers reaches its vendor through the token proxy.
bool claudeTokenProxyEnabled(const SettingsStore& store);
// Automatic checks for newer container images; true when nothing is stored.
bool autoCheckImageUpdates(const SettingsStore& store);
// Balloon policy of container virtual machines; conservative unless another level is stored.
MemoryManagementLevel memoryManagement(const SettingsStore& store);
// Service on: agents may run containers of their own; true unless a Boolean false is stored.
bool agentContainersEnabled(const SettingsStore& store);
// Service on: sandboxed agents may run commands on the host; true unless a Boolean false is
// stored.
bool hostExecEnabled(const SettingsStore& store);

// Writes true under serviceEnabledKey.
void enableService(SettingsStore& store);

// Whole GiB in `physicalBytes` (the byte count shifted right by 30), or 8 when that is 0.
std::int64_t recommendedControlContainerMemoryGiB(std::uint64_t physicalBytes);

} // namespace ContainerServiceSettings

} // namespace morvane
