#include "MorvaneCore/Process/LineStream.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

namespace {
// A batch, what it counts against the cap, and how many of its lines the consumer has taken.
struct QueuedBatch {
    LineBatch lines;
    std::size_t charge = 0;
    std::size_t taken = 0;
};

LineBatch single(std::string_view line) {
    LineBatch batch;
    batch.add(line);
    return batch;
}

std::size_t chargeOf(const LineBatch& batch) {
    return batch.bytes() + batch.size() * OutputLimits::lineOverheadBytes;
}

// The lines of `queued` the consumer has not taken yet.
LineBatch untaken(QueuedBatch& queued) {
    if (queued.taken == 0) return std::move(queued.lines);
    LineBatch rest;
    for (std::size_t i = queued.taken; i < queued.lines.size(); ++i)
        rest.add(queued.lines.line(i));
    return rest;
}
} // namespace

struct LineStream::State {
    explicit State(std::size_t maxUnread) : maxUnreadBytes(maxUnread) {}

    bool hasRoom() const { return unread.load() < maxUnreadBytes; }

    // What a reader that found nothing taken does next.
    enum class Refill { readAgain, wait, end };
    // With `mutex` held: moves what the producer queued over to the consumer's side. Throws
    // the error the stream finished with once every line before it was read.
    Refill refill() {
        if (cancelled) return Refill::end;
        {
            std::lock_guard taking(takenMutex);
            // Another reader may have taken batches meanwhile; those are read first.
            if (!taken.empty()) return Refill::readAgain;
            if (!lines.empty()) {
                taken.swap(lines);
                return Refill::readAgain;
            }
        }
        if (!finished) return Refill::wait;
        if (std::exception_ptr failure = std::exchange(error, nullptr)) std::rethrow_exception(failure);
        return Refill::end;
    }
    bool terminated() const { return finished || cancelled; }

    // With `mutex` held: the hook to run once the lock is released.
    std::function<void()> takeHook() {
        std::function<void()> hook = std::move(terminationHook);
        terminationHook = nullptr;
        return hook;
    }

    // The consumer's side, after it gave bytes back, without any lock held. The producer
    // raises `producerWaiting` before it looks at `unread`, and the consumer lowers `unread`
    // before it looks at `producerWaiting` (both sequentially consistent), so at least one of
    // them sees the other's change and no wake-up is lost.
    void wakeProducer() {
        if (!producerWaiting.load()) return;
        std::lock_guard guard(mutex);
        if (!hasRoom()) return;
        producerWaiting = false;
        roomWaiters.notifyAll();
    }

    // Guards the producer's side and the stream's state; taken first when both are needed.
    std::mutex mutex;
    const std::size_t maxUnreadBytes;
    std::deque<QueuedBatch> lines;
    // The consumer's side: batches moved over from `lines` all at once, so a fast producer and
    // its consumer meet on `mutex` once per round rather than once per line.
    std::mutex takenMutex;
    std::deque<QueuedBatch> taken;
    // The charges of the batches in `lines` and `taken`. The consumer gives a batch's charge
    // back once it has taken its last line, so the two sides share no counter per line; a
    // batch being read counts whole until then.
    std::atomic<std::size_t> unread = 0;
    std::atomic<bool> producerWaiting = false;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::function<void()> terminationHook;
    WaiterList waiters;
    // The producer waiting for `unread` to fall below the cap.
    WaiterList roomWaiters;
};

LineStream::LineStream(std::size_t maxUnreadBytes) : state_(std::make_shared<State>(maxUnreadBytes)) {}

boost::asio::awaitable<std::optional<std::string>> LineStream::next() {
    const std::shared_ptr<State> st = state_;
    for (;;) {
        std::optional<std::string> line;
        bool gaveBack = false;
        {
            std::lock_guard taking(st->takenMutex);
            if (!st->taken.empty()) {
                QueuedBatch& front = st->taken.front();
                // The line is made here, on the consumer's thread, which also frees it.
                line.emplace(front.lines.line(front.taken++));
                if (front.taken == front.lines.size()) {
                    st->unread -= front.charge;
                    st->taken.pop_front();
                    gaveBack = true;
                }
            }
        }
        if (line) {
            if (gaveBack) st->wakeProducer();
            co_return line;
        }
        State::Refill refill = State::Refill::wait;
        {
            std::lock_guard guard(st->mutex);
            refill = st->refill();
        }
        if (refill == State::Refill::end) co_return std::nullopt;
        if (refill == State::Refill::readAgain) continue;
        co_await st->waiters.wait(st->mutex, [&st] { return !st->lines.empty() || st->terminated(); });
    }
}

boost::asio::awaitable<std::optional<LineBatch>> LineStream::nextBatch() {
    const std::shared_ptr<State> st = state_;
    for (;;) {
        std::optional<LineBatch> batch;
        {
            std::lock_guard taking(st->takenMutex);
            if (!st->taken.empty()) {
                QueuedBatch& front = st->taken.front();
                batch.emplace(untaken(front));
                st->unread -= front.charge;
                st->taken.pop_front();
            }
        }
        if (batch) {
            st->wakeProducer();
            co_return batch;
        }
        State::Refill refill = State::Refill::wait;
        {
            std::lock_guard guard(st->mutex);
            refill = st->refill();
        }
        if (refill == State::Refill::end) co_return std::nullopt;
        if (refill == State::Refill::readAgain) continue;
        co_await st->waiters.wait(st->mutex, [&st] { return !st->lines.empty() || st->terminated(); });
    }
}

void LineStream::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->lines.clear();
        {
            std::lock_guard taking(state_->takenMutex);
            state_->taken.clear();
            state_->unread = 0;
        }
        state_->waiters.notifyAll();
        state_->roomWaiters.notifyAll();
        hook = state_->takeHook();
    }
    if (hook) hook();
}

void LineStream::yield(std::string line) {
    yield(single(line));
}

void LineStream::yield(std::vector<std::string>&& lines) {
    LineBatch batch;
    for (const auto& line : lines)
        batch.add(line);
    lines.clear();
    yield(std::move(batch));
}

void LineStream::yield(LineBatch&& lines) {
    if (lines.empty()) return;
    std::lock_guard guard(state_->mutex);
    if (state_->terminated()) return;
    const std::size_t charge = chargeOf(lines);
    state_->unread += charge;
    state_->lines.push_back({std::move(lines), charge});
    state_->waiters.notifyAll();
}

void LineStream::finish(std::exception_ptr error) {
    std::function<void()> hook;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->terminated()) return;
        state_->finished = true;
        state_->error = std::move(error);
        state_->waiters.notifyAll();
        state_->roomWaiters.notifyAll();
        hook = state_->takeHook();
    }
    if (hook) hook();
}

void LineStream::onTermination(std::function<void()> hook) {
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->terminated()) {
            state_->terminationHook = std::move(hook);
            return;
        }
    }
    if (hook) hook();
}

bool LineStream::isTerminated() const {
    std::lock_guard guard(state_->mutex);
    return state_->terminated();
}

bool LineStream::hasRoom() const {
    return state_->hasRoom();
}

boost::asio::awaitable<void> LineStream::waitForRoom() {
    const std::shared_ptr<State> st = state_;
    auto ready = [&st] { return st->terminated() || st->hasRoom(); };
    for (;;) {
        {
            std::lock_guard guard(st->mutex);
            if (ready()) co_return;
            // `wait` looks at `unread` again after this.
            st->producerWaiting = true;
        }
        co_await st->roomWaiters.wait(st->mutex, ready);
    }
}

std::size_t LineStream::unreadBytes() const {
    return state_->unread.load();
}

} // namespace morvane
