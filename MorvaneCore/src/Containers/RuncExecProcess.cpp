#include "RuncExecProcess.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Containers/CgroupFiles.h"

namespace morvane {

namespace {

// PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9): the group the process leads, found through the pidfd,
// so that the group is reached even after its leader was reaped and never a group that reuses
// its id.
constexpr unsigned signalProcessGroup = 1u << 2;

int sendThroughPidfd(int fd, int signal, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, flags));
}

} // namespace

std::int32_t innermostPid(pid_t hostPid) {
    std::ifstream in("/proc/" + std::to_string(hostPid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        std::int32_t pid = -1;
        std::int32_t last = -1;
        while (fields >> pid)
            last = pid;
        return last;
    }
    return -1;
}

RuncExecProcess::RuncExecProcess(std::shared_ptr<ProcessHandle> runc, pid_t hostPid, UniqueFd pidfd,
                                 std::int32_t innerPid, std::filesystem::path memoryGroup)
    : runc_(std::move(runc)), hostPid_(hostPid), pidfd_(std::move(pidfd)), innerPid_(innerPid),
      memoryGroup_(std::move(memoryGroup)) {}

RuncExecProcess::~RuncExecProcess() {
    if (!memoryGroup_.empty()) cgroup::removeChild(memoryGroup_);
}

boost::asio::awaitable<void> RuncExecProcess::writeLine(std::string bytes) {
    co_await runc_->writeLine(std::move(bytes));
}

void RuncExecProcess::sendSignal(std::int32_t signal) {
    if (pidfd_.valid() && sendThroughPidfd(pidfd_.get(), signal, 0) == 0) return;
    // Before the pid was known, or once it ended: runc passes what it gets on to the process.
    if (!pidfd_.valid()) runc_->sendSignal(signal);
}

void RuncExecProcess::signalGroup(std::int32_t signal) {
    if (!pidfd_.valid()) {
        runc_->signalGroup(signal);
        return;
    }
    // runc itself is left alone: it reports how the process ended.
    if (sendThroughPidfd(pidfd_.get(), signal, signalProcessGroup) == 0) return;
    // An older kernel: the group by its id, only while its leader lives (so the id is still its
    // own), and the process itself.
    if (errno == EINVAL && sendThroughPidfd(pidfd_.get(), 0, 0) == 0) ::kill(-hostPid_, signal);
    sendThroughPidfd(pidfd_.get(), signal, 0);
}

boost::asio::awaitable<ProcessTermination> RuncExecProcess::termination() {
    const ProcessTermination ended = co_await runc_->termination();
    co_return ended;
}

} // namespace morvane
