#pragma once

// The GitHub access the user configured, as the git runs of the worktree manager, the cloner and
// the trunk take it: each run and each commit reads the settings and the stored secrets afresh,
// so a change in the settings window applies to the next run without a restart.

#include <memory>

#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane {

class Keychain;
class SettingsStore;

// `settings` must outlive what is returned; a null keychain gives the runs no secrets. Commits
// that get no signing options follow `fallback`.
ProjectCloner::Credentials gitHubGitCredentials(const SettingsStore& settings,
                                                std::shared_ptr<Keychain> keychain,
                                                GitHubCredentialProvisioner::UnsignedFallback fallback);

} // namespace morvane
