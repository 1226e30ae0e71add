#include "MorvaneCore/Credentials/HostIdentityStore.h"

#include <mutex>
#include <optional>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// One per process, not per store: every store of this item must agree on one identity.
std::mutex& hostIdentityMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<DeviceIdentity> importStoredIdentity(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    try {
        return DeviceIdentity::importingRaw(*bytes);
    } catch (const std::exception&) {
        // Not valid key material: replaced below, as an absent item would be.
        logError(LogCategory::keychain,
                 "The stored mesh identity is unreadable and is replaced by a new one");
        return std::nullopt;
    }
}

} // namespace

DeviceIdentity HostIdentityStore::loadOrCreate() {
    std::lock_guard lock(hostIdentityMutex());
    const KeychainQuery query = identityQuery();
    const KeychainRead stored = keychain_->read(query);
    // A keychain that is locked or gone may well hold the identity: a new one stored over it
    // would give this computer another host identifier and lose every pairing made with it.
    if (stored.outcome == KeychainRead::Outcome::unreadable) {
        logError(LogCategory::keychain, "The keychain could not be read for the mesh identity");
        throw HostIdentityUnavailable("The keychain could not be read for this computer's mesh identity");
    }
    if (auto identity = importStoredIdentity(stored.secret())) return std::move(*identity);

    const DeviceIdentity fresh = DeviceIdentity::generate();
    const auto raw = fresh.exportRaw();
    const KeychainStatus status = keychain_->set(query.withData(raw), "Morvane mesh identity");
    if (status != keychainSuccess) {
        logError(LogCategory::keychain,
                 "The keychain refused the new mesh identity (status " + std::to_string(status) + ")");
        throw HostIdentityUnavailable("The keychain could not keep this computer's mesh identity");
    }
    // Read back rather than trusted: a store that takes the write but cannot give it back would
    // hand out a new identity on every call.
    auto kept = importStoredIdentity(keychain_->copy(query));
    if (!kept || kept->exportRaw() != raw) {
        logError(LogCategory::keychain, "The keychain did not give back the mesh identity it kept");
        throw HostIdentityUnavailable("The keychain does not give back this computer's mesh identity");
    }
    return std::move(*kept);
}

void HostIdentityStore::reset() {
    std::lock_guard lock(hostIdentityMutex());
    keychain_->remove(identityQuery());
}

} // namespace morvane
