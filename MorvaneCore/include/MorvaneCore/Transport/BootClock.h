#pragma once

// The clock the transports measure time-outs, periods and round trips on: CLOCK_BOOTTIME, which
// keeps counting while the machine is suspended, so a path that went quiet across a suspend is
// judged by the time that really passed. Asio's steady_timer uses CLOCK_MONOTONIC, which stops.

#include <chrono>
#include <cstdint>
#include <ctime>

#include <boost/asio/basic_waitable_timer.hpp>

namespace morvane {

struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock>;

} // namespace morvane
