#pragma once

// The agent account of macOS bases: its password, kept for every later base, clone and
// re-provisioning (automatic login and `sudo -S` in the guest need the same one), the copies of
// a provisioning pass's readback kept for diagnosis, and the wait for a guest that powers
// itself off.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class MacVMBaseWorkContext;
class MacVMInstance;
struct MacVMBundle;

namespace MacVMAgentAccount {

// The password the engine made itself when the user set none. A keychain item apart from the
// user's (Credentials/MacVMAgentPassword.h), so that clearing the user's brings this one back.
inline constexpr std::string_view enginePasswordService = "xyz.ferrowind.morvane.macvm";
inline constexpr std::string_view enginePasswordAccount = "base-agent-password";
KeychainQuery enginePasswordIdentity();

// Where an older version kept the engine's password in the clear, under the storage root.
inline constexpr std::string_view legacyPasswordFile = "credentials/agent-password";

// 20 lower-case hex digits from 10 bytes of the system's secure random source.
std::string randomPassword();

// The user's password (the keychain item the settings edit), else the engine's own, else a new
// one stored as the engine's. A password found in the legacy file is moved into the keychain
// (the file is removed once the keychain holds it). Throws std::runtime_error when a new
// password cannot be stored: a base provisioned with a password nobody kept could never be
// logged into again.
std::string resolveAgentPassword(Keychain& keychain, const std::filesystem::path& storageRoot);
std::string resolveAgentPassword(MacVMBaseWorkContext& context);

// `<parent of the bundle>/Diagnostics/<bundle folder name>/Provisioning`.
std::filesystem::path provisioningDiagnosticsURL(const MacVMBundle& bundle);

// Copies a pass's "STATUS" and "provision.log" (those that exist, each 0600) into a new folder
// `<phase>-<uuid>` (0700) of the bundle's provisioning diagnostics. None when neither file
// existed (the folder is removed again) or any step failed. Never throws.
std::optional<std::filesystem::path> preserveProvisioningDiagnostics(const MacVMBundle& bundle,
                                                                     std::string_view phase,
                                                                     const std::filesystem::path& statusURL,
                                                                     const std::filesystem::path& logURL);

// Returns once the instance's machine has stopped (its process is gone), checking every `poll`;
// at `timeout` it stops the machine hard and returns. A zero timeout stops it at once. Pauses
// run on the caller's executor and ignore cancellation. Never throws.
boost::asio::awaitable<void> awaitStopped(std::shared_ptr<MacVMInstance> instance,
                                          std::chrono::duration<double> timeout,
                                          std::chrono::duration<double> poll = std::chrono::seconds(2));

// A pause on the caller's executor that an interruption does not shorten into an error.
boost::asio::awaitable<void> pauseFor(std::chrono::duration<double> duration);

} // namespace MacVMAgentAccount

} // namespace morvane
