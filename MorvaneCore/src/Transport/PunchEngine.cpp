#include "MorvaneCore/Transport/PunchEngine.h"

#include <array>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// One attempt's tasks and how they are stopped, shared by the tasks so that the engine can go
// while they wind down. Touched only on the engine's strand. The tasks are stopped by flags and
// by waking the ticker's timer, not by cancellation slots: a task's slot is let go after its frame
// (and with it the last hold on a signal that lived here) is gone.
struct PunchEngine::Run {
    explicit Run(const asio::any_io_executor& executor) : tickTimer(executor) {}

    BootClock::time_point deadline;
    std::weak_ptr<UpdateStream> stream;
    BootTimer tickTimer;
    int receiversLeft = 0;
    // Set by stop: a datagram that arrives after it is dropped, not answered.
    bool cancelled = false;
    bool ended = false;

    void cancelAll() {
        cancelled = true;
        tickTimer.cancel();
    }
};

struct PunchEngine::UpdateStream::Waiter {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::any_io_executor executor;

    void complete(boost::system::error_code ec) && {
        asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }
};

PunchEngine::UpdateStream::UpdateStream(std::function<void()> onTerminate)
    : onTerminate_(std::move(onTerminate)) {}

PunchEngine::UpdateStream::~UpdateStream() {
    if (onTerminate_) onTerminate_();
}

asio::awaitable<std::optional<PunchEngine::Update>> PunchEngine::UpdateStream::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!updates_.empty()) {
                Update update = std::move(updates_.front());
                updates_.pop_front();
                co_return update;
            }
            if (finished_) co_return std::nullopt;
        }
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [this](auto handler) {
                std::lock_guard guard(mutex_);
                auto executor = asio::get_associated_executor(handler);
                Waiter waiter{std::move(handler), std::move(executor)};
                if (!updates_.empty() || finished_) {
                    std::move(waiter).complete({});
                    return;
                }
                auto slot = waiter.handler.get_cancellation_slot();
                waiter_ = std::make_unique<Waiter>(std::move(waiter));
                if (!slot.is_connected()) return;
                slot.assign([this](asio::cancellation_type type) {
                    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                 asio::cancellation_type::total)) == asio::cancellation_type::none)
                        return;
                    std::unique_ptr<Waiter> cancelled;
                    {
                        std::lock_guard guard(mutex_);
                        cancelled = std::move(waiter_);
                    }
                    if (cancelled) std::move(*cancelled).complete(asio::error::operation_aborted);
                });
            },
            asio::use_awaitable);
    }
}

void PunchEngine::UpdateStream::wake() {
    if (std::unique_ptr<Waiter> waiter = std::move(waiter_)) std::move(*waiter).complete({});
}

void PunchEngine::UpdateStream::push(Update update) {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    updates_.push_back(std::move(update));
    wake();
}

void PunchEngine::UpdateStream::finish() {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    finished_ = true;
    wake();
}

PunchEngine::PunchEngine(asio::any_io_executor executor, DirectCandidateGatherer::Sockets sockets,
                         const PunchToken& localToken, const PunchToken& remoteToken,
                         const std::vector<DirectCandidate>& remoteCandidates)
    : strand_(asio::make_strand(std::move(executor))), sockets_(std::move(sockets)),
      session_(localToken, remoteToken, remoteCandidates) {}

std::shared_ptr<PunchEngine> PunchEngine::make(asio::any_io_executor executor,
                                               DirectCandidateGatherer::Sockets sockets,
                                               const PunchToken& localToken, const PunchToken& remoteToken,
                                               const std::vector<DirectCandidate>& remoteCandidates) {
    return std::make_shared<PunchEngine>(std::move(executor), std::move(sockets), localToken, remoteToken,
                                         remoteCandidates);
}

PunchEngine::~PunchEngine() {
    // The tasks hold the run, not the engine; they notice a gone engine only when they wake, so
    // wake them now rather than at the deadline.
    if (pump_) asio::post(strand_, [run = std::move(pump_)] { run->cancelAll(); });
}

asio::awaitable<std::shared_ptr<PunchEngine::UpdateStream>> PunchEngine::run(BootClock::duration cadence,
                                                                             BootClock::duration budget) {
    return onStrand(strand_, &PunchEngine::runBody, shared_from_this(), cadence, budget);
}

asio::awaitable<void> PunchEngine::stop() {
    return onStrand(strand_, &PunchEngine::stopBody, shared_from_this());
}

asio::awaitable<std::vector<UDPEndpoint>> PunchEngine::validated() {
    return onStrand(strand_, &PunchEngine::validatedBody, shared_from_this());
}

