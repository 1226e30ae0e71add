#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

// A pipe for a new process's standard stream: both ends close-on-exec, so only the end placed
// on the child's stream reaches it. False, with errno set, when the system has none to give.
inline bool makeCloseOnExecPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

} // namespace morvane
