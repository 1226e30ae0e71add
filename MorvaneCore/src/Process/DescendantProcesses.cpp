/*
 * Holds a pidfd for each process found below a given pid, so that a later signal reaches those
 * processes and not newer ones that were given the same ids. of() takes one snapshot of the
 * process table, opens the pidfds and checks them. signal() and pids() then work on that fixed
 * list, so a child started after the snapshot is not in it. A move hands the list over and leaves
 * the source empty.
 */
#include "MorvaneCore/Process/DescendantProcesses.h"

#include <signal.h>
#include <unistd.h>

#include <unordered_map>

#include "MorvaneCore/Process/HostProcessTable.h"
#include "Pidfd.h"

namespace morvane {

DescendantProcesses DescendantProcesses::of(std::int32_t pid) {
    DescendantProcesses result;
    const auto table = HostProcessTable::snapshot();
    std::unordered_map<std::int32_t, std::uint64_t> startTimes;
    for (const auto& e : table)
        startTimes.emplace(e.pid, e.startTime);
    for (const std::int32_t id : HostProcessTable::descendants(table, pid)) {
        if (id < 1) continue;
        UniqueFd fd(detail::pidfdOpen(id));
        if (!fd) continue; // gone already
        // The pidfd names whatever held the id when it was opened; it is the process of the
        // snapshot only if that one is still the holder now.
        const auto now = HostProcessTable::entry(id);
        // The start time tells two holders of one id apart: if 500 had start time 100 in the
        // snapshot and has 900 now, the id was reused and the entry is dropped.
        if (!now || now->startTime != startTimes[id]) continue;
        result.members_.push_back({id, std::move(fd)});
    }
    return result;
}

DescendantProcesses::DescendantProcesses(DescendantProcesses&& other) noexcept
    : members_(std::move(other.members_)) {
    other.members_.clear();
}

DescendantProcesses& DescendantProcesses::operator=(DescendantProcesses&& other) noexcept {
    if (this != &other) {
        release();
        members_ = std::move(other.members_);
        other.members_.clear();
    }
    return *this;
}

DescendantProcesses::~DescendantProcesses() {
    release();
}

void DescendantProcesses::release() {
    members_.clear();
}

void DescendantProcesses::signal(int signal) const {
    for (const auto& m : members_)
        detail::pidfdSendSignal(m.pidfd.get(), signal);
}

std::vector<std::int32_t> DescendantProcesses::pids() const {
    std::vector<std::int32_t> ids;
    for (const auto& m : members_)
        ids.push_back(m.pid);
    return ids;
}

} // namespace morvane
