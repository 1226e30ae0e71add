#pragma once

// The one handle on a guest machine: every call into the machine is made on the instance's own
// strand (its serial queue), and the machine's stop is relayed to one installed handler. It holds
// no policy; the engine decides what a stop, a pause or a save means.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

class MacVMInstance {
public:
    using StopHandler = std::function<void()>;

    virtual ~MacVMInstance();
    MacVMInstance(const MacVMInstance&) = delete;
    MacVMInstance& operator=(const MacVMInstance&) = delete;

    // Names the strand only; two instances with one label are still two machines.
    const std::string& label() const { return label_; }
    // The serial queue: other operations on the machine make their calls here.
    const boost::asio::any_io_executor& queue() const { return queue_; }

    // Throws the machine's own error when it does not start.
    virtual boost::asio::awaitable<void> start() = 0;
    // Never throws; when it returns the machine has stopped, or was in no state to stop.
    virtual boost::asio::awaitable<void> stop() = 0;
    // False when the machine was not running (or not paused, for `resume`) or the call failed.
    virtual boost::asio::awaitable<bool> pause() = 0;
    virtual boost::asio::awaitable<bool> resume() = 0;

    // Whether `save` and `restore` can work at all; when not, both throw.
    virtual bool canSaveState() const = 0;
    // Saves a paused machine's state to `file`; throws the machine's error, leaving it paused.
    virtual boost::asio::awaitable<void> save(std::filesystem::path file) = 0;
    // On an instance never started: brings the machine back paused from a saved state, ready
    // for `resume`. Throws the machine's error.
    virtual boost::asio::awaitable<void> restore(std::filesystem::path file) = 0;

    // The host process behind the machine while it runs.
    virtual std::optional<pid_t> processID() const = 0;

    // Returns at once; the handler is installed later, on the queue, replacing the previous one.
    // It is called at most once, on the queue, when the machine stops for whatever reason, and
    // must not block.
    void setOnStop(StopHandler handler);

protected:
    // The handler as the machine's watchers hold it: they may outlive the instance.
    struct StopRelay {
        StopHandler handler;
        // On the queue: takes the handler, if any, and calls it.
        void fire();
    };

    MacVMInstance(const boost::asio::any_io_executor& executor, std::string label);

    std::shared_ptr<StopRelay> stopRelay() const { return stopRelay_; }

private:
    std::string label_;
    boost::asio::any_io_executor queue_;
    std::shared_ptr<StopRelay> stopRelay_;
};

} // namespace morvane
