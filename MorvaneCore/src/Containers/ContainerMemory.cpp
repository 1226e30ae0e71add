// Memory targets of the running containers, the loop that adjusts them, and the diagnosis of a
// killed process.

#include <algorithm>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "LinuxContainerEngineInternal.h"
#include "MorvaneCore/Containers/MemoryBalloon.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace asio = boost::asio;

void Bodies::startBalloonLoopIfNeeded(const Engine& self) {
    auto& s = st(self);
    if (s.balloonLoop_) return;
    s.balloonLoop_ = true;
    s.balloonLoopCancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(s.strand_, balloonLoop(self, s.clock_, s.balloonLoopCancel_),
                   asio::bind_cancellation_slot(s.balloonLoopCancel_->slot(), asio::detached));
}

asio::awaitable<void> Bodies::balloonLoop(std::weak_ptr<LinuxContainerEngine> weak,
                                          std::shared_ptr<MonotonicClock> clock,
                                          std::shared_ptr<asio::cancellation_signal> mine) {
    try {
        for (;;) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
            auto self = weak.lock();
            if (!self) break;
            const std::uint64_t pauseSeconds = co_await adjustBalloons(self);
            self.reset();
            if (pauseSeconds == 0) co_return;
            co_await sleepFor(*clock, pauseSeconds * 1'000'000'000ULL);
        }
    } catch (const std::exception&) {
        // Cancelled while it waited for a reading: the loop ends like a cancelled pause.
    }
    // Ended from outside (shutdown, or the engine is gone): a later start makes a new loop.
    if (auto self = weak.lock())
        if (st(self).balloonLoopCancel_ == mine) st(self).balloonLoop_ = false;
}

asio::awaitable<std::uint64_t> Bodies::adjustBalloons(Engine self) {
    auto& s = st(self);
    if (s.live_.empty()) {
        // Whichever loop is waiting for its next pass ends too, so that the next start's
        // loop is the only one.
        if (s.balloonLoopCancel_) s.balloonLoopCancel_->emit(asio::cancellation_type::terminal);
        s.balloonLoopCancel_.reset();
        s.balloonLoop_ = false;
        co_return 0;
    }
    const BalloonPolicy level = policy(ContainerServiceSettings::memoryManagement(s.settings_));
    struct Entry {
        std::string name;
        std::shared_ptr<MemoryBalloon> balloon;
        std::uint64_t ceiling;
    };
    std::vector<Entry> entries;
    for (const auto& [name, container] : s.live_)
        if (container.balloon) entries.push_back({name, container.balloon, container.memoryCeilingBytes});
    for (const auto& entry : entries) {
        const auto reading = co_await statistics(self, entry.name);
        if (reading && reading->memory && reading->memory->usageBytes != 0 &&
            reading->memory->limitBytes != 0) {
            entry.balloon->setTarget(level.target(reading->memory->usageBytes, reading->memory->limitBytes),
                                     level.hysteresisBytes);
        } else {
            // Without a reading the guest gets all its memory back, on every such pass.
            entry.balloon->setTarget(entry.ceiling, 0);
        }
    }
    co_return level.cadenceSeconds;
}

asio::awaitable<void> Bodies::reclaimMemoryNow(Engine self) {
    co_await adjustBalloons(self);
}

asio::awaitable<ContainerKillDiagnosis> Bodies::diagnoseKill(Engine self, std::string name) {
    if (!st(self).live_.contains(name)) co_return ContainerKillDiagnosis{};
    auto reading = co_await statistics(self, name);
    if (!reading) {
        const auto clock = st(self).clock_;
        co_await sleepFor(*clock, 300'000'000);
        reading = co_await statistics(self, name);
    }
    ContainerKillDiagnosis diagnosis;
    diagnosis.containerRunning = true;
    if (!reading) {
        diagnosis.probeUnanswered = true;
        co_return diagnosis;
    }
    if (reading->oomKills)
        diagnosis.oomKills =
            int(std::clamp<std::int64_t>(*reading->oomKills, 0, std::numeric_limits<int>::max()));
    if (reading->memory) {
        ContainerResourceSample sample;
        sample.memoryUsedBytes = reading->memory->usageBytes;
        sample.memoryTotalBytes = reading->memory->limitBytes;
        diagnosis.sample = sample;
    }
    co_return diagnosis;
}

} // namespace morvane
