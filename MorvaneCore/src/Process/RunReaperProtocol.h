#pragma once

// What the engine and the run reaper (MorvaneCore/run-reaper/) agree on. The reaper is started
// as
//
//   morvane-run-reaper [--cgroup <folder>] [--report-fd <fd>] [--parent <pid>] --exec <path> -- <argv...>
//
// and runs <path> with <argv...> as its one child. With --parent, the engine's own pid, it
// watches that engine and, once it has died, kills the child's whole tree and ends; an engine
// already gone when the reaper starts gets no child at all (a failed start, ESRCH). The engine's signal
// requests reach it as `requestSignal()` queued with `SI_QUEUE` and an `encodeRequest` payload: the signal
// that is wanted and whether it is for the child alone or for the child's process group. A plain signal the
// reaper receives is passed on to the child.
//
// Through the report descriptor the reaper writes the child's exec error (an int, in the
// machine's byte order) when the program cannot be run; the descriptor is closed without a
// word once the program runs.

#include <signal.h>

namespace morvane::runreaper {

// Above the two that the C library keeps for itself, like every real-time signal of ours.
inline int requestSignal() {
    return SIGRTMIN + 2;
}

inline constexpr int signalBits = 0xff;
inline constexpr int groupBit = 0x100;

inline int encodeRequest(int signal, bool group) {
    return (signal & signalBits) | (group ? groupBit : 0);
}
inline int requestedSignal(int payload) {
    return payload & signalBits;
}
inline bool requestsGroup(int payload) {
    return (payload & groupBit) != 0;
}

} // namespace morvane::runreaper
