#pragma once

// The minimal pass: the first boot of a freshly installed macOS base. It stages the guest
// agent, the agent shell, the launch agent, the account's password and the MDM root with its
// admin trust settings in a shared folder, boots the base, types the launch of the minimal
// bootstrap script into the guest's Terminal and reads back its "STATUS". The guest then has
// password-free sudo, the agent shell as its login shell, the guest agent started as a launch
// agent, automatic login, and (when it could be written) trust in the MDM root.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMProvisionPass.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMBaseWorkContext;

namespace MacVMMinimalAgent {

// The instance label and surface name of the pass.
inline constexpr std::string_view baseMinimalAgentSurfaceName = "base-minimal-agent";
// The full name of the account the platform creates on a declarative first boot.
inline constexpr std::string_view agentAccountFullName = "Morvane Agent";
// The MDM root's file name in the share: the MDM server's own artifact name.
std::string_view minimalAgentCACertName();

// The launch agent staged when none ships beside the agent bundle.
std::string builtInLaunchAgentPlist();

// Runs the pass on `bundle`. `declarativeFirstBoot`: the base was installed just now and its
// account is created on this boot (the first typing then waits longer).
// Throws MacVMError provisionFailed (no surface host, agent bundle or agent shell; the script
// reported a failure, with its log's tail) or agentUnavailable (no "STATUS" by the deadline);
// staging, password, MDM controller, machine and start errors pass through unchanged. The shared
// folder is removed and the maintenance guest cleared on every exit; a started guest is stopped
// or waited for.
boost::asio::awaitable<ProvisionResult> installMinimalAgent(MacVMBaseWorkContext& context, MacVMBundle bundle,
                                                            bool declarativeFirstBoot,
                                                            MacVMProvisionOptions options = {});

} // namespace MacVMMinimalAgent

} // namespace morvane
