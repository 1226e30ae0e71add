#pragma once

// A small local HTTP/1.1 proxy through which one chat's Claude Code CLI reaches the model
// vendor's API: each connection carries one request, read whole, given the access token current
// at that moment in its Authorization header, sent upstream over HTTPS and relayed back with the
// body streamed line by line (so server-sent events arrive as they come), then closed.
//
// Only its chat can use it: the base URL handed to the CLI ends in a per-proxy secret (32
// random bytes, URL-safe Base64), the first path segment of every request; a request without it
// gets 403 before any token is asked for, and the segment is stripped before forwarding. Served
// on a loopback TCP port for a CLI on the host, or on a Unix socket (in a 0700 folder, 0600,
// peers of another user refused) that a container's bridge forwards to.
//
// An actor on its own strand; blocking socket work never runs there. Tokens and the secret never
// reach the log.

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
    // Sends through `client` to `upstreamBase` + the request's path; the joined URL must keep
    // the base's scheme, host and port, else `badUpstreamURL`.
    static Upstream liveUpstream(std::shared_ptr<HTTPSClient> client, std::string upstreamBase);

    // A connection's idleness is measured on `clock` (steady time when none is given).
    static std::shared_ptr<ClaudeTokenProxy> create(boost::asio::any_io_executor executor,
                                                    TokenProvider tokenProvider, Upstream upstream,
                                                    std::shared_ptr<MonotonicClock> clock = nullptr);
    ~ClaudeTokenProxy();

    // The path prefix every request must carry: "/" + the secret.
    const std::string& secretPrefix() const { return secretPrefix_; }

    // Listens on `host` (loopback) at a port the system picks; answers it. Throws
    // `ProxyError(listenerFailed)` or the system's error.
    boost::asio::awaitable<std::uint16_t> start(std::string host);
    // Listens on a Unix socket at `path` (at most 107 bytes), whose folder is made 0700 or must
    // already be ours and private; a stale socket there is replaced, any other file refused.
    boost::asio::awaitable<void> startUnixSocket(std::string path);
    // Closes the listener (and removes the socket file); requests in flight finish.
    boost::asio::awaitable<void> stop();

    // Limits of one request (outside input).
    static constexpr std::size_t maxHeadBytes = 65536;
    static constexpr std::size_t maxBodyBytes = 64 * 1024 * 1024;
    static constexpr int idleSecondsBeforeComplete = 60;

    struct State;

private:
    ClaudeTokenProxy() = default;
    std::shared_ptr<State> state_;
    std::string secretPrefix_;
};

} // namespace morvane
