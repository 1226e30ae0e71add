#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneProtocol/JSONValue.h"

namespace boost::asio {
class cancellation_signal;
}

namespace morvane {

// The connection's own error. It carries no sentence: the backend that made the request words
// what the user sees.
class RPCError : public std::exception {
public:
    enum class Case {
        // The peer answered with an error object.
        server,
        // The connection ended before an answer came, or had ended already.
        connectionClosed,
        // The caller's deadline passed with no answer; the request is forgotten, and an answer
        // that comes later is ignored.
        timedOut,
        // The peer's answer was a line longer than the process layer keeps
        // (`OutputLimits::defaultMaxLineBytes`), so it could not be read. When the cut line
        // does not show whose answer it was, every request then waiting gets this.
        lineTooLong,
    };

    static RPCError server(std::int64_t code, std::string message) {
        return {Case::server, code, std::move(message)};
    }
    static RPCError connectionClosed() { return {Case::connectionClosed, 0, {}}; }
    static RPCError timedOut() { return {Case::timedOut, 0, {}}; }
    static RPCError lineTooLong() { return {Case::lineTooLong, 0, {}}; }

    Case errorCase() const { return case_; }
    // The peer's code and message; 0 and empty for the other cases.
    std::int64_t code() const { return code_; }
    const std::string& message() const { return message_; }
    // The peer's message for `server`, else the case's name (with the limit for `lineTooLong`),
    // so logs never show an empty error.
    const char* what() const noexcept override;

    friend bool operator==(const RPCError& a, const RPCError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    RPCError(Case c, std::int64_t code, std::string message)
        : case_(c), code_(code), message_(std::move(message)) {}

    Case case_;
    std::int64_t code_;
    std::string message_;
};

// How much of the peer's output a connection holds before it stops reading the pipe: the
// peer then blocks on its own writes until the backend catches up, so a flood of output never
// becomes memory of ours.
struct JSONRPCConnectionLimits {
    // Notifications received and not yet taken by the reader, by count and by the size of their
    // lines (a notification larger than the byte bound is still taken when none waits).
    std::size_t maxQueuedNotifications = 1024;
    std::size_t maxQueuedNotificationBytes = 32u << 20;
    // The peer's requests whose handlers have not yet finished.
    std::size_t maxRequestsInFlight = 64;
};

// JSON-RPC over one child's standard input and output, one JSON object per line each way. It
// numbers the backend's requests and matches their answers, hands out the peer's notifications
// in arrival order, gives each of the peer's requests to the installed handler in a task of its
// own, and writes replies. It knows no method names; their meaning is the backend's.
//
// An actor: every operation hops onto its strand, where its state lives. Lives in a shared_ptr.
// The reading task holds only a weak reference, so a connection the backend lets go is not kept
// alive by its process's output. The connection never signals, stops or waits for the process.
//
// Reading stops while the notifications waiting for their reader, or the peer's requests being
// handled, are at their bound (`JSONRPCConnectionLimits`), and goes on once there is room;
// nothing is dropped. Answers behind a full queue wait with it: a request's deadline still
// ends the wait for one.
class JSONRPCConnection : public std::enable_shared_from_this<JSONRPCConnection> {
public:
    struct Notification {
        std::string method;
        JSONValue params;
        friend bool operator==(const Notification&, const Notification&) = default;
    };

    struct InboundRequest {
        // Exactly as the peer sent it (a string, a number or anything else): the reply echoes it.
        JSONValue id;
        std::string method;
        JSONValue params;
        friend bool operator==(const InboundRequest&, const InboundRequest&) = default;
    };

    // How many notifications the peer has sent so far, counted as they are taken in. Every
    // notification the peer sent before a request is counted by the time its handler runs, so a
    // handler can wait until its reader has caught up with them.
    std::uint64_t notificationsReceived() const;

    using RequestHandler = std::function<boost::asio::awaitable<void>(InboundRequest)>;

    // `handle` belongs to the backend; the connection only reads its stdout and writes its
    // stdin. With `includeVersionHeader` every message written carries "jsonrpc": "2.0". Request
    // deadlines are measured on `clock` (steady timers when none is given).
    JSONRPCConnection(boost::asio::any_io_executor executor, std::shared_ptr<ProcessHandle> handle,
                      bool includeVersionHeader, std::shared_ptr<MonotonicClock> clock = nullptr,
                      JSONRPCConnectionLimits limits = {});
    ~JSONRPCConnection();
    JSONRPCConnection(const JSONRPCConnection&) = delete;
    JSONRPCConnection& operator=(const JSONRPCConnection&) = delete;

