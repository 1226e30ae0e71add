#include "MorvaneCore/Transport/TailnetNode.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/TailnetError.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

template class EventChannel<TailnetStatus>;

namespace asio = boost::asio;

namespace {

// Lets exactly one of two racing completions finish a wait: the winner of `claim()` resumes the
// waiter, the loser drops its outcome.
template <class... Args> class TailnetResumeOnce {
public:
    using Handler = asio::any_completion_handler<void(Args...)>;

    // The waiter's executor is read before the handler is type-erased, which would hide it.
    template <class H>
    explicit TailnetResumeOnce(H&& handler)
        : executor_(asio::get_associated_executor(handler)), handler_(std::forward<H>(handler)) {}

    bool claim() {
        std::lock_guard guard(lock_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }

    // Only the claim's winner calls it, once. The waiter resumes on its own executor.
    void resume(Args... args) {
        asio::post(executor_,
                   [handler = std::move(handler_), values = std::make_tuple(std::move(args)...)]() mutable {
                       std::apply([&](auto&... value) { std::move(handler)(std::move(value)...); }, values);
                   });
    }

private:
    std::mutex lock_;
    bool claimed_ = false;
    asio::any_io_executor executor_;
    Handler handler_;
};

// Writes the backend's log lines to standard error, each as one write so that lines from other
// threads do not interleave within it.
class TailnetStderrLogSink final : public TailnetBackend::LogSink {
public:
    std::optional<int> logFileDescriptor() const override { return STDERR_FILENO; }
    void log(std::string_view line) override {
        std::string text = "tailnet: ";
        text.append(line);
        text += '\n';
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    }
};

bool tailnetVerboseLogging() {
    const char* value = std::getenv("MORVANE_TAILNET_VERBOSE");
    return value && std::string_view(value) == "1";
}

asio::awaitable<void> tailnetPause(BootClock::duration duration) {
    BootTimer timer(co_await asio::this_coro::executor, duration);
    // A cancelled pause counts as done.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> tailnetCloseQuietly(std::shared_ptr<TailnetBackend::Node> node) {
    try {
        co_await node->close();
    } catch (const std::exception&) {
        // A node that fails to close has nothing more to give; the start has already reported
        // what mattered.
    }
}

// Closes the node without waiting for it: the failure that called for it is reported at once.
void tailnetDetachedClose(const asio::any_io_executor& executor, std::shared_ptr<TailnetBackend::Node> node) {
    asio::co_spawn(executor, tailnetCloseQuietly(std::move(node)), asio::detached);
}

std::optional<TailnetBackend::BackendStatus> tailnetNoStatus() {
    return std::nullopt;
}

// The time-out side of a race: sleeps to its end (a cancelled sleep counts as ended) and then,
// if nothing else has answered, answers with a time-out carrying `message`.
template <class... Rest>
asio::awaitable<void> tailnetTimeOut(BootClock::duration duration,
                                     std::shared_ptr<TailnetResumeOnce<std::exception_ptr, Rest...>> once,
                                     const char* message) {
    auto pause = tailnetPause(duration);
    co_await std::move(pause);
    if (once->claim()) once->resume(std::make_exception_ptr(TailnetError::timedOut(message)), Rest{}...);
}

// The races themselves are plain functions that return the operation, never coroutines: g++ 12
// destroys the temporaries of a co_await expression twice when the awaited operation fails, and
// an initiation written inline there is such a temporary.
struct TailnetUpRace {
    asio::any_io_executor executor;
    BootClock::duration duration;
    const char* timeoutMessage;
    std::shared_ptr<TailnetBackend::Node> node;

    template <class Handler> void operator()(Handler handler) const {
        auto once = std::make_shared<TailnetResumeOnce<std::exception_ptr>>(std::move(handler));
        asio::co_spawn(executor, node->up(), [once](std::exception_ptr error) {
            if (once->claim()) once->resume(error);
        });
        asio::co_spawn(executor, tailnetTimeOut(duration, once, timeoutMessage), asio::detached);
    }
};

asio::awaitable<void> tailnetUpRace(asio::any_io_executor executor, BootClock::duration duration,
                                    const char* timeoutMessage, std::shared_ptr<TailnetBackend::Node> node) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        TailnetUpRace{std::move(executor), duration, timeoutMessage, std::move(node)}, asio::use_awaitable);
}

