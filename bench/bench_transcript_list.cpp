// The open chat's transcript of 10,000 rows (the benchmarks' corpus as plain rows) measured for
// a scroll at a row width of 700 px: the list making every row's height from a new list, once
// with the first window's plain rows and once with the rows and cards the open chat draws,
// against a word-wrapped plain-text QLabel giving its heightForWidth for each row's text. The
// goal: at most twice the label's time per row. Also reported: the most row widgets alive at
// once while scrolling the whole list, and all it ever made. Both timings and their ratio come
// from one run, interleaved so that both see the same machine.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptBenchItems.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Views/RootView.h"
#include "Views/TranscriptRows.h"

namespace {

using namespace morvane;

constexpr std::size_t rowCount = 10000;
constexpr int rowWidth = 700;

void ensureApplication() {
    if (QApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_transcript_list";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
}

std::vector<TranscriptListRow> corpusRows() {
    std::vector<AgentEvent> oneTurn;
    benchcorpus::addTurn(oneTurn, 0);
    const std::size_t perTurn = plainTranscriptRows(shareEvents(oneTurn), {}, "/work/project").size();
    std::vector<AgentEvent> events;
    for (std::size_t turn = 0; turn * perTurn < rowCount + perTurn; ++turn)
        benchcorpus::addTurn(events, int(turn));
    std::vector<TranscriptListRow> rows =
        plainTextTranscriptRows(plainTranscriptRows(shareEvents(std::move(events)), {}, "/work/project"));
    rows.resize(rowCount);
    return rows;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same corpus as the open chat projects it: transcript items drawn as their rows and cards.
std::vector<TranscriptListRow> corpusItemRows() {
    const std::vector<TranscriptItem> items = benchcorpus::projectedItems(rowCount);
    const TranscriptRowSurroundings surroundings{std::string("/work/project"), std::nullopt, {}, {}};
    return transcriptListRows(items, {}, surroundings);
}

void measureVersusLabel(benchmark::State& state, const std::vector<TranscriptListRow>& rows,
                        const char* kindName, std::unique_ptr<TranscriptRowKind> kind) {
    // The label measures each plain row's text: what a row shows at the least.
    std::vector<QString> texts;
    for (const TranscriptListRow& row : corpusRows())
        texts.push_back(row.valueAs<PlainTextRow>()->text);
    texts.resize(std::min(texts.size(), rows.size()));

    TranscriptListView view;
    // Each pass measures cold: a kind keeps the heights it answered before.
    TranscriptRowKind* measurer = kind.get();
    view.registerKind(kindName, std::move(kind));
    view.resize(rowWidth, 800);
    view.show();
    QApplication::processEvents();
    // Below the column's widest, a row is as wide as the viewport less its insets.
    view.resize(view.width() + rowWidth - view.rowWidth(), 800);
    QApplication::processEvents();
    if (view.rowWidth() != rowWidth) {
        state.SkipWithError(
            ("the list's rows are " + std::to_string(view.rowWidth()) + " px wide, not 700").c_str());
        return;
    }
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(true);
    label.setFont(view.font());

    double listSeconds = 0, labelSeconds = 0;
    long long labelHeights = 0;
    bool listFirst = true;
    for (auto _ : state) {
        auto measureList = [&] {
            view.reset();
            measurer->listFontChanged(view.font());
            const auto start = std::chrono::steady_clock::now();
            view.setRows(rows);
            return seconds(start);
        };
        auto measureLabel = [&] {
            const auto start = std::chrono::steady_clock::now();
            for (const QString& text : texts) {
                label.setText(text);
                labelHeights += label.heightForWidth(rowWidth);
            }
            return seconds(start);
        };
        double list = 0, labels = 0;
        if (listFirst) {
            list = measureList();
            labels = measureLabel();
        } else {
            labels = measureLabel();
            list = measureList();
        }
        listFirst = !listFirst;
        listSeconds += list;
        labelSeconds += labels;
        state.SetIterationTime(list);
    }
    benchmark::DoNotOptimize(labelHeights);

    // Scrolling from the top to the end, half a page at a time.
    QScrollBar* bar = view.verticalScrollBar();
    for (int y = 0;; y = std::min(y + bar->pageStep() / 2, bar->maximum())) {
        bar->setValue(y);
        if (y == bar->maximum()) break;
    }

    const double perRow = 1e6 / double(rows.size());
    state.counters["list_us_per_row"] =
        benchmark::Counter(listSeconds * perRow, benchmark::Counter::kAvgIterations);
    state.counters["label_us_per_row"] =
        benchmark::Counter(labelSeconds * perRow, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = labelSeconds > 0 ? listSeconds / labelSeconds : 0;
    state.counters["peak_live_row_widgets"] = view.peakLiveRowCount();
    state.counters["row_widgets_made"] = view.createdWidgetCount();
}

void BM_MeasureTranscriptListVersusLabel(benchmark::State& state) {
    ensureApplication();
    measureVersusLabel(state, corpusRows(), PlainTextRowKind::name,
                       std::make_unique<PlainTextRowKind>(QApplication::font()));
}

void BM_MeasureTranscriptItemRowsVersusLabel(benchmark::State& state) {
    ensureApplication();
    measureVersusLabel(state, corpusItemRows(), TranscriptItemRowKind::name,
                       std::make_unique<TranscriptItemRowKind>(TranscriptRowEnvironment{}));
}

BENCHMARK(BM_MeasureTranscriptItemRowsVersusLabel)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureTranscriptListVersusLabel)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
