#pragma once

// The files shipped beside the application that provisioning copies into macOS guests, looked
// up under the resources folder ("macvm/MorvaneVMAgent.app", "macvm/tolm",
// "macvm/provision-macos-guest.sh") and, in a development build, in the source tree it was
// built from (the built agent bundle and agent shell under "build/macvm/", the provisioner
// script at "guest/macvm/provision-macos-guest.sh", by which the tree is recognised).

#include <filesystem>
#include <optional>

namespace morvane {

class MacVMBaseWorkContext;

namespace MacVMGuestArtifacts {

// The root of the source tree this program was built from, when it is on this machine; always
// none in a release build.
std::optional<std::filesystem::path> devRepoRoot();

// Each looks in `resourcesRoot` first, then in `devTree` when one is given.
// The guest agent bundle. When the tree has not built it, its build script
// ("guest/macvm/build-vmagent-app.sh") is run once, blocking, and its product taken if it then
// exists.
std::optional<std::filesystem::path> resolveVMAgentApp(const std::filesystem::path& resourcesRoot,
                                                       const std::optional<std::filesystem::path>& devTree);
// The agent shell; only an executable file counts.
std::optional<std::filesystem::path> resolveTolmBinary(const std::filesystem::path& resourcesRoot,
                                                       const std::optional<std::filesystem::path>& devTree);
// The full pass's provisioner script.
std::optional<std::filesystem::path>
resolveProvisionScript(const std::filesystem::path& resourcesRoot,
                       const std::optional<std::filesystem::path>& devTree);
// "xyz.ferrowind.morvane.vmagent.plist" in the folder holding the agent bundle, when it exists.
std::optional<std::filesystem::path> resolveVMAgentPlist(const std::filesystem::path& agentApp);

// The same under the context's resources root, and the development tree when `searchDevelopmentTree`.
std::optional<std::filesystem::path> resolveVMAgentApp(const MacVMBaseWorkContext& context,
                                                       bool searchDevelopmentTree = true);
std::optional<std::filesystem::path> resolveTolmBinary(const MacVMBaseWorkContext& context,
                                                       bool searchDevelopmentTree = true);
std::optional<std::filesystem::path> resolveProvisionScript(const MacVMBaseWorkContext& context,
                                                            bool searchDevelopmentTree = true);

} // namespace MacVMGuestArtifacts

} // namespace morvane
