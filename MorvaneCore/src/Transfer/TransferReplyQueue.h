#pragma once

// The receiver's replies of one move as the sender reads them: a pump reads the channel's stream
// (which has a single reader) into a queue on the sender's strand, and the exchange takes them
// one at a time, each wait bounded by a deadline.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "MorvaneCore/Transfer/TransferChannel.h"

namespace morvane {

class TransferReplyQueue : public std::enable_shared_from_this<TransferReplyQueue> {
public:
    enum class Outcome { reply, closed, timedOut };
    struct Next {
        Outcome outcome = Outcome::closed;
        std::optional<TransferReply> reply;
    };

    // `strand` is the reader's strand; every member is called on it.
    TransferReplyQueue(boost::asio::any_io_executor strand, std::shared_ptr<TransferReplyStream> stream);
    ~TransferReplyQueue();

    // Starts the pump once; later calls do nothing.
    void start();
    // The next reply, the end of the stream, or nothing within `timeout`. One reader at a time.
    boost::asio::awaitable<Next> next(std::chrono::milliseconds timeout);
    // Ends the pump; replies after this are dropped.
    void stop();

private:
    struct Pump;
    static boost::asio::awaitable<void> pump(std::weak_ptr<TransferReplyQueue> weak,
                                             std::shared_ptr<TransferReplyStream> stream);
    void deliver(std::optional<TransferReply> reply);

    boost::asio::any_io_executor strand_;
    std::shared_ptr<TransferReplyStream> stream_;
    std::deque<TransferReply> pending_;
    bool closed_ = false;
    bool started_ = false;
    boost::asio::steady_timer wake_;
    std::shared_ptr<boost::asio::cancellation_signal> stopSignal_;
};

} // namespace morvane
