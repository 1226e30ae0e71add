/*
 * Merges the channels of several listeners into one stream. start() starts each child and spawns a
 * forwarder for each that started; the forwarders share one strand and yield into the merged
 * channel whose reader the caller gets. stop() stops the children, cancels the forwarders and
 * finishes the merged streams. Both change the same unlocked lists, so a caller must not run them
 * at the same time.
 */
#include "MorvaneCore/SyncHost/CompositeSyncListener.h"

#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

// Emitted on the strand only, where the task runs: a signal is not safe across threads.
struct CompositeSyncListener::ForwardTask {
    asio::cancellation_signal cancel;
};

namespace {

// The coroutine owns its child stream and shares the merged channel. It never finishes that
// channel itself, since other children may still be yielding into it.
asio::awaitable<void> compositeForward(std::unique_ptr<FrameChannelStream> child,
                                       std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> merged) {
    try {
        for (;;) {
            std::optional<std::shared_ptr<FrameChannel>> channel = co_await child->next();
            if (!channel) break;
            merged->yield(std::move(*channel));
        }
    } catch (const boost::system::system_error& error) {
        // The composite's stop cancels the wait; anything else is a child that broke. Either
        // way only this child's forwarding ends.
        if (error.code() != asio::error::operation_aborted)
            logNotice(LogCategory::mesh, std::string("listener stream failed: ") + error.what());
    } catch (const std::exception& error) {
        logNotice(LogCategory::mesh, std::string("listener stream failed: ") + error.what());
    }
}

} // namespace

CompositeSyncListener::CompositeSyncListener(asio::any_io_executor executor,
                                             std::vector<std::shared_ptr<SyncListener>> listeners,
                                             ChildStartFailure onChildStartFailure)
    : listeners_(std::move(listeners)), onChildStartFailure_(std::move(onChildStartFailure)),
      strand_(asio::make_strand(std::move(executor))) {}

CompositeSyncListener::~CompositeSyncListener() = default;

// Succeeds if at least one child starts. With no listeners at all it also succeeds, and the stream
// stays silent until stop().
std::unique_ptr<FrameChannelStream> CompositeSyncListener::start() {
    auto merged = std::make_shared<Continuation>();
    // A stream from an earlier start() is set aside unfinished, so its forwarders can keep feeding
    // its reader until stop().
    if (continuation_) earlierContinuations_.push_back(std::move(continuation_));
    continuation_ = merged;
    std::unique_ptr<FrameChannelStream> mergedReader = Continuation::reader(merged);

    std::vector<std::unique_ptr<FrameChannelStream>> childStreams;
    std::exception_ptr firstFailure;
    for (std::size_t index = 0; index < listeners_.size(); ++index) {
        try {
            childStreams.push_back(listeners_[index]->start());
        } catch (...) {
            // Each failure is reported with its index, but only the first is kept for rethrowing.
            // If child 0 fails and child 1 starts, the callback hears of 0 and start() returns
            // normally.
            if (!firstFailure) firstFailure = std::current_exception();
            if (onChildStartFailure_) onChildStartFailure_(index, std::current_exception());
        }
    }
    if (childStreams.empty() && firstFailure) {
        merged->finish();
        std::rethrow_exception(firstFailure);
    }

    for (auto& childStream : childStreams) {
        auto task = std::make_shared<ForwardTask>();
        forwardTasks_.push_back(task);
        // The completion holds the task, so the signal outlives the slot that points into it.
        asio::co_spawn(strand_, compositeForward(std::move(childStream), merged),
                       asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {}));
    }
    return mergedReader;
}

void CompositeSyncListener::stop() {
    for (const auto& listener : listeners_)
        listener->stop();
    // Each handler holds its own reference to the task, so the list can be cleared below while the
    // emits are still queued on the strand.
    for (auto& task : forwardTasks_)
        asio::dispatch(strand_, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
    forwardTasks_.clear();
    for (const auto& earlier : earlierContinuations_)
        earlier->finish();
    earlierContinuations_.clear();
    // The current stream is finished but stays in place, so a second stop(), or a restart followed
    // by a stop(), calls finish() on it again.
    if (continuation_) continuation_->finish();
}

} // namespace morvane
