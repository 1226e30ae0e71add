/*
 * Runs a callback after a delay unless its name is cancelled or armed again first. `arm` puts a
 * timer in a shared table and spawns a coroutine on the strand, which sleeps, removes its entry
 * and awaits the callback. The coroutine holds the table weakly and so may outlive the object. No
 * lock guards the table, so calls must not run concurrently with the strand's work.
 */
#include "MorvaneCore/Platform/IdleTimers.h"

#include <cmath>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace morvane {

namespace asio = boost::asio;

// Shared by the table, the coroutine and the completion handler, so the signal outlives the slot
// bound to it.
struct IdleTimers::Timer {
    asio::cancellation_signal signal;
    bool cancelled = false;
};

struct IdleTimers::Table {
    std::map<std::string, std::shared_ptr<Timer>> timers;
};

namespace {

asio::awaitable<void> runIdleTimer(std::weak_ptr<IdleTimers::Table> weakTable,
                                   std::shared_ptr<MonotonicClock> clock,
                                   std::shared_ptr<IdleTimers::Timer> timer, std::string name,
                                   std::uint64_t nanos, IdleTimers::Expiry expire) {
    // A timer cancelled before its task first ran never sleeps.
    if (timer->cancelled) co_return;
    co_await sleepFor(*clock, nanos);
    // A cancelled sleep can return normally, as the steady clock's does, so the flag is what tells
    // cancellation from expiry.
    if (timer->cancelled) co_return;
    const std::shared_ptr<IdleTimers::Table> table = weakTable.lock();
    if (!table) co_return;
    // Erased before the callback runs, so that a callback arming the same name again does not
    // cancel itself. The pointer comparison spares an entry that belongs to another timer.
    if (const auto found = table->timers.find(name); found != table->timers.end() && found->second == timer)
        table->timers.erase(found);
    co_await expire(std::move(name));
}

} // namespace

IdleTimers::IdleTimers(asio::any_io_executor strand, std::shared_ptr<MonotonicClock> clock,
                       LogCategory category)
    : strand_(std::move(strand)), clock_(std::move(clock)), category_(category),
      table_(std::make_shared<Table>()) {}

IdleTimers::~IdleTimers() {
    for (auto& [name, timer] : table_->timers) {
        timer->cancelled = true;
        timer->signal.emit(asio::cancellation_type::all);
    }
}

void IdleTimers::arm(const std::string& name, std::uint64_t nanos, Expiry expire) {
    cancel(name);
    auto timer = std::make_shared<Timer>();
    table_->timers[name] = timer;
    // Copied because the completion handler may run after this object has gone.
    const LogCategory category = category_;
    asio::co_spawn(
        strand_, runIdleTimer(table_, clock_, timer, name, nanos, std::move(expire)),
        asio::bind_cancellation_slot(timer->signal.slot(), [timer, category](std::exception_ptr error) {
            if (error) logDroppedError(category, "An idle stop failed", error);
        }));
}

void IdleTimers::cancel(const std::string& name) {
    const auto found = table_->timers.find(name);
    if (found == table_->timers.end()) return;
    // This copy keeps the timer alive once the table's entry is erased.
    const std::shared_ptr<Timer> timer = found->second;
    table_->timers.erase(found);
    timer->cancelled = true;
    timer->signal.emit(asio::cancellation_type::all);
}

bool IdleTimers::pending(const std::string& name) const {
    return table_->timers.contains(name);
}

// 1.5 seconds gives 1500000000. NaN and infinity take the default, and zero or less gives 0.
std::uint64_t IdleTimers::timeoutNanos(std::optional<double> seconds, double defaultSeconds) {
    double value = seconds.value_or(defaultSeconds);
    if (!std::isfinite(value)) value = defaultSeconds;
    if (value <= 0) return 0;
    const double nanos = value * 1e9;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // As a double the maximum rounds up to 2^64, so `>=` stops each value whose conversion would
    // be undefined.
    return nanos >= double(most) ? most : std::uint64_t(nanos);
}

} // namespace morvane