asio::awaitable<std::shared_ptr<PunchEngine::UpdateStream>>
PunchEngine::runBody(std::shared_ptr<PunchEngine> self, BootClock::duration cadence,
                     BootClock::duration budget) {
    const auto& strand = self->strand_;
    auto run = std::make_shared<Run>(strand);
    std::weak_ptr<PunchEngine> weak = self;
    std::weak_ptr<Run> weakRun = run;
    auto stream = std::shared_ptr<UpdateStream>(new UpdateStream([weak, weakRun, strand] {
        // The consumer let the stream go: end the attempt it belongs to.
        asio::post(strand, [weak, weakRun] {
            const auto engine = weak.lock();
            const auto attempt = weakRun.lock();
            if (engine && attempt && engine->pump_ == attempt) engine->stopOnStrand();
        });
    }));
    if (self->ran_) {
        stream->finish();
        co_return stream;
    }
    self->ran_ = true;
    run->deadline = BootClock::now() + budget;
    run->stream = stream;
    self->pump_ = run;

    // The ticker is not a child of the receivers: when the last receiver ends, it is stopped.
    asio::co_spawn(strand, ticker(weak, run, cadence), asio::detached);
    for (const auto& socket : {self->sockets_.v4, self->sockets_.v6}) {
        if (!socket) continue;
        ++run->receiversLeft;
        asio::co_spawn(strand, receiver(weak, run, socket), asio::detached);
    }
    if (run->receiversLeft == 0) {
        ++run->receiversLeft;
        receiverEnded(run);
    }
    co_return stream;
}

asio::awaitable<void> PunchEngine::stopBody(std::shared_ptr<PunchEngine> self) {
    self->stopOnStrand();
    co_return;
}

void PunchEngine::stopOnStrand() {
    if (const auto run = std::move(pump_)) run->cancelAll();
}

asio::awaitable<std::vector<UDPEndpoint>> PunchEngine::validatedBody(std::shared_ptr<PunchEngine> self) {
    co_return self->session_.validated();
}

void PunchEngine::apply(const std::vector<PunchSession::Output>& outputs, Run& run) {
    const auto stream = run.stream.lock();
    for (const PunchSession::Output& output : outputs) {
        if (const auto* send = std::get_if<PunchSession::Send>(&output)) {
            const std::shared_ptr<UDPSocket>& socket = send->to.isIPv6() ? sockets_.v6 : sockets_.v4;
            if (!socket) continue;
            try {
                socket->send(send->bytes, send->to);
            } catch (const UDPSocket::SocketError&) {
                // The next tick punches again; an ack the peer misses is answered at its next punch.
            }
        } else if (const auto* validated = std::get_if<PunchSession::Validated>(&output)) {
            if (stream) stream->push(Update{validated->endpoint, true});
        } else if (const auto* inbound = std::get_if<PunchSession::InboundValidated>(&output)) {
            if (stream) stream->push(Update{inbound->endpoint, false});
        }
    }
}

asio::awaitable<void> PunchEngine::ticker(std::weak_ptr<PunchEngine> weak, std::shared_ptr<Run> run,
                                          BootClock::duration cadence) {
    for (;;) {
        if (run->cancelled || run->ended || BootClock::now() >= run->deadline) co_return;
        if (const auto self = weak.lock())
            self->apply(self->session_.handleTick(), *run);
        else
            co_return;
        run->tickTimer.expires_at(BootClock::now() + cadence);
        boost::system::error_code ec;
        // A cancelled sleep is not an error here: the test at the top decides.
        co_await run->tickTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> PunchEngine::receiver(std::weak_ptr<PunchEngine> weak, std::shared_ptr<Run> run,
                                            std::shared_ptr<UDPSocket> socket) {
    // The socket's own poll looks at least every 50 ms; a wait of no more than that between
    // looks at the flags lets a stop take effect as quickly.
    constexpr BootClock::duration look = std::chrono::milliseconds(50);
    for (;;) {
        std::optional<UDPSocket::Datagram> datagram;
        try {
            datagram = co_await socket->receive(std::min(run->deadline, BootClock::now() + look));
        } catch (const std::exception&) {
            // Closed under the attempt: this socket's part of the attempt is over.
            break;
        }
        if (run->cancelled) break;
        if (!datagram) {
            if (BootClock::now() >= run->deadline) break;
            if (weak.expired()) break;
            continue;
        }
        const auto self = weak.lock();
        if (!self) break;
        self->apply(self->session_.handleDatagram(datagram->bytes, datagram->sender), *run);
    }
    receiverEnded(run);
}

void PunchEngine::receiverEnded(const std::shared_ptr<Run>& run) {
    if (--run->receiversLeft > 0) return;
    run->ended = true;
    run->tickTimer.cancel();
    if (const auto stream = run->stream.lock()) stream->finish();
}

} // namespace morvane
