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

// What a read found: the item's secret, no item at all, or a store that could not say (locked,
// gone, refusing, a file that cannot be read). Whoever makes a secret anew when there is none
// must tell the last two apart: only an absent item may be replaced.
struct KeychainRead {
    enum class Outcome { found, absent, unreadable };
    Outcome outcome = Outcome::absent;
    std::vector<std::uint8_t> data; // the secret, when found

    static KeychainRead found(std::vector<std::uint8_t> data) { return {Outcome::found, std::move(data)}; }
    static KeychainRead absent() { return {Outcome::absent, {}}; }
    static KeychainRead unreadable() { return {Outcome::unreadable, {}}; }
    std::optional<std::vector<std::uint8_t>> secret() const {
        if (outcome != Outcome::found) return std::nullopt;
        return data;
    }
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's secret, or nothing when the store has none (or cannot be read).
    virtual std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) = 0;
    // The item's secret, told apart from its absence. A store that cannot tell them apart (this
    // default) takes every nothing `copy` gives for an absence.
    virtual KeychainRead read(const KeychainQuery& query);
    // Adds the item or replaces its secret. `keychainParamError` without `valueData`.
    virtual KeychainStatus set(const KeychainQuery& query, const std::string& label) = 0;
    // `keychainSuccess` also when there was nothing to remove; a failure is logged too.
    virtual KeychainStatus remove(const KeychainQuery& query) = 0;
};

} // namespace morvane
