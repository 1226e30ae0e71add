#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/ByteConn.h"
#include "MorvaneCore/Approval/HTTPDispatcher.h"
#include "MorvaneCore/Platform/ConnectionRoster.h"

namespace morvane {

// What one transport lets a peer hold. The defaults are the named constants; tests shrink them.
struct HTTPTransportLimits {
    // A write (a reply, or a frame of a streamed one) that the peer does not take within this
    // long ends its connection: a peer that stops reading, or has gone, cannot hold the
    // connection and every reply queued behind it.
    static constexpr std::chrono::seconds defaultWriteTimeout{10};
    // How long a connection may wait for a request head while none of its requests is being
    // answered: from when it opens, or when its last reply is out, until the head is complete.
    // Far beyond the few seconds an HTTP client keeps an idle connection in its pool.
    static constexpr std::chrono::seconds defaultHeadTimeout{30};
    // How long a request's body may take to arrive once its head has, whatever else the
    // connection waits for: a client sends its body straight after the head.
    static constexpr std::chrono::seconds defaultBodyTimeout{30};
    // Connections served at once. At the cap, the one that has waited longest without showing a
    // token the server knows is closed to make room; when every one has shown one, the new
    // connection is closed as soon as it is accepted.
    static constexpr std::size_t defaultMaxOpenConnections = 256;

    std::chrono::steady_clock::duration writeTimeout = defaultWriteTimeout;
    std::chrono::steady_clock::duration headTimeout = defaultHeadTimeout;
    std::chrono::steady_clock::duration bodyTimeout = defaultBodyTimeout;
    std::size_t maxOpenConnections = defaultMaxOpenConnections;
    // A head or body beyond these is answered 431 or 413, and the connection closed.
    HTTPRequestReader::Limits request;
};

// The connection layer of an approval server: reads HTTP/1.1 requests off each adopted
// connection, runs one handler task per request (pipelined requests are handled concurrently),
// writes the replies back in arrival order and keeps the connection open for more. It knows
// the bearer token of every in-flight request, so that a session's calls end with it.
//
// Every write to a connection, the streamed ones included, is bounded by the write time-out;
// an idle connection by the head time-out, a body on its way by the body time-out; their number
// by the connection cap. A head is screened as soon as it has arrived (`HTTPDispatcher::
// screenHead`): a refused one is answered without its body being read.
//
// An actor: its state lives on its own strand. Held by `std::shared_ptr`; connection and
// handler tasks keep it alive until they end.
class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
public:
    // Reads are at most this long.
    static constexpr std::size_t readChunkBytes = 65'536;

    static std::shared_ptr<HTTPTransport> create(boost::asio::any_io_executor executor,
                                                 HTTPDispatcher dispatcher, HTTPTransportLimits limits = {});
    ~HTTPTransport();
    HTTPTransport(const HTTPTransport&) = delete;
    HTTPTransport& operator=(const HTTPTransport&) = delete;

    // Starts serving an accepted connection. May be called from any thread; returns at once.
    void adopt(std::shared_ptr<ByteConn> connection);
    // Cancels the in-flight handler tasks of requests that carried this bearer token. A
    // handler that does not notice still has its reply written.
    boost::asio::awaitable<void> cancelHandlerTasks(std::string token);
    // Cancels every connection and handler task: the connections end (closed once their last
    // handler has finished) and the tables are emptied.
    boost::asio::awaitable<void> stop();

    // The connections being served: adopted and not yet ended (closed, with every handler
    // task of theirs finished). May be read from any thread.
    std::size_t openConnectionCount() const { return openConnections_.load(); }

private:
    struct Task;
    struct Connection;
    HTTPTransport(boost::asio::any_io_executor executor, HTTPDispatcher dispatcher,
                  HTTPTransportLimits limits);

    void adoptOnStrand(std::shared_ptr<ByteConn> connection);
    void forget(int connectionID);
    void updateReadDeadline(const std::shared_ptr<Connection>& connection);
    void runReadTimer(const std::shared_ptr<Connection>& connection);
    // Whether the head may go on to its body and handler; a refusal is started in its turn.
    bool admitHead(HTTPRequest& head, const std::shared_ptr<Connection>& connection,
                   std::shared_ptr<Task>& previous);
    void vouchForArrivedHead(const std::string& arrived, const std::shared_ptr<Connection>& connection);
    // `arrived`: what was taken off the stream at adoption.
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::string arrived);
    std::shared_ptr<Task> startHandlerTask(HTTPRequest request, const std::shared_ptr<Connection>& connection,
                                           std::shared_ptr<Task> previous, std::uint64_t& id);
    std::shared_ptr<Task> startRefusal(HTTPResponse response, const std::shared_ptr<Connection>& connection,
                                       std::shared_ptr<Task> previous);
    boost::asio::awaitable<void> runHandlerTask(std::shared_ptr<Task> task, HTTPRequest request,
                                                std::shared_ptr<Connection> connection, std::uint64_t id,
                                                bool streamed, std::shared_ptr<Task> previous);
    static boost::asio::awaitable<void> sendInTurn(std::shared_ptr<Task> task, HTTPResponse response,
                                                   std::shared_ptr<Connection> connection,
                                                   std::shared_ptr<Task> previous);
    boost::asio::awaitable<HTTPResponse> handleCancellably(HTTPRequest request);
    static boost::asio::awaitable<void> serveThenForget(std::shared_ptr<HTTPTransport> self,
                                                        std::shared_ptr<Connection> connection,
                                                        std::string arrived, int id,
                                                        std::shared_ptr<Task> task);
    static boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<HTTPTransport> self);
    static boost::asio::awaitable<void> cancelHandlerTasksOnStrand(std::shared_ptr<HTTPTransport> self,
                                                                   std::string token);
    void registerHandlerTask(std::shared_ptr<Task> task, std::uint64_t id);
    void handlerTaskFinished(std::uint64_t id);
    // Called where the tables below are touched: aborts unless on the strand.
    void checkOnStrand() const;

    boost::asio::any_io_executor strand_;
    HTTPDispatcher dispatcher_;
    const HTTPTransportLimits limits_;
    std::atomic<std::size_t> openConnections_{0};
    // Touched only on the strand.
    std::map<int, std::shared_ptr<Task>> connectionTasks_;
    ConnectionRoster roster_;
    int nextConnectionID_ = 0;
    // The handler tasks in flight, each with its request's token.
    std::map<std::uint64_t, std::shared_ptr<Task>> handlerTasks_;
    std::uint64_t nextHandlerID_ = 0;
};

} // namespace morvane
