#pragma once

// This computer's long-term mesh identity, kept in one keychain item: the generic password of
// account "com.morvane.host.identity" (no service) whose secret is the 64-byte raw identity
// (static key, then signing key). Its host identifier and fingerprint derive from the static
// key, so the item must outlive restarts and updates. Nothing is cached: every call reads the
// keychain again.

#include <memory>
#include <stdexcept>
#include <string_view>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane {

// The keychain could not keep a new identity, or does not give back the one it kept. A new
// identity is not handed out then: a key that vanishes with the process would give this computer
// another host identifier at every start and lose every pairing made with it.
class HostIdentityUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HostIdentityStore {
public:
    static constexpr std::string_view account = "com.morvane.host.identity";

    // `keychain` is the application's gateway (`KeychainOwnedAccess`), or a test's store.
    explicit HostIdentityStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    // The stored identity. Without one, or when the stored bytes are no identity (the wrong
    // length, no valid key), a new one is made, stored over them and read back; raises
    // HostIdentityUnavailable when the keychain refuses the write or does not return it, and
    // without making one when the keychain cannot be read (it may hold the identity). Calls in
    // this process are serialised, so first calls made at once make one identity.
    DeviceIdentity loadOrCreate();

    // Removes every stored copy, so that the next loadOrCreate() makes a new identity (a new host
    // identifier: devices paired with the old one no longer recognise this computer). A failure
    // is logged by the keychain and leaves the old identity in place.
    void reset();

    static KeychainQuery identityQuery() {
        return KeychainQuery{std::nullopt, std::string(account), std::nullopt};
    }

private:
    std::shared_ptr<Keychain> keychain_;
};

} // namespace morvane
