#pragma once

#include <signal.h>

namespace morvane {

// A write to a socket or pipe whose reader is gone raises SIGPIPE, which would end the
// application. Code that writes through a library we cannot hand MSG_NOSIGNAL holds one of
// these around the write: SIGPIPE is blocked for this thread while it lives, and a SIGPIPE
// raised meanwhile is taken back when it ends, so the write's caller sees EPIPE instead. A
// SIGPIPE that was already pending before stays pending.
class SIGPIPEBlock {
public:
    SIGPIPEBlock();
    ~SIGPIPEBlock();
    SIGPIPEBlock(const SIGPIPEBlock&) = delete;
    SIGPIPEBlock& operator=(const SIGPIPEBlock&) = delete;

private:
    sigset_t previous_;
    bool wasPending_ = false;
};

} // namespace morvane
