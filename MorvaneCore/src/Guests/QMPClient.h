#pragma once

// The emulator's machine protocol (one JSON object a line over a Unix socket): commands are sent
// one at a time and answered in order; events arrive between answers and go to one handler.
// Confined to one strand: every call and the reader run there.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "MorvaneCore/Platform/FifoGate.h"

namespace morvane {

// A command the emulator refused, or a connection that broke; `what()` is its description.
class QMPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QMPClient : public std::enable_shared_from_this<QMPClient> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = std::chrono::steady_clock;
    // Called on the strand with the event's name.
    using EventHandler = std::function<void(const std::string& event)>;

    QMPClient(Strand strand, EventHandler onEvent);

    // Connects to `socketPath` (retrying while it is not there yet and `keepTrying` says so,
    // until `deadline`), reads the greeting and leaves negotiation mode. Throws QMPError.
    boost::asio::awaitable<void> connect(std::string socketPath, Clock::time_point deadline,
                                         std::function<bool()> keepTrying);
    // The command's "return" value; throws QMPError with the emulator's description when it
    // answers an error, when the connection is gone, or when no answer came within `limit`.
    // `passFd`, when not -1, travels with the command (for "getfd").
    boost::asio::awaitable<boost::json::value> execute(std::string command,
                                                       boost::json::object arguments = {}, int passFd = -1,
                                                       std::chrono::seconds limit = std::chrono::seconds(60));
    void close();
    bool connected() const { return connected_; }

private:
    struct Pending {
        explicit Pending(const Strand& strand) : timer(strand) {}
        boost::asio::steady_timer timer;
        bool done = false;
        boost::json::value reply;
        std::string failure;
    };

    static boost::asio::awaitable<void> readLoop(std::shared_ptr<QMPClient> self);
    boost::asio::awaitable<std::string> readLine();
    boost::asio::awaitable<void> send(std::string text, int passFd);
    void handleLine(const std::string& line);
    void failAll(const std::string& reason);

    Strand strand_;
    EventHandler onEvent_;
    boost::asio::local::stream_protocol::socket socket_;
    std::string buffer_;
    bool connected_ = false;
    FifoGate gate_;
    std::deque<std::shared_ptr<Pending>> pending_;
};

} // namespace morvane
