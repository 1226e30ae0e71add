#include "MorvaneCore/Backends/AgentEventChannel.h"

#include <deque>
#include <mutex>
#include <utility>

#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

namespace asio = boost::asio;

struct AgentEventChannel::State {
    mutable std::mutex mutex;
    std::deque<AgentEvent> events;
    bool finished = false;
    bool readerLeft = false;
    std::exception_ptr error;
    std::function<void()> readerGoneHook;
    WaiterList waiters;
};

AgentEventChannel::AgentEventChannel() : state_(std::make_unique<State>()) {}
AgentEventChannel::~AgentEventChannel() = default;

void AgentEventChannel::yield(AgentEvent event) {
    std::lock_guard guard(state_->mutex);
    if (state_->finished || state_->readerLeft) return;
    state_->events.push_back(std::move(event));
    state_->waiters.notifyAll();
}

void AgentEventChannel::finish(std::exception_ptr failure) {
    std::lock_guard guard(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    state_->error = std::move(failure);
    state_->waiters.notifyAll();
}

bool AgentEventChannel::isFinished() const {
    std::lock_guard guard(state_->mutex);
    return state_->finished;
}

void AgentEventChannel::onReaderGone(std::function<void()> hook) {
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->readerLeft) {
            state_->readerGoneHook = std::move(hook);
            return;
        }
    }
    if (hook) hook();
}

class AgentEventChannel::Reader final : public AgentEventStream {
public:
    explicit Reader(std::shared_ptr<AgentEventChannel> channel) : channel_(std::move(channel)) {}

    ~Reader() override {
        State& state = *channel_->state_;
        std::function<void()> hook;
        {
            std::lock_guard guard(state.mutex);
            state.readerLeft = true;
            state.events.clear();
            hook = std::exchange(state.readerGoneHook, nullptr);
        }
        if (hook) hook();
    }

    asio::awaitable<std::optional<AgentEvent>> next() override {
        // The reader holds the channel, so the state outlives every wait below.
        State& state = *channel_->state_;
        for (;;) {
            {
                std::lock_guard guard(state.mutex);
                if (!state.events.empty()) {
                    AgentEvent event = std::move(state.events.front());
                    state.events.pop_front();
                    co_return event;
                }
                if (state.finished) {
                    if (std::exception_ptr failure = std::exchange(state.error, nullptr))
                        std::rethrow_exception(failure);
                    co_return std::nullopt;
                }
            }
            co_await state.waiters.wait(state.mutex,
                                        [&state] { return !state.events.empty() || state.finished; });
        }
    }

private:
    std::shared_ptr<AgentEventChannel> channel_;
};

std::unique_ptr<AgentEventStream> AgentEventChannel::reader(std::shared_ptr<AgentEventChannel> channel) {
    return std::make_unique<Reader>(std::move(channel));
}

} // namespace morvane
