// `cat` of a 50 MB text file through the terminal widget, against the same `cat` through
// `script -qc` into /dev/null: the pseudo-terminal's own cost, the floor any terminal pays. The
// widget shows its frames on the offscreen platform meanwhile, so the figure holds the parsing,
// the scrollback and the painting of the screen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Terminal/TerminalPty.h"
#include "Terminal/TerminalView.h"
#include "WidgetBenchSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

const fs::path& terminalBenchFile() {
    static const fs::path path = [] {
        const fs::path file =
            fs::temp_directory_path() / ("morvane-bench-terminal-" + std::to_string(::getpid()) + ".txt");
        std::ofstream out(file, std::ios::binary);
        // Lines of a log, of varied length, some wider than the screen.
        const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
        std::string line;
        std::size_t written = 0;
        for (std::size_t i = 0; written < 50u * 1000 * 1000; ++i) {
            line.assign(words, 0, 10 + (i * 37) % words.size());
            if (i % 11 == 0) line += words + words;
            line += std::to_string(i);
            line += '\n';
            out << line;
            written += line.size();
        }
        return file;
    }();
    return path;
}

double terminalSeconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

void BM_TerminalCat50MBThroughTheWidgetVersusScript(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    const fs::path file = terminalBenchFile();
    double widgetTotal = 0, floorTotal = 0;
    for (auto _ : state) {
        TerminalView view;
        view.resize(800, 480);
        view.show();
        TerminalLaunch launch;
        launch.executable = "/bin/cat";
        launch.arguments = {file.string()};
        launch.environment = terminalEnvironment(processEnvironment());
        bool done = false;
        QObject::connect(&view, &TerminalView::finished, [&] { done = true; });
        const auto start = std::chrono::steady_clock::now();
        view.start(std::move(launch));
        while (!done)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto widget = std::chrono::steady_clock::now() - start;

        const std::string floor = "script -qc 'cat " + file.string() + "' /dev/null > /dev/null";
        const auto floorStart = std::chrono::steady_clock::now();
        if (std::system(floor.c_str()) != 0) state.SkipWithError("script failed");
        const auto floorTime = std::chrono::steady_clock::now() - floorStart;

        widgetTotal += terminalSeconds(widget);
        floorTotal += terminalSeconds(floorTime);
        state.SetIterationTime(terminalSeconds(widget));
        state.counters["paints"] = view.paintCount();
        state.counters["bytes"] = static_cast<double>(view.bytesRead());
    }
    state.counters["widget_ms"] = benchmark::Counter(widgetTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["script_ms"] = benchmark::Counter(floorTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = floorTotal > 0 ? widgetTotal / floorTotal : 0;
    std::error_code error;
    fs::remove(file, error);
}
BENCHMARK(BM_TerminalCat50MBThroughTheWidgetVersusScript)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
} // namespace morvane
