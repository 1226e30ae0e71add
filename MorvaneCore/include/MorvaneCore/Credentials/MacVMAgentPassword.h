#pragma once

// The password the user chose for the guest machines' agent account. It is a secret, so it
// lives in the keychain (service "xyz.ferrowind.morvane.credentials", account
// "macvm-agent-password"), never in the settings file; older versions kept it in the clear
// under "morvane.macvm.agentPassword", and `moveFromSettings` takes it out of there. Without
// one the guest engine makes a password of its own, kept apart from this item.
//
// Callable from any thread. The password never reaches a log.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class SettingsStore;

namespace MacVMAgentPassword {

inline constexpr std::string_view service = "xyz.ferrowind.morvane.credentials";
inline constexpr std::string_view account = "macvm-agent-password";

KeychainQuery identity();

// The stored password trimmed of white space and line breaks; none when there is none, it is
// blank, or the keychain cannot be read.
std::optional<std::string> read(Keychain& keychain);
// Stores the password trimmed; a blank one removes the item, so the guest engine's own password
// applies again.
KeychainStatus write(Keychain& keychain, std::string_view password);

// For start-up, before anything reads the password: a password under the old settings key is
// moved into the keychain and the key removed. A password already in the keychain was set later
// and stays; the old value is dropped. When the keychain refuses the write, the key stays, so
// nothing is lost, and the move is tried again at the next start. A key holding no password
// (blank, or no text) is removed. Raises what the settings store raises when the key cannot be
// removed.
void moveFromSettings(SettingsStore& settings, Keychain& keychain);

} // namespace MacVMAgentPassword

} // namespace morvane
