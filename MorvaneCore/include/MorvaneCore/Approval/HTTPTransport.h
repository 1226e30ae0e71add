#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/ByteConn.h"
#include "MorvaneCore/Approval/HTTPDispatcher.h"

namespace morvane {

// The connection layer of an approval server: reads HTTP/1.1 requests off each adopted
// connection, runs one handler task per request (pipelined requests are handled concurrently),
// writes the replies back in arrival order and keeps the connection open for more. It knows
// the bearer token of every in-flight request, so that a session's calls end with it.
//
// An actor: its state lives on its own strand. Held by `std::shared_ptr`; connection and
// handler tasks keep it alive until they end.
class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
public:
    // Reads are at most this long; a connection whose buffer passes the limit without yielding
    // a request is ended.
    static constexpr std::size_t readChunkBytes = 65'536;
    static constexpr std::size_t receiveBufferLimit = 4'194'304;

    static std::shared_ptr<HTTPTransport> create(boost::asio::any_io_executor executor,
                                                 HTTPDispatcher dispatcher);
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

private:
    struct Task;
    HTTPTransport(boost::asio::any_io_executor executor, HTTPDispatcher dispatcher);

    void adoptOnStrand(std::shared_ptr<ByteConn> connection);
    void forget(int connectionID);
    boost::asio::awaitable<void> serve(std::shared_ptr<ByteConn> connection);
    std::shared_ptr<Task> startHandlerTask(HTTPRequest request, const std::shared_ptr<ByteConn>& connection,
                                           std::shared_ptr<Task> previous, std::uint64_t& id);
    boost::asio::awaitable<void> runHandlerTask(std::shared_ptr<Task> task, HTTPRequest request,
                                                std::shared_ptr<ByteConn> connection, std::uint64_t id,
                                                std::string token, bool streamed,
                                                std::shared_ptr<Task> previous);
    boost::asio::awaitable<HTTPResponse> handleCancellably(std::shared_ptr<Task> task, HTTPRequest request);
    static boost::asio::awaitable<void> serveThenForget(std::shared_ptr<HTTPTransport> self,
                                                        std::shared_ptr<ByteConn> connection, int id,
                                                        std::shared_ptr<Task> task);
    static boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<HTTPTransport> self);
    static boost::asio::awaitable<void> cancelHandlerTasksOnStrand(std::shared_ptr<HTTPTransport> self,
                                                                   std::string token);
    void registerHandlerTask(std::shared_ptr<Task> task, std::uint64_t id, const std::string& token);
    void handlerTaskFinished(std::uint64_t id, const std::string& token);

    boost::asio::any_io_executor strand_;
    HTTPDispatcher dispatcher_;
    // Touched only on the strand.
    std::map<int, std::shared_ptr<Task>> connectionTasks_;
    int nextConnectionID_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Task>> handlerTasks_;
    std::map<std::string, std::set<std::uint64_t>> handlerTaskIDsByToken_;
    std::uint64_t nextHandlerID_ = 0;
};

} // namespace morvane
