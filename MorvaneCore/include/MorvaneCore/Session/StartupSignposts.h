#pragma once

#include <cstdint>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

// Marks the phases of the application's start-up as named intervals, so that a trace shows
// how long each took. On Linux an interval is a pair of debug-level lines of the "startup"
// log category: one at its begin and one at its end with the time elapsed.
//
// Each phase has at most one interval open. Calls may come from any thread.
namespace morvane::StartupSignposts {

MORVANE_ENUM(Phase, launchToFirstFrame, hydration, lockReconcile, deferredMaintenance)

// "LaunchToFirstFrame", "Hydration", "LockReconcile", "DeferredMaintenance".
std::string_view signpostName(Phase phase);

// Opens the phase's interval. A second `begin` before `end` opens a new interval; the first
// one never gets an end.
void begin(Phase phase);
// Closes the phase's open interval; without one (never begun, or already ended) nothing
// happens.
void end(Phase phase);

// The same at a given uptime (`uptimeNanos()`), for callers that hold the clock themselves.
void begin(Phase phase, std::uint64_t uptimeNanos);
void end(Phase phase, std::uint64_t uptimeNanos);

} // namespace morvane::StartupSignposts
