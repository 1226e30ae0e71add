#pragma once

// What the tests of registering projects start from, the same whether the registry runs in the
// whole store or alone: a source repository to clone, and the defaults new projects take.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane::testing {

// A source repository at `source` on "trunk" with a second branch, and a bare copy of it at `bare`.
inline void makeRegistrationSources(const std::filesystem::path& work, const std::filesystem::path& source,
                                    const std::filesystem::path& bare) {
    const auto git = [](const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
        GitRunner("git").checked(arguments, folder.string());
    };
    std::filesystem::create_directories(source);
    git({"init", "-b", "trunk"}, source);
    git({"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "--allow-empty", "-m", "first"},
        source);
    git({"branch", "feature"}, source);
    git({"clone", "--bare", source.string(), bare.string()}, work);
}

// New projects take a sandbox and a skerrow by default.
inline void turnOnProjectDefaults(SettingsStore& defaults) {
    ContainerServiceSettings::enableService(defaults);
    defaults.set(ContainerServiceSettings::sandboxByDefaultKey, true);
    defaults.set(ContainerServiceSettings::skerrowByDefaultKey, true);
}

// The sandbox a new project takes when sandboxes are on by default.
inline ProjectSandbox defaultSandbox() {
    ProjectSandbox s;
    s.enabled = true;
    s.image = std::nullopt;
    s.idleTimeoutSeconds = 900;
    s.allowHostExec = true;
    s.perSessionContainers = false;
    return s;
}

// The skerrow a new project takes when skerrows are on by default.
inline ProjectSkerrow defaultSkerrow() {
    ProjectSkerrow s;
    s.enabled = true;
    s.trunkBranch = "morvane/trunk";
    s.prelandHook = std::nullopt;
    s.keepWarmIdleSeconds = 4;
    return s;
}

} // namespace morvane::testing
