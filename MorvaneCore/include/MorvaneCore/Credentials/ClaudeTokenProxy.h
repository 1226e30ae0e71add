#pragma once

// A small local HTTP/1.1 proxy through which one chat's Claude Code CLI reaches the model
// vendor's API: each connection carries one request, read whole, given the access token current
// at that moment in its Authorization header, sent upstream over HTTPS and relayed back with the
// body streamed line by line (so server-sent events arrive as they come), then closed.
//
// Only its chat can use it: the base URL handed to the CLI ends in a per-proxy secret (32
// random bytes, URL-safe Base64), the first path segment of every request; a request without it
// gets 403 before any token is asked for or any of its body read, and the segment is stripped
// before forwarding. Served
// on a loopback TCP port for a CLI on the host, or on a Unix socket (in a 0700 folder, 0600,
// peers of another user refused) that a container's bridge forwards to.
//
// An actor on its own strand; blocking socket work never runs there. Tokens and the secret never
// reach the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

class MonotonicClock;

// What the clients of one token proxy can hold. The defaults are the named constants; tests
// shrink them.
struct ClaudeTokenProxyLimits {
    // Connections held at once. At the cap, the one that has waited longest without showing the
    // secret is closed to make room; when every one has shown it, a new connection is closed as
    // soon as it is accepted.
    static constexpr std::size_t defaultMaxOpenConnections = 256;
    // From a connection's acceptance until its request, body included, is whole.
    static constexpr std::chrono::seconds defaultRequestTimeout{60};
    // A write (the head of a reply, or a chunk of its body) the client does not take within this
    // long ends its connection.
    static constexpr std::chrono::seconds defaultWriteTimeout{10};
    static constexpr std::size_t defaultBodyBytes = 64 * 1024 * 1024;

    std::size_t maxOpenConnections = defaultMaxOpenConnections;
    // Measured on the proxy's clock.
    std::chrono::nanoseconds requestTimeout = defaultRequestTimeout;
    std::chrono::steady_clock::duration writeTimeout = defaultWriteTimeout;
    // A head announcing a longer body is answered 400 before any of it is read.
    std::size_t bodyBytes = defaultBodyBytes;
};

class ClaudeTokenProxy : public std::enable_shared_from_this<ClaudeTokenProxy> {
public:
    using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

    struct UpstreamRequest {
        std::string method;
        std::string path; // as received after the secret, query included; begins with "/"
        HTTPHeaders headers;
        std::string body;
    };
    struct UpstreamResponse {
        std::int64_t status = 0;
        HTTPHeaders headers;
        std::unique_ptr<HTTPBodyStream> body; // consumed once
    };
    using Upstream = std::function<boost::asio::awaitable<UpstreamResponse>(UpstreamRequest)>;

    class ProxyError : public std::runtime_error {
    public:
        enum class Kind { badUpstreamURL, listenerFailed };
        ProxyError(Kind kind, std::string text);
        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }

    private:
        Kind kind_;
        std::string text_;
    };

    // The vendor's public API origin, or `ANTHROPIC_PROXY_UPSTREAM` when set, not empty, and
    // https (or http to a loopback host); another value is ignored with an error line, an
    // override in force logged once. Read once per process.
    static const std::string& defaultUpstreamBase();
    // What a value of `ANTHROPIC_PROXY_UPSTREAM` (none: unset) chooses, with its log line.
    static std::string upstreamBaseFrom(const char* value);
    // Sends through `client` to `upstreamBase` + the request's path; the joined URL must keep
    // the base's scheme, host and port, else `badUpstreamURL`.
    static Upstream liveUpstream(std::shared_ptr<HTTPSClient> client, std::string upstreamBase);

    // Limits of one request (outside input).
    static constexpr std::size_t maxHeadBytes = 65536;
    static constexpr std::size_t maxBodyBytes = ClaudeTokenProxyLimits::defaultBodyBytes;
    static constexpr int idleSecondsBeforeComplete =
        int(ClaudeTokenProxyLimits::defaultRequestTimeout.count());

    using Limits = ClaudeTokenProxyLimits;

    // A connection's request deadline is measured on `clock` (steady time when none is given).
    static std::shared_ptr<ClaudeTokenProxy> create(boost::asio::any_io_executor executor,
                                                    TokenProvider tokenProvider, Upstream upstream,
                                                    std::shared_ptr<MonotonicClock> clock = nullptr,
                                                    Limits limits = {});
    ~ClaudeTokenProxy();

    // The path prefix every request must carry: "/" + the secret.
    const std::string& secretPrefix() const { return secretPrefix_; }

    // Listens on `host` (loopback) at a port the system picks; answers it. Throws
    // `ProxyError(listenerFailed)` or the system's error.
    boost::asio::awaitable<std::uint16_t> start(std::string host);
    // Listens on a Unix socket at `path` (at most 107 bytes), whose folder is made 0700 or must
    // already be ours and private; a stale socket there is replaced, any other file refused.
    boost::asio::awaitable<void> startUnixSocket(std::string path);
    // Closes the listeners (and removes the socket file) and every connection that has not shown
    // the secret; returns once every connection has ended, requests in flight finished first.
    boost::asio::awaitable<void> stop();

    struct State;

private:
    ClaudeTokenProxy() = default;
    std::shared_ptr<State> state_;
    std::string secretPrefix_;
};

} // namespace morvane
