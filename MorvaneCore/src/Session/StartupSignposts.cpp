/*
 * Logs when a start-up phase begins and how long it took once it ends. Begin times sit in one
 * table shared by all threads under a mutex, which is released before anything is logged.
 */
#include "MorvaneCore/Session/StartupSignposts.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ActivityClock.h"

namespace morvane::StartupSignposts {

namespace {

// The begin times of the intervals open now, by phase.
struct InFlight {
    std::mutex mutex;
    std::map<Phase, std::uint64_t> beganAt;
};

InFlight& inFlight() {
    static InFlight table;
    return table;
}

} // namespace

std::string_view signpostName(Phase phase) {
    switch (phase) {
    case Phase::launchToFirstFrame:
        return "LaunchToFirstFrame";
    case Phase::hydration:
        return "Hydration";
    case Phase::lockReconcile:
        return "LockReconcile";
    case Phase::deferredMaintenance:
        return "DeferredMaintenance";
    }
    return "Unknown";
}

void begin(Phase phase) {
    begin(phase, uptimeNanos());
}

void end(Phase phase) {
    end(phase, uptimeNanos());
}

void begin(Phase phase, std::uint64_t now) {
    {
        InFlight& table = inFlight();
        std::lock_guard lock(table.mutex);
        // A second begin for an open phase replaces its start time.
        table.beganAt[phase] = now;
    }
    logDebug(LogCategory::startup, std::string(signpostName(phase)) + " begin");
}

void end(Phase phase, std::uint64_t now) {
    std::optional<std::uint64_t> began;
    {
        InFlight& table = inFlight();
        std::lock_guard lock(table.mutex);
        auto it = table.beganAt.find(phase);
        // An end without a begin, or a repeated end, logs nothing.
        if (it == table.beganAt.end()) return;
        began = it->second;
        table.beganAt.erase(it);
    }
    // A clock read before the begin was stored (another thread's) must not wrap around.
    const std::uint64_t elapsed = now > *began ? now - *began : 0;
    char text[48];
    // Nanoseconds to milliseconds: a begin at 5,000,000 and an end at 7,500,000 give " end (2.500
    // ms)". Even the largest 64-bit count has only 14 digits before the point, so the text fits
    // the buffer.
    std::snprintf(text, sizeof text, " end (%.3f ms)", static_cast<double>(elapsed) / 1e6);
    logDebug(LogCategory::startup, std::string(signpostName(phase)) + text);
}

} // namespace morvane::StartupSignposts
