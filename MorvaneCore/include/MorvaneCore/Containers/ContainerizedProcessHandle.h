#pragma once

// A process running inside a Linux container, seen as a plain `ProcessHandle`: its standard
// streams are host pipes (read and written here like a local child's), and what only the
// container can do for it (wait, signal, delete) goes through its `ContainerProcess`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ActivityClock.h"
#include "MorvaneCore/Process/LineSplitter.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/OutputLimits.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// What the handle needs of the container runtime's process. Every member may be called from
// any thread.
class ContainerProcess {
public:
    virtual ~ContainerProcess() = default;
    // Its pid inside the container.
    virtual std::int32_t id() const = 0;
    // Suspends until it ends, with no time-out; nothing when its end cannot be learnt. Awaited
    // once, by the handle.
    virtual boost::asio::awaitable<std::optional<ProcessTermination>> exited() = 0;
    // Its process group and then itself; errors are ignored.
    virtual void signalGroupThenProcess(int signal) = 0;
    // Lets the runtime forget it (reap, free its entry); errors are ignored.
    virtual void remove() = 0;
};

// Turns the byte chunks of one output stream into lines: a line ends at LF, one CR before the
// LF goes with it, and an unfinished last line is delivered when the writer closes. Stamps its
// clock at every chunk. Safe from any thread; closing twice changes nothing.
class StreamWriter {
public:
    explicit StreamWriter(LineStream continuation,
                          std::size_t maxLineBytes = OutputLimits::defaultMaxLineBytes);

    void write(std::string_view bytes);
    void close();
    std::uint64_t activityNanos() const { return activity_.nanos(); }

private:
    LineSplitter splitter_;
    LineStream continuation_;
    ActivityClock activity_;
};

class ContainerizedProcessHandle final : public ProcessHandle {
public:
    // The host ends of the process's pipes: its stdin's write end (invalid for none) and its
    // stdout's and stderr's read ends. Reading and the exit watch start at once, on a strand
    // of `executor`.
    struct Streams {
        UniqueFd stdinWrite;
        UniqueFd stdoutRead;
        UniqueFd stderrRead;
    };
    static std::shared_ptr<ContainerizedProcessHandle> make(boost::asio::any_io_executor executor,
                                                            std::shared_ptr<ContainerProcess> process,
                                                            Streams streams, OutputLimits limits = {});

    ~ContainerizedProcessHandle() override;

    LineStream& stdoutLines() override;
    LineStream& stderrLines() override;
    // The pid inside the container, not a host process.
    std::int32_t processID() const override;
    // Follows the engine's stdin contract: throws `ProcessError::notRunning` once stdin is
    // closed (nothing written is dropped without the caller knowing), and a failed write.
    boost::asio::awaitable<void> writeLine(std::string bytes) override;
    void closeStdin() override;
    // Both signal the process's group, then the process (one that left its group is still
    // reached); return at once.
    void sendSignal(std::int32_t signal) override;
    void signalGroup(std::int32_t signal) override;
    // From the container's report; `unknown()` (-1) when it never came. A signal's end has
    // status 128 + the signal, as container runtimes report it, with `terminationSignal` set.
    boost::asio::awaitable<ProcessTermination> termination() override;
    // Ends both line streams now and lets the runtime delete the process.
    void forceCloseStreams() override;
    std::uint64_t lastActivityNanos() const override;
    bool supportsHostCPUSampling() const override { return false; }
    boost::asio::any_io_executor executor() const override;

    struct State;
    explicit ContainerizedProcessHandle(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
