#include "MorvaneCore/GuestBases/MacVMGuestArtifacts.h"

#include <unistd.h>

#include <string>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "MorvaneCore/Process/RunToCompletion.h"

namespace morvane::MacVMGuestArtifacts {

namespace fs = std::filesystem;

namespace {

// Where the development tree keeps what provisioning copies.
const fs::path devProvisionScript = fs::path("guest") / "macvm" / "provision-macos-guest.sh";
const fs::path devAgentBuildScript = fs::path("guest") / "macvm" / "build-vmagent-app.sh";
const fs::path devAgentApp = fs::path("build") / "macvm" / "MorvaneVMAgent.app";
const fs::path devAgentShell = fs::path("build") / "macvm" / "tolm";

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool isExecutableFile(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

fs::path resource(const fs::path& resourcesRoot, std::string_view name) {
    return resourcesRoot / "macvm" / std::string(name);
}

std::optional<fs::path> treeOf(bool searchDevelopmentTree) {
    if (!searchDevelopmentTree) return std::nullopt;
    return devRepoRoot();
}

} // namespace

std::optional<fs::path> devRepoRoot() {
#ifdef MORVANE_SOURCE_DIRECTORY
    fs::path directory = fs::path(MORVANE_SOURCE_DIRECTORY);
    for (int tested = 0; tested < 6 && !directory.empty(); ++tested) {
        if (present(directory / devProvisionScript)) return directory;
        if (directory == directory.parent_path()) break;
        directory = directory.parent_path();
    }
#endif
    return std::nullopt;
}

std::optional<fs::path> resolveVMAgentApp(const fs::path& resourcesRoot,
                                          const std::optional<fs::path>& devTree) {
    if (const fs::path shipped = resource(resourcesRoot, MacVMBootstrapScripts::agentAppName);
        present(shipped))
        return shipped;
    if (!devTree) return std::nullopt;
    const fs::path built = *devTree / devAgentApp;
    if (present(built)) return built;
    // A tree that has not built the agent yet builds it now; a script that cannot be started
    // leaves nothing to find, which the caller reports.
    RunToCompletionSpec spec;
    spec.path = "/bin/bash";
    spec.argv = {"/bin/bash", (*devTree / devAgentBuildScript).string()};
    spec.cwd = devTree->string();
    for (char** entry = environ; entry && *entry; ++entry)
        spec.environment.emplace_back(*entry);
    if (present(*devTree / devAgentBuildScript)) runToCompletion(std::move(spec));
    if (present(built)) return built;
    return std::nullopt;
}

std::optional<fs::path> resolveTolmBinary(const fs::path& resourcesRoot,
                                          const std::optional<fs::path>& devTree) {
    if (const fs::path shipped = resource(resourcesRoot, MacVMBootstrapScripts::agentShellName);
        isExecutableFile(shipped))
        return shipped;
    if (devTree && isExecutableFile(*devTree / devAgentShell)) return *devTree / devAgentShell;
    return std::nullopt;
}

std::optional<fs::path> resolveProvisionScript(const fs::path& resourcesRoot,
                                               const std::optional<fs::path>& devTree) {
    if (const fs::path shipped = resource(resourcesRoot, MacVMBootstrapScripts::provisionScriptName);
        present(shipped))
        return shipped;
    if (devTree && present(*devTree / devProvisionScript)) return *devTree / devProvisionScript;
    return std::nullopt;
}

std::optional<fs::path> resolveVMAgentPlist(const fs::path& agentApp) {
    const fs::path plist = agentApp.parent_path() / std::string(MacVMBootstrapScripts::launchAgentPlistName);
    if (present(plist)) return plist;
    return std::nullopt;
}

std::optional<fs::path> resolveVMAgentApp(const MacVMBaseWorkContext& context, bool searchDevelopmentTree) {
    return resolveVMAgentApp(context.resourcesRoot(), treeOf(searchDevelopmentTree));
}

std::optional<fs::path> resolveTolmBinary(const MacVMBaseWorkContext& context, bool searchDevelopmentTree) {
    return resolveTolmBinary(context.resourcesRoot(), treeOf(searchDevelopmentTree));
}

std::optional<fs::path> resolveProvisionScript(const MacVMBaseWorkContext& context,
                                               bool searchDevelopmentTree) {
    return resolveProvisionScript(context.resourcesRoot(), treeOf(searchDevelopmentTree));
}

} // namespace morvane::MacVMGuestArtifacts
