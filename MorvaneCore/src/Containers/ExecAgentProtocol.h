#pragma once

// What the host and the exec agent say over the agent's Unix socket. Plain C++ only: the agent
// is a static program of its own and shares this with the engine.
//
// One connection per process. The host sends one request: a native-endian u32 length, then
// the body (u32 flags, u32 uid, u32 gid, the working directory, u32 argc and the arguments,
// u32 envc and the "KEY=value" entries; each text a u32 length and its bytes), with the
// process's stdin, stdout and stderr as three descriptors (SCM_RIGHTS) on its first bytes.
// The agent answers with frames of one tag byte each:
//   'P' i32 pid          the process exists (pid as the agent sees it), its pidfd attached
//                        when the agent could open one; a held process now waits for 'G'
//   'R'                  it runs the requested program
//   'E' u32 n, n bytes   it could not start (the text says why); the connection closes
//   'X' i32 code i32 sig how it ended (sig 0: exited with code; else killed by sig)
// After 'P' the host may send 'G' (go, for a held process) and any number of
// 'S' u8 targets i32 signal (targets: bit 0 its process group, bit 1 the process itself).
// The agent keeps an ended process unreaped until the host hangs up, so its pid and group id
// name nothing else while the host may still signal them.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvane::execagent {

inline constexpr std::uint32_t holdBeforeExec = 1u << 0;

inline constexpr char tagPid = 'P';
inline constexpr char tagRunning = 'R';
inline constexpr char tagError = 'E';
inline constexpr char tagExit = 'X';
inline constexpr char tagGo = 'G';
inline constexpr char tagSignal = 'S';

inline constexpr std::uint8_t signalGroup = 1u << 0;
inline constexpr std::uint8_t signalProcess = 1u << 1;

// Beyond this a request is refused unread.
inline constexpr std::size_t maxRequestBytes = 8u << 20;
inline constexpr std::size_t maxErrorBytes = 4096;

// The most descriptors one message brings: a request's three streams.
inline constexpr std::size_t maxPassedDescriptors = 3;

// One sendmsg of `bytes` (`size` of them) with the `count` descriptors of `fds` attached (none
// for 0; at most `maxPassedDescriptors`), never raising SIGPIPE: the bytes sent, or -1 with
// errno set. A sender that sent only part sends the rest without descriptors, which the kernel
// delivered with the first byte.
inline ssize_t sendWithDescriptors(int socket, const char* bytes, std::size_t size, const int* fds,
                                   std::size_t count) {
    iovec iov{const_cast<char*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassedDescriptors)];
    if (count > 0 && count <= maxPassedDescriptors) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL);
}

// One recvmsg into `buffer` (`size` bytes) that takes up to `MaxDescriptors` passed
// descriptors, close-on-exec, handing each to `take`: the bytes received, or -1 with errno set.
// Descriptors are looked for only in a message that came, never in the unfilled control buffer
// of a failed call.
template <std::size_t MaxDescriptors, class Take>
ssize_t receiveWithDescriptors(int socket, char* buffer, std::size_t size, int flags, Take&& take) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)];
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(h) + i * sizeof(int), sizeof f);
            take(f);
        }
    }
    return n;
}

} // namespace morvane::execagent
