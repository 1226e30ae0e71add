#include "Support/ChildStop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::testing {

namespace {

int reapChild(pid_t pid) {
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid ? status : -1;
}

} // namespace

int stopChild(pid_t pid) {
    if (pid <= 0) return -1;
    // A pid file descriptor becomes readable when the child ends: the wait is for that, and the
    // request is repeated only while it has not happened.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Gone already (reaped elsewhere), or a kernel without pid file descriptors.
        if (errno != ESRCH) ::kill(pid, SIGKILL);
        return reapChild(pid);
    }
    bool ended = false;
    for (int attempt = 0; attempt < 20 && !ended; ++attempt) {
        if (::kill(pid, SIGTERM) != 0) break;
        pollfd exit{pidfd, POLLIN, 0};
        ended = ::poll(&exit, 1, 500) > 0;
    }
    ::close(pidfd);
    if (!ended) ::kill(pid, SIGKILL);
    return reapChild(pid);
}

} // namespace morvane::testing
