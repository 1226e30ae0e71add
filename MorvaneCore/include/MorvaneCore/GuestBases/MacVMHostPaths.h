#pragma once

// Shared host folders made reachable inside a booted guest at the path they have on the host
// (or, on macOS, at an explicit guest path): a script generated from the guest's mounts and
// run through the guest agent once it answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMSpec.h"

namespace morvane {

class MacVMHostEngine;

// Where a macOS guest sees every share that has no device of its own: "<root>/<name>".
inline constexpr std::string_view macOSShareRoot = "/Volumes/My Shared Files";
// Where a Linux guest sees its shares: "<root>/<name>", one folder per share (the guest's
// start-up mounts each share's own device there).
inline constexpr std::string_view linuxShareRoot = "/mnt/morvane";
// The Linux guest's root-owned helper that binds "<linuxShareRoot>/<name>" at a target,
// `bind-share NAME TARGET`, which the guest's user may run through sudo; it refuses a name that is
// not one mounted share and a target that would hide or redirect anything (guest/linux-vm).
inline constexpr std::string_view linuxBindShareHelper = "/opt/morvane/bind-share";

// The path a mount must appear at: macOS its guest path when it has one, else its host path;
// Linux always the host path.
std::string hostPathTarget(GuestOS os, const MacVMSpec::Mount& mount);

// Whether the script recreates the mount. macOS: it has a guest path or asks for its host path,
// its host path and target are not empty, and the target is not where the guest already sees
// the share. Linux: it asks for its host path, which is not empty and not the share's own folder.
bool recreatesHostPath(GuestOS os, const MacVMSpec::Mount& mount);

// The guest script for the mounts (their index is their place in the list), every value in
// single quotes; none when no mount is selected.
// macOS: one line per mount that mounts the device "morvane-mount-<index>" with sudo at the
// target, unless the target is a mount point already; it removes a symbolic link to the share's
// automount folder first, and stops the script with status 1 ("refusing to replace unrelated
// symlink at …", "refusing to hide existing path at …" on standard error) rather than replace
// another link or hide a file or a folder that is not empty.
// Linux: for each mount, the share's folder under `linuxRoot` mounted from the share's own
// device unless it is already (a failure is ignored), then, unless the target is a mount point
// already, `sudo -n <linuxBindShareHelper> <name> <target>`, whose refusals ("refusing to hide
// existing path at …") reach standard error; every mount is tried, and the script fails when one
// of them did.
std::optional<std::string> hostPathRecreationScript(GuestOS os, const std::vector<MacVMSpec::Mount>& mounts,
                                                    std::string_view linuxRoot = linuxShareRoot);

// Runs the script of `os` and `mounts` through the agent behind `channel` and waits up to 90
// seconds for it (then kills it: exit code -1 and the time-out note). Nothing to do: returns at
// once without contacting the guest. macOS: throws MacVMError agentUnavailable when no exec
// channel opens, and startFailed ("mounting the shared workdir at its original path exited
// <code>: <stderr>", with the consent hint after a time-out) when the script fails. Linux:
// failures are logged and never thrown.
boost::asio::awaitable<void> recreateHostPaths(std::shared_ptr<const MacVMGuestChannel> channel,
                                               std::string label, GuestOS os,
                                               std::vector<MacVMSpec::Mount> mounts);

// The same for the guest booted for `spec` (named by `spec.name`): the engine's step once a guest's
// agent answers (`MacVMHostEngine::Options::afterAgentReady`).
boost::asio::awaitable<void> recreateHostPathsOfSpec(std::shared_ptr<const MacVMGuestChannel> channel,
                                                     MacVMSpec spec);

// The same for a guest registered in the engine under `spec.name`; throws MacVMError
// notRunning (macOS) when it is not live.
boost::asio::awaitable<void> recreateHostPaths(MacVMHostEngine& engine, MacVMSpec spec);

} // namespace morvane
