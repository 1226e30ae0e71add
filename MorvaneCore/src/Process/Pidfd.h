#pragma once

// pidfds through the system calls themselves: the C library's <sys/pidfd.h> of this platform
// declares its wrappers without C linkage, so C++ cannot link against them.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace morvane::detail {

// A pidfd for `pid` (close-on-exec), or -1 with errno set.
inline int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// Sends `signal` to the process the pidfd names; 0 or -1 with errno set (ESRCH once it ended).
inline int pidfdSendSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

// Queues `signal` with `info` (an `SI_QUEUE` payload) to the process the pidfd names; 0 or -1
// with errno set.
inline int pidfdSendQueuedSignal(int fd, int signal, siginfo_t& info) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, &info, 0u));
}

} // namespace morvane::detail
