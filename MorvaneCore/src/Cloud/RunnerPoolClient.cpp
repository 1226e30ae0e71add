#include "MorvaneCore/Cloud/RunnerPoolClient.h"

#include <exception>
#include <utility>

#include <boost/asio/strand.hpp>

#include "CloudRequestSupport.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transport/EnrollmentProof.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string runnerPoolErrorText(RunnerPoolClient::Error::Kind kind, const std::string& message, int status) {
    using Kind = RunnerPoolClient::Error::Kind;
    switch (kind) {
    case Kind::enrollFailed:
        return "Runner enrollment failed: " + message;
    case Kind::requestFailed:
        return "Runner pool request failed: " + message;
    case Kind::pairingUnavailable:
        return "Runner pairing unavailable (status " + std::to_string(status) + ")";
    }
    return message;
}

const std::string* runnerPoolText(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value ? value->stringValue() : nullptr;
}

} // namespace

std::string RunnerPoolCredentialStore::encode(const RunnerPoolCredential& credential) {
    std::string text;
    JSONLineWriter().write(credential, text);
    return text;
}

std::optional<RunnerPoolCredential> RunnerPoolCredentialStore::decode(std::span<const std::uint8_t> data) {
    const std::string text(data.begin(), data.end());
    try {
        return fromJSONText<RunnerPoolCredential>(text);
    } catch (const std::exception&) {
        // Not the object form; perhaps the older bearer text.
    }
    if (!text::isValidUTF8(text) || text.find('{') != std::string::npos) return std::nullopt;
    const auto stop = text.find('.');
    if (stop == std::string::npos) return std::nullopt;
    return RunnerPoolCredential{text.substr(0, stop), text.substr(stop + 1), std::nullopt, distantPast};
}

