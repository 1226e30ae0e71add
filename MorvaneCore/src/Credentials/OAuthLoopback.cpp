#include "MorvaneCore/Credentials/OAuthLoopback.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A browser sends a few hundred bytes; a head larger than this is not a redirect of ours.
constexpr std::size_t maxHeadBytes = 64 * 1024;
// Read, answer and linger together; a client that connects and says nothing frees its
// connection after this.
constexpr auto connectionDeadline = std::chrono::seconds(10);

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (!isContinuation(next)) return false;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The byte length of the line break that starts at `at`, or 0: LF, VT, FF, CR, CR LF, NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR (the last three in UTF-8).
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\r\n")) return 2;
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    const char c = rest.front();
    return (c == '\n' || c == '\v' || c == '\f' || c == '\r') ? 1 : 0;
}

std::string_view firstNonEmptyLine(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        std::size_t breakLength = 0;
        while (at < text.size() && (breakLength = lineBreakAt(text, at)) == 0)
            ++at;
        if (at > start) return text.substr(start, at - start);
        at += breakLength;
    }
    return {};
}

// The second space-separated piece of the line, runs of spaces counting as one.
std::optional<std::string_view> requestTarget(std::string_view line) {
    int piece = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at == line.size()) break;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ')
            ++at;
        if (++piece == 2) return line.substr(start, at - start);
    }
    return std::nullopt;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// What a path, query or fragment may hold (RFC 3986): unreserved characters, sub-delimiters,
// ":", "@", "/", "?" and percent-escapes of two hex digits.
bool isTargetCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Whether `text` is made of target characters and well-formed percent-escapes only.
bool isWellFormedPart(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (!isTargetCharacter(text[i])) return false;
            continue;
        }
        if (i + 2 >= text.size()) return false;
        if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Percent-escapes decoded, nothing else: a "+" stays a plus. Call on a well-formed part.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The query of an origin-form request target ("/path?query#fragment"), checked whole before any
// of it is taken apart; nothing when the target is not one, or has no query.
std::optional<std::string_view> queryOf(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto hash = target.find('#');
    const std::string_view beforeFragment = target.substr(0, hash);
    if (hash != std::string_view::npos && !isWellFormedPart(target.substr(hash + 1))) return std::nullopt;
    if (!isWellFormedPart(beforeFragment)) return std::nullopt;
    const auto question = beforeFragment.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    return beforeFragment.substr(question + 1);
}

std::string pageBody(bool success) {
    const std::string title = success ? "Signed in" : "Sign-in error";
    const std::string message =
        success ? "Morvane captured your sign-in. You can close this tab and return to Morvane."
                : "Morvane could not read the sign-in response. Return to Morvane and try again.";
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title>\n<style>body{font:15px -apple-system,system-ui,sans-serif;background:#0b0b0d;"
           "color:#e6e6e6;display:flex;min-height:100vh;align-items:center;justify-content:center;"
           "margin:0}.card{max-width:26rem;padding:2rem;text-align:center;line-height:1.5}</style>"
           "</head>\n<body><div class=\"card\"><h2>" +
           title + "</h2><p>" + message + "</p></div></body></html>";
}

std::chrono::steady_clock::duration timeoutDuration(double seconds) {
    using Nanos = std::chrono::nanoseconds;
    if (!(seconds > 0)) return Nanos(0); // also NaN
    const double nanos = seconds * 1e9;
    // Asio saturates a far deadline; keep the conversion itself defined.
    if (!std::isfinite(nanos) || nanos >= 9.2e18) return Nanos(Nanos::max());
    return Nanos(static_cast<Nanos::rep>(nanos));
}

} // namespace

OAuthLoopback::Failure::Failure(LoopbackError error)
    : std::runtime_error(error == LoopbackError::timedOut ? "OAuth loopback wait timed out"
                                                          : "OAuth loopback wait cancelled"),
      error_(error) {}

// The acceptor and every connection live on `strand`; the rendezvous of redirect and waiter is
// guarded by `mutex`, since `stop` may come from any thread and must take effect at once.
struct OAuthLoopback::State {
    State(asio::any_io_executor executor, std::string state)
        : strand(asio::make_strand(executor)), acceptor(strand), expectedState(std::move(state)) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    // Fixed at the start: what a callback must carry to count.
    const std::string expectedState;

    std::mutex mutex;
    bool waiting = false;
    bool finished = false;
    std::optional<Callback> pending;
    // Set together with `finished` while a waiter waits: what it is to be handed.
    std::optional<std::variant<Callback, LoopbackError>> outcome;
    WaiterList waiters;
};

