#pragma once

// Stopping a program a test started, without hanging the test on it.

#include <sys/types.h>

namespace morvane::testing {

// Asks the child to end (SIGTERM), waits for it and reaps it. The request is repeated while the
// child runs on: an X server that is resetting because its last client just left can drop it.
// A child still running after about ten seconds is killed outright. Either way the test's
// teardown ends. Answers the child's wait status, or -1 when there was none to reap.
int stopChild(pid_t pid);

} // namespace morvane::testing
