#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessTermination.h"

namespace morvane {

// A supervised process: a local child (`ChildProcess`), a process inside a Linux container or
// a command run in a guest. Handles are held by `std::shared_ptr` (the kill sequences that
// return at once keep their handle alive until they are done).
//
// Threads: every member may be called from any thread. Awaitables complete on the awaiting
// coroutine's executor; await them from a strand (or a one-thread context) so that
// cancellation and completion never race. Durations are unsigned nanoseconds.
class ProcessHandle : public std::enable_shared_from_this<ProcessHandle> {
public:
    virtual ~ProcessHandle() = default;

    // Lines of standard output / standard error, without their terminators; each stream
    // finishes when its output ends (which may come after the exit when grandchildren still
    // hold the pipe open).
    virtual LineStream& stdoutLines() = 0;
    virtual LineStream& stderrLines() = 0;

    // An identifier of the process. Only when `supportsHostCPUSampling()` is true is it a host
    // process id; a value below 1 means there is no process to address.
    virtual std::int32_t processID() const = 0;

    // Writes the bytes followed by one newline to standard input, as one unit: concurrent
    // writers never interleave. Throws `ProcessError::notRunning` when there is no stdin or it
    // was closed, and passes a failed write on (a `boost::system::system_error`).
    virtual boost::asio::awaitable<void> writeLine(std::string bytes) = 0;
    // Closes standard input once; later calls do nothing.
    virtual void closeStdin() = 0;

    // Delivers the signal to the process (never to a process that merely reuses its id).
    virtual void sendSignal(std::int32_t signal) = 0;
    // Delivers the signal to the process and everything in its process group (what it started
    // and did not move elsewhere), also once the process itself has exited while members of
    // its group live on. By default `sendSignal`: the process alone.
    virtual void signalGroup(std::int32_t signal) { sendSignal(signal); }

    // Suspends until the process has ended; may be awaited any number of times, by several
    // callers. Cancellable.
    virtual boost::asio::awaitable<ProcessTermination> termination() = 0;
    // The exit status of `termination()` (see `ProcessTermination` for the convention).
    boost::asio::awaitable<std::int32_t> wait();

    // Finishes the output streams although the process has not exited: the last resort after
    // a kill that did not take effect. Does nothing by default.
    virtual void forceCloseStreams() {}
    // Uptime (`uptimeNanos()`) of the last output; by default the current uptime.
    virtual std::uint64_t lastActivityNanos() const;
    // Whether `processID()` names a host process, whose CPU and I/O can be sampled and whose
    // descendants can be found in the host process table.
    virtual bool supportsHostCPUSampling() const { return false; }

    // Where the handle's own background work (the kill sequences below) runs.
    virtual boost::asio::any_io_executor executor() const = 0;

    // Operations every handle has. Each signals the process's group (`signalGroup`), and once
    // the process has ended, whatever of its group outlived it gets SIGKILL at once, so nothing
    // it started lives on without it.

    // True when the process ended within the duration. The wait and the deadline race; the
    // loser is cancelled.
    boost::asio::awaitable<bool> waitForExit(std::uint64_t withinNanos);
    // SIGTERM; after the grace SIGKILL; after the grace again `forceCloseStreams()`.
    boost::asio::awaitable<void> terminate(std::uint64_t graceNanos);
    // SIGINT now; then, in the background, SIGKILL after the grace and
    // `forceCloseStreams()` after another. Returns at once.
    void interruptThenKill(std::uint64_t graceNanos);
    // In the background: SIGKILL after the grace, `forceCloseStreams()` after another.
    // Returns at once.
    void killGroupAfter(std::uint64_t graceNanos);
    // Ends the process, its group and every descendant it has now: SIGTERM to all, SIGKILL
    // after the grace to whatever is left. Descendants are addressed through pidfds opened
    // while they were still in the tree, so a recycled process id is never signalled. For a
    // handle without a host process this is `terminate(graceNanos)`.
    boost::asio::awaitable<void> terminateTree(std::uint64_t graceNanos);

private:
    boost::asio::awaitable<void> killAfterGrace(std::uint64_t graceNanos);
};

} // namespace morvane
