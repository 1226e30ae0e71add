#pragma once

// What a benchmark source can ask of the program's entry point (BenchMain.cpp): every source's
// benchmarks run in one process, so work that once ran first in a program of its own, and lines
// that program printed after its benchmarks, are handed to the run. Both are registered from a
// namespace-scope initialiser, as BENCHMARK registers a benchmark.

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace morvane::bench {

// Each benchmark's real time per iteration in nanoseconds, by its name without arguments, from
// the runs that completed.
using RunTimes = std::map<std::string, double>;

// `prepare` runs once the benchmarks of the run are chosen, before the first of them starts,
// when one of `names` is among them.
bool beforeTheRun(std::vector<std::string> names, void (*prepare)());

// `print` runs after the last benchmark of the run, with the run's times.
bool afterTheRun(void (*print)(const RunTimes& times, std::ostream& out));

} // namespace morvane::bench
