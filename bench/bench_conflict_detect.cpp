// Overlapping-work detection at the size of a busy project: the 20 paths of one edit against 50
// other chats with 200 changed files each. Against it, the floor of any such check: a bare loop
// over the same pairs whose paths were cut into component lists beforehand, comparing the shorter
// list with the start of the longer. Both are timed in the same run, interleaved, and reported in
// microseconds per check with their ratio; the goal is a ratio of at most 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/ConflictDetector.h"

using morvane::ActiveWork;
using morvane::ConflictCandidate;
using morvane::SessionID;

namespace {

constexpr int candidatePaths = 20;
constexpr int sessions = 50;
constexpr int filesPerSession = 200;

std::string pathOf(int module, int folder, int file) {
    return "src/module" + std::to_string(module) + "/part" + std::to_string(folder) + "/file" +
           std::to_string(file) + ".cpp";
}

// The edit touches files of a few modules; every session changed files all over the tree, so
// that a handful of them overlap the edit and the rest share only the first components.
ConflictCandidate candidate() {
    ConflictCandidate c{"Rework the session list's sorting and its tests", {}};
    for (int i = 0; i < candidatePaths; ++i)
        c.files.push_back(pathOf(i % 4, i % 3, i));
    return c;
}

std::vector<ActiveWork> work() {
    std::vector<ActiveWork> all;
    for (int s = 0; s < sessions; ++s) {
        ActiveWork w{SessionID("session-" + std::to_string(s)),
                     "Chat " + std::to_string(s),
                     "Change the billing export number " + std::to_string(s),
                     {}};
        for (int f = 0; f < filesPerSession; ++f)
            w.changedFiles.push_back(pathOf((s + f) % 40, f % 5, s * filesPerSession + f % 30));
        all.push_back(std::move(w));
    }
    return all;
}

using Components = std::vector<std::string>;

Components split(const std::string& path) {
    Components out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool overlaps(const Components& a, const Components& b) {
    const std::size_t shorter = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shorter), b.begin());
}

std::size_t bareLoop(const std::vector<Components>& mine,
                     const std::vector<std::vector<Components>>& theirs) {
    std::size_t found = 0;
    for (const auto& session : theirs)
        for (const Components& m : mine)
            for (const Components& t : session)
                found += overlaps(m, t) ? 1 : 0;
    return found;
}

void BM_DetectAgainstBareLoop(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const ConflictCandidate edit = candidate();
    const std::vector<ActiveWork> others = work();
    std::vector<Components> mine;
    for (const std::string& p : edit.files)
        mine.push_back(split(p));
    std::vector<std::vector<Components>> theirs;
    for (const ActiveWork& w : others) {
        theirs.emplace_back();
        for (const std::string& p : w.changedFiles)
            theirs.back().push_back(split(p));
    }

    double detectNanos = 0;
    double loopNanos = 0;
    std::size_t matches = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto found = morvane::ConflictDetector::detect(edit, others);
        benchmark::DoNotOptimize(found.data());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(bareLoop(mine, theirs));
        const auto t2 = Clock::now();
        matches = found.size();
        detectNanos += std::chrono::duration<double, std::nano>(t1 - t0).count();
        loopNanos += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["detect_us"] = detectNanos / iterations / 1e3;
    state.counters["bareLoop_us"] = loopNanos / iterations / 1e3;
    state.counters["ratio"] = loopNanos > 0 ? detectNanos / loopNanos : 0;
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_DetectAgainstBareLoop)->Unit(benchmark::kMicrosecond);

} // namespace
