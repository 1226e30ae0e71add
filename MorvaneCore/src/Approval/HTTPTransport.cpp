#include "MorvaneCore/Approval/HTTPTransport.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// A task on the strand that can be cancelled and awaited. The signal lives as long as the
// task's own coroutine holds this object, so cancelling never reaches a finished operation.
struct HTTPTransport::Task {
    explicit Task(asio::any_io_executor strand) : strand(std::move(strand)) {}

    void cancel() { signal.emit(asio::cancellation_type::terminal); }
    void finish() {
        done = true;
        if (finished) finished->cancel();
    }
    // What a wait for the task's end waits on. Made by the first wait: a reply's task has
    // nearly always ended before the next one looks.
    asio::steady_timer& finishedTimer() {
        if (!finished) finished.emplace(strand, asio::steady_timer::time_point::max());
        return *finished;
    }
    // Returns once the task has finished. Not cancellable: the order of replies on a
    // connection rests on it.
    asio::awaitable<void> completion() {
        while (!done)
            co_await finishedTimer().async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::cancellation_signal signal;
    asio::any_io_executor strand;
    std::optional<asio::steady_timer> finished;
    bool done = false;
    // The bearer token of a handler task's request, by which a session's calls are cancelled.
    std::string token;
};

// One served connection, touched only on the strand.
struct HTTPTransport::Connection {
    Connection(const asio::any_io_executor& strand, std::shared_ptr<ByteConn> bounded)
        : stream(std::move(bounded)), readTimer(strand) {}

    // What the read deadline is running for.
    enum class Awaiting { nothing, head, body };

    std::shared_ptr<ByteConn> stream;
    // Runs while the connection waits for a head with no reply due, or for the body of a head
    // that has arrived; closes it on expiry.
    asio::steady_timer readTimer;
    Awaiting timed = Awaiting::nothing;
    // When what `timed` names is due, and whether the timer is running (towards it or an
    // earlier deadline).
    std::chrono::steady_clock::time_point readDeadline;
    bool readTimerRunning = false;
    // Requests taken off the stream whose replies are not yet written.
    std::size_t repliesDue = 0;
    // What the reader waits for while it is still reading: a head (between requests or inside
    // one), or the body of one.
    Awaiting awaiting = Awaiting::head;
    // Its place among the connections held, and whether a head has shown that the peer is a
    // client the server knows.
    ConnectionRoster::ID rosterID = 0;
    bool vouched = false;
};

namespace {

// Bounds every write to a connection by the write time-out: a write the peer does not take in
// time closes the connection, which ends that write and every one after it at once.
//
// One timer serves every write. Arming and cancelling one per reply costs more than the reply's
// own work, so the timer is left to run out: on expiry it closes the stream only while a write
// is in progress past its own deadline, runs on to that deadline if a later write is, and stops
// when none is. Touched only on the strand.
class BoundedWrites final : public ByteConn, public std::enable_shared_from_this<BoundedWrites> {
public:
    BoundedWrites(std::shared_ptr<ByteConn> stream, asio::any_io_executor strand,
                  std::chrono::steady_clock::duration timeout)
        : stream_(std::move(stream)), timer_(strand), timeout_(timeout) {}

    asio::awaitable<std::optional<std::string>> receive(std::size_t maxLength) override {
        return stream_->receive(maxLength);
    }
    std::string takeArrived(std::size_t maxLength) override { return stream_->takeArrived(maxLength); }

    asio::awaitable<void> send(std::string bytes) override {
        writing_ = true;
        deadline_ = std::chrono::steady_clock::now() + timeout_;
        if (!timerRunning_) runTimerTo(deadline_);
        std::exception_ptr failure;
        try {
            co_await stream_->send(std::move(bytes));
        } catch (...) {
            failure = std::current_exception();
        }
        // Writes are one at a time (see ByteConn).
        writing_ = false;
        if (failure) std::rethrow_exception(failure);
    }

    void close() override { stream_->close(); }

private:
    void runTimerTo(std::chrono::steady_clock::time_point at) {
        timerRunning_ = true;
        timer_.expires_at(at);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (error) return;
            if (const auto self = weak.lock()) self->timerExpired();
        });
    }

    void timerExpired() {
        timerRunning_ = false;
        if (!writing_) return;
        if (std::chrono::steady_clock::now() >= deadline_) {
            stream_->close();
            return;
        }
        runTimerTo(deadline_);
    }

    std::shared_ptr<ByteConn> stream_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration timeout_;
    std::chrono::steady_clock::time_point deadline_;
    bool writing_ = false;
    bool timerRunning_ = false;
};

