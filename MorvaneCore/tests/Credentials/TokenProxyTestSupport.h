#pragma once

// A token proxy on an I/O thread of its own with a scripted token source and upstream, and the
// blocking clients the tests drive it with (raw sockets and curl), every wait bounded.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "Support/LoopbackClients.h"
#include "Support/ManualClock.h"

namespace morvane::testing::proxy {

using morvane::testing::ManualClock;
namespace asio = boost::asio;

inline constexpr auto proxyTestBound = std::chrono::seconds(30);

// One I/O thread, so that a hand clock (not thread-safe) can be driven by posting to it; the load
// tests run several, as the engine's pool does, so that a connection's handlers can run on
// another thread than the listener's.
struct IOThread {
    explicit IOThread(int threads = 1) {
        for (int i = 0; i < threads; ++i)
            runners.emplace_back([this] {
                io.run();
                std::lock_guard lock(mutex);
                ++ended;
                endedChanged.notify_all();
            });
    }
    ~IOThread() {
        work.reset();
        io.stop();
        for (auto& runner : runners)
            runner.join();
    }
    // Lets the threads go once nothing is left to run: true when every one ended within the
    // bound, that is, when no handler or operation of what ran here is still pending.
    bool finish() {
        finished = true;
        work.reset();
        std::unique_lock lock(mutex);
        return endedChanged.wait_for(lock, proxyTestBound, [&] { return ended == runners.size(); });
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::mutex mutex;
    std::condition_variable endedChanged;
    std::size_t ended = 0;
    bool finished = false;
    std::vector<std::thread> runners;

    template <class T> T await(asio::awaitable<T> operation) {
        auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
        if (future.wait_for(proxyTestBound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }
    template <class F> auto run(F f) {
        auto promise = std::make_shared<std::promise<decltype(f())>>();
        auto future = promise->get_future();
        asio::post(io, [promise, f = std::move(f)]() mutable { promise->set_value(f()); });
        if (future.wait_for(proxyTestBound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }
};

// A body fed by the test while the proxy relays it: `push` a chunk, `fail` it part way, or
// `finish` it.
class FedBody final : public HTTPBodyStream {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    explicit FedBody(asio::any_io_executor executor) : channel_(std::make_shared<Channel>(executor, 1024)) {}
    std::shared_ptr<Channel> feed() const { return channel_; }

    asio::awaitable<std::optional<std::string>> next() override {
        auto [ec, chunk] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        if (chunk == failMarker)
            throw HTTPClientError(HTTPClientError::Kind::protocol, "connection reset by the vendor");
        ++pulled;
        co_return chunk;
    }

    static inline const std::string failMarker = "\x01"
                                                 "fail";
    std::atomic<int> pulled{0};

private:
    std::shared_ptr<Channel> channel_;
};

inline void push(FedBody::Channel& channel, std::string chunk) {
    if (!channel.try_send(boost::system::error_code(), std::move(chunk)))
        throw std::runtime_error("feed full");
}

// The body's end, queued behind what was pushed: closing the channel instead can drop a chunk
// still in its buffer, so a body could end before its last chunk was read.
inline void finish(FedBody::Channel& channel) {
    if (!channel.try_send(boost::asio::error::eof, std::string())) throw std::runtime_error("feed full");
}

// A body of chunks known in advance.
class ListedBody final : public HTTPBodyStream {
public:
    explicit ListedBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (at_ == chunks_.size()) co_return std::nullopt;
        co_return chunks_[at_++];
    }

private:
    std::vector<std::string> chunks_;
    std::size_t at_ = 0;
};

// The proxy with a token source and an upstream the test scripts; both record their calls.
struct ProxyHarness {
    using Respond = std::function<ClaudeTokenProxy::UpstreamResponse(ClaudeTokenProxy::UpstreamRequest&)>;

    // With `handClock`, request deadlines are measured on `clock`, which only `advance` moves.
    explicit ProxyHarness(bool handClock = false, ClaudeTokenProxy::Limits limits = {}, int ioThreads = 1)
        : thread(ioThreads),
          clock(handClock ? std::make_shared<ManualClock>(thread.io.get_executor()) : nullptr),
          proxy(ClaudeTokenProxy::create(
              thread.io.get_executor(), [this] { return provideToken(this); },
              [this](ClaudeTokenProxy::UpstreamRequest request) { return answer(this, std::move(request)); },
              clock, limits)) {}
    ~ProxyHarness() {
        if (!thread.finished) thread.await(proxy->stop());
        proxy.reset();
    }

    std::uint16_t startTCP() { return port = thread.await(proxy->start("127.0.0.1")); }

    void advance(std::chrono::seconds by) {
        thread.run([&] {
            clock->advance(std::uint64_t(std::chrono::nanoseconds(by).count()));
            return 0;
        });
    }
    std::size_t sleepers() {
        return thread.run([&] { return clock->sleeperCount(); });
    }

    std::vector<ClaudeTokenProxy::UpstreamRequest> forwarded() {
        std::lock_guard lock(mutex);
        return seen;
    }
    void setToken(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        token = std::move(value);
    }
    void setResponder(Respond r) {
        std::lock_guard lock(mutex);
        respond = std::move(r);
    }

    static asio::awaitable<std::optional<std::string>> provideToken(ProxyHarness* self) {
        ++self->tokenAsks;
        std::lock_guard lock(self->mutex);
        co_return self->token;
    }
    static asio::awaitable<ClaudeTokenProxy::UpstreamResponse>
    answer(ProxyHarness* self, ClaudeTokenProxy::UpstreamRequest request) {
        Respond respond;
        {
            std::lock_guard lock(self->mutex);
            self->seen.push_back(request);
            respond = self->respond;
        }
        if (respond) co_return respond(request);
        ClaudeTokenProxy::UpstreamResponse ok;
        ok.status = 200;
        ok.headers = {{"Content-Type", "text/plain"}};
        ok.body = std::make_unique<ListedBody>(std::vector<std::string>{"relayed"});
        co_return ok;
    }

    IOThread thread;
    std::mutex mutex;
    std::optional<std::string> token = "A1";
    Respond respond;
    std::vector<ClaudeTokenProxy::UpstreamRequest> seen;
    std::atomic<int> tokenAsks{0};
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<ClaudeTokenProxy> proxy;
    std::uint16_t port = 0;
};

// Sends a whole request and reads the reply until the proxy closes.
inline std::string roundTrip(std::uint16_t port, const std::string& request) {
    auto client = RawClient::tcp(port);
    if (!client.connected || !client.send(request)) return "no connection";
    return client.readToEnd();
}

// Whether connecting to `port` is refused within the bound (the listener closes meanwhile).
inline bool listenerCloses(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + proxyTestBound;
    while (RawClient::tcp(port).connected)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// What follows the head of a reply; empty when the head never ended.
inline std::string replyBody(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

inline std::string headerValue(const HTTPHeaders& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return "<none>";
}

inline const std::string badRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request";
inline const std::string forbiddenReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nForbidden";
inline const std::string badGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Gateway";

} // namespace morvane::testing::proxy
