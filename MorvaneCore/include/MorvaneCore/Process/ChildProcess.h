#pragma once

#include <memory>

#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {

class SettingsStore;

// A local child process started from a `ProcessSpec`: posix_spawn into a process group of its
// own, its standard streams on pipes (stdin on the null device for `StdinMode::closed`), and a
// pidfd that it is waited for and signalled through, so no signal ever reaches a recycled pid.
// The handle's own exit watch sees the child end even when the handle is released earlier, but
// leaves it unreaped until the handle and its background work are gone, so that the group's id
// (the child's pid) cannot be reused while the group may still be signalled. Releasing the
// handle closes stdin and never signals the child. Its output is read no further ahead of a
// stream's consumer than the stream's cap (past it the child waits in its write), until end of
// file or, once the child has exited, a short while longer: then what the pipes hold is taken
// and the streams end, so a process the child left behind holding them open cannot keep them
// open. A consumer that cancels a stream closes that pipe, so the child's next write fails.
// With `ProcessSpec::endTreeWithProcess` the child is the run reaper, the program its one
// child: `sendSignal` and `signalGroup` reach the program (and its group) through the reaper,
// and the end is reported once the reaper has ended and the tree's cgroup, if any, is empty.
class ChildProcess final : public ProcessHandle {
public:
    // Launches the child; it runs when this returns. Throws `ProcessError::spawnFailed`
    // ("<executable>: <the system's description>") when it cannot be started. Output is read
    // and the exit watched on a strand of `executor`. `settings` is read once, now.
    static std::shared_ptr<ChildProcess>
    launch(const ProcessSpec& spec, boost::asio::any_io_executor executor, const SettingsStore& settings);

    // The environment a child of `spec` gets, starting from `engine`: `spec.env` laid over it,
    // the login-shell variables added (with the setting on), credentials withheld unless the
    // spec passes them or sets them itself, the names in `removeFromEnvironment` removed and
    // PATH rebuilt.
    static Environment preparedEnvironment(const ProcessSpec& spec, Environment engine,
                                           const SettingsStore& settings);

    ~ChildProcess() override;

    LineStream& stdoutLines() override;
    LineStream& stderrLines() override;
    std::int32_t processID() const override;
    boost::asio::awaitable<void> writeLine(std::string bytes) override;
    void closeStdin() override;
    void sendSignal(std::int32_t signal) override;
    void signalGroup(std::int32_t signal) override;
    boost::asio::awaitable<ProcessTermination> termination() override;
    std::uint64_t lastActivityNanos() const override;
    bool supportsHostCPUSampling() const override { return true; }
    boost::asio::any_io_executor executor() const override;

    struct State;
    explicit ChildProcess(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
