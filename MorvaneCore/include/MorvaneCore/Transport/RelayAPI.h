#pragma once

// The relay service's connection endpoints as the transports use them: where the service lives,
// how a room membership token is traded for a one-use connection token ("POST" to
// "/v1/relay/connect" with "Authorization: Bearer <membership token>"), and the WebSocket URL
// for that token ("/relay?t=<token>"). Both tokens are secrets: they travel only in that header
// and that query, and neither is kept or logged (the URL with the token is never logged either).
// Static members only; any thread.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class HTTPSClient;

struct MintedConnectionToken {
    std::string token;
    // After this the relay no longer accepts the token.
    std::chrono::system_clock::time_point expiresAt;
    friend bool operator==(const MintedConnectionToken&, const MintedConnectionToken&) = default;
};

struct RelayAPI {
    RelayAPI() = delete;

    // The errors of the relay path; `what()` is the sentence the interface shows.
    class Error : public std::exception {
    public:
        enum class Kind { membershipRejected, badResponse, socketClosed, connectTimedOut };

        static Error membershipRejected(int status) { return Error(Kind::membershipRejected, status); }
        static Error badResponse() { return Error(Kind::badResponse, 0); }
        static Error socketClosed() { return Error(Kind::socketClosed, 0); }
        static Error connectTimedOut() { return Error(Kind::connectTimedOut, 0); }

        Kind kind() const { return kind_; }
        // The HTTP status of a rejected membership; 0 for the other cases.
        int status() const { return status_; }
        const std::string& errorDescription() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

        friend bool operator==(const Error& a, const Error& b) {
            return a.kind_ == b.kind_ && a.status_ == b.status_;
        }

    private:
        Error(Kind kind, int status);
        Kind kind_;
        int status_;
        std::string description_;
    };

    // The request time-out of the mint request, until the response head has arrived.
    static constexpr std::chrono::seconds mintTimeout{10};
    // When the mint response has no numeric "exp".
    static constexpr std::chrono::seconds defaultTokenLifetime{60};

    // ServiceEndpoints::defaults().relay.
    static const std::string& defaultBaseURL();
    // The override when it is given and ServiceEndpoints::acceptedBase takes it; otherwise
    // (absent, empty, unparseable, or a scheme that would send tokens in the clear to another
    // machine) `defaultBaseURL`.
    static std::string baseURL(std::optional<std::string_view> override);

    // The base's host, port and user information; scheme ws for exactly "http" and wss for
    // anything else; path "/relay"; one query item "t" with the token percent-encoded.
    static std::string webSocketURL(std::string_view base, std::string_view connectionToken);
    // The base with "/v1/relay/connect" appended to its own path, as an http(s) URL (a ws or wss
    // base is sent over http or https respectively).
    static std::string mintURL(std::string_view base);

    // Raises Error::membershipRejected for any status but 200 (the body unread), badResponse
    // for a reply that is not HTTP or a body that is not an object with a string "token", and
    // the client's HTTPClientError unchanged for a transport failure.
    static boost::asio::awaitable<MintedConnectionToken>
    mintConnectionToken(std::shared_ptr<HTTPSClient> session, std::string base, std::string membershipToken);
    static boost::asio::awaitable<std::string> connectionToken(std::shared_ptr<HTTPSClient> session,
                                                               std::string base, std::string membershipToken);
};

} // namespace morvane
