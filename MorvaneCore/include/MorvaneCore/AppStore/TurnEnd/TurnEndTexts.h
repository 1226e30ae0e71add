#pragma once

// What the store sends an agent on its own at the end of a turn, and how long it lets the turn's
// classification take.

#include <string_view>

namespace morvane::turn_end {

// Sent once, as silent input, to an agent that ended a finished turn saying it will wait for
// something to happen on its own: nothing would ever wake it.
inline constexpr std::string_view waitingNudge =
    "[Morvane] Your turn ended while waiting for something to happen on its own, but this "
    "environment runs each turn as a single foreground turn \u2014 there is no built-in "
    "harness loop that will wake you later, so a deferred or scheduled wait (a "
    "ScheduleWakeup, the native Monitor tool, or just \"I'll check back once it's done\") "
    "never resumes on its own. You have three real options. (1) If you want to keep being "
    "woken as an external event fires, arm `morvane_monitor` with a shell `command` that "
    "emits a line per event \u2014 it runs the watch outside your turn and re-invokes you "
    "with each batch of output, so you can end your turn now. (2) Otherwise wait *within this "
    "turn*: block in the foreground \u2014 a shell loop that sleeps and re-checks the "
    "condition, or a command that only returns once it's ready \u2014 or, if you're waiting "
    "for a signal from another Morvane session, call `morvane_wait_for_message`, which parks "
    "this turn until the message arrives. (3) If waiting isn't actually necessary, finish the "
    "remaining work now and give your final result. Do not end your turn expecting to be "
    "resumed automatically.";

// How long the intelligence provider may take to classify a turn before the heuristic
// classifier decides instead: the completion actions (the container, the ship, the locks) wait
// for the answer, and a provider that never answers must not hold them for ever.
inline constexpr double classifyTurnLimitSeconds = 20;

} // namespace morvane::turn_end
