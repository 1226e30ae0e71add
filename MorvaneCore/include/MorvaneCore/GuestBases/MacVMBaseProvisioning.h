#pragma once

// Turning a freshly installed macOS base into a published one: four boots of the base, one after
// the other (the minimal pass, the MDM policy pass, the full pass and the network-volume
// consent pass), the status recorded in the bundle's "bundle.json" after each, and the recipe
// stamp only when all passed and the bundle holds its MDM state.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMProvisionPass.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"

namespace morvane {

class MacVMBaseWorkContext;

namespace MacVMBaseProvisioning {

// The instance label and surface name of the full pass.
inline constexpr std::string_view baseProvisionSurfaceName = "base-provision";
inline constexpr std::string_view provisionActivity = "Provisioning…";
// The MDM policy pass must leave this many profiles installed.
inline constexpr std::int64_t requiredPolicyProfiles = 2;

// The passes of a finalization. The MDM policy pass and the consent pass are given by their
// owners; an empty `minimalPass` or `fullPass` runs `MacVMMinimalAgent::installMinimalAgent` or
// `provisionBase` with the finalization's options.
struct MacVMProvisionPasses {
    std::function<boost::asio::awaitable<MDMOutcome>(MacVMBundle bundle)> mdmPolicyPass;
    std::function<boost::asio::awaitable<void>(MacVMBundle bundle)> networkVolumesConsentPass;
    std::function<boost::asio::awaitable<ProvisionResult>(MacVMBundle bundle, bool declarativeFirstBoot)>
        minimalPass;
    std::function<boost::asio::awaitable<ProvisionResult>(
        MacVMBundle bundle, std::vector<std::string> carryApps, std::vector<std::string> carryPackages)>
        fullPass;
};

// The full pass: stages the shipped provisioner, the password, the guest agent (with its launch
// agent when one ships), the agent shell, the user's applications (settings plus `carryAppPaths`,
// existing bundles only, one per name) and the package script (settings plus
// `carryPackageIDs`, installable catalogue ids only), boots the base, types the launch of the
// full bootstrap script and reads its "STATUS".
// Throws MacVMError provisionFailed (a missing artifact or surface host, a failed start, a
// failed provisioner with its log's tail) or agentUnavailable (no "STATUS" by the deadline);
// staging, password and machine errors pass through unchanged. The shared folder is removed
// and the maintenance guest cleared on every exit.
boost::asio::awaitable<ProvisionResult> provisionBase(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                      std::vector<std::string> carryAppPaths,
                                                      std::vector<std::string> carryPackageIDs,
                                                      MacVMProvisionOptions options = {});

// Runs the four passes over `bundle`, starting from the status `base` read before, writes the
// status after each (unless the work was cancelled) and stamps the recipe
// (`MacVMBaseBuilder::macOSProvisioningRecipe`) at the end; the
// progress ends at `ready`. Throws MacVMError provisionFailed naming the pass that failed, and
// clears the progress first.
boost::asio::awaitable<void> provisionAndFinalize(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                  MacVMBaseStatus base, bool declarativeFirstBoot,
                                                  std::vector<std::string> carryAppPaths,
                                                  std::vector<std::string> carryPackageIDs,
                                                  MacVMProvisionPasses passes,
                                                  MacVMProvisionOptions options = {});

} // namespace MacVMBaseProvisioning

} // namespace morvane
