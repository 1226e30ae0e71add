#pragma once

// The two configuration profiles every macOS base receives through MDM: the guest agent's
// privacy grants (full disk access and network volumes) and the suppressed notifications. They
// ship as files beside the application; the agent's code requirement is written into its
// privacy entries at run time, so a rebuilt agent is picked up by the next pass. Pure functions
// over files and bytes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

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

// The code requirement of the staged agent bundle. Nothing on this host signs code, so the
// requirement names the agent's identifier; none when `agentApp` is no directory.
std::optional<std::string> designatedRequirement(const std::filesystem::path& agentApp);

// The profiles with `requirement` as "CodeRequirement" of every agent entry under the two
// privacy services; a profile without one passes byte for byte, a rewritten one as XML. Throws
// the parser's error, or `invalidPolicyProfile` unless exactly two entries were rewritten.
std::vector<std::vector<std::uint8_t>> policyProfiles(const std::vector<std::vector<std::uint8_t>>& profiles,
                                                      const std::string& requirement);

// The top-level "PayloadIdentifier" of each profile, in order. Throws `invalidPolicyProfile`.
std::vector<std::string>
configurationProfileIdentifiers(const std::vector<std::vector<std::uint8_t>>& profiles);

// The two profiles ready to queue. Throws `missingPolicyAssets` naming both files,
// `invalidPolicyProfile` when the agent's requirement cannot be derived, a read error, or what
// `policyProfiles` throws.
std::vector<std::vector<std::uint8_t>>
resolveBuiltInMDMPolicyProfiles(const std::optional<std::filesystem::path>& resourcesRoot,
                                const std::optional<std::filesystem::path>& devRepoRoot,
                                const std::filesystem::path& agentApp);

} // namespace morvane
