// The store's side of a project folder's move or conversion: where its progress lives, how a
// phase is reported, how a cancel request is recorded and passed on, and the heartbeat that
// keeps the bar moving through the copy, the one phase that reports no progress of its own.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Git/ProjectRelocator.h"
#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view cancelingPhase = "Canceling\u2026";
constexpr std::uint64_t heartbeatNanos = 1'500'000'000;
// Each growth of the destination closes this share of the bar's distance to the band's top.
constexpr double heartbeatStep = 0.2;

// A fraction as the whole percentage the logs show, truncated. A fraction no report should
// carry (not a number, out of all range) reads 0 rather than being converted unchecked.
long long wholePercent(double fraction) {
    const double percent = std::trunc(fraction * 100);
    if (!std::isfinite(percent) || std::fabs(percent) > 1e15) return 0;
    return static_cast<long long>(percent);
}

// A size the way file managers show one: decimal units, whole kilobytes, a tenth of a
// megabyte, a hundredth of anything larger.
std::string fileStyleByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const double size = static_cast<double>(bytes);
    if (size < 999'500) return fmt::format("{:.0f} KB", size / 1e3);
    if (size < 999'950'000) return fmt::format("{:.1f} MB", size / 1e6);
    if (size < 999'995'000'000) return fmt::format("{:.2f} GB", size / 1e9);
    return fmt::format("{:.2f} TB", size / 1e12);
}

asio::awaitable<std::int64_t> measureDestination(std::string dest) {
    co_return ProjectRelocator::directoryAllocatedSize(dest);
}

} // namespace

struct AppStoreProjectMovesBodies {
    struct Heartbeat {
        ProjectID project;
        std::string dest;
        std::pair<double, double> band;
        std::shared_ptr<MoveLog> log;
        std::shared_ptr<MonotonicClock> clock;
        asio::any_io_executor blocking;
    };

    static asio::awaitable<void> heartbeat(std::weak_ptr<AppStore> weak, Heartbeat beat, TaskHandle task) {
        std::int64_t lastSize = -1;
        while (!task.isCancelled()) {
            co_await sleepFor(*beat.clock, heartbeatNanos);
            if (task.isCancelled()) co_return;
            // Walking a large tree takes long; the main thread goes on meanwhile. A cancel that
            // arrives during the walk must not abandon it halfway, only discard its answer.
            auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
            const std::int64_t size =
                co_await asio::co_spawn(beat.blocking, measureDestination(beat.dest), std::move(uncancelled));
            if (task.isCancelled()) co_return;
            const auto store = weak.lock();
            if (!store) co_return;
            const std::optional<MoveProgress> entry = store->moveProgress(beat.project);
            if (!entry) co_return;
            // An unchanged size (a large file written into space already allocated) is no news,
            // so an idle copy re-renders nothing.
            if (size <= lastSize) continue;
            lastSize = size;
            // The entry is there, so the bar goes on from its fraction.
            const double upper = beat.band.second;
            const double current = entry->fraction;
            const double next = std::min(current + (upper - current) * heartbeatStep, upper);
            store->reportMove(beat.project, next, entry->phase);
            if (beat.log)
                beat.log->line("copy heartbeat: destination grew to " + fileStyleByteCount(size) + " (" +
                               std::to_string(wholePercent(next)) + "%)");
        }
    }
};

bool AppStore::moving() const {
    return !moves().empty();
}

std::optional<MoveProgress> AppStore::moveProgress(const ProjectID& project) const {
    const auto& running = moves();
    const auto found = running.find(project);
    if (found == running.end()) return std::nullopt;
    return found->second;
}

void AppStore::cancelMove(const ProjectID& project) {
    const auto task = moveTasks().find(project);
    if (task == moveTasks().end()) return;
    const std::function<void()> cancel = task->second;
    const std::optional<MoveProgress> current = moveProgress(project);
    const auto log = moveLogs().find(project);
    if (log != moveLogs().end() && log->second)
        log->second->line("cancel requested by user at " +
                          std::to_string(current ? wholePercent(current->fraction) : 0) + "% (" +
                          (current ? current->phase : std::string("?")) + ")");
    if (current) {
        MoveProgress canceling{.fraction = current->fraction,
                               .phase = std::string(cancelingPhase),
                               .updatedAt = now()(),
                               .canceling = true};
        modifyMoves([&](std::map<ProjectID, MoveProgress>& all) { all[project] = std::move(canceling); });
    }
    if (cancel) cancel();
}

void AppStore::reportMove(const ProjectID& project, double fraction, std::string phase) {
    const auto found = moves().find(project);
    if (found == moves().end()) return;
    const bool canceling = found->second.canceling;
    std::map<ProjectID, MoveProgress> updated = moves();
    updated[project] = MoveProgress{.fraction = fraction,
                                    .phase = canceling ? std::string(cancelingPhase) : std::move(phase),
                                    .updatedAt = now()(),
                                    .canceling = canceling};
    setMoves(std::move(updated));
}

TaskHandle AppStore::startCopyHeartbeat(const ProjectID& project, std::string dest,
                                        std::pair<double, double> band, std::shared_ptr<MoveLog> log) {
    AppStoreProjectMovesBodies::Heartbeat beat{.project = project,
                                               .dest = std::move(dest),
                                               .band = band,
                                               .log = std::move(log),
                                               .clock = monotonicClock_,
                                               .blocking = blockingExecutor_};
    auto body = [weak = weak_from_this(), beat = std::move(beat)](TaskHandle task) {
        return AppStoreProjectMovesBodies::heartbeat(weak, beat, std::move(task));
    };
    return startMainTask(std::move(body));
}

} // namespace morvane
