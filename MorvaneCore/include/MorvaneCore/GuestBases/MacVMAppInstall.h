#pragma once

// Application bundles copied from the host into macOS guests: one gzip tar stream made by the
// host's archiver and unpacked in the guest's "/Applications" through one command of the
// guest agent, its archive carried as the command's standard input. Nothing is staged on disk
// on either side.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseInstallRuns.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMBaseWorkContext;

// What one copy sends: the bundles' last path components, each once in the order of first
// appearance, and for each the path that supplies it (the last path with that component).
struct MacVMAppCopyPlan {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> sources; // name, host path; in `names` order
};
MacVMAppCopyPlan appCopyPlan(const std::vector<std::string>& existingBundles);

// The host archiver's arguments after the program: "-c -z -f -", then "-C <folder> <name>"
// for each bundle.
std::vector<std::string> appArchiverArguments(const MacVMAppCopyPlan& plan);

// The guest script: every named bundle's old copy removed from `destination`, the archive on
// standard input unpacked there with its permissions, the quarantine mark dropped. The names
// and the destination are single-quoted.
std::string appUnpackScript(const std::vector<std::string>& names,
                            std::string_view destination = "/Applications");

// Tunables of one copy; the defaults are the product's.
struct MacVMAppCopyOptions {
    std::string archiver = "/usr/bin/tar";
    // The guest folder the bundles are unpacked into.
    std::string destination = "/Applications";
    // From the start of the stream to its last byte.
    double streamSeconds = 1800;
};

// Copies the existing bundles among `appPaths` into the guest behind `channel`; returns the
// installed names (empty, without starting the archiver or contacting the guest, when none
// exists). Throws MacVMError appInstallFailed: "could not read the app bundles on the host: …"
// when the archiver cannot start; the agentUnavailable sentence when no exec channel opens
// within 10 seconds; "into \"<label>\": " and the guest's standard error (or "guest exit <n>")
// when the stream stopped early or the guest command or the archiver failed.
boost::asio::awaitable<std::vector<std::string>> installApps(std::shared_ptr<const MacVMGuestChannel> channel,
                                                             std::string label,
                                                             std::vector<std::string> appPaths,
                                                             MacVMAppCopyOptions options = {});

// The same into the running guest registered as `name`; MacVMError notRunning when it is not.
boost::asio::awaitable<std::vector<std::string>> installApps(MacVMHostEngine& engine, std::string name,
                                                             std::vector<std::string> appPaths);

// The base install run of the applications: the existing bundles copied into the booted base
// under the label "base" and recorded by their host paths.
boost::asio::awaitable<std::vector<std::string>> installAppsIntoBase(MacVMBaseWorkContext& context,
                                                                     MacVMBaseInstallHooks hooks,
                                                                     std::vector<std::string> appPaths,
                                                                     MacVMAppCopyOptions options = {});

// Adds the list to the base status's "installedAppPaths" / "installedPackageIDs" (ordered
// union), read afresh from the bundle. An empty list, or a force-cancel, writes nothing; every
// error is ignored.
void recordBaseInstalledApps(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                             const std::vector<std::string>& appPaths);
void recordBaseInstalledPackages(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                 const std::vector<std::string>& packageIDs);

} // namespace morvane