struct TailnetDialRace {
    std::shared_ptr<TailnetBackend> backend;
    asio::any_io_executor executor;
    std::int32_t handle;
    std::string address;
    BootClock::duration timeout;

    using Once = TailnetResumeOnce<std::exception_ptr, std::shared_ptr<FDFrameChannel>>;

    template <class Handler> void operator()(Handler handler) const {
        auto once = std::make_shared<Once>(std::move(handler));
        // The backend's dial blocks: it gets a thread of its own, never one of the pool's.
        std::thread([once, backend = backend, executor = executor, handle = handle, address = address] {
            int fd = -1;
            const int result = backend->dial(handle, "tcp", address, fd);
            if (!once->claim()) {
                // The time-out has answered the caller; nobody will take this connection.
                if (result == 0 && fd >= 0) ::close(fd);
                return;
            }
            if (result != 0) {
                once->resume(
                    std::make_exception_ptr(TailnetError::dialFailed(lastTailscaleError(*backend, handle))),
                    nullptr);
                return;
            }
            once->resume(nullptr, std::make_shared<FDFrameChannel>(executor, fd, address + " (tailnet)"));
        }).detach();
        asio::co_spawn(executor, tailnetTimeOut(timeout, once, TailnetError::dialTimedOutMessage),
                       asio::detached);
    }
};

asio::awaitable<std::shared_ptr<FDFrameChannel>> tailnetDialRace(std::shared_ptr<TailnetBackend> backend,
                                                                 asio::any_io_executor executor,
                                                                 std::int32_t handle, std::string address,
                                                                 BootClock::duration timeout) {
    return asio::async_initiate<const asio::use_awaitable_t<>,
                                void(std::exception_ptr, std::shared_ptr<FDFrameChannel>)>(
        TailnetDialRace{std::move(backend), std::move(executor), handle, std::move(address), timeout},
        asio::use_awaitable);
}

} // namespace

std::string TailnetStatus::label() const {
    if (is<Stopped>()) return "Off";
    if (is<Starting>()) return "Starting…";
    if (is<NeedsLogin>()) return "Waiting for browser login…";
    if (const TailnetRunning* running = payloadIf<Running>())
        return "Connected · " + running->ip4.value_or(running->ip6.value_or("no address"));
    return payloadIf<Failed>()->message;
}

struct TailnetNode::StartTask {
    OneShotEvent done;
    // Set before `done`, read after it.
    std::exception_ptr error;
};

// The bodies that run on the strand. Static, taking their state by value (see StrandHop.h). An
// operation made with arguments is made in a statement of its own and then awaited: g++ 12
// destroys the temporaries of a co_await expression twice when the awaited operation fails.
struct TailnetNode::Bodies {
    using Self = std::shared_ptr<TailnetNode>;

    static asio::awaitable<Status> status(Self self) { co_return self->state().status; }

    static asio::awaitable<std::unique_ptr<StatusStream>> statusStream(Self self) {
        auto channel = std::make_shared<EventChannel<Status>>();
        const std::string id = makeUUIDString();
        StrandState& st = self->state();
        st.statusContinuations.emplace(id, channel);
        channel->yield(st.status);
        std::unique_ptr<StatusStream> reader = EventChannel<Status>::reader(channel);
        // The reader may be dropped on any thread, also after the node is gone.
        channel->onReaderGone([strand = self->strand_, weak = std::weak_ptr<TailnetNode>(self), id] {
            asio::post(strand, [weak, id] {
                if (Self node = weak.lock()) node->state().statusContinuations.erase(id);
            });
        });
        co_return reader;
    }

    static asio::awaitable<std::size_t> statusSubscriberCount(Self self) {
        co_return self->state().statusContinuations.size();
    }

    static asio::awaitable<std::optional<TailnetAddresses>> addresses(Self self) {
        const TailnetRunning* running = self->state().status.payloadIf<Status::Running>();
        if (!running) co_return std::nullopt;
        co_return TailnetAddresses{running->ip4, running->ip6};
    }

