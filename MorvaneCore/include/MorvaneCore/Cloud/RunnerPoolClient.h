#pragma once

// This computer's client of the runner pool's control plane, the cloud service that provisions,
// wakes, stops, prunes and reports the user's cloud runners and hands out their one-time
// pairing codes. A computer enrols by proving it holds its device key; the control plane answers
// with the secret of a pool named by the computer's own host ID. The credential is kept in the
// keychain and may be shared with the mesh's other devices, which then drive the same pool
// through `adopt` but cannot enrol into it again when it stops working.
//
// The pool secret is never logged and no error's text carries it. The base URL, wherever it
// comes from (the settings, a shared credential), is used only when it is https (or http to a
// loopback stand-in); the engine's HTTP client refuses anything else as well.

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
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"

namespace morvane {

class HTTPSClient;
class SettingsStore;

// The pool credential as stored and as shared: `url` is the control plane that issued it (none
// for the default one), `updatedAt` when it was issued. The bearer is "<poolID>.<secret>".
using RunnerPoolCredential = WireRunnerPoolCredential;

// The keychain item of the pool credential: a generic password of the account below and no
// service, holding the credential's JSON object (older installations: the plain bearer text).
// Stateless; any thread.
class RunnerPoolCredentialStore {
public:
    static constexpr std::string_view account = "com.morvane.host.runner-pool-credential";
    static KeychainQuery identity() {
        return KeychainQuery{std::nullopt, std::string(account), std::nullopt};
    }

    explicit RunnerPoolCredentialStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    // Nothing when there is no item or its data decodes to no credential.
    std::optional<RunnerPoolCredential> load() const;
    // Adds or replaces the item; a refusal is not reported (the credential in memory serves).
    void save(const RunnerPoolCredential& credential) const;

    // The JSON object ("url" left out when there is none; the date in seconds since 2001).
    static std::string encode(const RunnerPoolCredential& credential);
    // The JSON object; else UTF-8 text with a "." and no "{", read as the older bearer form
    // (split at the first "."; no url; issued in the distant past); else nothing.
    static std::optional<RunnerPoolCredential> decode(std::span<const std::uint8_t> data);

    // Earlier than any real issue time, so a credential of the older form yields to any other.
    static constexpr Date distantPast = Date::fromReferenceSeconds(-63114076800.0);

private:
    std::shared_ptr<Keychain> keychain_;
};

// The pool's settings and one runner instance as the control plane reports them.
struct RunnerPoolSettings {
    std::int64_t maxRunners = 0;
    std::int64_t idleTimeoutSeconds = 0;
    std::optional<std::string> intelligenceMode;

    friend bool operator==(const RunnerPoolSettings&, const RunnerPoolSettings&) = default;
};
struct RunnerPoolInstance {
    std::string instanceId;
    // As the control plane names it; "ready" is a booted runner.
    std::string state;
    std::int64_t sessions = 0;
    std::optional<std::int64_t> activeSessions;
    std::int64_t epoch = 0;
    double lastSeenAt = 0; // passed through as sent
    bool stale = false;
    std::optional<std::string> roomId;

    const std::string& id() const { return instanceId; }
    friend bool operator==(const RunnerPoolInstance&, const RunnerPoolInstance&) = default;
};
BOOST_DESCRIBE_STRUCT(RunnerPoolSettings, (), (maxRunners, idleTimeoutSeconds, intelligenceMode))
BOOST_DESCRIBE_STRUCT(RunnerPoolInstance, (),
                      (instanceId, state, sessions, activeSessions, epoch, lastSeenAt, stale, roomId))

// The pool as the control plane reports it. Keys not listed are ignored.
struct RunnerPoolStatus {
    using Settings = RunnerPoolSettings;
    using Instance = RunnerPoolInstance;

    std::string poolId;
    Settings settings;
    std::int64_t epoch = 0;
    std::vector<Instance> instances;

