#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "MorvaneCore/Platform/SIGPIPEBlock.h"

namespace morvane {
namespace {

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A write to a peer that has gone is an EPIPE to the caller, the process lives on, and the
// thread's mask is as it was: without the block the default action would end this test.
TEST(PlatformSIGPIPEBlock, AWriteToAGonePeerIsAnErrorAndLeavesNoSignalBehind) {
    ASSERT_FALSE(sigpipeBlocked());
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[1]);
        ssize_t written = 0;
        int writeError = 0;
        {
            const SIGPIPEBlock block;
            written = ::write(pair[0], "x", 1);
            writeError = errno;
        }
        EXPECT_EQ(written, -1);
        EXPECT_EQ(writeError, EPIPE);
        EXPECT_EQ(errno, EPIPE) << "the block's end keeps the write's errno";
        EXPECT_FALSE(sigpipePending());
        EXPECT_FALSE(sigpipeBlocked());
        ::close(pair[0]);
    }
}

// A SIGPIPE that was waiting for this thread before is somebody else's: it stays pending.
TEST(PlatformSIGPIPEBlock, ASignalPendingBeforeStaysPending) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    { const SIGPIPEBlock block; }
    EXPECT_TRUE(sigpipePending());
    EXPECT_TRUE(sigpipeBlocked()) << "the outer mask is restored, not cleared";
    const timespec noWait{0, 0};
    EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &noWait), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace
} // namespace morvane
