#pragma once

// The two configuration profiles every macOS base receives through MDM: the guest agent's
// privacy grants (full disk access and network volumes) and the suppressed notifications. They
// ship as files beside the application; the agent's code requirement is written into its
// privacy entries at run time, so a re-signed agent is picked up by the next pass. Pure functions
// over files, bytes and settings.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class SettingsStore;

inline constexpr std::array<std::string_view, 2> mdmPolicyProfileFileNames = {
    "morvane-vmagent-fda.mobileconfig",
    "morvane-suppress-notifications.mobileconfig",
};
inline constexpr std::string_view mdmVMAgentIdentifier = "xyz.ferrowind.morvane.vmagent";
inline constexpr std::string_view mdmPrivacyPayloadType = "com.apple.TCC.configuration-profile-policy";
inline constexpr std::array<std::string_view, 2> mdmAgentPrivacyServices = {"SystemPolicyAllFiles",
                                                                            "SystemPolicyNetworkVolumes"};

// The first folder holding both files readable: "macvm" under `resourcesRoot`, then
// "guest/macvm" under `devRepoRoot`; each when given.
std::optional<std::array<std::filesystem::path, 2>>
builtInMDMPolicyProfileURLs(const std::optional<std::filesystem::path>& resourcesRoot,
                            const std::optional<std::filesystem::path>& devRepoRoot);

// The agent's designated code requirement, as the Mac that signed the agent prints it
// (`codesign -d -r- MorvaneVMAgent.app`). Nothing on this host reads code signatures, so the
// requirement is the user's setting, never one made up here.
inline constexpr std::string_view mdmAgentCodeRequirementKey = "morvane.macvm.agentCodeRequirement";

// The stored requirement without surrounding white space; none when absent, not text or blank.
std::optional<std::string> agentCodeRequirement(const SettingsStore& settings);

// The profiles with `requirement` as "CodeRequirement" of every agent entry under the two
// privacy services; a profile without one passes byte for byte, a rewritten one as XML. Throws
// the parser's error, or `invalidPolicyProfile` unless exactly two entries were rewritten.
std::vector<std::vector<std::uint8_t>> policyProfiles(const std::vector<std::vector<std::uint8_t>>& profiles,
                                                      const std::string& requirement);

// The top-level "PayloadIdentifier" of each profile, in order. Throws `invalidPolicyProfile`.
std::vector<std::string>
configurationProfileIdentifiers(const std::vector<std::vector<std::uint8_t>>& profiles);

// The two profiles ready to queue, with the requirement of `settings`. Throws
// `missingPolicyAssets` naming both files, `invalidPolicyProfile` when `agentApp` is no directory
// or no requirement is set, a read error, or what `policyProfiles` throws.
std::vector<std::vector<std::uint8_t>>
resolveBuiltInMDMPolicyProfiles(const std::optional<std::filesystem::path>& resourcesRoot,
                                const std::optional<std::filesystem::path>& devRepoRoot,
                                const std::filesystem::path& agentApp, const SettingsStore& settings);

} // namespace morvane
