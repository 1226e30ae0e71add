#include "MorvaneCore/Approval/HTTPTransport.h"

#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace morvane {

namespace asio = boost::asio;

// A task on the strand that can be cancelled and awaited. The signal lives as long as the
// task's own coroutine holds this object, so cancelling never reaches a finished operation.
struct HTTPTransport::Task {
    explicit Task(const asio::any_io_executor& strand)
        : finished(strand, asio::steady_timer::time_point::max()) {}

    void cancel() { signal.emit(asio::cancellation_type::terminal); }
    void finish() {
        done = true;
        finished.cancel();
    }
    // Returns once the task has finished. Not cancellable: the order of replies on a
    // connection rests on it.
    asio::awaitable<void> completion() {
        while (!done)
            co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::cancellation_signal signal;
    asio::steady_timer finished;
    bool done = false;
};

namespace {

HTTPResponse failedHandlerResponse() {
    HTTPResponse response;
    response.status = 500;
    response.statusText = "Internal Server Error";
    return response;
}

asio::awaitable<bool> isCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

std::shared_ptr<HTTPTransport> HTTPTransport::create(asio::any_io_executor executor,
                                                     HTTPDispatcher dispatcher) {
    return std::shared_ptr<HTTPTransport>(new HTTPTransport(std::move(executor), std::move(dispatcher)));
}

HTTPTransport::HTTPTransport(asio::any_io_executor executor, HTTPDispatcher dispatcher)
    : strand_(asio::make_strand(executor)), dispatcher_(std::move(dispatcher)) {}

HTTPTransport::~HTTPTransport() = default;

void HTTPTransport::adopt(std::shared_ptr<ByteConn> connection) {
    asio::post(strand_, [self = shared_from_this(), connection = std::move(connection)]() mutable {
        self->adoptOnStrand(std::move(connection));
    });
}

void HTTPTransport::adoptOnStrand(std::shared_ptr<ByteConn> connection) {
    const int id = nextConnectionID_++;
    auto task = std::make_shared<Task>(strand_);
    // Recorded before the task starts: a co_spawn onto the strand we are on may run it at once.
    connectionTasks_[id] = task;
    asio::co_spawn(strand_, serveThenForget(shared_from_this(), std::move(connection), id, task),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
}

asio::awaitable<void> HTTPTransport::serveThenForget(std::shared_ptr<HTTPTransport> self,
                                                     std::shared_ptr<ByteConn> connection, int id,
                                                     std::shared_ptr<Task> task) {
    co_await self->serve(std::move(connection));
    self->forget(id);
    task->finish();
}

void HTTPTransport::forget(int connectionID) {
    connectionTasks_.erase(connectionID);
}

asio::awaitable<void> HTTPTransport::serve(std::shared_ptr<ByteConn> connection) {
    std::string buffer;
    std::shared_ptr<Task> previous;
    std::vector<std::uint64_t> handlerIDs;
    // Set when the connection ends after the requests it has sent: a request that asked for
    // "Connection: close", or a head that can never parse. Those requests are answered first.
    bool answerThenClose = false;

    bool reading = !(co_await isCancelled());
    while (reading) {
        for (;;) {
            HTTPRequest request;
            const HTTPParseOutcome outcome = parseRequest(buffer, request);
            if (outcome == HTTPParseOutcome::needMore) break;
            if (outcome == HTTPParseOutcome::malformed) {
                answerThenClose = true;
                reading = false;
                break;
            }
            const bool closeAfter = request.asksToClose();
            std::uint64_t id = 0;
            previous = startHandlerTask(std::move(request), connection, std::move(previous), id);
            handlerIDs.push_back(id);
            const bool cancelled = co_await isCancelled();
            if (closeAfter || cancelled) {
                answerThenClose = closeAfter;
                reading = false;
                break;
            }
        }
        if (!reading || buffer.size() > receiveBufferLimit) break;

        std::optional<std::string> chunk;
        try {
            chunk = co_await connection->receive(readChunkBytes);
        } catch (const std::exception&) {
            break;
        }
        if (!chunk) break;
        buffer += *chunk;
    }

    // The end of the connection waits for its handlers whatever cancelled the reading.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancelHandlers = [&] {
        for (const std::uint64_t id : handlerIDs)
            if (const auto it = handlerTasks_.find(id); it != handlerTasks_.end()) it->second->cancel();
    };
    if (!answerThenClose) cancelHandlers();
    while (previous && !previous->done) {
        co_await previous->finished.async_wait(asio::as_tuple(asio::use_awaitable));
        const bool stopped = co_await isCancelled();
        if (!stopped) continue;
        // Stopped while a reply is still due: shut the stream so that a write towards a peer
        // that does not read fails instead of holding the connection open.
        connection->close();
        cancelHandlers();
        co_await asio::this_coro::reset_cancellation_state();
    }
    connection->close();
}

std::shared_ptr<HTTPTransport::Task>
HTTPTransport::startHandlerTask(HTTPRequest request, const std::shared_ptr<ByteConn>& connection,
                                std::shared_ptr<Task> previous, std::uint64_t& id) {
    id = nextHandlerID_++;
    std::string token = request.bearerToken();
    const bool streamed = dispatcher_.streamableToolCall && dispatcher_.respondStreamingToolCall &&
                          dispatcher_.streamableToolCall(request);
    auto task = std::make_shared<Task>(strand_);
    // Registered before it starts, so that it is always found while it runs.
    registerHandlerTask(task, id, token);
    asio::co_spawn(strand_,
                   runHandlerTask(task, std::move(request), connection, id, std::move(token), streamed,
                                  std::move(previous)),
                   [task](std::exception_ptr) {});
    return task;
}

asio::awaitable<void> HTTPTransport::runHandlerTask(std::shared_ptr<Task> task, HTTPRequest request,
                                                    std::shared_ptr<ByteConn> connection, std::uint64_t id,
                                                    std::string token, bool streamed,
                                                    std::shared_ptr<Task> previous) {
    auto self = shared_from_this();
    if (!streamed) {
        // Handled at once, so that pipelined requests run concurrently; written in turn.
        HTTPResponse response = co_await handleCancellably(task, std::move(request));
        if (previous) co_await previous->completion();
        try {
            co_await connection->send(response.wireBytes());
        } catch (const std::exception&) {
            // The peer has gone; the replies after this one are still attempted.
        }
    } else {
        if (previous) co_await previous->completion();
        try {
            co_await asio::co_spawn(strand_,
                                    dispatcher_.respondStreamingToolCall(std::move(request), connection),
                                    asio::bind_cancellation_slot(task->signal.slot(), asio::use_awaitable));
        } catch (const std::exception&) {
            connection->close();
        }
    }
    handlerTaskFinished(id, token);
    task->finish();
}

asio::awaitable<HTTPResponse> HTTPTransport::handleCancellably(std::shared_ptr<Task> task,
                                                               HTTPRequest request) {
    try {
        co_return co_await asio::co_spawn(
            strand_, dispatcher_.handle(std::move(request)),
            asio::bind_cancellation_slot(task->signal.slot(), asio::use_awaitable));
    } catch (const std::exception&) {
    }
    // A handler that failed (or gave up when cancelled) still takes its place in the order of
    // replies, or the client would read the next reply as this one's.
    co_return failedHandlerResponse();
}

void HTTPTransport::registerHandlerTask(std::shared_ptr<Task> task, std::uint64_t id,
                                        const std::string& token) {
    handlerTasks_[id] = std::move(task);
    if (!token.empty()) handlerTaskIDsByToken_[token].insert(id);
}

void HTTPTransport::handlerTaskFinished(std::uint64_t id, const std::string& token) {
    handlerTasks_.erase(id);
    if (token.empty()) return;
    const auto it = handlerTaskIDsByToken_.find(token);
    if (it == handlerTaskIDsByToken_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) handlerTaskIDsByToken_.erase(it);
}

// Work hops onto the strand through member coroutines, never through a capturing lambda that is
// itself a coroutine: g++ 12 destroys the captures of such a lambda handed to co_spawn twice.
asio::awaitable<void> HTTPTransport::cancelHandlerTasks(std::string token) {
    co_await asio::co_spawn(strand_, cancelHandlerTasksOnStrand(shared_from_this(), std::move(token)),
                            asio::use_awaitable);
}

asio::awaitable<void> HTTPTransport::cancelHandlerTasksOnStrand(std::shared_ptr<HTTPTransport> self,
                                                                std::string token) {
    const auto it = self->handlerTaskIDsByToken_.find(token);
    if (it == self->handlerTaskIDsByToken_.end()) co_return;
    // Nothing is removed here: each task removes itself when it ends.
    for (const std::uint64_t id : it->second)
        if (const auto task = self->handlerTasks_.find(id); task != self->handlerTasks_.end())
            task->second->cancel();
}

asio::awaitable<void> HTTPTransport::stop() {
    co_await asio::co_spawn(strand_, stopOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> HTTPTransport::stopOnStrand(std::shared_ptr<HTTPTransport> self) {
    // Taken out first: a cancelled task may end at once and edit the tables.
    auto connections = std::move(self->connectionTasks_);
    self->connectionTasks_.clear();
    auto handlers = std::move(self->handlerTasks_);
    self->handlerTasks_.clear();
    self->handlerTaskIDsByToken_.clear();
    for (auto& [id, task] : connections)
        task->cancel();
    for (auto& [id, task] : handlers)
        task->cancel();
    co_return;
}

} // namespace morvane
