#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"

#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/WaiterList.h"
#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The part of `line` before the marker the process layer writes where it cut a line at its
// length limit, or nothing for a line that is whole. No JSON text ends the way the marker does.
std::optional<std::string_view> keptPartOfCutLine(std::string_view line) {
    constexpr std::string_view markerStart = "\xE2\x80\xA6[line truncated: ";
    if (!line.ends_with(']')) return std::nullopt;
    const std::size_t at = line.rfind(markerStart);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t omitted = 0;
    for (std::size_t i = at + markerStart.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        omitted = omitted * 10 + static_cast<std::size_t>(line[i] - '0');
    if (line.substr(at) != OutputLimits::truncatedLineMarker(omitted)) return std::nullopt;
    return line.substr(0, at);
}

// What the top level of an object cut short shows before the cut.
struct CutMessageHead {
    // Only when its whole value came before the cut.
    std::optional<JSONValue> id;
    // A string "method": the peer's request or notification, not an answer.
    bool hasMethod = false;
};

// Reads the members of `text` up to the cut: the values are skipped, not parsed, so a cut line
// of any size is read once and held nowhere else.
CutMessageHead readCutMessageHead(std::string_view text) {
    CutMessageHead head;
    std::size_t i = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i]))
            ++i;
    };
    // Each of these moves past what starts at i and says whether it ended before the cut.
    const auto skipString = [&] {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    const auto skipValue = [&] {
        if (i >= text.size()) return false;
        if (text[i] == '"') return skipString();
        if (text[i] == '{' || text[i] == '[') {
            std::size_t depth = 0;
            while (i < text.size()) {
                const char c = text[i];
                if (c == '"') {
                    if (!skipString()) return false;
                    continue;
                }
                ++i;
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return true;
            }
            return false;
        }
        // A number or literal is whole only once something follows it.
        while (i < text.size() && text[i] != ',' && text[i] != '}' && !isSpace(text[i]))
            ++i;
        return i < text.size();
    };

    skipSpace();
    if (i >= text.size() || text[i] != '{') return head;
    ++i;
    for (;;) {
        skipSpace();
        if (i >= text.size() || text[i] != '"') return head;
        const std::size_t keyStart = i;
        if (!skipString()) return head;
        const std::string_view key = text.substr(keyStart + 1, i - keyStart - 2);
        skipSpace();
        if (i >= text.size() || text[i] != ':') return head;
        ++i;
        skipSpace();
        const std::size_t valueStart = i;
        if (key == "method" && i < text.size() && text[i] == '"') head.hasMethod = true;
        if (!skipValue()) return head;
        if (key == "id") {
            try {
                head.id = JSONValue::parse(text.substr(valueStart, i - valueStart));
            } catch (const JSONError&) {
                return head;
            }
        }
        skipSpace();
        if (i >= text.size() || text[i] != ',') return head;
        ++i;
    }
}

} // namespace

