// The entry point of morvane-bench: the library's usual command line over every benchmark the
// sources register, with what the sources hand to the run before and after it (BenchRun.h).

#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "BenchRun.h"
#include "MorvaneCore/Platform/AllocatorThresholds.h"

namespace morvane::bench {

namespace {

struct Preparation {
    std::vector<std::string> names;
    void (*prepare)();
};

// Function-local, since the sources register from their own initialisers, in any order.
std::vector<Preparation>& preparations() {
    static std::vector<Preparation> all;
    return all;
}

std::vector<void (*)(const RunTimes&, std::ostream&)>& afterwards() {
    static std::vector<void (*)(const RunTimes&, std::ostream&)> all;
    return all;
}

// Whether the run's filter takes `name`, read as the library reads it: an extended regular
// expression found anywhere in the name, the choice turned round by a leading '-'.
bool filterTakes(const std::string& name) {
    std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "all") filter = ".";
    const bool negative = filter.front() == '-';
    if (negative) filter.erase(0, 1);
    try {
        return std::regex_search(name, std::regex(filter, std::regex::extended)) != negative;
    } catch (const std::regex_error&) {
        // The library refuses such a filter itself, before any benchmark is chosen.
        return false;
    }
}

// The display the command line asks for (--benchmark_format), with each completed run's time
// kept for the lines after the run. The library tells the display the run's context once it has
// chosen the benchmarks and before the first starts, and only when they are to run rather than
// be listed: the moment for the sources' preparations.
class RunReporter : public benchmark::BenchmarkReporter {
public:
    explicit RunReporter(std::unique_ptr<benchmark::BenchmarkReporter> display)
        : display_(std::move(display)) {}

    bool ReportContext(const Context& context) override {
        if (!display_->ReportContext(context)) return false;
        for (const Preparation& preparation : preparations())
            for (const std::string& name : preparation.names)
                if (filterTakes(name)) {
                    preparation.prepare();
                    break;
                }
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        display_->ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    void Finalize() override { display_->Finalize(); }

    const RunTimes& times() const { return times_; }

    // Where the sources' lines go: after the table on the console, but apart from a JSON or CSV
    // report, which has to stay whole for whatever reads it.
    std::ostream& linesOut() const {
        if (dynamic_cast<const benchmark::ConsoleReporter*>(display_.get()))
            return display_->GetOutputStream();
        return display_->GetErrorStream();
    }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    RunTimes times_;
};

} // namespace

bool beforeTheRun(std::vector<std::string> names, void (*prepare)()) {
    preparations().push_back({std::move(names), prepare});
    return true;
}

bool afterTheRun(void (*print)(const RunTimes& times, std::ostream& out)) {
    afterwards().push_back(print);
    return true;
}

} // namespace morvane::bench

int main(int argc, char** argv) {
    // What is measured runs as it does in the application, which settles these at its start.
    morvane::settleAllocatorThresholds();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    morvane::bench::RunReporter reporter(
        std::unique_ptr<benchmark::BenchmarkReporter>(benchmark::CreateDefaultDisplayReporter()));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto print : morvane::bench::afterwards())
        print(reporter.times(), reporter.linesOut());
    benchmark::Shutdown();
    return 0;
}
