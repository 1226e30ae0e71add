#pragma once

// Where the software updater looks and whom it trusts, read from the settings at the moment of
// use. Without a feed address there are no updates at all: that is the default.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

namespace UpdateSettings {

// The address of the update feed; the environment variable, when set and not blank, wins.
constexpr std::string_view feedURLKey = "morvane.updates.feedURL";
constexpr std::string_view feedURLVariable = "MORVANE_UPDATE_FEED_URL";
// The Ed25519 public key every download must be signed with: the Base64 of its 32 bytes.
constexpr std::string_view publicKeyKey = "morvane.updates.publicKey";
// Plain http to a loopback feed, for tests that serve their own; https only otherwise.
constexpr std::string_view allowLoopbackHTTPKey = "morvane.updates.allowLoopbackHTTP";
// Whether the updater checks on its own; absent until the updater has asked once.
constexpr std::string_view automaticChecksKey = "morvane.updates.automaticChecks";

// The release signing key's public half, pinned in the application.
constexpr std::string_view pinnedPublicKey = "H75xN5QadZ59uIXusT8Yna7XI8938Kwg4CC2IPV37KA=";

// Empty when no feed is configured.
std::string feedURL(const SettingsStore& settings);
std::string publicKey(const SettingsStore& settings);
bool allowsLoopbackHTTP(const SettingsStore& settings);
// Nothing until the question was answered.
std::optional<bool> automaticChecks(const SettingsStore& settings);

} // namespace UpdateSettings
} // namespace morvane
