#pragma once

// This computer's client of the push relay, the cloud service that turns the host's requests
// into pushes to paired phones that are not connected: token registration, wakes, adoption
// wakes, reconnect nudges, clearing delivered notifications, and the Live Activity. Every push
// request carries a host credential that the client obtains from the relay on first use and
// keeps in the keychain.
//
// The credential is a secret: it is never logged, and it travels only to the configured base,
// which is https (or http to a loopback stand-in). Failures are absorbed here: a caller never
// waits for an outcome, and only a refused token registration or Live Activity push is logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"

namespace morvane {

class HTTPSClient;
class SettingsStore;

// Whether this computer pushes at all, and where to.
struct PushRelayConfig {
    std::string baseURL;
    // The push environment named in registrations and Live Activity pushes; the settings
    // screen offers "production" and "sandbox", but any text is passed on.
    std::string apnsEnv = "production";

    static constexpr std::string_view enabledVariable = "MORVANE_RELAY_ENABLED";
    static constexpr std::string_view enabledDefaultsKey = "morvane.relay.enabled";
    static constexpr std::string_view urlSetting = ServiceEndpoints::relayURLSetting;
    static constexpr std::string_view apnsEnvSetting = "MORVANE_APNS_ENV";
    static constexpr std::string_view defaultAPNSEnv = "production";

    static const std::string& defaultBaseURL();

    // Nothing while the relay is off: on when the environment's MORVANE_RELAY_ENABLED is exactly
    // "1", else as the Boolean setting "morvane.relay.enabled" says (absent: off). The base and
    // the push environment are read from the environment when the variable is present at all
    // (even empty), else from the settings' text under the same name; empty counts as unset.
    // A base that is no acceptable service URL (see ServiceEndpoints) gives the default.
    static std::optional<PushRelayConfig> resolve(const ServiceEndpoints::EnvironmentLookup& environment,
                                                  const SettingsStore* defaults);
};

// What the push relay issued at enrolment, presented as the bearer "<hostID>.<secret>". The
// same shape as the relay room's credential, split the same way at the first full stop.
using RelayHostCredential = RelayRoomCredential;

// The keychain item of the push relay's host credential: a generic password of the account
// below and no service, holding the bearer text's UTF-8 bytes. Stateless; any thread.
class RelayCredentialStore {
public:
    static constexpr std::string_view account = "com.morvane.host.relay-credential";
    static KeychainQuery identity() {
        return KeychainQuery{std::nullopt, std::string(account), std::nullopt};
    }

    explicit RelayCredentialStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    // Adds or replaces the item; a refusal is not reported (the credential in memory serves).
    void save(const RelayHostCredential& credential) const;
    // Nothing without an item, for bytes that are not UTF-8, or text without a full stop.
    std::optional<RelayHostCredential> load() const;

private:
    std::shared_ptr<Keychain> keychain_;
};

// An actor: its state lives on a strand of its own; operations suspend only while a request is
// in flight and may interleave there. Every operation returns once its request has been
// answered (or dropped), never throws, and reports nothing. Hold it in a shared_ptr.
class HTTPPushRelayClient final : public PushRelayClient,
                                  public std::enable_shared_from_this<HTTPPushRelayClient> {
public:
    using Clock = std::function<BootClock::time_point()>;

    struct Options {
        // One wake, adoption wake or reconnect nudge per device in this long.
        std::chrono::nanoseconds deviceGuard = std::chrono::seconds(30);
        // The least pause between two enrolment attempts.
        std::chrono::nanoseconds enrollGate = std::chrono::seconds(60);
        std::chrono::milliseconds requestTimeout{10'000};
        // The guards' clock; the boot clock unless a test passes its own.
        Clock clock;
    };

    // `session` is the engine's shared HTTP client; `keychain` the gateway the credential lives
    // in. The stored credential is read here, once.
    static std::shared_ptr<HTTPPushRelayClient> create(boost::asio::any_io_executor executor,
                                                       PushRelayConfig config,
                                                       std::shared_ptr<HTTPSClient> session,
                                                       std::shared_ptr<Keychain> keychain, Options options);
    static std::shared_ptr<HTTPPushRelayClient> create(boost::asio::any_io_executor executor,
                                                       PushRelayConfig config,
                                                       std::shared_ptr<HTTPSClient> session,
                                                       std::shared_ptr<Keychain> keychain) {
        return create(std::move(executor), std::move(config), std::move(session), std::move(keychain),
                      Options{});
    }

    const PushRelayConfig& config() const { return config_; }

    boost::asio::awaitable<void> wake(std::string deviceID, bool question) override;
    boost::asio::awaitable<void> clear(std::string deviceID) override;
    boost::asio::awaitable<void> registerToken(std::string deviceID, std::string token,
                                               std::optional<std::string> topic) override;
    boost::asio::awaitable<void> reconnect(std::string deviceID) override;
    boost::asio::awaitable<void> wakeForLiveActivityAdopt(std::string deviceID) override;
    boost::asio::awaitable<void> updateLiveActivity(std::string deviceID, std::string token,
                                                    std::optional<std::string> topic,
                                                    LiveActivitySnapshot snapshot,
                                                    std::optional<LiveActivityAlert> alert) override;
    boost::asio::awaitable<void> startLiveActivity(std::string deviceID, std::string token,
                                                   std::optional<std::string> topic, std::string hostName,
                                                   LiveActivitySnapshot snapshot) override;
    boost::asio::awaitable<void> endLiveActivity(std::string deviceID, std::string token,
                                                 std::optional<std::string> topic,
                                                 std::optional<LiveActivitySnapshot> done) override;

    HTTPPushRelayClient(const HTTPPushRelayClient&) = delete;
    HTTPPushRelayClient& operator=(const HTTPPushRelayClient&) = delete;

private:
    struct Bodies;
    using GuardMap = std::unordered_map<std::string, BootClock::time_point>;

    HTTPPushRelayClient(boost::asio::any_io_executor strand, PushRelayConfig config,
                        std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
                        Options options);

    // All of the below is touched on the strand only.
    boost::asio::any_io_executor strand_;
    PushRelayConfig config_;
    std::shared_ptr<HTTPSClient> session_;
    RelayCredentialStore store_;
    Options options_;
    std::optional<RelayHostCredential> credential_;
    GuardMap lastWake_;
    GuardMap lastAdoptWake_;
    GuardMap lastReconnectNudge_;
    // "<deviceID>:<token>:<topic>" of registrations accepted since the latest enrolment.
    std::unordered_set<std::string> registered_;
    std::optional<BootClock::time_point> lastEnrollAttempt_;
};

} // namespace morvane
