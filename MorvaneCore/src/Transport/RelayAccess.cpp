#include "MorvaneCore/Transport/RelayAccess.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/EnrollmentProof.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// How much of a refusal's body an enrolment error quotes.
constexpr std::size_t relayAccessQuotedBodyLength = 200;

// The length of the UTF-8 sequence that `lead` begins, or 0 when it begins none.
std::size_t relayAccessSequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool relayAccessValidSequence(std::string_view text, std::size_t at, std::size_t length) {
    if (length == 0 || at + length > text.size()) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return false;
    // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
    if (length == 3 && byte(0) == 0xE0 && byte(1) < 0xA0) return false;
    if (length == 3 && byte(0) == 0xED && byte(1) > 0x9F) return false;
    if (length == 4 && byte(0) == 0xF0 && byte(1) < 0x90) return false;
    if (length == 4 && byte(0) == 0xF4 && byte(1) > 0x8F) return false;
    return true;
}

// The first `count` characters of a body read as UTF-8; empty when it is not UTF-8.
std::string relayAccessQuote(std::string_view body, std::size_t count) {
    std::size_t at = 0;
    std::size_t cut = std::string_view::npos;
    for (std::size_t characters = 0; at < body.size(); ++characters) {
        if (characters == count && cut == std::string_view::npos) cut = at;
        const std::size_t length = relayAccessSequenceLength(static_cast<unsigned char>(body[at]));
        if (!relayAccessValidSequence(body, at, length)) return {};
        at += length;
    }
    return std::string(body.substr(0, cut));
}

std::optional<std::string> relayAccessString(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

std::optional<double> relayAccessNumber(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_double()) return value->as_double();
    if (value->is_int64()) return static_cast<double>(value->as_int64());
    if (value->is_uint64()) return static_cast<double>(value->as_uint64());
    return std::nullopt;
}

std::optional<json::object> relayAccessObject(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
}

std::string relayAccessDescription(const std::exception& error) {
    return error.what();
}

