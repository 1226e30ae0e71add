#pragma once

// What the code relies on, stated in code. A failed check is a fault of ours, never of the
// user's input: it names the condition and where it stands, then aborts, so a broken invariant
// shows where it broke rather than as corruption later. Checks stay in every build unless
// MORVANE_NO_CHECKS is defined; keep them cheap.

namespace morvane {

[[noreturn]] void checkFailed(const char* condition, const char* message, const char* file, int line);

} // namespace morvane

#ifdef MORVANE_NO_CHECKS
#define MORVANE_CHECK(condition, message) ((void)0)
#else
#define MORVANE_CHECK(condition, message)                                                                    \
    ((condition) ? (void)0 : ::morvane::checkFailed(#condition, message, __FILE__, __LINE__))
#endif

// An actor's state is touched only on its strand.
#define MORVANE_CHECK_ON_STRAND(strand)                                                                      \
    MORVANE_CHECK((strand).running_in_this_thread(), "off the actor's strand")
