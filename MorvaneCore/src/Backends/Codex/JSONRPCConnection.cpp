#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"

#include <limits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

template class EventChannel<JSONRPCConnection::Notification>;

namespace asio = boost::asio;

const char* RPCError::what() const noexcept {
    switch (case_) {
    case Case::server:
        return message_.c_str();
    case Case::connectionClosed:
        return "connectionClosed";
    case Case::timedOut:
        return "timedOut";
    }
    return "RPCError";
}

// One request written and not yet answered. Filled on the strand, then `answered` is set; the
// requester reads it after its wait.
struct JSONRPCConnection::PendingCall {
    OneShotEvent answered;
    std::optional<JSONValue> result;
    std::exception_ptr error;
};

JSONRPCConnection::JSONRPCConnection(asio::any_io_executor executor, std::shared_ptr<ProcessHandle> handle,
                                     bool includeVersionHeader, std::shared_ptr<MonotonicClock> clock)
    : executor_(executor), strand_(asio::make_strand(executor)),
      clock_(clock ? std::move(clock) : MonotonicClock::steady(executor)), handle_(std::move(handle)),
      includeVersionHeader_(includeVersionHeader),
      notificationChannel_(std::make_shared<EventChannel<Notification>>()),
      notifications_(EventChannel<Notification>::reader(notificationChannel_)) {}

JSONRPCConnection::~JSONRPCConnection() = default;

EventStream<JSONRPCConnection::Notification>& JSONRPCConnection::notifications() {
    return *notifications_;
}

asio::awaitable<void> JSONRPCConnection::start(RequestHandler onRequest) {
    co_await onStrand(strand_, &startOnStrand, shared_from_this(), std::move(onRequest));
}

asio::awaitable<JSONValue> JSONRPCConnection::request(std::string method, std::optional<JSONValue> params,
                                                      std::optional<std::uint64_t> timeoutNanos) {
    co_return co_await onStrand(strand_, &requestOnStrand, shared_from_this(), std::move(method),
                                std::move(params), timeoutNanos);
}

asio::awaitable<void> JSONRPCConnection::notify(std::string method, std::optional<JSONValue> params) {
    JSONObject message;
    message.set("method", JSONValue(std::move(method)));
    if (params) message.set("params", std::move(*params));
    addVersionHeader(message);
    co_await onStrand(strand_, &writeOnStrand, shared_from_this(), std::move(message));
}

asio::awaitable<void> JSONRPCConnection::reply(JSONValue id, JSONValue result) {
    JSONObject message;
    message.set("id", std::move(id));
    message.set("result", std::move(result));
    addVersionHeader(message);
    co_await onStrand(strand_, &writeOnStrand, shared_from_this(), std::move(message));
}

asio::awaitable<void> JSONRPCConnection::replyError(JSONValue id, std::int64_t code, std::string message) {
    JSONObject error;
    error.set("code", JSONValue(code));
    error.set("message", JSONValue(std::move(message)));
    JSONObject reply;
    reply.set("error", JSONValue(std::move(error)));
    reply.set("id", std::move(id));
    addVersionHeader(reply);
    co_await onStrand(strand_, &writeOnStrand, shared_from_this(), std::move(reply));
}

asio::awaitable<void> JSONRPCConnection::endNotifications() {
    co_await onStrand(strand_, &endNotificationsOnStrand, shared_from_this());
}

asio::awaitable<void> JSONRPCConnection::close() {
    co_await onStrand(strand_, &closeOnStrand, shared_from_this());
}

asio::awaitable<void> JSONRPCConnection::startOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                       RequestHandler onRequest) {
    self->requestHandler_ = std::move(onRequest);
    if (self->readCancellation_) co_return;
    self->readCancellation_ = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive for as long as its slot is connected, also
    // when the connection is gone before the output ends.
    asio::co_spawn(self->strand_, readLines(self->handle_, self->weak_from_this()),
                   asio::bind_cancellation_slot(self->readCancellation_->slot(),
                                                [signal = self->readCancellation_](std::exception_ptr) {}));
}

asio::awaitable<JSONValue> JSONRPCConnection::requestOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                              std::string method,
                                                              std::optional<JSONValue> params,
                                                              std::optional<std::uint64_t> timeoutNanos) {
    if (self->closed_) throw RPCError::connectionClosed();
    const std::int64_t id = ++self->nextID_;
    JSONObject message;
    message.set("id", JSONValue(id));
    message.set("method", JSONValue(std::move(method)));
    self->addVersionHeader(message);
    if (params) message.set("params", std::move(*params));

    // Registered before the write, so that an answer the peer sends at once finds it.
    auto call = std::make_shared<PendingCall>();
    self->pending_.emplace(id, call);
    const auto forget = [&self, id, &call] {
        const auto entry = self->pending_.find(id);
        if (entry != self->pending_.end() && entry->second == call) self->pending_.erase(entry);
    };

    std::exception_ptr writeFailure;
    try {
        std::string line = JSONValue(std::move(message)).encodedData();
        co_await self->handle_->writeLine(std::move(line));
    } catch (...) {
        writeFailure = std::current_exception();
    }
    if (writeFailure) {
        forget();
        std::rethrow_exception(writeFailure);
    }

    std::exception_ptr waitFailure;
    bool expired = false;
    try {
        if (!timeoutNanos) {
            co_await call->answered.wait();
        } else {
            const std::uint64_t now = self->clock_->nowNanos();
            const std::uint64_t deadline = *timeoutNanos > std::numeric_limits<std::uint64_t>::max() - now
                                               ? std::numeric_limits<std::uint64_t>::max()
                                               : now + *timeoutNanos;
            using namespace asio::experimental::awaitable_operators;
            auto answered = call->answered.wait();
            auto deadlinePassed = self->clock_->sleepUntil(deadline);
            const auto first = co_await (std::move(answered) || std::move(deadlinePassed));
            // An answer that came in the same turn as the deadline still counts.
            expired = first.index() == 1 && !call->answered.isSet();
        }
    } catch (...) {
        waitFailure = std::current_exception();
    }
    if (waitFailure || expired) {
        // A caller that stops waiting (cancelled, or its deadline passed) leaves nothing behind.
        forget();
        if (waitFailure) std::rethrow_exception(waitFailure);
        throw RPCError::timedOut();
    }
    if (call->error) std::rethrow_exception(call->error);
    co_return call->result ? std::move(*call->result) : JSONValue();
}

