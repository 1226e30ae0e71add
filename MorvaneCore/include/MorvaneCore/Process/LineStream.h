#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/LineBatch.h"
#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

// A stream of output lines (byte strings without their terminator) from a producer on one
// thread to one consumer coroutine. It may finish with an error. Every line yielded is kept
// until the consumer takes it; what it holds unread is charged against a cap
// (`OutputLimits::maxUnreadBytes`, each line's text plus `OutputLimits::lineOverheadBytes`),
// which a producer reading a pipe obeys by waiting for room before it reads more, so a reader
// that falls behind slows the writer down instead of losing lines or growing memory.
//
// A LineStream is a handle: copies share one stream. Every member is safe from any thread.
// Waits complete on the awaiting coroutine's executor; await from a strand (or a one-thread
// context) when the wait may be cancelled.
class LineStream {
public:
    explicit LineStream(std::size_t maxUnreadBytes = OutputLimits::defaultMaxUnreadBytes);

    // Consumer side.

    // The next line, or nothing once the stream has finished; rethrows the error it finished
    // with after the lines before it. A cancelled wait throws operation_aborted and leaves the
    // stream as it was. Once the consumer cancelled the stream it answers nothing.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The lines of the oldest batch still waiting (those of one read of a pipe, less the ones
    // `next` took already), at least one, or nothing once the stream has finished; errors,
    // cancelled waits and a cancelled stream as with `next`. Many lines for one wake, their
    // text in one buffer and no string made per line: the way for a consumer of much output.
    // The batch no longer counts against the cap once handed out, so a reader works on it
    // while the producer reads on.
    boost::asio::awaitable<std::optional<LineBatch>> nextBatch();
    // The consumer stops reading: buffered lines are discarded, the producer's termination
    // hook runs and later lines are ignored.
    void cancel();

    // Producer side.

    void yield(std::string line);
    void yield(std::vector<std::string>&& lines);
    // Many lines at once; the cheap way for a reader of a pipe.
    void yield(LineBatch&& lines);
    // Ends the stream after the lines already yielded; later calls change nothing.
    void finish(std::exception_ptr error = nullptr);
    // Runs once, on the thread that finishes or cancels the stream (at once when it already
    // has); the producer stops its reading there.
    void onTermination(std::function<void()> hook);
    // True once the stream finished or its consumer cancelled it.
    bool isTerminated() const;
    // Whether what is unread is below the cap.
    bool hasRoom() const;
    // Suspends until what is unread is below the cap, or the stream has terminated. Lines
    // yielded meanwhile are still kept: the cap binds only a producer that waits here. Throws
    // operation_aborted when the wait is cancelled.
    boost::asio::awaitable<void> waitForRoom();

    // What is waiting for the consumer now, charged as the cap counts it.
    std::size_t unreadBytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
