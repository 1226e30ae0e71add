#pragma once

// The names the desktop application and the power helper daemon share. A build belongs to one
// release channel, and every name but the executable's carries that channel's suffix, so that
// builds of two channels on one machine never reach each other's daemon.

#include <string>

namespace morvane::MorvanePowerHelperConstants {

// The daemon's service: the name its socket is served under and the domain of its errors.
const std::string& serviceName();
// `serviceName` followed by ".plist": the daemon's registration file.
const std::string& plistName();
// `serviceName` followed by ".service": the systemd unit the daemon is installed and enabled as.
const std::string& unitName();
// "/run/" + `serviceName` + ".sock": the daemon's listening socket. One stream connection to it
// is one lease (PowerHelperProtocol.h).
const std::string& socketPath();
// `serviceName` followed by ".sock" in the user's runtime folder ($XDG_RUNTIME_DIR): where the
// user's own daemon listens (its systemd user socket unit makes it there). Empty when the folder
// is not set or not an absolute path.
std::string userSocketPath();
// "morvane-power-helper".
const std::string& executableName();
// The desktop application of the same channel, the one client the daemon admits.
const std::string& appBundleIdentifier();

} // namespace morvane::MorvanePowerHelperConstants
