#pragma once

// The model vendors' public status pages, read from their news feeds (Atom or RSS) into the
// incidents that concern the services the agents depend on.
//
// Where each feed is fetched from is configuration: the vendor's status-page origin by default,
// replaced by the setting "morvane.status.<provider>.url" and, over that, by the environment
// variable MORVANE_STATUS_<PROVIDER>_URL (an origin such as "http://127.0.0.1:8080"; the
// feed's fixed path is appended). Plain http is sent only to loopback hosts.
//
// Stateless: every call builds its own request and parser; safe from any task. The records are
// plain values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

class HTTPSClient;
class SettingsStore;

// The vendors whose status pages are watched, in this order.
MORVANE_ENUM(StatusProvider, claude, openai, xai)

// One service of a vendor, found in an entry by a regular-expression fragment matched as whole
// words, without regard to case.
struct WatchedComponent {
    std::string name;
    std::string pattern;
    friend bool operator==(const WatchedComponent&, const WatchedComponent&) = default;
};
BOOST_DESCRIBE_STRUCT(WatchedComponent, (), (name, pattern))

namespace status_provider {
// "Claude", "OpenAI", "xAI".
std::string_view displayName(StatusProvider provider);
// "/history.atom", "/feed.atom", "/feed.xml".
std::string_view feedPath(StatusProvider provider);
// The vendor's status-page origin, without a trailing slash.
std::string_view defaultOrigin(StatusProvider provider);
// "morvane.status.claude.url" and the like.
std::string settingsKey(StatusProvider provider);
// "MORVANE_STATUS_CLAUDE_URL" and the like.
std::string environmentVariable(StatusProvider provider);
// The origin as configured (environment, then settings, then the default) with the feed path.
std::string feedURL(StatusProvider provider, const SettingsStore& settings);
const std::vector<WatchedComponent>& watched(StatusProvider provider);
// claudeCode: claude; codex and codexExec: openai; grok: xai; no provider for the others.
std::optional<StatusProvider> forBackend(BackendID backend);
// The provider of the model's backend (`BackendID::forModel`); none without either.
std::optional<StatusProvider> forModel(const std::optional<std::string>& model);
} // namespace status_provider

struct StatusIncident {
    std::string id;
    std::string title;
    std::optional<std::string> url;
    std::optional<Date> updatedAt;
    std::optional<std::string> state;
    bool isResolved = false;
    std::vector<std::string> components; // never empty, in `watched` order
    friend bool operator==(const StatusIncident&, const StatusIncident&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusIncident, (), (id, title, url, updatedAt, state, isResolved, components))

struct StatusFeed {
    StatusProvider provider = StatusProvider::claude;
    std::vector<StatusIncident> incidents; // newest first, undated ones last
    std::vector<StatusIncident> activeIncidents() const;
    bool hasActiveIncident() const;
    friend bool operator==(const StatusFeed&, const StatusFeed&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusFeed, (), (provider, incidents))

// What a fetch raises besides the transport's own `HTTPClientError`; it carries no sentence for
// the user.
class StatusFeedError : public std::runtime_error {
public:
    enum class Kind { http, badResponse, malformed };
    static StatusFeedError http(int status);
    static StatusFeedError badResponse();
    static StatusFeedError malformed();
    Kind kind() const { return kind_; }
    int status() const { return status_; } // for `http`; 0 otherwise

private:
    StatusFeedError(Kind kind, int status, const std::string& what)
        : std::runtime_error(what), kind_(kind), status_(status) {}
    Kind kind_;
    int status_;
};

// One entry or item of a feed as read.
struct FeedEntry {
    std::string id;
    std::string title;
    std::optional<std::string> link;
    std::string updatedRaw;
    std::string content;
    friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

class StatusFeedFetcher {
public:
    static constexpr std::chrono::milliseconds timeout{15'000};
    // A feed of a provider's incident history runs to a few hundred KiB.
    static constexpr std::size_t maxFeedBytes = 8 << 20;

    // GETs the provider's feed at `url` and parses it. Raises `StatusFeedError` for an answer
    // other than 200 or a body that is no XML, `HTTPClientError` when no answer came.
    static boost::asio::awaitable<StatusFeed>
    fetch(HTTPSClient& client, StatusProvider provider, std::string url,
          std::chrono::milliseconds timeout = StatusFeedFetcher::timeout);
    // Raises `StatusFeedError::malformed` when the bytes are not well-formed XML.
    static StatusFeed parse(std::string_view body, StatusProvider provider);
    // The entries of a feed in document order; those without an identifier are left out.
    static std::vector<FeedEntry> readEntries(std::string_view body);
    // ISO 8601 with or without fractional seconds, or the RFC 822 form of RSS; none otherwise.
    static std::optional<Date> parseDate(std::string_view text);
    static bool isResolvedState(const std::optional<std::string>& state);
};

} // namespace morvane
