#include "MorvaneCore/Process/LineStream.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "Waiters.h"

namespace morvane {

namespace {
// A batch and how many of its lines the consumer has taken.
struct QueuedBatch {
    LineBatch lines;
    std::size_t taken = 0;
};

LineBatch single(std::string_view line) {
    LineBatch batch;
    batch.add(line);
    return batch;
}
} // namespace

struct LineStream::State {
    explicit State(std::size_t maxUnread) : maxUnreadBytes(maxUnread) {}

    // With `mutex` held. Lines that would take `unread` past the cap are dropped, the rest of
    // their batch with them; the gap's marker goes in before the first line that fits again.
    // The marker may exceed the cap by its own short length, so that even a small cap shows
    // where lines are missing.
    void enqueue(LineBatch&& batch) {
        std::size_t fitting = 0;
        std::size_t fittingBytes = 0;
        const std::size_t held = unread.load();
        while (fitting < batch.size() && held + fittingBytes + batch.line(fitting).size() <= maxUnreadBytes)
            fittingBytes += batch.line(fitting++).size();
        if (fitting > 0 && droppedLines > 0) pushMarker();
        const std::size_t dropped = batch.size() - fitting;
        if (dropped > 0) {
            droppedLines += dropped;
            droppedBytes += batch.bytes() - fittingBytes;
            batch.truncate(fitting);
        }
        if (batch.empty()) return;
        unread += batch.bytes();
        lines.push_back({std::move(batch)});
    }

    void pushMarker() {
        const std::string marker = OutputLimits::droppedLinesMarker(droppedLines, droppedBytes);
        droppedLines = droppedBytes = 0;
        unread += marker.size();
        lines.push_back({single(marker)});
    }

    // With `mutex` held: the hook to run once the lock is released.
    std::function<void()> takeHook() {
        std::function<void()> hook = std::move(terminationHook);
        terminationHook = nullptr;
        return hook;
    }

    bool terminated() const { return finished || cancelled; }

    // Guards the producer's side and the stream's state; taken first when both are needed.
    std::mutex mutex;
    const std::size_t maxUnreadBytes;
    std::deque<QueuedBatch> lines;
    // The consumer's side: batches moved over from `lines` all at once, so a fast producer and
    // its consumer meet on `mutex` once per round rather than once per line.
    std::mutex takenMutex;
    std::deque<QueuedBatch> taken;
    // Bytes of the batches in `lines` and `taken`. The consumer gives a batch's bytes back once
    // it has taken its last line, so the two sides share no counter per line; a batch being
    // read counts whole until then.
    std::atomic<std::size_t> unread = 0;
    std::size_t droppedLines = 0;
    std::size_t droppedBytes = 0;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::function<void()> terminationHook;
    detail::Waiters waiters;
};

LineStream::LineStream(std::size_t maxUnreadBytes) : state_(std::make_shared<State>(maxUnreadBytes)) {}

boost::asio::awaitable<std::optional<std::string>> LineStream::next() {
    const std::shared_ptr<State> st = state_;
    for (;;) {
        {
            std::lock_guard taking(st->takenMutex);
            if (!st->taken.empty()) {
                QueuedBatch& front = st->taken.front();
                // The line is made here, on the consumer's thread, which also frees it.
                std::string line(front.lines.line(front.taken++));
                if (front.taken == front.lines.size()) {
                    st->unread -= front.lines.bytes();
                    st->taken.pop_front();
                }
                co_return line;
            }
        }
        {
            std::lock_guard guard(st->mutex);
            if (st->cancelled) co_return std::nullopt;
            bool tookBatches = false;
            {
                std::lock_guard taking(st->takenMutex);
                // Another reader may have taken batches meanwhile; those are read first.
                if (!st->taken.empty()) continue;
                if (!st->lines.empty()) {
                    st->taken.swap(st->lines);
                    tookBatches = true;
                }
            }
            if (tookBatches) continue;
            if (st->finished) {
                if (std::exception_ptr error = std::exchange(st->error, nullptr))
                    std::rethrow_exception(error);
                co_return std::nullopt;
            }
        }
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
    state_->enqueue(std::move(lines));
    state_->waiters.notifyAll();
}

void LineStream::finish(std::exception_ptr error) {
    std::function<void()> hook;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->terminated()) return;
        // The marker goes in even over the cap: the reader must learn that lines are missing.
        if (state_->droppedLines > 0) state_->pushMarker();
        state_->finished = true;
        state_->error = std::move(error);
        state_->waiters.notifyAll();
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

std::size_t LineStream::unreadBytes() const {
    return state_->unread.load();
}

} // namespace morvane