    static asio::awaitable<void> ensureRunning(Self self, TailnetConfig config, BootClock::duration upTimeout,
                                               BootClock::duration loginTimeout) {
        {
            StrandState& st = self->state();
            if (st.startTask && st.activeConfig == config) {
                auto joined = awaitOutcome(st.startTask);
                co_await std::move(joined);
                co_return;
            }
        }
        auto shutdown = shutdownNode(self);
        const std::int64_t generation = co_await std::move(shutdown);
        StrandState& st = self->state();
        // Another call shut the node down while the old one closed: that later request wins,
        // as it would had it come once this start had begun.
        checkGeneration(self, generation);
        st.activeConfig = config;
        auto task = std::make_shared<StartTask>();
        st.startTask = task;
        asio::co_spawn(self->strand_,
                       performStart(self, std::move(config), upTimeout, loginTimeout, generation),
                       asio::bind_executor(self->strand_, [self, task](std::exception_ptr error) {
                           // A failed start is forgotten here rather than by its first caller, so
                           // that the next start with the same configuration begins afresh even
                           // when that caller has gone.
                           StrandState& after = self->state();
                           if (error && after.startTask == task) after.startTask.reset();
                           task->error = error;
                           task->done.set();
                       }));
        auto outcome = awaitOutcome(task);
        co_await std::move(outcome);
    }

    static asio::awaitable<void> awaitOutcome(std::shared_ptr<StartTask> task) {
        co_await task->done.wait();
        if (task->error) std::rethrow_exception(task->error);
    }

    // Returns the generation it began.
    static asio::awaitable<std::int64_t> shutdownNode(Self self) {
        StrandState& st = self->state();
        const std::int64_t generation = ++st.startGeneration;
        // Not cancelled: the start gives up at its next generation check.
        st.startTask.reset();
        std::shared_ptr<TailnetBackend::Node> node = std::exchange(st.node, nullptr);
        st.handle.reset();
        st.activeConfig.reset();
        if (!node) co_return generation;
        auto closing = tailnetCloseQuietly(std::move(node));
        co_await std::move(closing);
        co_return generation;
    }

    static asio::awaitable<void> stop(Self self) {
        auto shutdown = shutdownNode(self);
        co_await std::move(shutdown);
        self->setStatus(Status::stopped());
    }

    static void checkGeneration(Self& self, std::int64_t generation) {
        if (self->state().startGeneration != generation)
            throw TailnetError::nodeFailed(TailnetError::stoppedDuringStartupMessage);
    }

    static asio::awaitable<void> performStart(Self self, TailnetConfig config, BootClock::duration upTimeout,
                                              BootClock::duration loginTimeout, std::int64_t generation) {
        // Kept and dealt with after the handler: publishing it and failing with it happen there.
        std::exception_ptr failure;
        try {
            auto starting = startNode(self, std::move(config), upTimeout, loginTimeout, generation);
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        const std::optional<TailnetError> tailnetError = asTailnetError(failure);
        const std::string message = tailnetError ? tailnetError->errorDescription() : describe(failure);
        if (self->state().startGeneration == generation) self->setStatus(Status::failed(message));
        if (tailnetError) throw *tailnetError;
        throw TailnetError::nodeFailed(message);
    }

    static std::optional<TailnetError> asTailnetError(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const TailnetError& error) {
            return error;
        } catch (...) {
            // Any other failure is carried by its text.
        }
        return std::nullopt;
    }

