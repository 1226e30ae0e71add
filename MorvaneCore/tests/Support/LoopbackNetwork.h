#pragma once

// Every test program runs in a network namespace of its own in which only loopback is up, so
// nothing a test starts (an agent CLI above all, which may look up hosts on its own) can reach
// a resolver or a host outside the machine, and every loopback server the tests start is still
// reachable by the children they spawn.

#include <string>

namespace morvane::testing {

// Moves the calling process into a new network namespace and brings its loopback interface up.
// Must run before any thread is started. Root needs nothing else; an unprivileged user gets a
// user namespace that maps its own ids to themselves. Returns the reason on failure, empty on
// success.
std::string enterLoopbackOnlyNetwork();

} // namespace morvane::testing
