#include <exception>
#include <utility>

#include <boost/asio/strand.hpp>

#include "CloudRequestSupport.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// A named setting: the environment's value when the variable is present (even empty), else the
// settings' text under the same name; empty counts as unset.
std::optional<std::string> pushRelaySetting(const ServiceEndpoints::EnvironmentLookup& environment,
                                            const SettingsStore* defaults, std::string_view name) {
    std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (!value && defaults) value = defaults->stringValue(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The phone's Live Activity attributes as the relay forwards them.
struct PushRelayActivityAttributes {
    std::string hostName;
};

// The body of one Live Activity push; absent members are left out of the JSON, and the members
// come in this order.
struct PushRelayActivityBody {
    std::string deviceId;
    std::string token;
    std::optional<std::string> topic;
    std::string env;
    std::string event;
    std::optional<LiveActivitySnapshot> contentState;
    std::optional<PushRelayActivityAttributes> attributes;
    std::optional<std::string> attributesType;
    std::optional<std::string> alert;
};
BOOST_DESCRIBE_STRUCT(PushRelayActivityAttributes, (), (hostName))
BOOST_DESCRIBE_STRUCT(PushRelayActivityBody, (),
                      (deviceId, token, topic, env, event, contentState, attributes, attributesType, alert))

} // namespace

const std::string& PushRelayConfig::defaultBaseURL() {
    return ServiceEndpoints::defaults().pushRelay;
}

std::optional<PushRelayConfig>
PushRelayConfig::resolve(const ServiceEndpoints::EnvironmentLookup& environment,
                         const SettingsStore* defaults) {
    const std::optional<std::string> flag = environment ? environment(enabledVariable) : std::nullopt;
    bool enabled = flag && *flag == "1";
    if (!enabled) enabled = defaults && defaults->boolValue(enabledDefaultsKey).value_or(false);
    if (!enabled) return std::nullopt;

    PushRelayConfig config;
    const auto base = pushRelaySetting(environment, defaults, urlSetting);
    config.baseURL =
        base ? ServiceEndpoints::acceptedBase(*base).value_or(defaultBaseURL()) : defaultBaseURL();
    config.apnsEnv =
        pushRelaySetting(environment, defaults, apnsEnvSetting).value_or(std::string(defaultAPNSEnv));
    return config;
}

void RelayCredentialStore::save(const RelayHostCredential& credential) const {
    const std::string text = credential.bearerText();
    keychain_->set(identity().withData(std::vector<std::uint8_t>(text.begin(), text.end())),
                   "Morvane push relay credential");
}

std::optional<RelayHostCredential> RelayCredentialStore::load() const {
    const auto bytes = keychain_->copy(identity());
    if (!bytes) return std::nullopt;
    const std::string text(bytes->begin(), bytes->end());
    if (!text::isValidUTF8(text)) return std::nullopt;
    return RelayHostCredential::fromBearerText(text);
}

std::shared_ptr<HTTPPushRelayClient> HTTPPushRelayClient::create(asio::any_io_executor executor,
                                                                 PushRelayConfig config,
                                                                 std::shared_ptr<HTTPSClient> session,
                                                                 std::shared_ptr<Keychain> keychain,
                                                                 Options options) {
    if (!options.clock) options.clock = [] { return BootClock::now(); };
    return std::shared_ptr<HTTPPushRelayClient>(
        new HTTPPushRelayClient(asio::make_strand(std::move(executor)), std::move(config), std::move(session),
                                std::move(keychain), std::move(options)));
}

HTTPPushRelayClient::HTTPPushRelayClient(asio::any_io_executor strand, PushRelayConfig config,
                                         std::shared_ptr<HTTPSClient> session,
                                         std::shared_ptr<Keychain> keychain, Options options)
    : strand_(std::move(strand)), config_(std::move(config)), session_(std::move(session)),
      store_(std::move(keychain)), options_(std::move(options)) {
    credential_ = store_.load();
}

// The operations, each run on the strand. The guards are checked and stamped before the first
// suspension, so two calls for one device in quick succession make one request; the enrolment
// gate is stamped before its request, so a call that needs a credential while one is being
// fetched fails at once instead of enrolling a second time.
struct HTTPPushRelayClient::Bodies {
    using Self = std::shared_ptr<HTTPPushRelayClient>;

    // The HTTP status, or -1 when no HTTP answer came (the cause is dropped: a push nobody
    // waits for).
    // `path` names a literal. (Every argument of a call inside a co_await is a named value: g++
    // 12 may destroy a temporary built there twice.)
    static asio::awaitable<int> send(Self self, std::string_view path, std::string body, std::string bearer) {
        const auto url = cloud_request::endpoint(self->config_.baseURL, path);
        if (!url) co_return -1;
        HTTPClientRequest request;
        request.method = "POST";
        request.url = *url;
        request.timeout = self->options_.requestTimeout;
        request.headers.emplace_back("Authorization", "Bearer " + bearer);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
        int status = -1;
        try {
            const HTTPClientResponse response = co_await self->session_->send(std::move(request));
            if (response.status > 0) status = response.status;
        } catch (const std::exception&) {
            status = -1;
        }
        co_return status;
    }

    static asio::awaitable<std::optional<RelayHostCredential>> enroll(Self self) {
        const auto now = self->options_.clock();
        if (self->lastEnrollAttempt_ && now - *self->lastEnrollAttempt_ < self->options_.enrollGate)
            co_return std::nullopt;
        self->lastEnrollAttempt_ = now;

        HTTPClientRequest request;
        request.method = "POST";
        const auto url = cloud_request::endpoint(self->config_.baseURL, "/v1/host/enroll");
        if (!url) co_return std::nullopt;
        request.url = *url;
        request.timeout = self->options_.requestTimeout;
        HTTPClientResponse response;
        try {
            response = co_await self->session_->send(std::move(request));
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        if (response.status != 200) co_return std::nullopt;
        const auto object = cloud_request::parsedObject(response.body);
        if (!object) co_return std::nullopt;
        // An answer with a member of another kind is not one the relay means.
        for (const auto& [key, value] : *object)
            if (!value.stringValue()) co_return std::nullopt;
        const JSONValue* hostID = object->find("hostId");
        const JSONValue* secret = object->find("hostSecret");
        if (!hostID || !secret) co_return std::nullopt;

        RelayHostCredential credential{*hostID->stringValue(), *secret->stringValue()};
        self->store_.save(credential);
        self->credential_ = credential;
        // Every phone's token goes to the relay again under the new host identity.
        self->registered_.clear();
        co_return credential;
    }

    // Whether the relay took the request (exactly 200); one enrolment and one retry after a 401.
    static asio::awaitable<bool> authedPost(Self self, std::string_view path, std::string body) {
        auto credential = self->credential_;
        if (!credential) credential = co_await enroll(self);
        if (!credential) co_return false;
        const std::string first = credential->bearerText();
        const int status = co_await send(self, path, body, first);
        if (status != 401) co_return status == 200;

        // Forgotten in memory only: the keychain item stays until an enrolment overwrites it.
        self->credential_.reset();
        const auto fresh = co_await enroll(self);
        if (!fresh) co_return false;
        const std::string second = fresh->bearerText();
        const int retried = co_await send(self, path, std::move(body), second);
        co_return retried == 200;
    }

    static std::string objectOf(const cloud_request::Members& members) {
        return cloud_request::objectText(members);
    }

    // True when the device may be sent one more guarded request now; stamps it if so.
    static bool admit(Self& self, GuardMap& map, const std::string& deviceID) {
        const auto now = self->options_.clock();
        const auto found = map.find(deviceID);
        if (found != map.end() && now - found->second < self->options_.deviceGuard) return false;
        map[deviceID] = now;
        return true;
    }

    static asio::awaitable<void> registerToken(Self self, std::string deviceID, std::string token,
                                               std::optional<std::string> topic) {
        if (topic && topic->empty()) topic.reset();
        const std::string key = deviceID + ":" + token + ":" + topic.value_or("");
        if (self->registered_.contains(key)) co_return;
        cloud_request::Members members{
            {"deviceId", deviceID}, {"token", token}, {"env", self->config_.apnsEnv}};
        if (topic) members.emplace_back("topic", *topic);
        std::string body = objectOf(members);
        const bool accepted = co_await authedPost(self, "/v1/push/register", std::move(body));
        if (accepted)
            self->registered_.insert(key);
        else
            logError(LogCategory::mesh, "relay token register failed for device " + deviceID);
    }

    static asio::awaitable<void> wake(Self self, std::string deviceID, bool question) {
        if (!admit(self, self->lastWake_, deviceID)) co_return;
        cloud_request::Members members{{"deviceId", deviceID}};
        if (question) members.emplace_back("kind", "question");
        std::string body = objectOf(members);
        co_await authedPost(self, "/v1/push/notify", std::move(body));
    }

    static asio::awaitable<void> adoptWake(Self self, std::string deviceID) {
        if (!admit(self, self->lastAdoptWake_, deviceID)) co_return;
        std::string body = objectOf({{"deviceId", deviceID}});
        co_await authedPost(self, "/v1/push/liveActivityAdopt", std::move(body));
    }

    static asio::awaitable<void> reconnect(Self self, std::string deviceID) {
        if (!admit(self, self->lastReconnectNudge_, deviceID)) co_return;
        std::string body = objectOf({{"deviceId", deviceID}});
        co_await authedPost(self, "/v1/push/reconnect", std::move(body));
    }

    static asio::awaitable<void> clear(Self self, std::string deviceID) {
        // The next wake after a clear goes out at once, whatever the last one was.
        self->lastWake_.erase(deviceID);
        std::string body = objectOf({{"deviceId", deviceID}});
        co_await authedPost(self, "/v1/push/clear", std::move(body));
    }

    static asio::awaitable<void> liveActivity(Self self, PushRelayActivityBody body,
                                              std::optional<std::string> passedTopic) {
        std::string data;
        try {
            JSONLineWriter().write(body, data);
        } catch (const std::exception&) {
            co_return;
        }
        const bool accepted = co_await authedPost(self, "/v1/push/liveActivity", std::move(data));
        if (!accepted)
            logError(LogCategory::mesh, "relay live-activity " + body.event + " failed for device " +
                                            body.deviceId + " topic " + passedTopic.value_or("-"));
    }

    static PushRelayActivityBody activityBody(const Self& self, std::string deviceID, std::string token,
                                              const std::optional<std::string>& topic, std::string event) {
        PushRelayActivityBody body;
        body.deviceId = std::move(deviceID);
        body.token = std::move(token);
        if (topic && !topic->empty()) body.topic = *topic;
        body.env = self->config_.apnsEnv;
        body.event = std::move(event);
        return body;
    }

    static asio::awaitable<void> start(Self self, std::string deviceID, std::string token,
                                       std::optional<std::string> topic, std::string hostName,
                                       LiveActivitySnapshot snapshot) {
        auto body = activityBody(self, std::move(deviceID), std::move(token), topic, "start");
        body.contentState = std::move(snapshot);
        body.attributes = PushRelayActivityAttributes{std::move(hostName)};
        body.attributesType = "MorvaneSessionAttributes";
        co_await liveActivity(self, std::move(body), std::move(topic));
    }

    static asio::awaitable<void> update(Self self, std::string deviceID, std::string token,
                                        std::optional<std::string> topic, LiveActivitySnapshot snapshot,
                                        std::optional<LiveActivityAlert> alert) {
        auto body = activityBody(self, std::move(deviceID), std::move(token), topic, "update");
        body.contentState = std::move(snapshot);
        if (alert) body.alert = std::string(rawValue(*alert));
        co_await liveActivity(self, std::move(body), std::move(topic));
    }

    static asio::awaitable<void> end(Self self, std::string deviceID, std::string token,
                                     std::optional<std::string> topic,
                                     std::optional<LiveActivitySnapshot> done) {
        auto body = activityBody(self, std::move(deviceID), std::move(token), topic, "end");
        body.contentState = std::move(done);
        co_await liveActivity(self, std::move(body), std::move(topic));
    }
};

asio::awaitable<void> HTTPPushRelayClient::wake(std::string deviceID, bool question) {
    return onStrand(strand_, &Bodies::wake, shared_from_this(), std::move(deviceID), question);
}

asio::awaitable<void> HTTPPushRelayClient::clear(std::string deviceID) {
    return onStrand(strand_, &Bodies::clear, shared_from_this(), std::move(deviceID));
}

asio::awaitable<void> HTTPPushRelayClient::registerToken(std::string deviceID, std::string token,
                                                         std::optional<std::string> topic) {
    return onStrand(strand_, &Bodies::registerToken, shared_from_this(), std::move(deviceID),
                    std::move(token), std::move(topic));
}

asio::awaitable<void> HTTPPushRelayClient::reconnect(std::string deviceID) {
    return onStrand(strand_, &Bodies::reconnect, shared_from_this(), std::move(deviceID));
}

asio::awaitable<void> HTTPPushRelayClient::wakeForLiveActivityAdopt(std::string deviceID) {
    return onStrand(strand_, &Bodies::adoptWake, shared_from_this(), std::move(deviceID));
}

asio::awaitable<void> HTTPPushRelayClient::updateLiveActivity(std::string deviceID, std::string token,
                                                              std::optional<std::string> topic,
                                                              LiveActivitySnapshot snapshot,
                                                              std::optional<LiveActivityAlert> alert) {
    return onStrand(strand_, &Bodies::update, shared_from_this(), std::move(deviceID), std::move(token),
                    std::move(topic), std::move(snapshot), alert);
}

asio::awaitable<void> HTTPPushRelayClient::startLiveActivity(std::string deviceID, std::string token,
                                                             std::optional<std::string> topic,
                                                             std::string hostName,
                                                             LiveActivitySnapshot snapshot) {
    return onStrand(strand_, &Bodies::start, shared_from_this(), std::move(deviceID), std::move(token),
                    std::move(topic), std::move(hostName), std::move(snapshot));
}

asio::awaitable<void> HTTPPushRelayClient::endLiveActivity(std::string deviceID, std::string token,
                                                           std::optional<std::string> topic,
                                                           std::optional<LiveActivitySnapshot> done) {
    return onStrand(strand_, &Bodies::end, shared_from_this(), std::move(deviceID), std::move(token),
                    std::move(topic), std::move(done));
}

} // namespace morvane