HTTPResponse refusal(int status, std::string statusText) {
    HTTPResponse response;
    response.status = status;
    response.statusText = std::move(statusText);
    response.closesConnection = true;
    return response;
}

HTTPResponse failedHandlerResponse() {
    HTTPResponse response;
    response.status = 500;
    response.statusText = "Internal Server Error";
    return response;
}

// The transport's strand, over the context's own executor when it was given one: a strand over
// an `any_io_executor` is too large to be held in place by another, so every claim of outstanding
// work on it (one for each operation that completes on it) would allocate twice.
asio::any_io_executor makeTransportStrand(const asio::any_io_executor& executor) {
    if (const auto* context = executor.target<asio::io_context::executor_type>())
        return asio::make_strand(*context);
    return asio::make_strand(executor);
}

// Either kind of strand `makeTransportStrand` makes, for `MORVANE_CHECK_ON_STRAND`.
struct TransportStrand {
    const asio::any_io_executor& executor;

    bool running_in_this_thread() const {
        if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
            return strand->running_in_this_thread();
        return HeldStrand{executor}.running_in_this_thread();
    }
};

// Whether a coroutine's cancellation state says it was cancelled; read in place, as a coroutine
// of its own would cost a frame on every request.
bool stateIsCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

std::shared_ptr<HTTPTransport> HTTPTransport::create(asio::any_io_executor executor,
                                                     HTTPDispatcher dispatcher, HTTPTransportLimits limits) {
    return std::shared_ptr<HTTPTransport>(
        new HTTPTransport(std::move(executor), std::move(dispatcher), std::move(limits)));
}

HTTPTransport::HTTPTransport(asio::any_io_executor executor, HTTPDispatcher dispatcher,
                             HTTPTransportLimits limits)
    : strand_(makeTransportStrand(executor)), dispatcher_(std::move(dispatcher)), limits_(std::move(limits)),
      roster_(limits_.maxOpenConnections) {}

HTTPTransport::~HTTPTransport() = default;

void HTTPTransport::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(TransportStrand{strand_});
}

void HTTPTransport::adopt(std::shared_ptr<ByteConn> connection) {
    asio::post(strand_, [self = shared_from_this(), connection = std::move(connection)]() mutable {
        self->adoptOnStrand(std::move(connection));
    });
}