namespace {

using State = OAuthLoopback::State;
using Callback = OAuthLoopback::Callback;
using LoopbackError = OAuthLoopback::LoopbackError;

// On the strand.
void closeAcceptor(State& state) {
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
}

// Ends the attempt with `outcome` unless it has ended already. Call with the mutex held.
void finishLocked(State& state, std::variant<Callback, LoopbackError> outcome) {
    if (state.finished) return;
    state.finished = true;
    state.outcome = std::move(outcome);
    state.waiters.notifyAll();
}

// True when the callback went to a waiter and so ended the attempt.
bool deliver(State& state, Callback callback) {
    std::lock_guard guard(state.mutex);
    if (state.finished) return false;
    if (!state.waiting) {
        state.pending = std::move(callback);
        return false;
    }
    finishLocked(state, std::move(callback));
    return true;
}

// Compared in a time that depends on the lengths only.
bool carriesState(const Callback& callback, const std::string& expected) {
    return !expected.empty() && callback.state.size() == expected.size() &&
           CRYPTO_memcmp(callback.state.data(), expected.data(), expected.size()) == 0;
}

struct Bodies {
    // Accepts with accept4 so that a connection is close-on-exec from the start: a browser
    // launched meanwhile must not inherit it (nor the listener, see `start`).
    static asio::awaitable<void> accept(std::shared_ptr<State> state) {
        for (;;) {
            auto [waitError] = co_await state->acceptor.async_wait(tcp::acceptor::wait_read,
                                                                   asio::as_tuple(asio::use_awaitable));
            if (waitError == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            const int fd =
                waitError ? -1 : ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (!waitError &&
                    (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
                    continue;
                const std::string reason = waitError ? waitError.message() : std::strerror(errno);
                logError(LogCategory::claudeauth,
                         "The sign-in listener could not accept a connection: " + reason);
                // Out of descriptors, most likely: the listener stays readable, so pause rather
                // than spin on the same failure.
                asio::steady_timer pause(state->strand, std::chrono::milliseconds(100));
                auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (paused == asio::error::operation_aborted) co_return;
                continue;
            }
            tcp::socket socket(state->strand);
            boost::system::error_code assigned;
            socket.assign(tcp::v4(), fd, assigned);
            if (assigned) {
                ::close(fd);
                continue;
            }
            asio::co_spawn(state->strand, serve(state, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(state->strand);
        deadline.expires_after(connectionDeadline);
        auto conversation = converse(state, socket);
        auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await (std::move(conversation) || std::move(expiry));
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Never throws: a failed read or write just ends the connection.
    static asio::awaitable<void> converse(std::shared_ptr<State> state, tcp::socket& socket) {
        std::string head;
        auto buffer = asio::dynamic_buffer(head, maxHeadBytes);
        auto [readError, headLength] =
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        // The whole head, or what a client sent before it closed its side.
        const bool complete = !readError || (readError == asio::error::eof && !head.empty());
        if (!complete && readError != asio::error::not_found) co_return;

        std::optional<Callback> callback;
        if (complete && isValidUTF8(head)) callback = OAuthLoopback::parseCallback(head);
        // One with another state was not sent by the sign-in's browser tab: it must not end the
        // attempt, or any local process could.
        if (callback && !carriesState(*callback, state->expectedState)) callback.reset();
        if (callback && deliver(*state, *callback)) closeAcceptor(*state);

        const std::string response = OAuthLoopback::httpResponse(callback.has_value());
        const auto page = asio::buffer(response);
        auto [writeError, written] =
            co_await asio::async_write(socket, page, asio::as_tuple(asio::use_awaitable));
        if (writeError) co_return;
        // Closing with unread bytes would reset the connection and could take the page with it,
        // so the rest of what the client sends is read and dropped until it closes.
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink{};
        const auto into = asio::buffer(sink);
        for (;;) {
            auto [drainError, drained] =
                co_await socket.async_read_some(into, asio::as_tuple(asio::use_awaitable));
            if (drainError) co_return;
        }
    }

    static asio::awaitable<Callback> wait(std::shared_ptr<State> state, double timeoutSeconds) {
        using namespace asio::experimental::awaitable_operators;
        {
            std::lock_guard guard(state->mutex);
            if (state->finished) throw OAuthLoopback::Failure(LoopbackError::cancelled);
            if (state->pending) {
                Callback callback = std::move(*state->pending);
                state->pending.reset();
                finishLocked(*state, callback);
                closeAcceptor(*state);
                co_return callback;
            }
            state->waiting = true;
        }

        asio::steady_timer timer(state->strand);
        timer.expires_after(timeoutDuration(timeoutSeconds));
        // What ends the attempt when no outcome was set: the time-out, or the caller's own
        // cancellation of this wait.
        LoopbackError unlessDecided = LoopbackError::cancelled;
        try {
            auto decided = state->waiters.wait(state->mutex, [&state] { return state->outcome.has_value(); });
            auto expiry = timer.async_wait(asio::use_awaitable);
            auto first = co_await (std::move(decided) || std::move(expiry));
            if (first.index() == 1) unlessDecided = LoopbackError::timedOut;
        } catch (const std::exception& cancelled) {
            // The caller cancelled this wait: the attempt ends as if stopped.
            logDebug(LogCategory::claudeauth,
                     std::string("The sign-in wait ended early: ") + cancelled.what());
        }

        std::variant<Callback, LoopbackError> outcome = LoopbackError::cancelled;
        {
            std::lock_guard guard(state->mutex);
            state->waiting = false;
            finishLocked(*state, unlessDecided);
            outcome = *state->outcome;
        }
        closeAcceptor(*state);
        if (const auto* callback = std::get_if<Callback>(&outcome)) co_return *callback;
        throw OAuthLoopback::Failure(std::get<LoopbackError>(outcome));
    }
};

} // namespace

std::shared_ptr<OAuthLoopback> OAuthLoopback::start(asio::any_io_executor executor,
                                                    std::optional<std::uint16_t> port, std::string path,
                                                    std::string expectedState) {
    auto state = std::make_shared<State>(std::move(executor), std::move(expectedState));
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port.value_or(0));
    // Close-on-exec from the start, so that no child started meanwhile (the browser above all)
    // keeps the port open after the attempt has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error.assign(errno, boost::system::system_category());
    if (!error) state->acceptor.assign(endpoint.protocol(), fd, error);
    if (error && fd >= 0) ::close(fd);
    if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) state->acceptor.bind(endpoint, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    std::uint16_t boundPort = 0;
    if (!error) boundPort = state->acceptor.local_endpoint(error).port();
    if (error || boundPort == 0) {
        logError(LogCategory::claudeauth, "The sign-in listener could not listen on 127.0.0.1 port " +
                                              std::to_string(port.value_or(0)) + ": " + error.message());
        return nullptr;
    }

    std::shared_ptr<OAuthLoopback> loopback(new OAuthLoopback());
    loopback->state_ = state;
    loopback->port_ = boundPort;
    loopback->redirectURI_ = "http://localhost:" + std::to_string(boundPort) + path;
    asio::co_spawn(state->strand, Bodies::accept(state), asio::detached);
    logInfo(LogCategory::claudeauth, "The sign-in listener is waiting for the redirect on 127.0.0.1 port " +
                                         std::to_string(boundPort));
    return loopback;
}

OAuthLoopback::~OAuthLoopback() {
    stop();
}

asio::awaitable<OAuthLoopback::Callback> OAuthLoopback::waitForCallback(double timeoutSeconds) {
    return onStrand(state_->strand, &Bodies::wait, state_, timeoutSeconds);
}

void OAuthLoopback::stop() {
    if (!state_) return;
    {
        std::lock_guard guard(state_->mutex);
        finishLocked(*state_, LoopbackError::cancelled);
    }
    asio::dispatch(state_->strand, [state = state_] { closeAcceptor(*state); });
}

std::optional<OAuthLoopback::Callback> OAuthLoopback::parseCallback(std::string_view requestText) {
    const auto target = requestTarget(firstNonEmptyLine(requestText));
    if (!target) return std::nullopt;
    // Taken apart here rather than by a URL library: whatever a local process sends reaches
    // this parser, and Boost.URL 1.81 crashes on as little as "/callback?#x".
    const auto query = queryOf(*target);
    if (!query) return std::nullopt;

    std::optional<std::string> code;
    std::optional<std::string> state;
    std::string_view rest = *query;
    for (;;) {
        const auto ampersand = rest.find('&');
        const std::string_view item = rest.substr(0, ampersand);
        const auto equals = item.find('=');
        const std::string key = percentDecoded(item.substr(0, equals));
        std::optional<std::string>* slot = key == "code" ? &code : key == "state" ? &state : nullptr;
        if (slot && !*slot)
            *slot =
                equals == std::string_view::npos ? std::string() : percentDecoded(item.substr(equals + 1));
        if (ampersand == std::string_view::npos) break;
        rest.remove_prefix(ampersand + 1);
    }
    if (!code || code->empty() || !state || state->empty()) return std::nullopt;
    return Callback{std::move(*code), std::move(*state)};
}

std::string OAuthLoopback::httpResponse(bool success) {
    const std::string body = pageBody(success);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace morvane
