#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// A process started in a container by a `runc exec` that stays in the foreground: runc's
// standard streams are the process's, and runc ends with the process's exit code (128 plus the
// signal's number for a process a signal ended). `processID()` is the pid inside the container;
// signals go to the process through a pidfd. runc makes the process the leader of a session and
// group of its own; a group signal goes to that group (what the process starts stays in it
// unless it moves away), and runc stays to report the end.
class RuncExecProcess final : public ProcessHandle {
public:
    // `runc` is the running `runc exec`; `hostPid` the process's host pid (its pid file),
    // `pidfd` a pidfd for it or none once it ended. `memoryGroup` is removed when the handle goes.
    RuncExecProcess(std::shared_ptr<ProcessHandle> runc, pid_t hostPid, UniqueFd pidfd, std::int32_t innerPid,
                    std::filesystem::path memoryGroup);
    ~RuncExecProcess() override;

    LineStream& stdoutLines() override { return runc_->stdoutLines(); }
    LineStream& stderrLines() override { return runc_->stderrLines(); }
    std::int32_t processID() const override { return innerPid_; }
    boost::asio::awaitable<void> writeLine(std::string bytes) override;
    void closeStdin() override { runc_->closeStdin(); }
    void sendSignal(std::int32_t signal) override;
    void signalGroup(std::int32_t signal) override;
    boost::asio::awaitable<ProcessTermination> termination() override;
    void forceCloseStreams() override { runc_->forceCloseStreams(); }
    std::uint64_t lastActivityNanos() const override { return runc_->lastActivityNanos(); }
    boost::asio::any_io_executor executor() const override { return runc_->executor(); }

private:
    std::shared_ptr<ProcessHandle> runc_;
    pid_t hostPid_;
    UniqueFd pidfd_;
    std::int32_t innerPid_;
    std::filesystem::path memoryGroup_;
};

// The pid of a host process inside its own pid namespace (the last NSpid of its status); -1
// when it cannot be read.
std::int32_t innermostPid(pid_t hostPid);

} // namespace morvane