void HTTPTransport::adoptOnStrand(std::shared_ptr<ByteConn> connection) {
    checkOnStrand();
    auto served = std::make_shared<Connection>(
        strand_, std::make_shared<BoundedWrites>(connection, strand_, limits_.writeTimeout));
    // Giving a connection up ends its stream, which ends its reading as for any peer that has gone.
    const auto rosterID = roster_.admit([weak = std::weak_ptr<Connection>(served)] {
        if (const auto given = weak.lock()) given->stream->close();
    });
    // Refused: closed here; its descriptor goes with the last owner, the posted adoption, as
    // soon as this returns.
    if (!rosterID) {
        connection->close();
        return;
    }
    served->rosterID = *rosterID;
    // A client sends its request straight after connecting, so it has usually arrived by now:
    // screened here, its head vouches for the connection before a later arrival can take its
    // place, however fast others connect.
    std::string arrived = served->stream->takeArrived(readChunkBytes);
    if (!arrived.empty()) vouchForArrivedHead(arrived, served);
    if (!arrived.empty() && !served->vouched) roster_.readWithoutVouching(*rosterID);
    ++openConnections_;
    const int id = nextConnectionID_++;
    auto task = std::make_shared<Task>(strand_);
    // Recorded before the task starts: a co_spawn onto the strand we are on may run it at once.
    connectionTasks_[id] = task;
    asio::co_spawn(strand_, serveThenForget(shared_from_this(), served, std::move(arrived), id, task),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
}

asio::awaitable<void> HTTPTransport::serveThenForget(std::shared_ptr<HTTPTransport> self,
                                                     std::shared_ptr<Connection> connection,
                                                     std::string arrived, int id,
                                                     std::shared_ptr<Task> task) {
    const ConnectionRoster::ID rosterID = connection->rosterID;
    co_await self->serve(std::move(connection), std::move(arrived));
    self->forget(id);
    self->roster_.remove(rosterID);
    --self->openConnections_;
    task->finish();
}

void HTTPTransport::forget(int connectionID) {
    checkOnStrand();
    connectionTasks_.erase(connectionID);
}

void HTTPTransport::updateReadDeadline(const std::shared_ptr<Connection>& connection) {
    checkOnStrand();
    using Awaiting = Connection::Awaiting;
    // A head is waited for only while no reply is due: a client waiting for one is not idle.
    // A body is waited for in any case, from the moment its head arrived.
    Awaiting due = connection->awaiting;
    if (due == Awaiting::head && connection->repliesDue > 0) due = Awaiting::nothing;
    if (due == connection->timed) return;
    connection->timed = due;
    // Left running when nothing is due: it finds nothing to do when it ends, which costs less
    // than cancelling and arming it again around every request.
    if (due == Awaiting::nothing) return;
    connection->readDeadline = std::chrono::steady_clock::now() +
                               (due == Awaiting::head ? limits_.headTimeout : limits_.bodyTimeout);
    if (!connection->readTimerRunning || connection->readTimer.expiry() > connection->readDeadline)
        runReadTimer(connection);
}

void HTTPTransport::runReadTimer(const std::shared_ptr<Connection>& connection) {
    connection->readTimerRunning = true;
    // Replaces a wait for a later deadline, whose handler then sees the cancellation.
    connection->readTimer.expires_at(connection->readDeadline);
    // Ending the stream ends the read loop, which winds the connection up as for any peer that
    // has gone. Held weakly: a connection that has ended does not wait for its timer.
    connection->readTimer.async_wait([self = weak_from_this(), weak = std::weak_ptr<Connection>(connection)](
                                         const boost::system::error_code& error) {
        if (error) return;
        const auto transport = self.lock();
        const auto served = weak.lock();
        if (!transport || !served) return;
        served->readTimerRunning = false;
        if (served->timed == Connection::Awaiting::nothing) return;
        if (std::chrono::steady_clock::now() >= served->readDeadline) {
            served->stream->close();
            return;
        }
        transport->runReadTimer(served);
    });
}

void HTTPTransport::vouchForArrivedHead(const std::string& arrived,
                                        const std::shared_ptr<Connection>& connection) {
    checkOnStrand();
    // A look ahead only: the connection's own reader takes these bytes again, and answers a
    // refused head in its turn.
    HTTPRequestReader peek(limits_.request);
    peek.append(arrived);
    HTTPRequest request;
    HTTPRequest* head = peek.next(request) == HTTPParseOutcome::request ? &request : peek.pendingHead();
    if (!head || (dispatcher_.screenHead && dispatcher_.screenHead(*head))) return;
    connection->vouched = true;
    roster_.vouch(connection->rosterID);
}

bool HTTPTransport::admitHead(HTTPRequest& head, const std::shared_ptr<Connection>& connection,
                              std::shared_ptr<Task>& previous) {
    checkOnStrand();
    std::optional<HTTPResponse> refused;
    if (dispatcher_.screenHead) refused = dispatcher_.screenHead(head);
    if (refused) {
        // Its body, if any, is never read, so nothing after it on the stream can be framed.
        refused->closesConnection = true;
        previous = startRefusal(std::move(*refused), connection, std::move(previous));
        return false;
    }
    if (!connection->vouched) {
        connection->vouched = true;
        roster_.vouch(connection->rosterID);
    }
    return true;
}

asio::awaitable<void> HTTPTransport::serve(std::shared_ptr<Connection> served, std::string arrived) {
    const std::shared_ptr<ByteConn>& connection = served->stream;
    HTTPRequestReader reader(limits_.request);
    reader.append(arrived);
    std::shared_ptr<Task> previous;
    std::vector<std::uint64_t> handlerIDs;
    // Set when the connection ends after the requests it has sent: a request that asked for
    // "Connection: close", a head that can never parse, or one refused for its size. Those
    // requests are answered first.
    bool answerThenClose = false;
    // Whether the head at the front has been screened already, while its body was awaited.
    bool headScreened = false;

    bool reading = !stateIsCancelled(co_await asio::this_coro::cancellation_state);
    while (reading) {
        for (;;) {
            HTTPRequest request;
            const HTTPParseOutcome outcome = reader.next(request);
            if (outcome == HTTPParseOutcome::needMore) {
                // Screened the moment it is complete, before any of its body is waited for: a
                // peer without a token holds no place by trickling one.
                HTTPRequest* head = reader.pendingHead();
                if (head && !headScreened) {
                    headScreened = true;
                    if (!admitHead(*head, served, previous)) {
                        answerThenClose = true;
                        reading = false;
                    }
                }
                break;
            }
            if (outcome != HTTPParseOutcome::request) {
                if (outcome == HTTPParseOutcome::headTooLarge)
                    previous = startRefusal(refusal(431, "Request Header Fields Too Large"), served,
                                            std::move(previous));
                if (outcome == HTTPParseOutcome::bodyTooLarge)
                    previous = startRefusal(refusal(413, "Payload Too Large"), served, std::move(previous));
                answerThenClose = true;
                reading = false;
                break;
            }
            if (std::exchange(headScreened, false)) {
                // What the screen learnt is as old as the head: the handler looks again.
                request.notes.reset();
            } else if (!admitHead(request, served, previous)) {
                answerThenClose = true;
                reading = false;
                break;
            }
            const bool closeAfter = request.asksToClose();
            std::uint64_t id = 0;
            previous = startHandlerTask(std::move(request), served, std::move(previous), id);
            // Tasks finish in the order of their replies, so the finished ones are at the front:
            // dropped as they go, or a long-lived connection would hold one entry per request.
            const auto running =
                std::find_if(handlerIDs.begin(), handlerIDs.end(),
                             [this](std::uint64_t held) { return handlerTasks_.contains(held); });
            handlerIDs.erase(handlerIDs.begin(), running);
            handlerIDs.push_back(id);
            const bool stopped = stateIsCancelled(co_await asio::this_coro::cancellation_state);
            if (closeAfter || stopped) {
                answerThenClose = closeAfter;
                reading = false;
                break;
            }
        }
        served->awaiting = !reading                ? Connection::Awaiting::nothing
                           : reader.awaitingHead() ? Connection::Awaiting::head
                                                   : Connection::Awaiting::body;
        updateReadDeadline(served);
        if (!reading) break;

        std::optional<std::string> chunk;
        try {
            chunk = co_await connection->receive(readChunkBytes);
        } catch (const std::exception&) {
            break;
        }
        if (!chunk) break;
        reader.append(*chunk);
        if (!served->vouched) roster_.readWithoutVouching(served->rosterID);
    }
    served->awaiting = Connection::Awaiting::nothing;
    updateReadDeadline(served);

    // The end of the connection waits for its handlers whatever cancelled the reading.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancelHandlers = [&] {
        for (const std::uint64_t id : handlerIDs)
            if (const auto it = handlerTasks_.find(id); it != handlerTasks_.end()) it->second->cancel();
    };
    if (!answerThenClose) cancelHandlers();
    while (previous && !previous->done) {
        co_await previous->finishedTimer().async_wait(asio::as_tuple(asio::use_awaitable));
        const bool stopped = stateIsCancelled(co_await asio::this_coro::cancellation_state);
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
HTTPTransport::startHandlerTask(HTTPRequest request, const std::shared_ptr<Connection>& connection,
                                std::shared_ptr<Task> previous, std::uint64_t& id) {
    checkOnStrand();
    id = nextHandlerID_++;
    const bool streamed = dispatcher_.streamableToolCall && dispatcher_.respondStreamingToolCall &&
                          dispatcher_.streamableToolCall(request);
    auto task = std::make_shared<Task>(strand_);
    task->token = request.bearerToken();
    // Registered before it starts, so that it is always found while it runs.
    registerHandlerTask(task, id);
    ++connection->repliesDue;
    // The head deadline stops while a reply is due and starts again once it is out, even when
    // the handler and its write finish before this returns.
    updateReadDeadline(connection);
    auto running = runHandlerTask(task, std::move(request), connection, id, streamed, std::move(previous));
    // A plain reply's handler runs on this task's own coroutine, which the task's signal
    // cancels: one launch per request. A streamed reply waits for its turn first, which no
    // cancellation may cut short, so its handler gets the signal on a coroutine of its own.
    if (streamed)
        asio::co_spawn(strand_, std::move(running), [task](std::exception_ptr) {});
    else
        asio::co_spawn(strand_, std::move(running),
                       asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
    return task;
}

std::shared_ptr<HTTPTransport::Task>
HTTPTransport::startRefusal(HTTPResponse response, const std::shared_ptr<Connection>& connection,
                            std::shared_ptr<Task> previous) {
    auto task = std::make_shared<Task>(strand_);
    asio::co_spawn(strand_, sendInTurn(task, std::move(response), connection, std::move(previous)),
                   [task](std::exception_ptr) {});
    return task;
}

asio::awaitable<void> HTTPTransport::sendInTurn(std::shared_ptr<Task> task, HTTPResponse response,
                                                std::shared_ptr<Connection> connection,
                                                std::shared_ptr<Task> previous) {
    if (previous && !previous->done) co_await previous->completion();
    try {
        co_await connection->stream->send(response.wireBytes());
    } catch (const std::exception&) {
        // The peer has gone; nothing else is due on this connection.
    }
    task->finish();
}

asio::awaitable<void> HTTPTransport::runHandlerTask(std::shared_ptr<Task> task, HTTPRequest request,
                                                    std::shared_ptr<Connection> served, std::uint64_t id,
                                                    bool streamed, std::shared_ptr<Task> previous) {
    auto self = shared_from_this();
    const std::shared_ptr<ByteConn>& connection = served->stream;
    if (!streamed) {
        // Handled at once, so that pipelined requests run concurrently; written in turn.
        HTTPResponse response = co_await handleCancellably(std::move(request));
        // The handler alone is cancellable: the wait for the reply's turn and its write are
        // not, or a cancelled reply would be lost from the order of replies.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        if (previous && !previous->done) co_await previous->completion();
        try {
            co_await connection->send(response.wireBytes());
        } catch (const std::exception&) {
            // The peer has gone, or did not take the reply in time and the connection is
            // closed; the replies after this one fail at once.
        }
    } else {
        if (previous && !previous->done) co_await previous->completion();
        try {
            // On the strand the task's signal is emitted on, so the relayed cancellation runs
            // inline and never waits in a queue past the call's end.
            co_await asio::co_spawn(strand_,
                                    dispatcher_.respondStreamingToolCall(std::move(request), connection),
                                    asio::bind_cancellation_slot(task->signal.slot(), asio::use_awaitable));
        } catch (const std::exception&) {
            connection->close();
        }
    }
    --served->repliesDue;
    updateReadDeadline(served);
    handlerTaskFinished(id);
    task->finish();
    // A task that never paused would otherwise have co_spawn queue its end behind the reactor,
    // so that its completion handler never runs inside the launch: a trip through the event loop
    // on nearly every request. Both launches give it a completion handler that does nothing and
    // are done with it once started, so the task may end where it is.
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

asio::awaitable<HTTPResponse> HTTPTransport::handleCancellably(HTTPRequest request) {
    try {
        // Awaited on the handler task's coroutine, whose cancellation it shares.
        auto handling = dispatcher_.handle(std::move(request));
        co_return co_await std::move(handling);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::approval, "A request handler failed");
    }
    // A handler that failed (or gave up when cancelled) still takes its place in the order of
    // replies, or the client would read the next reply as this one's.
    co_return failedHandlerResponse();
}

// Only the tasks in flight are kept, and a session's end is rare beside its calls: cancelling by
// token walks them, so that no call pays for a table by token.
void HTTPTransport::registerHandlerTask(std::shared_ptr<Task> task, std::uint64_t id) {
    checkOnStrand();
    handlerTasks_.emplace_hint(handlerTasks_.end(), id, std::move(task));
}

void HTTPTransport::handlerTaskFinished(std::uint64_t id) {
    checkOnStrand();
    handlerTasks_.erase(id);
}

// Work hops onto the strand through member coroutines, never through a capturing lambda that is
// itself a coroutine: g++ 12 destroys the captures of such a lambda handed to co_spawn twice.
asio::awaitable<void> HTTPTransport::cancelHandlerTasks(std::string token) {
    co_await onStrand(strand_, &cancelHandlerTasksOnStrand, shared_from_this(), std::move(token));
}

asio::awaitable<void> HTTPTransport::cancelHandlerTasksOnStrand(std::shared_ptr<HTTPTransport> self,
                                                                std::string token) {
    self->checkOnStrand();
    // A request without credentials is no session's.
    if (token.empty()) co_return;
    // Taken out first: a cancelled task may end at once and leave the table. Nothing else is
    // removed here: each task removes itself when it ends.
    std::vector<std::shared_ptr<Task>> matching;
    for (const auto& [id, task] : self->handlerTasks_)
        if (task->token == token) matching.push_back(task);
    for (const auto& task : matching)
        task->cancel();
}

asio::awaitable<void> HTTPTransport::stop() {
    co_await onStrand(strand_, &stopOnStrand, shared_from_this());
}

asio::awaitable<void> HTTPTransport::stopOnStrand(std::shared_ptr<HTTPTransport> self) {
    self->checkOnStrand();
    // Taken out first: a cancelled task may end at once and edit the tables.
    auto connections = std::move(self->connectionTasks_);
    self->connectionTasks_.clear();
    auto handlers = std::move(self->handlerTasks_);
    self->handlerTasks_.clear();
    for (auto& [id, task] : connections)
        task->cancel();
    for (auto& [id, task] : handlers)
        task->cancel();
    co_return;
}

} // namespace morvane