    // The peer's notifications in arrival order, for one reader. Everything received since
    // construction is kept for a reader that starts late, up to the limits; the stream ends
    // (after what it holds) when the connection terminates or `endNotifications` is called.
    EventStream<Notification>& notifications();
    // What waits now: notifications not yet taken, and the peer's requests being handled. Any
    // thread.
    std::size_t queuedNotifications() const;
    std::size_t requestsInFlight() const;

    // Installs the handler of the peer's requests (replacing an earlier one) and, the first time,
    // starts reading the process's output. Nothing is read before.
    boost::asio::awaitable<void> start(RequestHandler onRequest);

    // Sends a request with the next id (1, 2, ...) and returns the answer's "result" (null when it
    // has none). Throws `RPCError::server` for an error answer, `RPCError::connectionClosed` when
    // the connection is or becomes closed (nothing is written then), `RPCError::timedOut` when
    // `timeoutNanos` is given and passes first, or the encoding or write error. Without a
    // timeout it waits until the answer comes or the connection ends.
    boost::asio::awaitable<JSONValue> request(std::string method,
                                              std::optional<JSONValue> params = std::nullopt,
                                              std::optional<std::uint64_t> timeoutNanos = std::nullopt);

    // These write whether or not the connection has ended and raise only encoding or write
    // errors (a child whose stdin is gone gives `ProcessError::notRunning`).
    boost::asio::awaitable<void> notify(std::string method, std::optional<JSONValue> params = std::nullopt);
    boost::asio::awaitable<void> reply(JSONValue id, JSONValue result);
    // The error object carries "code" and "message" only.
    boost::asio::awaitable<void> replyError(JSONValue id, std::int64_t code, std::string message);

    // Ends the notification stream now, leaving pending requests and reading as they are.
    boost::asio::awaitable<void> endNotifications();
    // Stops reading and ends the connection: pending requests throw `connectionClosed`.
    boost::asio::awaitable<void> close();

private:
    struct PendingCall;
    // The notification queue and the count of requests in flight, shared with the reading task
    // and the handlers' tasks, which may outlive the connection.
    struct Inbox;
    class NotificationReader;
    // What a line asks of the reading task once the connection has taken it in.
    struct Delivery {
        std::optional<Notification> notification;
        std::optional<InboundRequest> request;
    };

    static boost::asio::awaitable<void> startOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                      RequestHandler onRequest);
    static boost::asio::awaitable<JSONValue> requestOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                             std::string method,
                                                             std::optional<JSONValue> params,
                                                             std::optional<std::uint64_t> timeoutNanos);
    static boost::asio::awaitable<void> writeOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                      JSONObject message);
    static boost::asio::awaitable<void> endNotificationsOnStrand(std::shared_ptr<JSONRPCConnection> self);
    static boost::asio::awaitable<void> closeOnStrand(std::shared_ptr<JSONRPCConnection> self);
    static boost::asio::awaitable<void> readLines(std::shared_ptr<ProcessHandle> handle,
                                                  std::weak_ptr<JSONRPCConnection> connection,
                                                  std::shared_ptr<Inbox> inbox);
    static boost::asio::awaitable<void> handleRequest(RequestHandler handler, InboundRequest request,
                                                      std::shared_ptr<Inbox> inbox);

    // On the strand. Answers are settled here; a notification or request is handed back.
    Delivery ingest(const std::string& line);
    void dispatch(InboundRequest request);
    // A line the process layer cut at its limit: fails the request it answered, or every
    // pending one when that cannot be told.
    void ingestCutLine(std::string_view kept);
    void resolve(const JSONValue& id, std::optional<JSONValue> result, std::exception_ptr error);
    void terminate(std::exception_ptr reason);
    void finishNotifications();
    void addVersionHeader(JSONObject& message) const;

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<MonotonicClock> clock_;
    std::shared_ptr<ProcessHandle> handle_;
    const bool includeVersionHeader_;
    std::int64_t nextID_ = 0;
    std::map<std::int64_t, std::shared_ptr<PendingCall>> pending_;
    std::shared_ptr<Inbox> inbox_;
    std::unique_ptr<EventStream<Notification>> notifications_;
    RequestHandler requestHandler_;
    // Set once reading has begun; stops it on `close()`.
    std::shared_ptr<boost::asio::cancellation_signal> readCancellation_;
    bool closed_ = false;
};

} // namespace morvane
