#pragma once

// The Secret Service through libsecret: items of the schema "xyz.ferrowind.morvane.Secret" with
// the attributes "service" and "account" (an absent part is left out of the attributes), stored
// in the default collection. Never prompts: a locked or missing collection fails the call.

#include <chrono>
#include <memory>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class SecretServiceKeychain final : public Keychain {
public:
    // Whether the session bus answers within `timeout` and the service's "default" alias names
    // a collection. A bus that starts the service on demand with no collection (a headless
    // session) answers false, so the caller picks the file store instead of meeting a prompt.
    static bool probe(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    static std::shared_ptr<SecretServiceKeychain> create();

    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return read(query).secret();
    }
    KeychainRead read(const KeychainQuery& query) override;
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override;
    KeychainStatus remove(const KeychainQuery& query) override;

    // The attribute names and the schema, for tests that read the items with `secret-tool`.
    static constexpr const char* schemaName = "xyz.ferrowind.morvane.Secret";
    static constexpr const char* serviceAttribute = "service";
    static constexpr const char* accountAttribute = "account";
};

} // namespace morvane
