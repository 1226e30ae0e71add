#pragma once
// What benchmarks that start a process and time it to its end share.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/ProcessHandle.h"
#include "Support/SourceTree.h"

namespace morvane::bench {

// Reads all the process writes, so the timing includes its output, then its exit status.
inline boost::asio::awaitable<int> drainAndWait(std::shared_ptr<ProcessHandle> p) {
    while (auto line = co_await p->stdoutLines().next())
        benchmark::DoNotOptimize(line);
    while (auto line = co_await p->stderrLines().next())
        benchmark::DoNotOptimize(line);
    co_return co_await p->wait();
}

inline double millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The layout guest/linux-base/build.sh built (`tools/dev image`), or empty.
inline std::filesystem::path defaultImageLayout() {
    if (const char* named = std::getenv("MORVANE_DEFAULT_IMAGE_LAYOUT"); named && *named) return named;
    const std::string command =
        "'" + (morvane::testing::sourceTree() / "guest/linux-base/build.sh").string() + "' --path";
    std::string text;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, out)) text = line;
        ::pclose(out);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty() || !std::filesystem::exists(std::filesystem::path(text).parent_path() / "complete"))
        return {};
    return text;
}

} // namespace morvane::bench
