#pragma once

// Which credentials a registry request may carry. Tokens go to the default registry host only
// (the host of `ProjectSandbox::defaultImage`): a reference on any other host is fetched
// anonymously unless its caller hands a token for it explicitly.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Containers/ContainerImageStore.h"

namespace morvane {

class GitHubCredentialStore;

struct RegistryCredentialSources {
    // The host of the default agent image.
    std::string defaultHost;
    // Whether that host is GitHub's container registry, the only one the stored GitHub token is
    // offered to.
    bool defaultHostIsGitHubRegistry = false;
    std::optional<std::string> environmentToken; // MORVANE_REGISTRY_TOKEN
    std::optional<std::string> environmentUser;  // MORVANE_REGISTRY_USER
    std::optional<std::string> settingsUsername; // the container settings' registry user name
    std::shared_ptr<const GitHubCredentialStore> gitHub;

    // The application's: the default image's host (not GitHub's registry), the process
    // environment as it is now, the given settings value and token store.
    static RegistryCredentialSources fromProcess(std::optional<std::string> settingsUsername,
                                                 std::shared_ptr<const GitHubCredentialStore> gitHub);

    // Whether `host` is the default registry host (host names compare without letter case).
    bool isDefaultHost(std::string_view host) const;
    // The token the default host gets: the environment's, else the stored GitHub token when the
    // default host is GitHub's registry; empty values count as none.
    std::optional<std::string> defaultHostToken() const;
    // The user name for Basic credentials: the environment's, else the settings', else
    // `account` when not empty, else "x-access-token".
    std::string userName(std::string_view account) const;
};

// Credentials for pulls and digest queries of `reference`: basic credentials for the default
// host when a token exists, none for every other host.
std::optional<RegistryAuth> registryAuth(std::string_view reference,
                                         const RegistryCredentialSources& sources);

} // namespace morvane