    friend bool operator==(const RunnerPoolStatus&, const RunnerPoolStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(RunnerPoolStatus, (), (poolId, settings, epoch, instances))

// An actor: its state lives on a strand of its own; operations suspend only while a request is
// in flight and may interleave there. Hold it in a shared_ptr.
class RunnerPoolClient : public std::enable_shared_from_this<RunnerPoolClient> {
public:
    // `what()` is the sentence shown: "Runner enrollment failed: …", "Runner pool request
    // failed: …" or "Runner pairing unavailable (status N)".
    class Error : public std::runtime_error {
    public:
        enum class Kind { enrollFailed, requestFailed, pairingUnavailable };

        static Error enrollFailed(std::string message) {
            return Error(Kind::enrollFailed, std::move(message), 0);
        }
        static Error requestFailed(std::string message, int status = 0) {
            return Error(Kind::requestFailed, std::move(message), status);
        }
        static Error pairingUnavailable(int status) { return Error(Kind::pairingUnavailable, {}, status); }

        Kind kind() const { return kind_; }
        // The payload text of the first two kinds.
        const std::string& message() const { return message_; }
        // The HTTP status of a pairing refusal, or of an authenticated request outside 2xx; 0
        // otherwise.
        int status() const { return status_; }

    private:
        Error(Kind kind, std::string message, int status);
        Kind kind_;
        std::string message_;
        int status_;
    };

    struct Options {
        // The least pause after an enrolment that has not succeeded.
        std::chrono::nanoseconds enrollGate = std::chrono::seconds(60);
        std::chrono::milliseconds requestTimeout{15'000};
        std::chrono::milliseconds enrollTimeout{10'000};
        std::chrono::milliseconds pairingTimeout{15'000};
        // The enrolment gate's clock (the boot clock unless a test passes its own) and the clock
        // of the credential's issue date (the wall clock).
        std::function<BootClock::time_point()> clock;
        std::function<Date()> now;
    };

    // The default control plane; an absolute https URL.
    static const std::string& defaultBaseURL();
    // The base to use when the creator gives none: the settings' control URL when it is an
    // acceptable base, else the stored credential's `url` when it is one, else the default.
    static std::string resolveBaseURL(const SettingsStore* settings, const RunnerPoolCredentialStore& store);

    // `baseURL` nothing: `resolveBaseURL(settings, store)`. The stored credential is read here.
    static std::shared_ptr<RunnerPoolClient>
    create(boost::asio::any_io_executor executor, DeviceIdentity identity, std::optional<std::string> baseURL,
           std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
           const SettingsStore* settings, Options options);
    static std::shared_ptr<RunnerPoolClient>
    create(boost::asio::any_io_executor executor, DeviceIdentity identity, std::optional<std::string> baseURL,
           std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
           const SettingsStore* settings) {
        return create(std::move(executor), std::move(identity), std::move(baseURL), std::move(session),
                      std::move(keychain), settings, Options{});
    }

    // Fixed for the client's life: a caller compares it with a fresh `resolveBaseURL` to decide
    // whether a new client is needed.
    const std::string& baseURL() const { return baseURL_; }
    // This computer's host ID, the pool an enrolment of its own is for.
    const std::string& ownHostID() const { return ownHostID_; }

    // The pool of the credential in use, or this computer's own when there is none.
    boost::asio::awaitable<std::string> poolID();
    // Makes `credential` the one in use, in memory only; nothing is checked or saved.
    boost::asio::awaitable<void> adopt(RunnerPoolCredential credential);

    // The control-plane calls; each throws `Error` (an unusable challenge key during enrolment:
    // the proof's `CryptoError`). A new runner's instance ID, or nothing when the pool is at
    // capacity or the answer names none.
    boost::asio::awaitable<std::optional<std::string>> provision();
    boost::asio::awaitable<void> wake();
    boost::asio::awaitable<void> stopAll();
    boost::asio::awaitable<void> pruneStopped();
    boost::asio::awaitable<RunnerPoolStatus> status();
    // Only the arguments given are sent.
    boost::asio::awaitable<void> pushSettings(std::optional<std::int64_t> maxRunners,
                                              std::optional<std::int64_t> idleTimeoutSeconds,
                                              std::optional<RunnerIntelligenceMode> intelligenceMode);
    // The runner's one-time pairing code, trimmed. A refusal (410: already used) is
    // `pairingUnavailable` with its status; a 401 is not retried.
    boost::asio::awaitable<std::string> pairingCode(std::string instance);

    RunnerPoolClient(const RunnerPoolClient&) = delete;
    RunnerPoolClient& operator=(const RunnerPoolClient&) = delete;

private:
    struct Bodies;
    RunnerPoolClient(boost::asio::any_io_executor strand, DeviceIdentity identity, std::string baseURL,
                     std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
                     Options options);

    boost::asio::any_io_executor strand_;
    const std::string baseURL_;
    DeviceIdentity identity_;
    const std::string ownHostID_;
    std::shared_ptr<HTTPSClient> session_;
    RunnerPoolCredentialStore store_;
    Options options_;
    // Touched on the strand only.
    std::optional<RunnerPoolCredential> credential_;
    std::optional<BootClock::time_point> lastEnrollAttempt_;
};

} // namespace morvane
