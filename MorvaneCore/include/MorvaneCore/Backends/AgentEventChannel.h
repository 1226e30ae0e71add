#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "MorvaneCore/Backends/AgentEventStream.h"

namespace morvane {

// The writer end of an unbounded stream of events with one reader. It is finished once
// (normally or with an error); what is yielded after that, or after the reader let go, is
// dropped. Every member is safe from any thread; a reader resumes on its own executor.
class AgentEventChannel {
public:
    AgentEventChannel();
    ~AgentEventChannel();
    AgentEventChannel(const AgentEventChannel&) = delete;
    AgentEventChannel& operator=(const AgentEventChannel&) = delete;

    void yield(AgentEvent event);
    void finish(std::exception_ptr error = nullptr);
    // Runs once, on the thread that drops the reader (at once when it is gone already).
    void onReaderGone(std::function<void()> hook);
    bool isFinished() const;

    // The reader's end. Destroying it discards what is buffered and runs the reader-gone hook.
    static std::unique_ptr<AgentEventStream> reader(std::shared_ptr<AgentEventChannel> channel);

private:
    struct State;
    std::unique_ptr<State> state_;
    class Reader;
};

} // namespace morvane