std::optional<RunnerPoolCredential> RunnerPoolCredentialStore::load() const {
    const auto bytes = keychain_->copy(identity());
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

void RunnerPoolCredentialStore::save(const RunnerPoolCredential& credential) const {
    std::string text;
    try {
        text = encode(credential);
    } catch (const std::exception&) {
        text.clear();
    }
    keychain_->set(identity().withData(std::vector<std::uint8_t>(text.begin(), text.end())),
                   "Morvane runner pool credential");
}

RunnerPoolClient::Error::Error(Kind kind, std::string message, int status)
    : std::runtime_error(runnerPoolErrorText(kind, message, status)), kind_(kind),
      message_(std::move(message)), status_(status) {}

const std::string& RunnerPoolClient::defaultBaseURL() {
    return ServiceEndpoints::defaults().runnerPool;
}

std::string RunnerPoolClient::resolveBaseURL(const SettingsStore* settings,
                                             const RunnerPoolCredentialStore& store) {
    // A credential shared by another device names its control plane; like the setting, it is
    // taken only as an https base (or a loopback stand-in), so that no peer can have this
    // computer send the pool's bearer in the clear.
    if (settings)
        if (const auto setting = RunnerSettings::controlURL(*settings))
            if (auto accepted = ServiceEndpoints::acceptedBase(*setting)) return std::move(*accepted);
    if (const auto credential = store.load(); credential && credential->url)
        if (auto accepted = ServiceEndpoints::acceptedBase(*credential->url)) return std::move(*accepted);
    return defaultBaseURL();
}

std::shared_ptr<RunnerPoolClient>
RunnerPoolClient::create(asio::any_io_executor executor, DeviceIdentity identity,
                         std::optional<std::string> baseURL, std::shared_ptr<HTTPSClient> session,
                         std::shared_ptr<Keychain> keychain, const SettingsStore* settings, Options options) {
    if (!options.clock) options.clock = [] { return BootClock::now(); };
    if (!options.now) options.now = [] { return Date::now(); };
    std::string base =
        baseURL ? std::move(*baseURL) : resolveBaseURL(settings, RunnerPoolCredentialStore(keychain));
    return std::shared_ptr<RunnerPoolClient>(
        new RunnerPoolClient(asio::make_strand(std::move(executor)), std::move(identity), std::move(base),
                             std::move(session), std::move(keychain), std::move(options)));
}

RunnerPoolClient::RunnerPoolClient(asio::any_io_executor strand, DeviceIdentity identity, std::string baseURL,
                                   std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
                                   Options options)
    : strand_(std::move(strand)), baseURL_(std::move(baseURL)), identity_(std::move(identity)),
      ownHostID_(identity_.hostID()), session_(std::move(session)), store_(std::move(keychain)),
      options_(std::move(options)) {
    credential_ = store_.load();
}

// The operations, each run on the strand. A call keeps the credential it took at its start (or
// the one its own enrolment returned) even when another call replaces the one in use meanwhile.
// The enrolment gate is stamped before the first request, so a second call that finds no
// credential while an enrolment is under way fails at once instead of enrolling again.
struct RunnerPoolClient::Bodies {
    using Self = std::shared_ptr<RunnerPoolClient>;

    static std::string bearer(const RunnerPoolCredential& credential) {
        return credential.poolID + "." + credential.secret;
    }

    // The unauthenticated posts of the enrolment: an answer counts only as status 200 with a
    // JSON object; every other outcome is `failure`, whatever its cause.
    // `path` and `failure` name texts that outlive every call (literals).
    static asio::awaitable<JSONObject> postJSON(Self self, std::string_view path, cloud_request::Members body,
                                                std::string_view failure) {
        const auto url = cloud_request::endpoint(self->baseURL_, path);
        if (!url) throw Error::enrollFailed(std::string(failure));
        HTTPClientRequest request;
        request.method = "POST";
        request.url = *url;
        request.timeout = self->options_.enrollTimeout;
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = cloud_request::objectText(body);
        HTTPClientResponse response;
        bool answered = true;
        try {
            response = co_await self->session_->send(std::move(request));
        } catch (const std::exception&) {
            answered = false;
        }
        if (!answered || response.status != 200) throw Error::enrollFailed(std::string(failure));
        auto object = cloud_request::parsedObject(response.body);
        if (!object) throw Error::enrollFailed(std::string(failure));
        co_return std::move(*object);
    }

    static asio::awaitable<RunnerPoolCredential> enroll(Self self) {
        const auto now = self->options_.clock();
        if (self->lastEnrollAttempt_ && now - *self->lastEnrollAttempt_ < self->options_.enrollGate)
            throw Error::enrollFailed("control plane unreachable (retrying shortly)");
        self->lastEnrollAttempt_ = now;

        const std::string staticKey =
            RunnerEnrollment::staticKeyEncoding(self->identity_.staticKey().publicKey());
        cloud_request::Members challengeBody{{"staticKey", staticKey}};
        const JSONObject challenge = co_await postJSON(self, "/v1/runner/enroll/challenge",
                                                       std::move(challengeBody), "challenge request");
        const std::string* challengeID = runnerPoolText(challenge, "challengeId");
        const std::string* ephemeralText = runnerPoolText(challenge, "ephemeralPublicKey");
        const auto ephemeral = ephemeralText ? decodeBase64URLNoPad(*ephemeralText) : std::nullopt;
        if (!challengeID || !ephemeral) throw Error::enrollFailed("malformed challenge");

        // A key that is no X25519 public key fails here with the proof's own error.
        const auto proof = RunnerEnrollment::proof(self->identity_.staticKey(), *ephemeral, staticKey);
        const std::string proofText = encodeBase64URLNoPad(proof);
        cloud_request::Members proofBody{{"challengeId", *challengeID}, {"proof", proofText}};
        const JSONObject enrolled =
            co_await postJSON(self, "/v1/runner/enroll", std::move(proofBody), "proof rejected");
        const std::string* poolID = runnerPoolText(enrolled, "poolId");
        const std::string* secret =
            poolID && *poolID == self->ownHostID_ ? runnerPoolText(enrolled, "poolSecret") : nullptr;
        if (!secret) throw Error::enrollFailed("malformed enrollment response");

        RunnerPoolCredential credential{
            *poolID, *secret,
            self->baseURL_ == defaultBaseURL() ? std::nullopt : std::optional<std::string>(self->baseURL_),
            self->options_.now()};
        self->store_.save(credential);
        self->credential_ = credential;
        self->lastEnrollAttempt_.reset();
        co_return credential;
    }

    static asio::awaitable<RunnerPoolCredential> credentialInUse(Self self) {
        if (self->credential_) co_return *self->credential_;
        co_return co_await enroll(self);
    }

    // One authenticated request; its answer must be a JSON object with a 2xx status. `method`
    // and `path` name literals. (Every argument of a call inside a co_await is a named value:
    // g++ 12 may destroy a temporary built there twice.)
    static asio::awaitable<JSONObject> perform(Self self, std::string_view method, std::string_view path,
                                               std::optional<std::string> body, std::string bearerText) {
        const auto url = cloud_request::endpoint(self->baseURL_, path);
        if (!url) throw Error::requestFailed("control plane unreachable");
        HTTPClientRequest request;
        request.method = std::string(method);
        request.url = *url;
        request.timeout = self->options_.requestTimeout;
        request.headers.emplace_back("Authorization", "Bearer " + bearerText);
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = std::move(*body);
        }
        HTTPClientResponse response;
        bool answered = true;
        try {
            response = co_await self->session_->send(std::move(request));
        } catch (const std::exception&) {
            answered = false;
        }
        if (!answered || response.status <= 0) throw Error::requestFailed("control plane unreachable");
        if (response.status < 200 || response.status > 299)
            throw Error::requestFailed("status " + std::to_string(response.status), response.status);
        auto object = cloud_request::parsedObject(response.body);
        if (!object) throw Error::requestFailed("malformed response");
        co_return std::move(*object);
    }

    static asio::awaitable<JSONObject> authed(Self self, std::string_view method, std::string_view path,
                                              std::optional<std::string> body) {
        const RunnerPoolCredential credential = co_await credentialInUse(self);
        const std::string first = bearer(credential);
        try {
            co_return co_await perform(self, method, path, body, first);
        } catch (const Error& error) {
            if (error.kind() != Error::Kind::requestFailed || error.status() != 401) throw;
        }
        // Here only after a 401; a coroutine cannot suspend inside its handler.
        if (credential.poolID != self->ownHostID_)
            throw Error::requestFailed("the shared pool credential was rotated \u2014 re-share it from the "
                                       "computer that owns the pool");
        self->credential_.reset();
        const RunnerPoolCredential fresh = co_await enroll(self);
        const std::string second = bearer(fresh);
        co_return co_await perform(self, method, path, std::move(body), second);
    }

    static asio::awaitable<std::optional<std::string>> provision(Self self) {
        const JSONObject answer = co_await authed(self, "POST", "/v1/pool/provision", std::nullopt);
        const std::string* decision = runnerPoolText(answer, "decision");
        if (decision && *decision == "at_capacity") co_return std::nullopt;
        const std::string* instance = runnerPoolText(answer, "instanceId");
        if (!instance) co_return std::nullopt;
        co_return *instance;
    }

    static asio::awaitable<void> plainPost(Self self, std::string_view path) {
        co_await authed(self, "POST", path, std::nullopt);
    }

    static asio::awaitable<RunnerPoolStatus> status(Self self) {
        const JSONObject answer = co_await authed(self, "GET", "/v1/pool/status", std::nullopt);
        try {
            co_return fromJSON<RunnerPoolStatus>(JSONValue(answer));
        } catch (const CodingError& error) {
            throw Error::requestFailed(std::string("malformed status: ") + error.what());
        }
    }

    static asio::awaitable<void> pushSettings(Self self, std::optional<std::int64_t> maxRunners,
                                              std::optional<std::int64_t> idleTimeoutSeconds,
                                              std::optional<RunnerIntelligenceMode> intelligenceMode) {
        cloud_request::Members members;
        if (maxRunners) members.emplace_back("maxRunners", *maxRunners);
        if (idleTimeoutSeconds) members.emplace_back("idleTimeoutSeconds", *idleTimeoutSeconds);
        if (intelligenceMode) members.emplace_back("intelligenceMode", rawValue(*intelligenceMode));
        std::optional<std::string> body = cloud_request::objectText(members);
        co_await authed(self, "PATCH", "/v1/pool/settings", std::move(body));
    }

    static asio::awaitable<std::string> pairingCode(Self self, std::string instance) {
        const RunnerPoolCredential credential = co_await credentialInUse(self);
        auto url = cloud_request::endpoint(self->baseURL_, "/v1/pool/pairing");
        if (!url) throw Error::requestFailed("bad pairing URL");
        boost::urls::url withQuery(*boost::urls::parse_absolute_uri(*url));
        withQuery.set_encoded_query("instance=" + cloud_request::queryEncoded(instance));

        HTTPClientRequest request;
        request.method = "GET";
        request.url = std::string(withQuery.buffer());
        request.timeout = self->options_.pairingTimeout;
        request.headers.emplace_back("Authorization", "Bearer " + bearer(credential));
        HTTPClientResponse response;
        bool answered = true;
        try {
            response = co_await self->session_->send(std::move(request));
        } catch (const std::exception&) {
            answered = false;
        }
        if (!answered || response.status <= 0) throw Error::requestFailed("control plane unreachable");
        if (response.status != 200 || !text::isValidUTF8(response.body))
            throw Error::pairingUnavailable(response.status);
        co_return text::trimmed(response.body);
    }

    static asio::awaitable<std::string> poolID(Self self) {
        co_return self->credential_ ? self->credential_->poolID : self->ownHostID_;
    }

    static asio::awaitable<void> adopt(Self self, RunnerPoolCredential credential) {
        self->credential_ = std::move(credential);
        co_return;
    }
};

