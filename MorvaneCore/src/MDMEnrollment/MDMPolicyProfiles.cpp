#include "MorvaneCore/MDMEnrollment/MDMPolicyProfiles.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "MorvaneCore/MDM/MDMPlist.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

bool policyProfileReadable(const fs::path& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

std::vector<std::uint8_t> policyProfileRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read the MDM policy profile", path,
                                   std::make_error_code(std::errc::io_error));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string* policyProfileString(const MDMPlistDictionary& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.as<std::string>();
}

// Rewrites the agent entries of one services dictionary; the number rewritten.
int policyProfileRewriteServices(MDMPlistDictionary& services, const std::string& requirement) {
    int rewritten = 0;
    for (const std::string_view service : mdmAgentPrivacyServices) {
        const auto found = services.find(std::string(service));
        if (found == services.end()) continue;
        const auto* entries = found->second.as<MDMPlistArray>();
        if (!entries) continue;
        MDMPlistArray updated = *entries;
        for (auto& entry : updated) {
            const auto* fields = entry.as<MDMPlistDictionary>();
            if (!fields) continue;
            const std::string* identifier = policyProfileString(*fields, "Identifier");
            if (!identifier || *identifier != mdmVMAgentIdentifier) continue;
            MDMPlistDictionary changed = *fields;
            changed["CodeRequirement"] = requirement;
            entry = std::move(changed);
            ++rewritten;
        }
        found->second = std::move(updated);
    }
    return rewritten;
}

} // namespace

std::optional<std::array<fs::path, 2>>
builtInMDMPolicyProfileURLs(const std::optional<fs::path>& resourcesRoot,
                            const std::optional<fs::path>& devRepoRoot) {
    std::vector<fs::path> candidates;
    if (resourcesRoot) candidates.push_back(*resourcesRoot / "macvm");
    if (devRepoRoot) candidates.push_back(*devRepoRoot / "guest" / "macvm");
    for (const auto& folder : candidates) {
        const std::array<fs::path, 2> files{folder / mdmPolicyProfileFileNames[0],
                                            folder / mdmPolicyProfileFileNames[1]};
        if (policyProfileReadable(files[0]) && policyProfileReadable(files[1])) return files;
    }
    return std::nullopt;
}

std::optional<std::string> agentCodeRequirement(const SettingsStore& settings) {
    const std::optional<std::string> stored = settings.stringValue(mdmAgentCodeRequirementKey);
    if (!stored) return std::nullopt;
    const auto first = stored->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = stored->find_last_not_of(" \t\r\n");
    return stored->substr(first, last - first + 1);
}

std::vector<std::vector<std::uint8_t>> policyProfiles(const std::vector<std::vector<std::uint8_t>>& profiles,
                                                      const std::string& requirement) {
    int rewritten = 0;
    std::vector<std::vector<std::uint8_t>> result;
    for (const auto& bytes : profiles) {
        MDMPlistDictionary profile = MDMPlist::parse(bytes);
        int here = 0;
        const auto content = profile.find("PayloadContent");
        if (content != profile.end()) {
            if (const auto* payloads = content->second.as<MDMPlistArray>()) {
                MDMPlistArray updated = *payloads;
                for (auto& payload : updated) {
                    const auto* fields = payload.as<MDMPlistDictionary>();
                    if (!fields) continue;
                    const std::string* type = policyProfileString(*fields, "PayloadType");
                    const auto services = fields->find("Services");
                    if (!type || *type != mdmPrivacyPayloadType || services == fields->end() ||
                        !services->second.as<MDMPlistDictionary>())
                        continue;
                    MDMPlistDictionary changed = *fields;
                    MDMPlistDictionary changedServices = *services->second.as<MDMPlistDictionary>();
                    here += policyProfileRewriteServices(changedServices, requirement);
                    changed["Services"] = std::move(changedServices);
                    payload = std::move(changed);
                }
                if (here > 0) content->second = std::move(updated);
            }
        }
        rewritten += here;
        result.push_back(here > 0 ? MDMPlist::serialize(profile) : bytes);
    }
    if (rewritten != 2)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::invalidPolicyProfile,
                                    "expected exactly two VM-agent PPPC entries, rewrote " +
                                        std::to_string(rewritten));
    return result;
}

std::vector<std::string>
configurationProfileIdentifiers(const std::vector<std::vector<std::uint8_t>>& profiles) {
    std::vector<std::string> identifiers;
    int number = 0;
    for (const auto& bytes : profiles) {
        ++number;
        MDMPlistDictionary profile;
        try {
            profile = MDMPlist::parse(bytes);
        } catch (const std::exception& error) {
            throw MDMOrchestrationError(MDMOrchestrationError::Kind::invalidPolicyProfile,
                                        "profile " + std::to_string(number) +
                                            " is not a property-list dictionary: " + error.what());
        }
        const std::string* type = policyProfileString(profile, "PayloadType");
        const std::string* identifier = policyProfileString(profile, "PayloadIdentifier");
        if (!type || *type != "Configuration" || !identifier || identifier->empty())
            throw MDMOrchestrationError(MDMOrchestrationError::Kind::invalidPolicyProfile,
                                        "profile " + std::to_string(number) +
                                            " has no top-level Configuration PayloadIdentifier");
        identifiers.push_back(*identifier);
    }
    return identifiers;
}

std::vector<std::vector<std::uint8_t>>
resolveBuiltInMDMPolicyProfiles(const std::optional<fs::path>& resourcesRoot,
                                const std::optional<fs::path>& devRepoRoot, const fs::path& agentApp,
                                const SettingsStore& settings) {
    const auto files = builtInMDMPolicyProfileURLs(resourcesRoot, devRepoRoot);
    if (!files)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::missingPolicyAssets,
                                    std::vector<std::string>{std::string(mdmPolicyProfileFileNames[0]),
                                                             std::string(mdmPolicyProfileFileNames[1])});
    std::error_code missing;
    if (!fs::is_directory(agentApp, missing))
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::invalidPolicyProfile,
                                    "the staged VM agent is missing: " + agentApp.string());
    const auto requirement = agentCodeRequirement(settings);
    if (!requirement)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::invalidPolicyProfile,
                                    "no code requirement is set for the VM agent (" +
                                        std::string(mdmAgentCodeRequirementKey) +
                                        "): this computer cannot read the agent's signature");
    return policyProfiles({policyProfileRead((*files)[0]), policyProfileRead((*files)[1])}, *requirement);
}

} // namespace morvane
