#include <algorithm>
#include <cstdlib>
#include <utility>

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

std::optional<UsageWindow> windowAt(const JSONValue& reply, std::string_view key) {
    const JSONValue* value = reply[key];
    if (!value || !value->objectValue()) return std::nullopt;
    const JSONValue* share = (*value)["utilization"];
    const std::optional<double> utilization = share ? share->numberValue() : std::nullopt;
    if (!utilization) return std::nullopt;
    UsageWindow window{.utilization = *utilization, .resetsAt = std::nullopt};
    if (const JSONValue* resets = (*value)["resets_at"]; resets && resets->stringValue())
        window.resetsAt = Date::parseISO8601(*resets->stringValue());
    return window;
}

} // namespace

double UsageWindow::utilizationAt(Date at) const {
    if (resetsAt && at >= *resetsAt) return 0;
    return utilization;
}

std::optional<double> SubscriptionUsage::peakUtilization() const {
    std::optional<double> peak;
    for (const std::optional<UsageWindow>* window : {&fiveHour, &sevenDay, &sevenDayOpus, &sevenDaySonnet})
        if (*window && (!peak || (*window)->utilization > *peak)) peak = (*window)->utilization;
    return peak;
}

SubscriptionUsageError SubscriptionUsageError::http(int status) {
    return SubscriptionUsageError(Kind::http, status,
                                  "The usage endpoint answered HTTP " + std::to_string(status));
}
SubscriptionUsageError SubscriptionUsageError::noToken() {
    return SubscriptionUsageError(Kind::noToken, 0, "No Claude sign-in is stored");
}
SubscriptionUsageError SubscriptionUsageError::badResponse() {
    return SubscriptionUsageError(Kind::badResponse, 0, "The usage endpoint's answer is not a usage object");
}

std::string SubscriptionUsageFetcher::endpoint(const SettingsStore& settings) {
    if (const char* variable = std::getenv(std::string(environmentVariable).c_str()))
        if (std::string value = text::trimmed(variable); !value.empty()) return value;
    if (std::optional<std::string> stored = settings.stringValue(settingsKey))
        if (std::string value = text::trimmed(*stored); !value.empty()) return value;
    return std::string(defaultEndpoint);
}

boost::asio::awaitable<SubscriptionUsage> SubscriptionUsageFetcher::fetch(HTTPSClient& client,
                                                                          std::string endpoint,
                                                                          std::string token,
                                                                          std::chrono::milliseconds timeout) {
    HTTPClientRequest request;
    request.url = std::move(endpoint);
    request.timeout = timeout;
    request.maxBodyBytes = maxResponseBytes;
    request.headers = {{"Authorization", "Bearer " + std::move(token)},
                       {"Content-Type", "application/json"},
                       {"anthropic-beta", "oauth-2025-04-20"},
                       {"anthropic-version", "2023-06-01"}};
    const HTTPClientResponse response = co_await client.send(std::move(request));
    if (response.status != 200) throw SubscriptionUsageError::http(response.status);
    co_return parse(response.body);
}

boost::asio::awaitable<SubscriptionUsage>
SubscriptionUsageFetcher::fetch(HTTPSClient& client, std::string endpoint, Keychain& keychain) {
    std::optional<std::string> token = oauthToken(keychain);
    if (!token) throw SubscriptionUsageError::noToken();
    co_return co_await fetch(client, std::move(endpoint), std::move(*token));
}

std::optional<std::string> SubscriptionUsageFetcher::oauthToken(Keychain& keychain) {
    return oauthToken(keychain, ClaudeLoginKeychain::disabledByEnvironment());
}

std::optional<std::string> SubscriptionUsageFetcher::oauthToken(Keychain& keychain, bool disabled) {
    if (disabled) return std::nullopt;
    try {
        const std::optional<std::vector<std::uint8_t>> data =
            keychain.copy(ClaudeLoginKeychain::ownedIdentity());
        if (!data) return std::nullopt;
        const std::string stored(data->begin(), data->end());
        if (!text::isValidUTF8(stored)) return std::nullopt;
        const JSONValue login = JSONValue::parse(stored);
        if (!login.objectValue()) return std::nullopt;
        const JSONValue* oauth = login["claudeAiOauth"];
        if (!oauth || !oauth->objectValue()) return std::nullopt;
        const JSONValue* token = (*oauth)["accessToken"];
        if (!token || !token->stringValue()) return std::nullopt;
        return *token->stringValue();
    } catch (const std::exception&) {
        // The item is not JSON: no token, as for every other way this read can fail.
        return std::nullopt;
    }
}

SubscriptionUsage SubscriptionUsageFetcher::parse(std::string_view body) {
    const JSONValue reply = JSONValue::parse(body);
    if (!reply.objectValue()) throw SubscriptionUsageError::badResponse();
    return SubscriptionUsage{.fiveHour = windowAt(reply, "five_hour"),
                             .sevenDay = windowAt(reply, "seven_day"),
                             .sevenDayOpus = windowAt(reply, "seven_day_opus"),
                             .sevenDaySonnet = windowAt(reply, "seven_day_sonnet")};
}

} // namespace morvane