    static asio::awaitable<void> startNode(Self self, TailnetConfig config, BootClock::duration upTimeout,
                                           BootClock::duration loginTimeout, std::int64_t generation) {
        checkGeneration(self, generation);
        self->setStatus(Status::starting());
        std::filesystem::create_directories(config.stateDirectory);

        TailnetBackend& backend = *self->backend_;
        TailnetBackend::NodeConfig nodeConfig{config.hostName, config.stateDirectory.string(), config.authKey,
                                              config.controlURL.value_or(backend.defaultControlURL()),
                                              config.ephemeral};
        std::shared_ptr<TailnetBackend::LogSink> sink;
        if (tailnetVerboseLogging()) sink = std::make_shared<TailnetStderrLogSink>();
        std::shared_ptr<TailnetBackend::Node> node =
            backend.createNode(std::move(nodeConfig), std::move(sink));

        std::exception_ptr failure;
        BroughtUp brought;
        try {
            auto bringing =
                bringUp(self, node, config.authKey.has_value(), upTimeout, loginTimeout, generation);
            brought = co_await std::move(bringing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            tailnetDetachedClose(self->executor_, std::move(node));
            std::rethrow_exception(failure);
        }
        StrandState& st = self->state();
        st.node = std::move(node);
        st.handle = brought.handle;
        self->setStatus(Status::running(std::move(brought.addresses.ip4), std::move(brought.addresses.ip6)));
    }

    struct BroughtUp {
        TailnetAddresses addresses;
        std::optional<std::int32_t> handle;
    };

    // From a made node to one that runs, its addresses and handle read.
    static asio::awaitable<BroughtUp> bringUp(Self self, std::shared_ptr<TailnetBackend::Node> node,
                                              bool hasAuthKey, BootClock::duration upTimeout,
                                              BootClock::duration loginTimeout, std::int64_t generation) {
        if (!hasAuthKey) {
            std::shared_ptr<TailnetBackend::LocalClient> client = node->makeLocalClient();
            auto probing = needsInteractiveLogin(self, client, generation);
            if (co_await std::move(probing)) {
                auto login = interactiveLogin(self, client, generation, loginTimeout);
                co_await std::move(login);
            }
        }
        // One text with and without an auth key: either way the node did not come up in time.
        auto up = withDeadline(self->executor_, upTimeout, TailnetError::upTimedOutMessage, node);
        co_await std::move(up);
        // A node whose addresses cannot be read is closed like every other failed one: it would
        // otherwise stay up with nobody holding it.
        BroughtUp brought;
        brought.addresses = co_await node->addresses();
        brought.handle = co_await node->handle();
        checkGeneration(self, generation);
        co_return brought;
    }

    static asio::awaitable<std::optional<TailnetBackend::BackendStatus>>
    pollStatus(std::shared_ptr<TailnetBackend::LocalClient> client) {
        try {
            co_return co_await client->status();
        } catch (const std::exception&) {
            // The local API may not answer yet while the node starts; the caller polls again.
        }
        co_return tailnetNoStatus();
    }

    static asio::awaitable<bool> needsInteractiveLogin(Self self,
                                                       std::shared_ptr<TailnetBackend::LocalClient> client,
                                                       std::int64_t generation) {
        const BootClock::time_point deadline = BootClock::now() + self->timing_.probeLimit;
        while (BootClock::now() < deadline) {
            checkGeneration(self, generation);
            auto poll = pollStatus(client);
            if (std::optional<TailnetBackend::BackendStatus> status = co_await std::move(poll)) {
                if (status->backendState == "NeedsLogin") co_return true;
                if (status->backendState == "Running") co_return false;
            }
            auto pause = tailnetPause(self->timing_.probeInterval);
            co_await std::move(pause);
        }
        co_return false;
    }

    static asio::awaitable<void> interactiveLogin(Self self,
                                                  std::shared_ptr<TailnetBackend::LocalClient> client,
                                                  std::int64_t generation, BootClock::duration timeout) {
        co_await client->startInteractiveLogin();
        const BootClock::time_point deadline = BootClock::now() + timeout;
        std::string lastPublishedURL;
        while (BootClock::now() < deadline) {
            checkGeneration(self, generation);
            auto poll = pollStatus(client);
            std::optional<TailnetBackend::BackendStatus> status = co_await std::move(poll);
            // Checked again after the poll: a stop that came while it ran must not be followed
            // by a login page for a node that no longer starts.
            checkGeneration(self, generation);
            if (status) {
                if (status->backendState == "Running") co_return;
                if (!status->authURL.empty() && status->authURL != lastPublishedURL) {
                    lastPublishedURL = status->authURL;
                    self->setStatus(Status::needsLogin(status->authURL));
                }
            }
            auto pause = tailnetPause(self->timing_.loginPollInterval);
            co_await std::move(pause);
        }
        throw TailnetError::timedOut(TailnetError::loginNotCompletedMessage);
    }

    // Races the node's bring-up against a timer. Neither cancels the other: a bring-up that ends
    // after the time-out has its outcome dropped, and the timer always runs to its end.
    static asio::awaitable<void> withDeadline(asio::any_io_executor executor, BootClock::duration duration,
                                              const char* timeoutMessage,
                                              std::shared_ptr<TailnetBackend::Node> node) {
        auto race = tailnetUpRace(std::move(executor), duration, timeoutMessage, std::move(node));
        co_await std::move(race);
    }

    static asio::awaitable<std::shared_ptr<FDFrameChannel>>
    dial(Self self, std::string host, std::uint16_t port, BootClock::duration timeout) {
        StrandState& st = self->state();
        if (!st.status.is<Status::Running>() || !st.handle)
            throw TailnetError::notConfigured(TailnetError::notRunningMessage);
        const std::string address = host.find(':') != std::string::npos
                                        ? "[" + host + "]:" + std::to_string(port)
                                        : host + ":" + std::to_string(port);
        auto race = tailnetDialRace(self->backend_, self->executor_, *st.handle, address, timeout);
        co_return co_await std::move(race);
    }

    static asio::awaitable<std::shared_ptr<TailnetListener>> makeListener(Self self, std::uint16_t port) {
        StrandState& st = self->state();
        const TailnetRunning* running = st.status.payloadIf<Status::Running>();
        if (!running || !st.handle) throw TailnetError::notConfigured(TailnetError::notRunningMessage);
        co_return std::make_shared<TailnetListener>(self->backend_, self->executor_, port, running->ip4,
                                                    running->ip6, *st.handle);
    }
};

TailnetNode::TailnetNode(asio::any_io_executor executor, std::shared_ptr<TailnetBackend> backend,
                         Timing timing)
    : executor_(std::move(executor)), strand_(asio::make_strand(executor_)), backend_(std::move(backend)),
      timing_(timing) {
    MORVANE_CHECK(backend_ != nullptr, "a tailnet node needs a backend");
}

TailnetNode::~TailnetNode() = default;

bool TailnetNode::backendBuiltIn() const {
    return backend_ && backend_->builtIn();
}

std::shared_ptr<TailnetNode> TailnetNode::make(asio::any_io_executor executor,
                                               std::shared_ptr<TailnetBackend> backend, Timing timing) {
    return std::make_shared<TailnetNode>(std::move(executor), std::move(backend), timing);
}

std::shared_ptr<TailnetNode> TailnetNode::shared(asio::any_io_executor executor) {
    static std::mutex lock;
    static std::shared_ptr<TailnetNode> node;
    std::lock_guard guard(lock);
    if (!node) node = make(std::move(executor), unavailableTailnetBackend());
    return node;
}

TailnetNode::StrandState& TailnetNode::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return state_;
}

