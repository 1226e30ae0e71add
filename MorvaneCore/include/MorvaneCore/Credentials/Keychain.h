#pragma once

// Where the application's own secrets live: generic-password items named by a service, an
// account or both. Two stores implement it, the Secret Service (libsecret, the user's default
// collection) and a file store of 0600 files in a 0700 folder; `KeychainOwnedAccess` is the one
// gateway over the store chosen at start-up.
//
// Every operation is synchronous, callable from any thread, and never throws: reads give
// nothing, writes and removals a status. A secret never reaches a log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// The statuses the gateway reports, with the values callers of the platform's keychain know.
using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus keychainSuccess = 0;
inline constexpr KeychainStatus keychainParamError = -50;      // no secret bytes to store
inline constexpr KeychainStatus keychainIOError = -36;         // the file store could not be written
inline constexpr KeychainStatus keychainItemNotFound = -25300; // nothing to update or remove
inline constexpr KeychainStatus keychainNotAvailable = -25291; // the Secret Service refused or is gone

// Which item: an absent part names no value of that attribute (so {service, none} and
// {service, ""} are two items). `valueData` is the secret itself, read only by `set`.
struct KeychainQuery {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::vector<std::uint8_t>> valueData;

    KeychainQuery withData(std::vector<std::uint8_t> data) const;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's secret, or nothing when the store has none (or cannot be read).
    virtual std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) = 0;
    // Adds the item or replaces its secret. `keychainParamError` without `valueData`.
    virtual KeychainStatus set(const KeychainQuery& query, const std::string& label) = 0;
    // `keychainSuccess` also when there was nothing to remove; a failure is logged too.
    virtual KeychainStatus remove(const KeychainQuery& query) = 0;
};

} // namespace morvane
