#pragma once

// The idle timers of an actor's named resources (containers, guests): at most one per name,
// each a task that sleeps on the actor's clock and then runs the actor's expiry on its strand.
// Arming a name again restarts its full wait. A cancelled timer is marked before its sleep is
// cut short, so a timer whose sleep ended just as it was cancelled does nothing; one whose
// sleep ended before the cancel reached it still expires, so an expiry must check that the
// resource is idle before it acts. Every call is made on the strand.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane {

class IdleTimers {
public:
    // Runs on the strand when a timer expires, its entry already gone from the table. It must
    // hold its actor weakly and do nothing once the actor is gone: pending timers do not keep
    // it alive.
    using Expiry = std::function<boost::asio::awaitable<void>(std::string name)>;

    IdleTimers(boost::asio::any_io_executor strand, std::shared_ptr<MonotonicClock> clock,
               LogCategory category);
    ~IdleTimers();
    IdleTimers(const IdleTimers&) = delete;
    IdleTimers& operator=(const IdleTimers&) = delete;

    void arm(const std::string& name, std::uint64_t nanos, Expiry expire);
    void cancel(const std::string& name);
    bool pending(const std::string& name) const;

    // An idle timeout in seconds as a wait: absent or no finite number gives `defaultSeconds`
    // (rather than never stopping, or stopping at once), a negative one no wait at all, and one
    // too long for the count the longest wait.
    static std::uint64_t timeoutNanos(std::optional<double> seconds, double defaultSeconds);

    struct Timer;
    struct Table;

private:
    boost::asio::any_io_executor strand_;
    std::shared_ptr<MonotonicClock> clock_;
    LogCategory category_;
    std::shared_ptr<Table> table_;
};

} // namespace morvane
