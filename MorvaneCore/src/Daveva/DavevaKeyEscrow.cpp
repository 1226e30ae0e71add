/*
 * Keeps project keys in a keychain, one item per project UUID, and turns keychain failures into
 * DavevaEscrowError. escrowInto and recoverFrom wrap the two operations as callables that share
 * ownership of the keychain, so it lives as long as a callable does.
 */
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"

#include <utility>
#include <vector>

namespace morvane {

DavevaEscrowError::DavevaEscrowError(KeychainStatus status)
    : status_(status), message_("keychain status " + std::to_string(status)) {}

KeychainQuery DavevaKeyEscrow::item(const std::string& projectUUID) {
    // Storing and recovering both build their query here, so the same projectUUID text leads to
    // the same item; the text is used as given, with no change of case.
    return KeychainQuery{.service = std::string(service), .account = projectUUID, .valueData = std::nullopt};
}

void DavevaKeyEscrow::escrow(Keychain& keychain, const DavevaCrypto::ProjectKey& key,
                             const std::string& projectUUID) {
    KeychainQuery query = item(projectUUID);
    // Done before valueData is set, so the removal names the item by service and account alone;
    // its outcome does not decide anything, the status of the set does.
    keychain.remove(query);
    query.valueData = std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end());
    const KeychainStatus status = keychain.set(query, std::string(service));
    if (status != keychainSuccess) throw DavevaEscrowError(status);
}

std::optional<DavevaCrypto::ProjectKey> DavevaKeyEscrow::recover(Keychain& keychain,
                                                                 const std::string& projectUUID) {
    const KeychainRead read = keychain.read(item(projectUUID));
    // A keychain that cannot be read may hold the key: that is no "none".
    if (read.outcome == KeychainRead::Outcome::unreadable) throw DavevaEscrowError(keychainNotAvailable);
    if (read.outcome == KeychainRead::Outcome::absent) return std::nullopt;
    return DavevaCrypto::ProjectKey(read.data);
}

DavevaKeyCustody::Escrow DavevaKeyEscrow::escrowInto(std::shared_ptr<Keychain> keychain) {
    return [keychain = std::move(keychain)](const DavevaCrypto::ProjectKey& key,
                                            const std::string& projectUUID) {
        escrow(*keychain, key, projectUUID);
    };
}

DavevaKeyCustody::Recover DavevaKeyEscrow::recoverFrom(std::shared_ptr<Keychain> keychain) {
    return [keychain = std::move(keychain)](const std::string& projectUUID) {
        return recover(*keychain, projectUUID);
    };
}

} // namespace morvane
