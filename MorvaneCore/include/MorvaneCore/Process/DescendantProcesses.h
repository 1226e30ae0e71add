#pragma once

#include <cstdint>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

// The descendants a process has now, each held by a pidfd that was checked against the process
// table after it was opened (same pid, same start time). Signals go through those pidfds, so
// they reach exactly these processes even after a pid was recycled, and never anything
// started later.
class DescendantProcesses {
public:
    static DescendantProcesses of(std::int32_t pid);

    DescendantProcesses() = default;
    DescendantProcesses(DescendantProcesses&& other) noexcept;
    DescendantProcesses& operator=(DescendantProcesses&& other) noexcept;
    DescendantProcesses(const DescendantProcesses&) = delete;
    DescendantProcesses& operator=(const DescendantProcesses&) = delete;
    ~DescendantProcesses();

    // Sends the signal to every one that is still alive; the result of each is not reported.
    void signal(int signal) const;

    std::vector<std::int32_t> pids() const;
    bool empty() const { return members_.empty(); }

private:
    struct Member {
        std::int32_t pid;
        UniqueFd pidfd;
    };
    void release();

    std::vector<Member> members_;
};

} // namespace morvane
