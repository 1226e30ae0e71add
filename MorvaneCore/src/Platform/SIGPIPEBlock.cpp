/*
 * Blocks SIGPIPE on the current thread for the object's lifetime and discards one that arrives
 * meanwhile. It must be destroyed on the thread that made it, since signal masks are per thread.
 */
#include "MorvaneCore/Platform/SIGPIPEBlock.h"

#include <pthread.h>

#include <cerrno>

namespace morvane {

namespace {

sigset_t pipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

} // namespace

SIGPIPEBlock::SIGPIPEBlock() {
    const sigset_t set = pipeOnly();
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SIGPIPEBlock::~SIGPIPEBlock() {
    const int savedErrno = errno;
    // A signal already pending beforehand is left for its own handling. A new one is consumed
    // before the mask is restored, which would otherwise deliver it.
    if (!wasPending_) {
        const sigset_t set = pipeOnly();
        const timespec noWait{0, 0};
        while (sigtimedwait(&set, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
}

} // namespace morvane
