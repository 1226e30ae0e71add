#pragma once

// The keychain side of the project keys' escrow: one generic-password item per project, service
// "morvane.daveva.projectKey", account the project's UUID text as given (the custody always
// gives the upper-case form), the 32 raw key bytes as its secret. Stateless; each operation is
// as thread-safe as the keychain it is given.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"

namespace morvane {

// The keychain refused a write; carries its status.
class DavevaEscrowError final : public std::exception {
public:
    explicit DavevaEscrowError(KeychainStatus status);

    KeychainStatus status() const { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    KeychainStatus status_;
    std::string message_;
};

struct DavevaKeyEscrow {
    static constexpr std::string_view service = "morvane.daveva.projectKey";

    // The item of one project, without a secret.
    static KeychainQuery item(const std::string& projectUUID);
    // Replaces whatever item the project had (removal first, its status ignored) by one holding
    // the key. Raises DavevaEscrowError with the status of a refused write.
    static void escrow(Keychain& keychain, const DavevaCrypto::ProjectKey& key,
                       const std::string& projectUUID);
    // The escrowed key; nothing when the keychain holds no item. Raises DavevaEscrowError when
    // the keychain cannot be read, DavevaCryptoError::InvalidKeyLength for an item of another
    // length than 32 bytes.
    static std::optional<DavevaCrypto::ProjectKey> recover(Keychain& keychain,
                                                           const std::string& projectUUID);

    // The two operations over the application's keychain gateway, as the custody takes them.
    static DavevaKeyCustody::Escrow escrowInto(std::shared_ptr<Keychain> keychain);
    static DavevaKeyCustody::Recover recoverFrom(std::shared_ptr<Keychain> keychain);
};

} // namespace morvane
