// The open chat's transcript of 10,000 rows (the benchmarks' corpus as plain rows) measured for
// a scroll at a row width of 700 px: the list making every row's height from a new list, once
// with the first window's plain rows and once with the rows and cards the open chat draws,
// against a word-wrapped plain-text QLabel giving its heightForWidth for the text each row
// shows (a card's lines one to a line of the label's text). The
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

#include "MorvaneAppRules/EventRows.h"
#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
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

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The text an item's row or card shows, a line of it to each of its lines of text.
QString visibleText(const TranscriptItem& item, const std::string& root) {
    const TranscriptRowRoute route =
        routeTranscriptRow(item, TranscriptRowContext{root, std::nullopt, false});
    switch (route.kind()) {
    case TranscriptRouteKind::event: {
        const std::optional<EventRows::EventRow> shown =
            EventRows::eventRow(**route.as<RowRoute::EventRow>()->event, {});
        if (!shown) return {};
        return std::visit(
            [](const auto& row) -> QString {
                if constexpr (requires { row.text; }) return qText(row.text);
                return {};
            },
            *shown);
    }
    case TranscriptRouteKind::assistant:
        return qText(route.as<RowRoute::AssistantAnswer>()->text);
    case TranscriptRouteKind::thinking:
        return qText(EventRows::thinkingText(route.as<RowRoute::ThinkingRow>()->text).value_or(""));
    case TranscriptRouteKind::thinkingTokens: {
        const auto* tokens = route.as<RowRoute::ThinkingTokensLabel>();
        return qText(
            TranscriptDisplay::thinkingTokensText(tokens->totalTokens, tokens->deltaTokens, tokens->elapsed));
    }
    case TranscriptRouteKind::subagent: {
        const ToolCall& call = *route.as<RowRoute::SubagentCard>()->tool->call;
        const TranscriptItem::Tool& tool = *route.as<RowRoute::SubagentCard>()->tool;
        QString title = QStringLiteral("Subagent");
        if (const std::optional<std::string> kind = Subagent::type(call)) title += " · " + qText(*kind);
        return title + "  " + qText(subagentChipText(Subagent::runState(tool.result.get()))) + "\n" +
               qText(Subagent::taskLabel(call));
    }
    case TranscriptRouteKind::toolGroup: {
        const auto* group = route.as<RowRoute::ToolGroupRow>();
        ToolGroup::Context context;
        context.root = root;
        const ToolGroup::Head head = ToolGroup::head(group->entries, context);
        QStringList lines;
        for (const ToolGroup::Line& line : head.displayed)
            lines.push_back(qText(line.text));
        if (!lines.empty()) lines.front() += "  " + QString::number(qulonglong(head.callCount));
        return lines.join('\n');
    }
    default:
        return {};
    }
}

void measureVersusLabel(benchmark::State& state, const std::vector<TranscriptListRow>& rows,
                        std::vector<QString> texts, const char* kindName,
                        std::unique_ptr<TranscriptRowKind> kind) {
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
    const std::vector<TranscriptListRow> rows = corpusRows();
    std::vector<QString> texts;
    for (const TranscriptListRow& row : rows)
        texts.push_back(row.valueAs<PlainTextRow>()->text);
    measureVersusLabel(state, rows, std::move(texts), PlainTextRowKind::name,
                       std::make_unique<PlainTextRowKind>(QApplication::font()));
}

void BM_MeasureTranscriptItemRowsVersusLabel(benchmark::State& state) {
    ensureApplication();
    std::vector<QString> texts;
    for (const TranscriptItem& item : benchcorpus::projectedItems(rowCount))
        texts.push_back(visibleText(item, "/work/project"));
    measureVersusLabel(state, corpusItemRows(), std::move(texts), TranscriptItemRowKind::name,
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
