/*
 * Gives the approval tests bounded waits, a gate that holds a handler, a temporary folder and a
 * server fixture. The test's own thread blocks while the coroutines run on a pool. Requests reach
 * the fixture through the dispatcher's lambdas, which call the functions the test has set, and
 * atomic counters tell the test how far the handlers have come.
 */
#pragma once

// A running transport and listener on a thread pool, real loopback clients (raw sockets and
// curl), and bounded waits.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Approval/HTTPTransport.h"
#include "MorvaneCore/Approval/MCPListener.h"
#include "Support/LoopbackClients.h"

namespace morvane::testing {

namespace asio = boost::asio;

inline constexpr auto bound = std::chrono::seconds(30);

// Runs an awaitable on the pool and waits for it within the bound.
template <class T> T await(asio::thread_pool& pool, asio::awaitable<T> work) {
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    // A time-out does not cancel the coroutine, which goes on running on the pool; whatever it
    // refers to must outlive it.
    if (future.wait_for(bound) != std::future_status::ready)
        throw std::runtime_error("bounded wait exceeded");
    return future.get();
}

// Polls until the condition holds; false when the bound passes first.
inline bool pollUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested again after the last sleep, before the deadline is looked at, so a
    // success that comes late still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A handler's wait that the test opens. Throws operation_aborted when the handler is
// cancelled first.
class Gate {
public:
    explicit Gate(asio::thread_pool& pool) : strand_(asio::make_strand(pool)), timer_(strand_) {
        // This expiry is never reached, so a wait ends by cancellation alone.
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    asio::awaitable<void> wait() {
        // wait() and open() both go through the strand, so open_ and timer_ need no lock on a pool
        // of several threads.
        co_await asio::co_spawn(
            strand_,
            [this]() -> asio::awaitable<void> {
                ++waiting;
                // as_tuple turns the timer's cancellation into a value, and the flag tells the
                // cases apart. After open() it is true and the wait returns, at once if the gate
                // was opened earlier. When the handler is cancelled it is still false, and the
                // loop's next co_await throws.
                while (!open_)
                    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::use_awaitable);
    }
    // Returns before the gate is open: the posted function runs later and uses this object, which
    // must still exist then.
    void open() {
        asio::post(strand_, [this] {
            open_ = true;
            timer_.cancel();
        });
    }
    std::atomic<int> waiting{0};

private:
    asio::awaitable<void> waitOnStrand() {
        ++waiting;
        while (!open_)
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    asio::strand<asio::thread_pool::executor_type> strand_;
    asio::steady_timer timer_;
    bool open_ = false;
};

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp replaces the six X's in place, so this has to be a writable array.
        char templ[] = "/tmp/morvane-approval-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempFolder() {
        // The error_code overload does not throw on a file system error; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Each extra header must bring its own \r\n, since the text is placed directly before
// Content-Length.
inline std::string post(const std::string& path, const std::string& body,
                        const std::string& extraHeaders = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of a reply.
inline std::string bodyOf(const std::string& reply) {
    // Expects a reply that holds the end of its head; the 4 skips \r\n\r\n itself.
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

// A transport and listener on a pool of three threads, with a dispatcher the test sets.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { useLimits({}); }
    // Replaces the transport and listener by ones with these limits; before anything starts.
    void useLimits(HTTPTransportLimits limits) {
        HTTPDispatcher dispatcher;
        // The lambdas read the members at each call, so a test may set them after SetUp. Nothing
        // locks them: change them while no request is being handled.
        dispatcher.handle = [this](HTTPRequest request) { return handle(std::move(request)); };
        dispatcher.screenHead = [this](const HTTPRequest& head) -> std::optional<HTTPResponse> {
            if (!screen) return std::nullopt;
            return screen(head);
        };
        dispatcher.streamableToolCall = [this](const HTTPRequest& request) {
            return streamable && streamable(request);
        };
        dispatcher.respondStreamingToolCall = [this](HTTPRequest request,
                                                     std::shared_ptr<ByteConn> connection) {
            return respondStreaming(std::move(request), std::move(connection));
        };
        transport = HTTPTransport::create(pool.get_executor(), std::move(dispatcher), std::move(limits));
        listener = MCPListener::create(pool.get_executor(), transport);
    }
    void TearDown() override {
        // stop() is a coroutine and needs the pool's threads, so it has to finish before join().
        await(pool, listener->stop());
        listener.reset();
        transport.reset();
        pool.join();
    }

    std::uint16_t startTCP() { return await(pool, listener->startTCP("127.0.0.1")); }

    asio::awaitable<HTTPResponse> handle(HTTPRequest request) {
        // handled counts on entry, finished once the response is ready but not yet written. A
        // handler that throws raises only the first.
        ++handled;
        HTTPResponse response;
        response.contentType = "text/plain";
        if (handler)
            response = co_await handler(std::move(request));
        else
            response.body = request.method + " " + request.path + " " + request.body;
        ++finished;
        co_return response;
    }
    asio::awaitable<void> respondStreaming(HTTPRequest request, std::shared_ptr<ByteConn> connection) {
        // Called without a check, so a test that sets streamable must set streamer too.
        co_await streamer(std::move(request), std::move(connection));
    }

    asio::thread_pool pool{3};
    std::shared_ptr<HTTPTransport> transport;
    std::shared_ptr<MCPListener> listener;
    std::function<asio::awaitable<HTTPResponse>(HTTPRequest)> handler;
    std::function<bool(const HTTPRequest&)> streamable;
    // Unset: every head is admitted.
    std::function<std::optional<HTTPResponse>(const HTTPRequest&)> screen;
    std::function<asio::awaitable<void>(HTTPRequest, std::shared_ptr<ByteConn>)> streamer;
    std::atomic<int> handled{0};
    std::atomic<int> finished{0};
};

} // namespace morvane::testing
