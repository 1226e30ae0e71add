#pragma once

// The two shell scripts the host stages as "morvane-bootstrap.sh" in the shared provisioning
// folder of a macOS guest that has no agent yet, and the names both sides of that folder agree
// on. The host types a command that runs the script into the guest's Terminal; the script runs
// as the logged-in agent account, touches "STARTED", writes "provision.log" and one "STATUS"
// line (MacVMProvisionStatus.h) and powers the guest off.
//
// Every value placed into a script is single-quoted. The account's password reaches the guest's
// tools on standard input only (never as an argument, never in the log), and the scripts delete
// the staged "password" file as soon as they have read it.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::MacVMBootstrapScripts {

// The guest's automount of the shared provisioning folder, and the share's name.
inline constexpr std::string_view guestShareDirectory = "/Volumes/My Shared Files/morvane-provision";
inline constexpr std::string_view shareName = "morvane-provision";
// Where the full pass would remount the share when given a mount tag.
inline constexpr std::string_view fullPassMountPoint = "/Volumes/morvane-provision";

// The files of the shared folder.
inline constexpr std::string_view bootstrapScriptName = "morvane-bootstrap.sh";
inline constexpr std::string_view passwordFileName = "password";
inline constexpr std::string_view startedFileName = "STARTED";
inline constexpr std::string_view logFileName = "provision.log";
inline constexpr std::string_view statusFileName = "STATUS";
inline constexpr std::string_view agentAppName = "MorvaneVMAgent.app";
inline constexpr std::string_view agentShellName = "tolm";
inline constexpr std::string_view launchAgentPlistName = "xyz.ferrowind.morvane.vmagent.plist";
inline constexpr std::string_view provisionScriptName = "provision-macos-guest.sh";
inline constexpr std::string_view trustSettingsFileName = "morvane-mdm-trust-admin.plist";
inline constexpr std::string_view userAppsDirectoryName = "user-apps";
inline constexpr std::string_view packageScriptName = "install-packages.sh";

// `text` in single quotes, each single quote inside written as '\''.
std::string singleQuoted(std::string_view text);

// The minimal pass: password-free sudo for `user`, the agent shell as its login shell, the guest
// agent and its launch agent started in the account's GUI domain, automatic login, and trust in
// the MDM root certificate written as admin trust settings. Reports
// "CODE=… SIP=… APP=… LA=… TCC=… CA=… CAFILE=…".
std::string minimalAgentBootstrapScript(std::string_view user);

// The full pass: runs the shipped provisioner as `user` with its output in "provision.log" and
// reports "CODE=… SIP=… APP=… LA=… TCC=…". With a `mountTag` the share is first remounted at
// `mountPoint` (a path without blanks) and unmounted at the end; without one neither happens and
// `mountPoint` is unused.
std::string provisionBootstrapScript(std::string_view user, const std::optional<std::string>& mountTag,
                                     std::string_view mountPoint);

// The one-line command typed into the guest's Terminal: it runs the staged bootstrap script from
// the automount, whichever pass staged it. Starts with a blank.
std::string launchCommand();

} // namespace morvane::MacVMBootstrapScripts
