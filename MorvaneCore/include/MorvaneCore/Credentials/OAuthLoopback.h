#pragma once

// The one-shot listener that catches the browser's redirect at the end of an OAuth sign-in. It
// binds 127.0.0.1 only while the redirect URI names "localhost" (a browser that resolves
// localhost to ::1 first falls back to 127.0.0.1). Each connection's request head is read whole
// (up to 64 KiB) and answered with a small page saying whether the sign-in was captured; the
// first callback that reaches a waiter ends the attempt, after which the port is closed. One
// instance serves one attempt: `start` → `redirectURI` → browser → `waitForCallback` → `stop`.
//
// Only a callback carrying the state the sign-in issued counts: any local process can reach the
// port, and one with another state (or none) is answered with the error page and ends nothing.
// The path is not checked.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

class OAuthLoopback : public std::enable_shared_from_this<OAuthLoopback> {
public:
    struct Callback {
        std::string code;
        std::string state;
        bool operator==(const Callback&) const = default;
    };
    enum class LoopbackError { cancelled, timedOut };
    class Failure : public std::runtime_error {
    public:
        explicit Failure(LoopbackError error);
        LoopbackError error() const { return error_; }

    private:
        LoopbackError error_;
    };

    // Listens on 127.0.0.1 at `port` (any free port when absent), serving connections on
    // `executor`, for callbacks that carry `expectedState`; nothing when the port cannot be
    // bound. Returns at once (a bind is synchronous here; the 2 s bound of the platform's
    // listener start does not arise).
    static std::shared_ptr<OAuthLoopback> start(boost::asio::any_io_executor executor,
                                                std::optional<std::uint16_t> port, std::string path,
                                                std::string expectedState);
    ~OAuthLoopback();

    // "http://localhost:<port><path>".
    const std::string& redirectURI() const { return redirectURI_; }
    std::uint16_t port() const { return port_; }

    // The first callback with the expected state (also one that arrived before the call); throws `Failure`
    // with `timedOut` after `timeoutSeconds`, or `cancelled` when stopped or already finished.
    boost::asio::awaitable<Callback> waitForCallback(double timeoutSeconds);
    // Fails a waiter with `cancelled` and closes the listener. Safe to call more than once.
    void stop();

    // From the text of an HTTP request: the first query items "code" and "state" of the
    // request target, percent-decoded; nothing when either is missing or empty.
    static std::optional<Callback> parseCallback(std::string_view requestText);
    // The whole answer to the browser: a 200 with the "Signed in" or the "Sign-in error" page.
    static std::string httpResponse(bool success);

    struct State;

private:
    OAuthLoopback() = default;
    std::shared_ptr<State> state_;
    std::string redirectURI_;
    std::uint16_t port_ = 0;
};

} // namespace morvane
