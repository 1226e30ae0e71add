/*
 * Makes the two callbacks through which a cloner gets its host and commit credentials, reading the
 * configuration again on every call, so that a callback kept for long follows later changes to the
 * settings.
 */
#include "MorvaneCore/AppStore/GitHubGitCredentials.h"

#include <utility>

#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"

namespace morvane {

ProjectCloner::Credentials gitHubGitCredentials(const SettingsStore& settings,
                                                std::shared_ptr<Keychain> keychain,
                                                GitHubCredentialProvisioner::UnsignedFallback fallback) {
    ProjectCloner::Credentials credentials;
    // `settings` is captured by reference and has to outlive the returned callbacks; the keychain
    // is shared with them.
    credentials.host = [&settings, keychain] {
        GitHubCredentialProvisioner::Provision provision = GitHubCredentialProvisioner::provisionHost(
            GitHubCredentialConfig::current(settings, GitHubCredentialStore(keychain)));
        ProjectCloner::HostCredentials host;
        for (auto& [name, value] : provision.env)
            host.env[name] = std::move(value);
        // Handed to the caller, not run here: the provisioned environment is still to be used.
        host.cleanup = std::move(provision.cleanup);
        return host;
    };
    credentials.commit = [&settings, keychain, fallback] {
        const GitHubCredentialConfig config =
            GitHubCredentialConfig::current(settings, GitHubCredentialStore(keychain));
        GitHubCredentialProvisioner::CommitProvision provision =
            GitHubCredentialProvisioner::commitConfig(config, fallback);
        ProjectCloner::CommitCredentials commit;
        // Without a configured identity, `commit.identity` keeps its default, while flags and
        // environment are still filled in.
        if (const std::optional<GitHubCommitIdentity> identity = config.commitIdentity())
            commit.identity = ProjectCloner::CommitIdentity{identity->name, identity->email};
        commit.flags = std::move(provision.flags);
        for (auto& [name, value] : provision.env)
            commit.env[name] = std::move(value);
        commit.cleanup = std::move(provision.cleanup);
        return commit;
    };
    return credentials;
}

} // namespace morvane
