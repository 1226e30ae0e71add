#pragma once

#include <signal.h>
#include <spawn.h>

namespace morvane::process_detail {

// Spawn attributes under which a child starts with every signal at its default and none
// blocked, whatever the engine ignores or blocks, plus `flags` (its own process group or its
// own session). The caller destroys them after the spawn.
inline void initSpawnAttributes(posix_spawnattr_t& attributes, short flags) {
    posix_spawnattr_init(&attributes);
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

} // namespace morvane::process_detail
