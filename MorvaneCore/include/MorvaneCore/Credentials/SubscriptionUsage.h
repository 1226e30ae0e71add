#pragma once

// How much of each usage window of the Claude subscription is used, read from the vendor's
// OAuth usage endpoint with the signed-in account's access token.
//
// The endpoint is configuration: "https://api.anthropic.com/api/oauth/usage" by default,
// replaced by the setting "morvane.usage.url" and, over that, by the environment variable
// MORVANE_USAGE_URL (a full URL). Plain http is sent only to loopback hosts.
//
// Stateless; safe from any task, several at once. The access token travels only in the
// request's Authorization header: it is never logged, shown or kept here.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class HTTPSClient;
class Keychain;
class SettingsStore;

struct UsageWindow {
    double utilization = 0; // percent used, as reported (42 means 42 %)
    std::optional<Date> resetsAt;
    // 0 once `resetsAt` has come; the stored share before.
    double utilizationAt(Date at) const;
    friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};
BOOST_DESCRIBE_STRUCT(UsageWindow, (), (utilization, resetsAt))

struct SubscriptionUsage {
    std::optional<UsageWindow> fiveHour;
    std::optional<UsageWindow> sevenDay;
    std::optional<UsageWindow> sevenDayOpus;
    std::optional<UsageWindow> sevenDaySonnet;
    // The greatest stored share among the windows present (reset times not applied).
    std::optional<double> peakUtilization() const;
    friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};
BOOST_DESCRIBE_STRUCT(SubscriptionUsage, (), (fiveHour, sevenDay, sevenDayOpus, sevenDaySonnet))

// What a fetch raises besides the transport's own `HTTPClientError` and the JSON reader's error
// for a body that is no JSON; it carries no sentence for the user.
class SubscriptionUsageError : public std::runtime_error {
public:
    enum class Kind { http, noToken, badResponse };
    static SubscriptionUsageError http(int status);
    static SubscriptionUsageError noToken();
    static SubscriptionUsageError badResponse();
    Kind kind() const { return kind_; }
    int status() const { return status_; } // for `http`; 0 otherwise

private:
    SubscriptionUsageError(Kind kind, int status, const std::string& what)
        : std::runtime_error(what), kind_(kind), status_(status) {}
    Kind kind_;
    int status_;
};

class SubscriptionUsageFetcher {
public:
    static constexpr std::chrono::milliseconds timeout{10'000};
    // A usage object is a few hundred bytes; anything near this is not one.
    static constexpr std::size_t maxResponseBytes = 1 << 20;
    static constexpr std::string_view defaultEndpoint = "https://api.anthropic.com/api/oauth/usage";
    static constexpr std::string_view settingsKey = "morvane.usage.url";
    static constexpr std::string_view environmentVariable = "MORVANE_USAGE_URL";

    // The endpoint as configured: the environment, then the settings, then the default.
    static std::string endpoint(const SettingsStore& settings);
    static boost::asio::awaitable<SubscriptionUsage>
    fetch(HTTPSClient& client, std::string endpoint, std::string token,
          std::chrono::milliseconds timeout = SubscriptionUsageFetcher::timeout);
    // With the stored login's token; `noToken` when there is none.
    static boost::asio::awaitable<SubscriptionUsage> fetch(HTTPSClient& client, std::string endpoint,
                                                           Keychain& keychain);
    // The stored Claude login's access token, whatever its expiry; none when the login sync is
    // off (`disabled`, by default `MORVANE_DISABLE_LOGIN_SYNC=1`), no login is stored or it has
    // no such text. Never raises.
    static std::optional<std::string> oauthToken(Keychain& keychain);
    static std::optional<std::string> oauthToken(Keychain& keychain, bool disabled);
    // Raises the JSON reader's error for text that is no JSON, `badResponse` for JSON that is no
    // object; a malformed window is absent.
    static SubscriptionUsage parse(std::string_view body);
};

} // namespace morvane
