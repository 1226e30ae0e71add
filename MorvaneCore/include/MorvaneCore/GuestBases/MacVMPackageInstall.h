#pragma once

// The catalogue's package installer run in macOS guests: in one running guest, or in the base
// so that every guest cloned from it afterwards has the packages.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseInstallRuns.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"

namespace morvane {

class MacVMBaseWorkContext;
class MacVMHostEngine;

// Runs the installer of `packageIDs` (`MacVMPackage::installShell`) through the agent behind
// `channel`, its standard input closed at once, and returns the ids its output confirmed
// (`MacVMPackage::installedIDs` of the first 64 KiB of standard output). Empty, without
// contacting the guest, when the selection has no installer. Throws MacVMError
// appInstallFailed: the agentUnavailable sentence when no exec channel opens within 10 seconds;
// "installing packages into \"<label>\": " and the guest's standard error (or "guest exit <n>")
// when the installer exits with another status than 0. No time bound.
boost::asio::awaitable<std::vector<std::string>>
installPackages(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                std::vector<std::string> packageIDs);

// The body of `installPackages`: runs `installer` (a script printing the catalogue's success
// markers) and reads the confirmed ids from its output.
boost::asio::awaitable<std::vector<std::string>>
runPackageInstaller(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                    std::string installer);

// The same in the running guest registered as `name`; MacVMError notRunning when it is not.
boost::asio::awaitable<std::vector<std::string>> installPackages(MacVMHostEngine& engine, std::string name,
                                                                 std::vector<std::string> packageIDs);

// The base install run of the packages: empty at once (before the busy guard) when the
// selection has no installer; else the installer on the booted base under the label "base",
// and the confirmed ids recorded in the base status.
boost::asio::awaitable<std::vector<std::string>> installPackagesIntoBase(MacVMBaseWorkContext& context,
                                                                         MacVMBaseInstallHooks hooks,
                                                                         std::vector<std::string> packageIDs);

} // namespace morvane