void TailnetNode::setStatus(Status status) {
    StrandState& st = state();
    st.status = std::move(status);
    for (auto& [id, continuation] : st.statusContinuations)
        continuation->yield(st.status);
}

asio::awaitable<TailnetNode::Status> TailnetNode::status() {
    co_return co_await onStrand(strand_, &Bodies::status, shared_from_this());
}

asio::awaitable<std::unique_ptr<TailnetNode::StatusStream>> TailnetNode::statusStream() {
    co_return co_await onStrand(strand_, &Bodies::statusStream, shared_from_this());
}

asio::awaitable<std::size_t> TailnetNode::statusSubscriberCount() {
    co_return co_await onStrand(strand_, &Bodies::statusSubscriberCount, shared_from_this());
}

asio::awaitable<std::optional<TailnetAddresses>> TailnetNode::addresses() {
    co_return co_await onStrand(strand_, &Bodies::addresses, shared_from_this());
}

asio::awaitable<void> TailnetNode::ensureRunning(TailnetConfig config, BootClock::duration upTimeout,
                                                 BootClock::duration loginTimeout) {
    co_await onStrand(strand_, &Bodies::ensureRunning, shared_from_this(), std::move(config), upTimeout,
                      loginTimeout);
}

asio::awaitable<void> TailnetNode::stop() {
    co_await onStrand(strand_, &Bodies::stop, shared_from_this());
}

asio::awaitable<std::shared_ptr<FDFrameChannel>> TailnetNode::dial(std::string host, std::uint16_t port,
                                                                   BootClock::duration timeout) {
    co_return co_await onStrand(strand_, &Bodies::dial, shared_from_this(), std::move(host), port, timeout);
}

asio::awaitable<std::shared_ptr<TailnetListener>> TailnetNode::makeListener(std::uint16_t port) {
    co_return co_await onStrand(strand_, &Bodies::makeListener, shared_from_this(), port);
}

} // namespace morvane
