#pragma once

// This computer's side of credential sharing in the mesh: what it holds and how fresh (the
// manifest other devices compare with theirs), sealing what a device asks for to that device's
// key, landing what a device sealed for this one when it is newer than the local copy, and
// applying mesh-wide deletions. A small value built for each use over the services below; it
// keeps no state between calls beyond the keychain, the agents' files and the tombstones.
//
// Synchronous and blocking on keychain and file work: never call it on the store's main thread.
// No operation throws; each failure drops only the item concerned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/SealedCredential.h"

namespace morvane {

class ClaudeLoginKeychain;
class SettingsStore;

// The X25519 private key this computer's credentials are sealed to: one keychain item (account
// "com.morvane.device.credential-sealing", no service) holding its 32 raw bytes, made on first
// use and never rotated.
class DeviceSealingKeyStore {
public:
    DeviceSealingKeyStore() = delete;

    static constexpr std::string_view account = "com.morvane.device.credential-sealing";

    // The stored 32 bytes; anything else stored (or nothing) is replaced by a new key, whose
    // bytes are given even when the keychain refused to keep them. A keychain that cannot be
    // read gets no new key stored over what it may hold: the new one serves this call only.
    static std::vector<std::uint8_t> loadOrCreate(Keychain& keychain);
    static KeychainQuery identity() {
        return KeychainQuery{std::nullopt, std::string(account), std::nullopt};
    }
};

// What a provider reads and writes. Copyable, so that work on other threads can carry it.
struct CredentialProviderServices {
    // The application's secrets: the sealing key, the control API keys, the GitHub token.
    std::shared_ptr<Keychain> keychain;
    // The Claude sign-in; none holds no Claude sign-in and lands none.
    std::shared_ptr<ClaudeLoginKeychain> claudeLogins;
    // The tombstones and the GitHub settings; must outlive every provider built over it.
    SettingsStore* settings = nullptr;
    // The user's home folder: ".codex/auth.json" and ".grok/config.toml" are found under it.
    std::filesystem::path home;
    // Reads one variable of the process environment; empty reads the real one.
    std::function<std::optional<std::string>(const std::string&)> environment;
    // The time of a call; empty is the system clock.
    std::function<Date()> now;
};

class CredentialProvider {
public:
    // Every kind a computer may hold, in the order the manifest lists them.
    static const std::vector<CredentialKind>& allKinds();

    // Loads (or makes) the sealing key.
    CredentialProvider(std::string deviceID, CredentialProviderServices services);

    const std::string& deviceID() const { return deviceID_; }
    const std::vector<std::uint8_t>& sealingKeyBytes() const { return sealingKeyBytes_; }
    // The raw public half of the sealing key; empty when the stored bytes are no key.
    std::vector<std::uint8_t> sealingPublicKey() const;

    // The kinds held here that no deletion hides, with their freshness, the sealing key and
    // every recorded deletion.
    CredentialManifest manifest(std::vector<CredentialRefreshLease> leases) const;
    // The asked kinds held here, sealed to the need's key; none when nothing could be sealed.
    std::optional<SealedCredentialEnvelope> sealedEnvelope(const WireCredentialNeed& need) const;
    // Opens each record and lands the valid sign-ins newer than the local ones and the two API
    // keys; gives the kinds landed, in envelope order.
    std::vector<CredentialKind> landUpdate(const SealedCredentialEnvelope& envelope) const;
    // Records the deletions and clears the local copies of the ones new here; gives those, a
    // deletion moved past a local copy at least as fresh as it.
    std::vector<CredentialTombstone>
    applyTombstones(const std::vector<CredentialTombstone>& tombstones) const;
    std::vector<CredentialTombstone> recordedTombstones() const;
    // The local credential of `kind` as it would be sealed, or none.
    std::optional<std::vector<std::uint8_t>> plaintext(const CredentialKind& kind) const;

    // A stored Claude sign-in in the credentials-file form: unchanged when it already holds
    // "claudeAiOauth", else wrapped under that key; none when it is no JSON object.
    static std::optional<std::vector<std::uint8_t>> claudeCredentialsFileBytes(std::string_view blob);

private:
    Date now() const;
    Date freshness(const CredentialKind& kind) const;
    void clearLocalStore(const CredentialKind& kind) const;
    std::optional<std::vector<std::uint8_t>> envBytes(const std::string& name) const;
    std::optional<std::string> storedClaudeLogin() const;
    std::filesystem::path codexAuthFile() const;

    std::string deviceID_;
    CredentialProviderServices services_;
    std::vector<std::uint8_t> sealingKeyBytes_;
};

} // namespace morvane
