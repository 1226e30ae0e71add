/*
 * Adds up CPU time and disk bytes over a process and its descendants. The per-process readers
 * return nothing when no figure is available, and treeTotal counts that as zero.
 */
#include "MorvaneCore/Process/ProcessTreeSampler.h"

#include <unistd.h>

#include "MorvaneCore/Process/HostProcessTable.h"
#include "ProcFiles.h"

namespace morvane {

namespace {

// At 100 ticks per second a tick is 10,000,000 ns, which is also the fallback when sysconf gives
// no answer.
std::uint64_t nanosPerTick() {
    static const std::uint64_t value = [] {
        long ticks = ::sysconf(_SC_CLK_TCK);
        return ticks > 0 ? 1'000'000'000ull / static_cast<std::uint64_t>(ticks) : 10'000'000ull;
    }();
    return value;
}

// The descendants are listed anew on each call, and one that has exited drops out with its whole
// count. The total can therefore fall between two calls, and callers that take differences must
// allow for that.
template <typename Reader> std::uint64_t treeTotal(std::int32_t pid, Reader read) {
    if (pid <= 0) return 0;
    std::uint64_t total = read(pid).value_or(0);
    for (std::int32_t descendant : hostDescendantPIDs(pid))
        if (descendant > 0) total += read(descendant).value_or(0);
    return total;
}

} // namespace

std::optional<std::uint64_t> hostProcessCPUNanos(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = procfs::readStat(pid);
    if (!stat) return std::nullopt;
    return (stat->userTicks + stat->systemTicks) * nanosPerTick();
}

std::optional<std::uint64_t> hostProcessIOBytes(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    return procfs::readDiskBytes(pid);
}

std::uint64_t hostProcessTreeCPUNanos(std::int32_t pid) {
    return treeTotal(pid, hostProcessCPUNanos);
}

std::uint64_t hostProcessTreeIOBytes(std::int32_t pid) {
    return treeTotal(pid, hostProcessIOBytes);
}

} // namespace morvane
