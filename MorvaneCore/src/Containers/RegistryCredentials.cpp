/*
 * Decides which user name and token, if any, go with an image reference. fromProcess gathers the
 * sources once from the environment, the settings and the GitHub store; registryAuth then splits a
 * reference and answers only for the default image's host. Empty values count as absent
 * throughout, so each lookup falls through to its next source.
 */
#include "MorvaneCore/Containers/RegistryCredentials.h"

#include <algorithm>
#include <cstdlib>

#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> environment(const char* name) {
    // A variable set to the empty string counts as unset.
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string firstPart(std::string_view reference) {
    std::size_t start = 0;
    while (start < reference.size()) {
        // Without a further slash find gives npos, which min turns into the end of the text.
        // Leading slashes make empty parts and are skipped.
        const auto end = std::min(reference.find('/', start), reference.size());
        if (end > start) return std::string(reference.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

} // namespace

RegistryCredentialSources
RegistryCredentialSources::fromProcess(std::optional<std::string> settingsUsername,
                                       std::shared_ptr<const GitHubCredentialStore> gitHub) {
    RegistryCredentialSources sources;
    // The default host follows the default image, so changing that image also changes which
    // registry gets the token.
    sources.defaultHost = firstPart(ProjectSandbox::defaultImage);
    sources.environmentToken = environment("MORVANE_REGISTRY_TOKEN");
    sources.environmentUser = environment("MORVANE_REGISTRY_USER");
    sources.settingsUsername = std::move(settingsUsername);
    sources.gitHub = std::move(gitHub);
    return sources;
}

bool RegistryCredentialSources::isDefaultHost(std::string_view host) const {
    // An empty host matches nothing, even when defaultHost is empty as well.
    return !host.empty() && lowered(host) == lowered(defaultHost);
}

std::optional<std::string> RegistryCredentialSources::defaultHostToken() const {
    if (auto token = nonEmpty(environmentToken)) return token;
    // The store is asked only when the environment gives no token and the default host is marked
    // as GitHub's registry, so a GitHub token is not offered to another kind of registry.
    if (defaultHostIsGitHubRegistry && gitHub)
        if (auto token = nonEmpty(gitHub->loadToken())) return token;
    return std::nullopt;
}

// The order is environment, settings, the account in the reference, then a fixed name for
// references that have no account.
std::string RegistryCredentialSources::userName(std::string_view account) const {
    if (auto user = nonEmpty(environmentUser)) return *user;
    if (auto user = nonEmpty(settingsUsername)) return *user;
    if (!account.empty()) return std::string(account);
    return "x-access-token";
}

std::optional<RegistryAuth> registryAuth(std::string_view reference,
                                         const RegistryCredentialSources& sources) {
    // Parts with the empty ones dropped: the host, then the account.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < reference.size()) {
        const auto end = std::min(reference.find('/', start), reference.size());
        if (end > start) parts.emplace_back(reference.substr(start, end - start));
        start = end + 1;
    }
    // References to any other host get no credentials, which keeps the default registry's token
    // from being sent elsewhere.
    if (parts.empty() || !sources.isDefaultHost(parts[0])) return std::nullopt;
    auto token = sources.defaultHostToken();
    if (!token) return std::nullopt;
    // For host/account/image the account is parts[1]; a reference with a host alone passes an
    // empty account and, with no user configured, ends up with the fixed name.
    return RegistryAuth{sources.userName(parts.size() > 1 ? parts[1] : std::string()), *token};
}

} // namespace morvane