asio::awaitable<void> JSONRPCConnection::writeOnStrand(std::shared_ptr<JSONRPCConnection> self,
                                                       JSONObject message) {
    std::string line = JSONValue(std::move(message)).encodedData();
    co_await self->handle_->writeLine(std::move(line));
}

asio::awaitable<void> JSONRPCConnection::endNotificationsOnStrand(std::shared_ptr<JSONRPCConnection> self) {
    self->finishNotifications();
    co_return;
}

asio::awaitable<void> JSONRPCConnection::closeOnStrand(std::shared_ptr<JSONRPCConnection> self) {
    if (self->readCancellation_) self->readCancellation_->emit(asio::cancellation_type::terminal);
    self->terminate(std::make_exception_ptr(RPCError::connectionClosed()));
    co_return;
}

asio::awaitable<void> JSONRPCConnection::readLines(std::shared_ptr<ProcessHandle> handle,
                                                   std::weak_ptr<JSONRPCConnection> connection) {
    // Runs on the connection's strand: each line is taken in before the next is read.
    std::exception_ptr failure;
    try {
        for (;;) {
            std::optional<std::string> line = co_await handle->stdoutLines().next();
            if (!line) break;
            if (const auto self = connection.lock()) self->ingest(*line);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto self = connection.lock())
        self->terminate(failure ? failure : std::make_exception_ptr(RPCError::connectionClosed()));
}

asio::awaitable<void> JSONRPCConnection::handleRequest(RequestHandler handler, InboundRequest request) {
    const std::string method = request.method;
    std::exception_ptr failure;
    try {
        co_await handler(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // The handler answers the peer itself; a failure here has nobody else to tell.
    if (failure)
        logError(LogCategory::backend,
                 "The handler of the agent's request " + method + " failed: " + describe(failure));
}

void JSONRPCConnection::ingest(const std::string& line) {
    if (line.empty()) return;
    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (const JSONError&) {
        // What is not JSON is not the protocol: left aside without a word.
        return;
    }
    const JSONObject* object = value.objectValue();
    if (!object) return;
    const JSONValue* id = object->find("id");
    const bool hasID = id && !id->isNull();
    const JSONValue* method = object->find("method");
    const std::string* methodName = method ? method->stringValue() : nullptr;

    if (methodName) {
        const JSONValue* params = object->find("params");
        JSONValue paramsValue = params ? *params : JSONValue(JSONObject());
        if (hasID) {
            asio::co_spawn(
                executor_,
                handleRequest(requestHandler_, InboundRequest{*id, *methodName, std::move(paramsValue)}),
                asio::detached);
        } else if (notificationChannel_) {
            notificationChannel_->yield(Notification{*methodName, std::move(paramsValue)});
        }
        return;
    }
    if (!hasID) return;

    const JSONValue* error = object->find("error");
    if (error) {
        std::int64_t code = -1;
        std::string message = "RPC error";
        if (const JSONValue* codeValue = (*error)["code"])
            if (const auto integral = codeValue->intValue()) code = *integral;
        if (const JSONValue* messageValue = (*error)["message"])
            if (const std::string* text = messageValue->stringValue()) message = *text;
        resolve(*id, std::nullopt, std::make_exception_ptr(RPCError::server(code, std::move(message))));
        return;
    }
    const JSONValue* result = object->find("result");
    resolve(*id, result ? *result : JSONValue(), nullptr);
}

void JSONRPCConnection::resolve(const JSONValue& id, std::optional<JSONValue> result,
                                std::exception_ptr error) {
    const auto number = id.intValue();
    if (!number) return;
    const auto entry = pending_.find(*number);
    if (entry == pending_.end()) return;
    const auto call = entry->second;
    pending_.erase(entry);
    call->result = std::move(result);
    call->error = std::move(error);
    call->answered.set();
}

void JSONRPCConnection::terminate(std::exception_ptr reason) {
    if (closed_) return;
    closed_ = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) {
        call->error = reason;
        call->answered.set();
    }
    finishNotifications();
}

void JSONRPCConnection::finishNotifications() {
    if (!notificationChannel_) return;
    notificationChannel_->finish();
    notificationChannel_.reset();
}

void JSONRPCConnection::addVersionHeader(JSONObject& message) const {
    if (includeVersionHeader_) message.set("jsonrpc", JSONValue("2.0"));
}

} // namespace morvane