const char* RPCError::what() const noexcept {
    switch (case_) {
    case Case::server:
        return message_.c_str();
    case Case::connectionClosed:
        return "connectionClosed";
    case Case::timedOut:
        return "timedOut";
    case Case::lineTooLong:
        static_assert(OutputLimits::defaultMaxLineBytes == 16u << 20, "the text below names the limit");
        return "lineTooLong: the answer was a line longer than 16 MiB";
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

// Filled by the reading task on the connection's strand, emptied by the notifications' reader
// on its own executor, and counted down by handlers on theirs: hence the lock. Every wait here
// is for the lock's state, so no lock is held across one.
struct JSONRPCConnection::Inbox {
    explicit Inbox(JSONRPCConnectionLimits limits) : limits(limits) {}

    const JSONRPCConnectionLimits limits;
    mutable std::mutex mutex;
    std::deque<std::pair<Notification, std::size_t>> queued; // with the bytes each is charged
    std::size_t queuedBytes = 0;
    std::uint64_t received = 0;
    std::size_t inFlight = 0;
    // No more notifications are taken; the reader gets what is queued, then the end.
    bool finished = false;
    // The connection is gone: the reading task waits for nothing any more.
    bool closed = false;
    WaiterList readers;
    WaiterList room;

    bool hasRoomFor(std::size_t bytes) const {
        if (finished) return true;
        if (queued.size() >= limits.maxQueuedNotifications) return false;
        return queued.empty() || queuedBytes + bytes <= limits.maxQueuedNotificationBytes;
    }
    bool hasRequestSlot() const { return closed || inFlight < limits.maxRequestsInFlight; }

    asio::awaitable<void> waitForRoom(std::size_t bytes) {
        co_await room.wait(mutex, [this, bytes] { return hasRoomFor(bytes); });
    }
    asio::awaitable<void> waitForRequestSlot() {
        co_await room.wait(mutex, [this] { return hasRequestSlot(); });
    }

    void push(Notification notification, std::size_t bytes) {
        std::lock_guard guard(mutex);
        if (finished) return;
        queued.emplace_back(std::move(notification), bytes);
        queuedBytes += bytes;
        ++received;
        readers.notifyAll();
    }
    void finish() {
        std::lock_guard guard(mutex);
        finished = true;
        readers.notifyAll();
        room.notifyAll();
    }
    void close() {
        std::lock_guard guard(mutex);
        finished = true;
        closed = true;
        readers.notifyAll();
        room.notifyAll();
    }
    void takeRequestSlot() {
        std::lock_guard guard(mutex);
        ++inFlight;
    }
    void releaseRequestSlot() {
        std::lock_guard guard(mutex);
        --inFlight;
        room.notifyAll();
    }

    asio::awaitable<std::optional<Notification>> next() {
        for (;;) {
            {
                std::lock_guard guard(mutex);
                if (!queued.empty()) {
                    auto [notification, bytes] = std::move(queued.front());
                    queued.pop_front();
                    queuedBytes -= bytes;
                    room.notifyAll();
                    co_return std::move(notification);
                }
                if (finished) co_return std::nullopt;
            }
            co_await readers.wait(mutex, [this] { return !queued.empty() || finished; });
        }
    }
};

std::uint64_t JSONRPCConnection::notificationsReceived() const {
    std::lock_guard guard(inbox_->mutex);
    return inbox_->received;
}

class JSONRPCConnection::NotificationReader final : public EventStream<Notification> {
public:
    explicit NotificationReader(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    asio::awaitable<std::optional<Notification>> next() override { return inbox_->next(); }

private:
    std::shared_ptr<Inbox> inbox_;
};

JSONRPCConnection::JSONRPCConnection(asio::any_io_executor executor, std::shared_ptr<ProcessHandle> handle,
                                     bool includeVersionHeader, std::shared_ptr<MonotonicClock> clock,
                                     JSONRPCConnectionLimits limits)
    : executor_(executor), strand_(asio::make_strand(executor)),
      clock_(clock ? std::move(clock) : MonotonicClock::steady(executor)), handle_(std::move(handle)),
      includeVersionHeader_(includeVersionHeader), inbox_(std::make_shared<Inbox>(limits)),
      notifications_(std::make_unique<NotificationReader>(inbox_)) {
    assert(limits.maxQueuedNotifications > 0 && limits.maxRequestsInFlight > 0 &&
           "a bound of 0 reads nothing");
}

// The reading task may be waiting for room that no reader will make now.
JSONRPCConnection::~JSONRPCConnection() {
    inbox_->close();
}

EventStream<JSONRPCConnection::Notification>& JSONRPCConnection::notifications() {
    return *notifications_;
}

std::size_t JSONRPCConnection::queuedNotifications() const {
    std::lock_guard guard(inbox_->mutex);
    return inbox_->queued.size();
}

std::size_t JSONRPCConnection::requestsInFlight() const {
    std::lock_guard guard(inbox_->mutex);
    return inbox_->inFlight;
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
    asio::co_spawn(self->strand_, readLines(self->handle_, self->weak_from_this(), self->inbox_),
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
                                                   std::weak_ptr<JSONRPCConnection> connection,
                                                   std::shared_ptr<Inbox> inbox) {
    // Runs on the connection's strand: each line is taken in before the next is read, and no
    // line is read while what the last one asked for has no room. The wait holds no reference
    // to the connection, so a connection let go meanwhile still goes away.
    std::exception_ptr failure;
    try {
        for (;;) {
            std::optional<std::string> line = co_await handle->stdoutLines().next();
            if (!line) break;
            Delivery delivery;
            if (const auto self = connection.lock()) delivery = self->ingest(*line);
            if (delivery.notification) {
                co_await inbox->waitForRoom(line->size());
                inbox->push(std::move(*delivery.notification), line->size());
            } else if (delivery.request) {
                co_await inbox->waitForRequestSlot();
                if (const auto self = connection.lock()) self->dispatch(std::move(*delivery.request));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto self = connection.lock())
        self->terminate(failure ? failure : std::make_exception_ptr(RPCError::connectionClosed()));
}

void JSONRPCConnection::dispatch(InboundRequest request) {
    inbox_->takeRequestSlot();
    asio::co_spawn(executor_, handleRequest(requestHandler_, std::move(request), inbox_), asio::detached);
}

asio::awaitable<void> JSONRPCConnection::handleRequest(RequestHandler handler, InboundRequest request,
                                                       std::shared_ptr<Inbox> inbox) {
    const std::string method = request.method;
    std::exception_ptr failure;
    try {
        co_await handler(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    inbox->releaseRequestSlot();
    // The handler answers the peer itself; a failure here has nobody else to tell.
    if (failure)
        logError(LogCategory::backend,
                 "The handler of the agent's request " + method + " failed: " + describe(failure));
}

JSONRPCConnection::Delivery JSONRPCConnection::ingest(const std::string& line) {
    if (line.empty()) return {};
    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (const JSONError&) {
        // What is not JSON is not the protocol: left aside without a word. A line cut at the
        // output limit is the exception: it may be the answer a request is waiting for.
        if (const auto kept = keptPartOfCutLine(line)) ingestCutLine(*kept);
        return {};
    }
    const JSONObject* object = value.objectValue();
    if (!object) return {};
    const JSONValue* id = object->find("id");
    const bool hasID = id && !id->isNull();
    const JSONValue* method = object->find("method");
    const std::string* methodName = method ? method->stringValue() : nullptr;

    if (methodName) {
        const JSONValue* params = object->find("params");
        JSONValue paramsValue = params ? *params : JSONValue(JSONObject());
        Delivery delivery;
        if (hasID)
            delivery.request = InboundRequest{*id, *methodName, std::move(paramsValue)};
        else
            delivery.notification = Notification{*methodName, std::move(paramsValue)};
        return delivery;
    }
    if (!hasID) return {};

    const JSONValue* error = object->find("error");
    if (error) {
        std::int64_t code = -1;
        std::string message = "RPC error";
        if (const JSONValue* codeValue = (*error)["code"])
            if (const auto integral = codeValue->intValue()) code = *integral;
        if (const JSONValue* messageValue = (*error)["message"])
            if (const std::string* text = messageValue->stringValue()) message = *text;
        resolve(*id, std::nullopt, std::make_exception_ptr(RPCError::server(code, std::move(message))));
        return {};
    }
    const JSONValue* result = object->find("result");
    resolve(*id, result ? *result : JSONValue(), nullptr);
    return {};
}

void JSONRPCConnection::ingestCutLine(std::string_view kept) {
    const CutMessageHead head = readCutMessageHead(kept);
    if (head.hasMethod) {
        // The peer's own message: nothing here waits for it, and without its params it cannot
        // be acted on.
        logError(LogCategory::backend, "The agent sent a message longer than 16 MiB; it was left aside.");
        return;
    }
    const auto error = std::make_exception_ptr(RPCError::lineTooLong());
    if (head.id) {
        resolve(*head.id, std::nullopt, error);
        return;
    }
    // Whose answer it was is behind the cut. The splitter has already resynchronised at the next
    // newline, so the connection goes on; only the requests that may have been answered fail.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) {
        call->error = error;
        call->answered.set();
    }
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
    inbox_->finish();
}

void JSONRPCConnection::addVersionHeader(JSONObject& message) const {
    if (includeVersionHeader_) message.set("jsonrpc", JSONValue("2.0"));
}

} // namespace morvane
