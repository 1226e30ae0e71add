// 200 MB of short lines from a child: read through our line stream (the reader splitting the
// pipe into lines, a consumer coroutine taking them a batch at a time, or one by one), beside
// `cat > /dev/null` draining the same producer through a plain pipe. Goal: the line stream read
// in batches keeps at least 0.8 of cat's rate; each line-stream iteration also runs cat, so the
// ratio is taken on one machine state rather than across benchmarks run at different moments.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/LoginShellPATH.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
namespace asio = boost::asio;

namespace {

constexpr std::int64_t totalBytes = 200'000'000;
const std::string producer = "yes 'a short line of output' | head -c " + std::to_string(totalBytes);

ProcessSpec shell(const std::string& script) {
    ProcessSpec spec{
        .executable = "/bin/sh", .args = {"-c", script}, .cwd = "/", .stdinMode = StdinMode::closed};
    return spec;
}

// The login-shell PATH is captured once per process, at the first launch; not part of the
// measurement.
void warmUp() {
    (void)LoginShellPATH::cached();
}

// `cat > /dev/null` draining the producer; the seconds it took.
double drainThroughCat(InMemorySettingsStore& settings) {
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    auto child = ChildProcess::launch(shell(producer + " | cat > /dev/null"), io.get_executor(), settings);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await child->wait(); }, asio::detached);
    io.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The consumer as the agents' output decoders read: a batch of lines per wake.
asio::awaitable<void> readBatches(LineStream& stream, std::uint64_t& bytes, std::uint64_t& lines) {
    while (std::optional<LineBatch> batch = co_await stream.nextBatch()) {
        for (std::size_t i = 0; i < batch->size(); ++i)
            bytes += batch->line(i).size() + 1;
        lines += batch->size();
    }
}

// The consumer of the one-line form: a string and a resumption per line.
asio::awaitable<void> readOneByOne(LineStream& stream, std::uint64_t& bytes, std::uint64_t& lines) {
    while (auto line = co_await stream.next()) {
        bytes += line->size() + 1;
        ++lines;
    }
}

// Args: threads serving the io_context (1: reader and consumer share one thread); whether the
// consumer takes batches (1) or single lines (0).
void BM_LineStream(benchmark::State& state) {
    warmUp();
    InMemorySettingsStore settings;
    const int threads = static_cast<int>(state.range(0));
    const bool batches = state.range(1) != 0;
    std::uint64_t lines = 0;
    double catSeconds = 0;
    double streamSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        catSeconds += drainThroughCat(settings);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        asio::io_context io(threads);
        auto child = ChildProcess::launch(shell(producer), io.get_executor(), settings);
        std::uint64_t bytes = 0;
        LineStream& stream = child->stdoutLines();
        asio::co_spawn(asio::make_strand(io),
                       batches ? readBatches(stream, bytes, lines) : readOneByOne(stream, bytes, lines),
                       asio::detached);
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i)
            pool.emplace_back([&] { io.run(); });
        io.run();
        for (auto& t : pool)
            t.join();
        streamSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The last line has no newline of its own when the total is not a whole number of lines.
        const auto counted = static_cast<std::int64_t>(bytes);
        if (counted != totalBytes && counted != totalBytes + 1) {
            state.SkipWithError(("not every byte arrived: " + std::to_string(counted)).c_str());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes);
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    const double megabytes = static_cast<double>(state.iterations() * totalBytes) / 1e6;
    state.counters["cat MB/s"] = megabytes / catSeconds;
    // The line stream's rate over cat's, from the same iterations.
    state.counters["x cat"] = catSeconds / streamSeconds;
}
BENCHMARK(BM_LineStream)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CatThroughAPipe(benchmark::State& state) {
    warmUp();
    InMemorySettingsStore settings;
    for (auto _ : state)
        drainThroughCat(settings);
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
BENCHMARK(BM_CatThroughAPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
