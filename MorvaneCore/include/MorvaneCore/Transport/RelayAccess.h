#pragma once

// This computer's client of the relay service's control plane: it enrols the computer's static
// key (a challenge answered with a proof of possession) for a room credential kept in the
// keychain, mints the membership tokens with which a device joins this computer's room, and
// fetches the room log for the diagnostics report.
//
// The room credential and every token minted are secrets: none is logged, and an error's text
// never carries one. Requests go through the engine's HTTP client, so a base URL other than
// https is refused unless it names a loopback host (a stand-in in tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

class HTTPSClient;
class SettingsStore;

// Base64url text without padding ("-" and "_" for "+" and "/", no "="), or with it, to bytes;
// nothing when the text is no valid base64 once the padding is put back.
std::optional<std::vector<std::uint8_t>> decodeBase64URLNoPad(std::string_view text);
// Standard base64 with "+" and "/" replaced by "-" and "_" and every "=" removed.
std::string encodeBase64URLNoPad(std::span<const std::uint8_t> bytes);

// What the relay issued at enrolment. Presented as the bearer text "<hostID>.<secret>".
struct RelayRoomCredential {
    std::string hostID;
    std::string secret;

    std::string bearerText() const { return hostID + "." + secret; }
    // Split at the first full stop: the secret keeps every later one. Nothing without a stop.
    static std::optional<RelayRoomCredential> fromBearerText(std::string_view text);

    friend bool operator==(const RelayRoomCredential&, const RelayRoomCredential&) = default;
};

// The keychain item of the room credential: a generic password of the account below and no
// service, holding the bearer text's UTF-8 bytes. Stateless; any thread.
class RelayRoomCredentialStore {
public:
    static constexpr std::string_view account = "com.morvane.host.relay-room-credential";
    static KeychainQuery identity() {
        return KeychainQuery{std::nullopt, std::string(account), std::nullopt};
    }

    // `keychain` is the application's gateway (`KeychainOwnedAccess`), or a test's store.
    explicit RelayRoomCredentialStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    // Adds or replaces the item. A refusal is logged by the keychain and not reported: the
    // credential in memory still serves, and the next enrolment writes again.
    void save(const RelayRoomCredential& credential) const;
    // Nothing when there is no item, its bytes are not UTF-8, or they hold no full stop.
    std::optional<RelayRoomCredential> load() const;

private:
    std::shared_ptr<Keychain> keychain_;
};

// An actor: its state lives on a strand of its own, and its operations suspend only while a
// request is in flight (so they may interleave there). Hold it in a shared_ptr.
class RelayAccess : public std::enable_shared_from_this<RelayAccess> {
public:
    // The failures of enrolment and of minting, each with its message; `what()` is the
    // sentence shown: "Relay enrollment failed: " or "Relay token mint failed: " and the message.
    class Error : public std::runtime_error {
    public:
        enum class Kind { enrollFailed, mintFailed };

        static Error enrollFailed(std::string message) {
            return Error(Kind::enrollFailed, std::move(message));
        }
        static Error mintFailed(std::string message, std::optional<int> status = std::nullopt) {
            return Error(Kind::mintFailed, std::move(message), status);
        }

        Kind kind() const { return kind_; }
        const std::string& message() const { return message_; }
        // The HTTP status a token request was answered with, when that was the failure.
        std::optional<int> status() const { return status_; }

    private:
        Error(Kind kind, std::string message, std::optional<int> status = std::nullopt);
        Kind kind_;
        std::string message_;
        std::optional<int> status_;
    };

    // The setting "MORVANE_RELAY_URL": the environment's value when the variable is present at
    // all (an empty value selects the default), else the settings' text under the same key; a
    // candidate that is no acceptable relay base (see ServiceEndpoints) gives the default base.
    static std::string resolveBaseURL(const ServiceEndpoints::EnvironmentLookup& environment,
                                      const SettingsStore* defaults);

    // The clock of the enrolment gate: the boot clock unless a test passes its own, so that a
    // wall clock set back does not hold enrolment off.
    using Clock = std::function<BootClock::time_point()>;

    // `baseURL` is the result of `resolveBaseURL` (or a test's stand-in); `session` is the
    // engine's shared HTTP client; `keychain` the gateway the room credential lives in. The
    // stored credential is read here, once.
    static std::shared_ptr<RelayAccess> create(boost::asio::any_io_executor executor, DeviceIdentity identity,
                                               std::string baseURL, std::shared_ptr<HTTPSClient> session,
                                               std::shared_ptr<Keychain> keychain, Clock clock = {});

    // This computer's host ID: the room every membership it mints is for.
    const std::string& roomID() const { return roomID_; }
    const std::string& baseURL() const { return baseURL_; }
    // Nothing while the default relay is in use, else the base URL: the `url` of memberships.
    const std::optional<std::string>& urlOverride() const { return urlOverride_; }

    // A membership for `deviceID` in `role` ("host" with `roomID()` for this computer's own
    // dial, "client" for a paired device). Enrols first when there is no credential; a 401
    // from the relay drops the credential, enrols once more and tries once more. Throws
    // `Error`, or the proof's `CryptoError` for an unusable challenge key.
    boost::asio::awaitable<WireRelayMembership> mintMembership(std::string deviceID, std::string role);

    // The room log's bytes, uninterpreted. Enrols first when there is no credential. Throws
    // `Error`, or `HTTPClientError` when no response arrives.
    boost::asio::awaitable<std::string> fetchRoomLog();

    // Every request's time-out.
    static constexpr std::chrono::seconds requestTimeout{10};
    // The least pause between two enrolment attempts that do not succeed.
    static constexpr std::chrono::seconds enrollGate{60};

    RelayAccess(const RelayAccess&) = delete;
    RelayAccess& operator=(const RelayAccess&) = delete;

private:
    struct Bodies;
    RelayAccess(boost::asio::any_io_executor strand, DeviceIdentity identity, std::string baseURL,
                std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain, Clock clock);

    // All of the below is touched on the strand only.
    boost::asio::any_io_executor strand_;
    std::string baseURL_;
    DeviceIdentity identity_;
    std::shared_ptr<HTTPSClient> session_;
    RelayRoomCredentialStore store_;
    Clock clock_;
    std::string roomID_;
    std::optional<std::string> urlOverride_;
    std::optional<RelayRoomCredential> credential_;
    std::optional<BootClock::time_point> lastEnrollAttempt_;
};

} // namespace morvane
