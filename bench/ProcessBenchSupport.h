#pragma once
// What benchmarks that start a process and time it to its end share.

#include <benchmark/benchmark.h>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane::bench {

// Reads all the process writes, so the timing includes its output, then its exit status.
inline boost::asio::awaitable<int> drainAndWait(std::shared_ptr<ProcessHandle> p) {
    while (auto line = co_await p->stdoutLines().next())
        benchmark::DoNotOptimize(line);
    while (auto line = co_await p->stderrLines().next())
        benchmark::DoNotOptimize(line);
    co_return co_await p->wait();
}

} // namespace morvane::bench
