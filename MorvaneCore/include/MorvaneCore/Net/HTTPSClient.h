#pragma once

// The one HTTP client of the engine: HTTPS with the chain and the host name checked against the
// system's trust store (or the file `SSL_CERT_FILE` names, which tests point at their own CA),
// SNI set, and idle connections kept per origin for the next request; plain http only where a
// caller allows it (a loopback stand-in, a loopback upstream). Beast and OpenSSL stay behind this
// header.
//
// An actor-free object: every request runs on the executor given at creation, any number at
// once; the idle pool is guarded by a mutex never held across a suspension.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPClientRequest {
    std::string method = "GET";
    std::string url; // absolute: "https://host[:port]/path?query"
    // Sent in this order; a later header of the same name (any letter case) replaces an earlier
    // one. Host, Content-Length and the message framing are the client's own.
    HTTPHeaders headers;
    std::string body; // sent only when not empty
    // For `send`, until the whole response has arrived, so a server that drips its body cannot
    // hold the caller for longer; for `open`, until the head has (a stream of events may run for
    // as long as the server sends).
    std::chrono::milliseconds timeout{60'000};
    // For `send`, the most body it reads: a larger one fails the request with `tooLarge` once
    // its announced length or the bytes read pass this. Nothing means no bound.
    std::optional<std::size_t> maxBodyBytes;
};

struct HTTPClientResponse {
    int status = 0;
    HTTPHeaders headers; // as received, in order
    std::string body;    // transfer coding removed
};

// What went wrong before a response head arrived (unreachable, refused, a failed certificate
// check, a time-out, a URL the client cannot send to) or while its body was read (cut short, too
// late, larger than the caller takes). Its text says which, never a header.
class HTTPClientError : public std::runtime_error {
public:
    enum class Kind { badURL, connect, tls, timeout, protocol, tooLarge };
    HTTPClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A response whose body is read as it arrives. The connection goes back to the idle pool only
// when the body was read to its end; a stream dropped early closes it.
class HTTPBodyStream {
public:
    virtual ~HTTPBodyStream() = default;
    // The next bytes of the body (transfer coding removed), as many as one read brought, or
    // nothing at its end. Throws `HTTPClientError` when the connection fails part way. Nothing
    // more is read from the network until this is called again, so a slow consumer holds the
    // sender back instead of filling memory.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct HTTPStreamingResponse {
    int status = 0;
    HTTPHeaders headers;
    std::unique_ptr<HTTPBodyStream> body;
};

class HTTPSClient : public std::enable_shared_from_this<HTTPSClient> {
public:
    struct Options {
        // http:// URLs are refused unless this is set, and even then only to loopback hosts.
        bool allowLoopbackHTTP = false;
        // How many idle connections are kept per origin, and for how long.
        std::size_t idlePerOrigin = 4;
        std::chrono::seconds idleTimeout{60};
    };

    static std::shared_ptr<HTTPSClient> create(boost::asio::any_io_executor executor, Options options);
    static std::shared_ptr<HTTPSClient> create(boost::asio::any_io_executor executor) {
        return create(std::move(executor), Options{});
    }
    virtual ~HTTPSClient() = default;

    // The whole response. Throws `HTTPClientError` when no whole response arrives in the
    // request's time-out, or its body is larger than `maxBodyBytes`.
    virtual boost::asio::awaitable<HTTPClientResponse> send(HTTPClientRequest request) = 0;
    // Returns once the head has arrived; the body follows through `body`.
    virtual boost::asio::awaitable<HTTPStreamingResponse> open(HTTPClientRequest request) = 0;

    // How many connections were opened so far (a reused one counts once): for tests and
    // benchmarks of the idle pool.
    virtual std::uint64_t connectionsOpened() const = 0;
};

} // namespace morvane