std::string relayAccessErrorText(RelayAccess::Error::Kind kind, const std::string& message) {
    return (kind == RelayAccess::Error::Kind::enrollFailed ? "Relay enrollment failed: "
                                                           : "Relay token mint failed: ") +
           message;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64URLNoPad(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    while (standard.size() % 4 != 0)
        standard += '=';
    return base64::decode(standard);
}

std::string encodeBase64URLNoPad(std::span<const std::uint8_t> bytes) {
    std::string text = base64::encode(bytes.data(), bytes.size());
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    std::erase(text, '=');
    return text;
}

std::optional<RelayRoomCredential> RelayRoomCredential::fromBearerText(std::string_view text) {
    const auto stop = text.find('.');
    if (stop == std::string_view::npos) return std::nullopt;
    return RelayRoomCredential{std::string(text.substr(0, stop)), std::string(text.substr(stop + 1))};
}

void RelayRoomCredentialStore::save(const RelayRoomCredential& credential) const {
    const std::string text = credential.bearerText();
    keychain_->set(identity().withData(std::vector<std::uint8_t>(text.begin(), text.end())),
                   "Morvane relay room credential");
}

std::optional<RelayRoomCredential> RelayRoomCredentialStore::load() const {
    const auto bytes = keychain_->copy(identity());
    if (!bytes) return std::nullopt;
    const std::string text(bytes->begin(), bytes->end());
    // A stored value that is not UTF-8 was not written by this store.
    if (!text.empty() && relayAccessQuote(text, text.size()).empty()) return std::nullopt;
    return RelayRoomCredential::fromBearerText(text);
}

RelayAccess::Error::Error(Kind kind, std::string message, std::optional<int> status)
    : std::runtime_error(relayAccessErrorText(kind, message)), kind_(kind), message_(std::move(message)),
      status_(status) {}

std::string RelayAccess::resolveBaseURL(const ServiceEndpoints::EnvironmentLookup& environment,
                                        const SettingsStore* defaults) {
    return ServiceEndpoints::resolve(environment, defaults).relayControlPlane;
}

std::shared_ptr<RelayAccess> RelayAccess::create(asio::any_io_executor executor, DeviceIdentity identity,
                                                 std::string baseURL, std::shared_ptr<HTTPSClient> session,
                                                 std::shared_ptr<Keychain> keychain, Clock clock) {
    if (!clock) clock = [] { return BootClock::now(); };
    return std::shared_ptr<RelayAccess>(
        new RelayAccess(asio::make_strand(std::move(executor)), std::move(identity), std::move(baseURL),
                        std::move(session), std::move(keychain), std::move(clock)));
}

RelayAccess::RelayAccess(asio::any_io_executor strand, DeviceIdentity identity, std::string baseURL,
                         std::shared_ptr<HTTPSClient> session, std::shared_ptr<Keychain> keychain,
                         Clock clock)
    : strand_(std::move(strand)), baseURL_(std::move(baseURL)), identity_(std::move(identity)),
      session_(std::move(session)), store_(std::move(keychain)), clock_(std::move(clock)),
      roomID_(identity_.hostID()) {
    if (baseURL_ != RelayAPI::defaultBaseURL()) urlOverride_ = baseURL_;
    credential_ = store_.load();
}

// The operations, each run on the strand. They suspend only while a request is in flight, and
// may interleave there: the enrolment gate is set before the first request so that a second
// operation that finds no credential meanwhile does not enrol a second time.
struct RelayAccess::Bodies {
    using Self = std::shared_ptr<RelayAccess>;
    using Body = std::vector<std::pair<std::string, std::string>>;

    // The base URL with `path` appended to its own path.
    static std::string endpoint(const Self& self, std::string_view path) {
        auto parsed = boost::urls::parse_uri(self->baseURL_);
        if (!parsed) return self->baseURL_ + std::string(path);
        boost::urls::url url(*parsed);
        std::string base(url.encoded_path());
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        url.set_encoded_path(base + std::string(path));
        return std::string(url.buffer());
    }

    static HTTPClientRequest request(const Self& self, std::string_view path) {
        HTTPClientRequest request;
        request.method = "POST";
        request.url = endpoint(self, path);
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout);
        return request;
    }

    static void addJSON(HTTPClientRequest& request, const Body& body) {
        json::object object;
        for (const auto& [key, value] : body)
            object[key] = value;
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json::serialize(object);
    }

    static void addBearer(HTTPClientRequest& request, const RelayRoomCredential& credential) {
        request.headers.emplace_back("Authorization", "Bearer " + credential.bearerText());
    }

    // The challenge and the enrolment: every failure is an enrolment failure that names `label`.
    static asio::awaitable<json::object> postJSON(Self self, std::string_view path, Body body,
                                                  std::string label) {
        auto outgoing = request(self, path);
        addJSON(outgoing, body);
        HTTPClientResponse response;
        std::optional<std::string> transportFailure;
        try {
            response = co_await self->session_->send(std::move(outgoing));
        } catch (const std::exception& error) {
            transportFailure = relayAccessDescription(error);
        }
        if (transportFailure) throw Error::enrollFailed(label + ": transport error: " + *transportFailure);
        if (response.status <= 0) throw Error::enrollFailed(label + ": non-HTTP response");
        if (response.status != 200)
            throw Error::enrollFailed(label + ": HTTP " + std::to_string(response.status) + " " +
                                      relayAccessQuote(response.body, relayAccessQuotedBodyLength));
        auto object = relayAccessObject(response.body);
        if (!object) throw Error::enrollFailed(label + ": malformed response body");
        co_return std::move(*object);
    }

    static asio::awaitable<RelayRoomCredential> enroll(Self self, bool force) {
        const auto now = self->clock_();
        if (!force && self->lastEnrollAttempt_ && now - *self->lastEnrollAttempt_ < enrollGate)
            throw Error::enrollFailed("relay unreachable (retrying shortly)");
        self->lastEnrollAttempt_ = now;

        const std::string staticKey =
            RelayEnrollment::staticKeyEncoding(self->identity_.staticKey().publicKey());
        // The bodies are made before each co_await: g++ 12 cannot keep an initializer list's
        // array alive across a suspension.
        Body challengeBody{{"staticKey", staticKey}};
        const auto challenge = co_await postJSON(self, "/v1/relay/enroll/challenge", std::move(challengeBody),
                                                 "challenge request");
        const auto challengeID = relayAccessString(challenge, "challengeId");
        const auto ephemeralText = relayAccessString(challenge, "ephemeralPublicKey");
        const auto ephemeral = ephemeralText ? decodeBase64URLNoPad(*ephemeralText) : std::nullopt;
        if (!challengeID || !ephemeral) throw Error::enrollFailed("malformed challenge");

        const std::string proof =
            encodeBase64URLNoPad(RelayEnrollment::proof(self->identity_.staticKey(), *ephemeral, staticKey));
        Body proofBody{{"challengeId", *challengeID}, {"proof", proof}};
        const auto enrolled =
            co_await postJSON(self, "/v1/relay/enroll", std::move(proofBody), "proof rejected");
        const auto hostID = relayAccessString(enrolled, "hostId");
        const auto secret = relayAccessString(enrolled, "hostSecret");
        const auto roomID = relayAccessString(enrolled, "roomId");
        // A room other than this computer's own would hand paired devices memberships of a
        // room this computer does not host.
        if (!hostID || !secret || !roomID || *roomID != self->roomID_)
            throw Error::enrollFailed("malformed enrollment response");

        RelayRoomCredential credential{*hostID, *secret};
        self->store_.save(credential);
        self->credential_ = credential;
        self->lastEnrollAttempt_.reset();
        logInfo(LogCategory::mesh, "Enrolled this computer's room with the relay");
        co_return credential;
    }

    static asio::awaitable<WireRelayMembership> mint(Self self, std::string deviceID, std::string role,
                                                     RelayRoomCredential credential) {
        auto outgoing = request(self, "/v1/relay/token");
        addJSON(outgoing, {{"deviceId", deviceID}, {"role", role}});
        addBearer(outgoing, credential);
        HTTPClientResponse response;
        std::optional<std::string> transportFailure;
        try {
            response = co_await self->session_->send(std::move(outgoing));
        } catch (const std::exception& error) {
            transportFailure = relayAccessDescription(error);
        }
        if (transportFailure) throw Error::mintFailed("transport error: " + *transportFailure);
        if (response.status <= 0) throw Error::mintFailed("non-HTTP response");
        if (response.status != 200)
            throw Error::mintFailed("status " + std::to_string(response.status), response.status);
        const auto object = relayAccessObject(response.body);
        const auto token = object ? relayAccessString(*object, "token") : std::nullopt;
        if (!token) throw Error::mintFailed("malformed mint response");
        co_return WireRelayMembership{self->roomID_, *token, self->urlOverride_,
                                      relayAccessNumber(*object, "exp")};
    }

    static asio::awaitable<WireRelayMembership> mintMembership(Self self, std::string deviceID,
                                                               std::string role) {
        auto credential = self->credential_;
        if (!credential) credential = co_await enroll(self, false);
        try {
            co_return co_await mint(self, deviceID, role, *credential);
        } catch (const Error& error) {
            // Only the relay's own 401 means the credential is no longer known to it; a
            // transport error whose text happens to hold those digits does not.
            if (error.kind() != Error::Kind::mintFailed || error.status() != 401) throw;
        }
        // Here only after a 401: a coroutine cannot suspend inside its handler.
        logNotice(LogCategory::mesh,
                  "The relay no longer accepts this computer's room credential; enrolling again");
        self->credential_.reset();
        const auto fresh = co_await enroll(self, true);
        co_return co_await mint(self, std::move(deviceID), std::move(role), fresh);
    }

    static asio::awaitable<std::string> fetchRoomLog(Self self) {
        auto credential = self->credential_;
        if (!credential) credential = co_await enroll(self, false);
        auto outgoing = request(self, "/v1/relay/roomlog");
        addBearer(outgoing, *credential);
        // A failed request is passed on as the client raised it.
        auto response = co_await self->session_->send(std::move(outgoing));
        if (response.status != 200)
            throw Error::mintFailed("roomlog status " +
                                    std::to_string(response.status > 0 ? response.status : -1));
        co_return std::move(response.body);
    }
};

asio::awaitable<WireRelayMembership> RelayAccess::mintMembership(std::string deviceID, std::string role) {
    return onStrand(strand_, &Bodies::mintMembership, shared_from_this(), std::move(deviceID),
                    std::move(role));
}

asio::awaitable<std::string> RelayAccess::fetchRoomLog() {
    return onStrand(strand_, &Bodies::fetchRoomLog, shared_from_this());
}

} // namespace morvane
