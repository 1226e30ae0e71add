#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "MorvaneCore/Platform/EventStream.h"

namespace morvane {

// The writer end of an unbounded stream of values with one reader. It is finished once
// (normally or with an error); what is yielded after that, or after the reader let go, is
// dropped. Every member is safe from any thread; a reader resumes on its own executor.
//
// The members are defined in EventChannelImpl.h, which pulls in the waiter machinery: one .cpp
// file instantiates the channel of each element type, and this header names it `extern`.
template <class T> class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    void yield(T value);
    void finish(std::exception_ptr error = nullptr);
    // Runs once, on the thread that drops the reader (at once when it is gone already).
    void onReaderGone(std::function<void()> hook);
    bool isFinished() const;

    // The reader's end. Destroying it discards what is buffered and runs the reader-gone hook.
    static std::unique_ptr<EventStream<T>> reader(std::shared_ptr<EventChannel> channel);

private:
    struct State;
    std::unique_ptr<State> state_;
    class Reader;
};

} // namespace morvane
