#pragma once

// Starting the bootstrap script in a macOS guest that has no agent and no remote login: the
// guest is shown on the application's display surface, the launch command is typed into its
// Terminal, and the shared provisioning folder is watched for "STARTED", "provision.log" and
// "STATUS". Both provisioning passes do this, with the parameters of `MacVMBootstrapWait`.

#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMProvisionStatus.h"
#include "MorvaneCore/Guests/MacVMBaseProgress.h"

namespace morvane {

class MacVMBaseWorkContext;
class MacVMSurfaceHost;

namespace MacVMBootstrapLaunch {

// Types, each input followed by its pause (scaled by `pauseScale`): "esc" (0.8 s),
// "cmd+space" (1.5 s), "Terminal" (1.2 s), "return" (4 s), one blank (0.5 s), the launch
// command, "return". Pauses ignore cancellation. Never throws.
boost::asio::awaitable<void> typeBootstrapLaunch(std::shared_ptr<MacVMSurfaceHost> surface, std::string name,
                                                 double pauseScale = 1.0);

struct MacVMBootstrapWait {
    // The surface's name, also the maintenance name shown in the guest list.
    std::string surfaceName;
    // What the surface is handed to show the guest (`MacVMMachine::surfaceObject`).
    std::any virtualMachine;
    // The shared folder on the host: its "STATUS", "STARTED" and "provision.log" are read.
    std::filesystem::path shareDirectory;
    std::chrono::duration<double> deadline{900};
    std::chrono::duration<double> firstTypingAfter{8};
    std::chrono::duration<double> retypingEvery{25};
    std::chrono::duration<double> pollInterval{1};
    double typingPauseScale = 1.0;
    MacVMBaseProgress::Phase phase = MacVMBaseProgress::Phase::installingAgent;
    std::string activity;
    // The full pass ends at phase `finalizing`; the minimal pass leaves the progress as it is.
    bool finalizeProgressAtEnd = false;
};

// Attaches the surface (visible at once when the user asked to watch), types the launch command
// after the first delay and again every `retypingEvery` until "STARTED" appears, shows the log's
// last line as the progress detail, and returns the parsed "STATUS" once it holds "CODE=", or
// none at the deadline; detaches the surface in both cases. Needs the context's surface host.
// Pauses ignore cancellation. Never throws.
boost::asio::awaitable<std::optional<ProvisionStatusFlags>>
awaitBootstrapStatus(MacVMBaseWorkContext& context, MacVMBootstrapWait wait);

} // namespace MacVMBootstrapLaunch

} // namespace morvane