asio::awaitable<std::string> RunnerPoolClient::poolID() {
    return onStrand(strand_, &Bodies::poolID, shared_from_this());
}

asio::awaitable<void> RunnerPoolClient::adopt(RunnerPoolCredential credential) {
    return onStrand(strand_, &Bodies::adopt, shared_from_this(), std::move(credential));
}

asio::awaitable<std::optional<std::string>> RunnerPoolClient::provision() {
    return onStrand(strand_, &Bodies::provision, shared_from_this());
}

asio::awaitable<void> RunnerPoolClient::wake() {
    return onStrand(strand_, &Bodies::plainPost, shared_from_this(), std::string_view("/v1/pool/wake"));
}

asio::awaitable<void> RunnerPoolClient::stopAll() {
    return onStrand(strand_, &Bodies::plainPost, shared_from_this(), std::string_view("/v1/pool/stop"));
}

asio::awaitable<void> RunnerPoolClient::pruneStopped() {
    return onStrand(strand_, &Bodies::plainPost, shared_from_this(), std::string_view("/v1/pool/prune"));
}

asio::awaitable<RunnerPoolStatus> RunnerPoolClient::status() {
    return onStrand(strand_, &Bodies::status, shared_from_this());
}

asio::awaitable<void> RunnerPoolClient::pushSettings(std::optional<std::int64_t> maxRunners,
                                                     std::optional<std::int64_t> idleTimeoutSeconds,
                                                     std::optional<RunnerIntelligenceMode> intelligenceMode) {
    return onStrand(strand_, &Bodies::pushSettings, shared_from_this(), maxRunners, idleTimeoutSeconds,
                    intelligenceMode);
}

asio::awaitable<std::string> RunnerPoolClient::pairingCode(std::string instance) {
    return onStrand(strand_, &Bodies::pairingCode, shared_from_this(), std::move(instance));
}

} // namespace morvane
