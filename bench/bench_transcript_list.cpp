// The open chat's transcript in the list and in the detail column, against what a plain list
// costs. All timings of a pair come from one run, interleaved so that both see the same
// machine, and are printed with their ratio.
//
// - Measuring (10,000 rows at a row width of 700 px): the list making every row's height from a
//   new list, once with the first window's plain rows and once with the rows and cards the open
//   chat draws, against a word-wrapped plain-text QLabel giving its heightForWidth for the text
//   each row shows (a card's lines one to a line of the label's text). The goal: at most twice
//   the label's time per row. Also reported: the most row widgets alive at once while scrolling
//   the whole list, and all it ever made.
// - The detail column, offscreen at 1280x800, over the real store with the corpus's 100,000
//   events in the open chat; the plain list is a QListView of uniform item sizes over a
//   QStringListModel of the rows' texts (one text per row the column shows, made beforehand).
//   The views' pauses run on a clock moved by hand: a chat settling at its end is timed as the
//   work it takes, never as the pauses' length.
//   - Opening: from the store's assignment of the open chat to the column's first frame painted
//     once the transcript settled at its end (rendered into an image), against a fresh
//     projection of the same events plus the plain list opened at its end and painted. Goal: at
//     most 1.5 times.
//   - Scrolling: a page step from a random position, laid out and painted, the column's list
//     against the plain list (goal: at most 3 times), and the column's list at 100,000 events
//     against the same at 1,000 (goal: at most 1.25 times).
//   - Appending one event to the open chat, from the store's append to the painted frame, at
//     100,000 events against 1,000 (goal: at most 1.5 times), beside the projection's update
//     alone.
//   - Resizing the window with the 100,000-event chat open, from the new size to the painted
//     frame, each time to a width the rows were not laid out at before (the column narrower
//     than its widest, so that the rows' width changes). Goal: at most 2 frames of 16.7 ms.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyleFactory>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "../MorvaneCore/tests/AppStore/AppStoreOpenDisplayTestAccess.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/EventRows.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/SessionDetailProjectionCache.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneAppRules/TranscriptScrollController.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptBenchItems.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "TranscriptRows/TranscriptRows.h"
#include "Views/PlainTranscriptRows.h"
#include "WidgetBenchSupport.h"
#include "Widgets/AnimationTimer.h"

namespace {

using namespace morvane;

constexpr std::size_t measuredRowCount = 10000;
constexpr int rowWidth = 700;

void ensureApplication() {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
}

std::vector<TranscriptListRow> corpusRows() {
    std::vector<AgentEvent> oneTurn;
    benchcorpus::addTurn(oneTurn, 0);
    const std::size_t perTurn = plainTranscriptRows(shareEvents(oneTurn), {}, "/work/project").size();
    std::vector<AgentEvent> events;
    for (std::size_t turn = 0; turn * perTurn < measuredRowCount + perTurn; ++turn)
        benchcorpus::addTurn(events, int(turn));
    std::vector<TranscriptListRow> rows =
        plainTextTranscriptRows(plainTranscriptRows(shareEvents(std::move(events)), {}, "/work/project"));
    rows.resize(measuredRowCount);
    return rows;
}

// The same corpus as the open chat projects it: transcript items drawn as their rows and cards.
std::vector<TranscriptListRow> corpusItemRows() {
    const std::vector<TranscriptItem> items = benchcorpus::projectedItems(measuredRowCount);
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
            return bench::seconds(start);
        };
        auto measureLabel = [&] {
            const auto start = std::chrono::steady_clock::now();
            for (const QString& text : texts) {
                label.setText(text);
                labelHeights += label.heightForWidth(rowWidth);
            }
            return bench::seconds(start);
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
    for (const TranscriptItem& item : benchcorpus::projectedItems(measuredRowCount))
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

// ---- The detail column over the store ----

constexpr int columnWidth = 1280;
constexpr int columnHeight = 800;
constexpr std::size_t largeChat = 100000;
constexpr std::size_t smallChat = 1000;
constexpr std::string_view projectRoot = "/work/project";

// The corpus's first events as the store holds them, with `extra` more to append one by one.
struct ChatEvents {
    std::vector<SharedAgentEvent> all;
    std::size_t initial = 0;
    ChatEvents(std::size_t count, std::size_t extra)
        : all(shareEvents(benchcorpus::events(count + extra))), initial(count) {}
    std::vector<SharedAgentEvent> first() const {
        return {all.begin(), all.begin() + std::ptrdiff_t(initial)};
    }
};

// A store on the Qt main loop, as the application's is, with nothing open, and the settings
// the column reads.
struct ColumnStore {
    QObject context;
    InMemorySettingsStore settings;
    ObservedSettingsStore observed{settings};
    UserDefaults defaults{observed};
    std::shared_ptr<AppStore> store;

    ColumnStore() {
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromUnixSeconds(1800000000); };
        store = AppStore::create(makeQtMainExecutor(&context), settings, std::move(arguments));
    }
    ColumnStore(const ColumnStore&) = delete;
    ColumnStore& operator=(const ColumnStore&) = delete;

    // What the store does when a chat of this machine is opened and its events arrive: the chat
    // becomes the open one, its record is taken and its events applied, in one turn of the loop.
    void open(const SessionID& id, const std::vector<SharedAgentEvent>& events) {
        store->setOpenSessionID(id);
        Session session;
        session.id = id;
        session.projectID = ProjectID("project-1");
        session.title = "Fix the totals";
        session.status = SessionStatus::awaitingInput;
        session.worktreePath = std::string(projectRoot);
        store->setOpenSession(session);
        AppStoreOpenDisplayTestAccess::applyOpenTranscript(*store, events, id);
    }
    void close() { store->setOpenSessionID(std::nullopt); }
};

// Turns the loop until `done` holds; false when it never did.
template <class F> bool turnLoopUntil(F done) {
    for (int turn = 0; turn < 100000; ++turn) {
        if (done()) return true;
        QCoreApplication::processEvents();
    }
    return done();
}

// The detail column shown at 1280x800 over `store`.
std::unique_ptr<SessionDetailView> shownColumn(ColumnStore& store) {
    AppStore& whole = *store.store;
    auto column = std::make_unique<SessionDetailView>(
        SessionDetailParts{store.store, whole.openChat(), whole.fileLocks(), whole.shipping(), whole.chats(),
                           whole.composerTyping(), whole.dashboards()},
        store.defaults);
    column->resize(columnWidth, columnHeight);
    column->show();
    drainLoop();
    return column;
}

// The views' pauses (the transcript's settling and reveal, the rows' fades) on a clock the
// benchmark moves by hand, so that no pause is timed as work.
struct HandClock {
    ManualAnimationTimer timer;
    AnimationTimer::Override installed{timer};

    // Past the longest a chat just opened takes to settle and show its list, in steps short
    // enough for every settling pause to end on its own.
    void settle() {
        for (int step = 0; step < 8; ++step) {
            timer.advance(std::chrono::milliseconds(80));
            QCoreApplication::sendPostedEvents();
        }
    }
};

// Turns the loop until the column has drawn the transcript the store holds now: its reader
// asked the cache again after `computations` answers, and the list laid the rows out.
bool columnCaughtUp(SessionDetailView& column, std::uint64_t computations) {
    const bool caughtUp =
        turnLoopUntil([&] { return column.projectionCache().computations() > computations; });
    QCoreApplication::sendPostedEvents();
    return caughtUp;
}

// The same for a chat just opened, which then settles and shows its list at the end.
bool columnOpened(SessionDetailView& column, std::uint64_t computations, HandClock& clock) {
    const bool caughtUp = columnCaughtUp(column, computations);
    clock.settle();
    return caughtUp && column.scrollState().revealed && column.transcript()->isAtEnd() &&
           column.transcript()->count() > 0;
}

// The rows' texts of a plain list showing what the column shows for `events`: the same
// projection, filtered by the same settings.
QStringList plainTexts(std::span<const SharedAgentEvent> events, const SettingsStore& settings) {
    const SessionDetail::Settings shown = SessionDetail::storedSettings(settings);
    SessionDetail::ProjectionCache cache;
    const SessionDetail::ProjectionToken token{SessionID("chat-plain"), 1, std::string(projectRoot),
                                               shown.showDebugLines, shown.showLockEvents};
    QStringList texts;
    for (const TranscriptItem& item : cache.projected(token, events).items)
        texts.push_back(visibleText(item, std::string(projectRoot)));
    return texts;
}

// The plain list: one line of text per row, every row as tall as the first.
struct PlainList {
    QStringListModel model;
    QListView view;
    explicit PlainList(QSize size) {
        view.setUniformItemSizes(true);
        view.setModel(&model);
        view.resize(size);
        view.show();
        drainLoop();
    }
    void open(const QStringList& texts) {
        model.setStringList(texts);
        view.scrollToBottom();
    }
};

double msOf(double seconds) {
    return seconds * 1e3;
}

void BM_OpenTheColumnAt100000Events(benchmark::State& state) {
    ensureApplication();
    HandClock clock;
    const ChatEvents chat(largeChat, 0);
    const std::vector<SharedAgentEvent> events = chat.first();
    ColumnStore store;
    const QStringList texts = plainTexts(events, store.settings);
    PlainList plain(QSize(columnWidth, columnHeight));
    Frame frame;

    double columnSeconds = 0, plainSeconds = 0;
    std::size_t rows = 0;
    int n = 0;
    for (auto _ : state) {
        // A column made afresh, shown with no chat open: nothing it measured before is kept.
        std::unique_ptr<SessionDetailView> column = shownColumn(store);
        const std::uint64_t computations = column->projectionCache().computations();
        const auto columnStart = std::chrono::steady_clock::now();
        store.open(SessionID("chat-large"), events);
        const bool opened = columnOpened(*column, computations, clock);
        frame.paint(*column);
        const double columnTime = bench::seconds(columnStart);
        if (!opened) {
            state.SkipWithError("the column did not open the chat at its end");
            break;
        }
        rows = std::size_t(column->transcript()->count());
        column.reset();
        store.close();
        drainLoop();

        plain.open({});
        drainLoop();
        const auto plainStart = std::chrono::steady_clock::now();
        IncrementalTranscriptProjection projection;
        benchmark::DoNotOptimize(projection.update(events, projectRoot).items.data());
        plain.open(texts);
        frame.paint(plain.view);
        const double plainTime = bench::seconds(plainStart);

        columnSeconds += columnTime;
        plainSeconds += plainTime;
        state.SetIterationTime(columnTime);
        ++n;
    }
    if (n == 0) return;
    state.counters["column_ms"] = msOf(columnSeconds / n);
    state.counters["projection_and_plain_list_ms"] = msOf(plainSeconds / n);
    state.counters["ratio"] = columnSeconds / plainSeconds;
    state.counters["rows"] = double(rows);
    state.counters["plain_rows"] = double(texts.size());
}

// A page step down from a random place in the list, laid out and painted.
struct PageSteps {
    std::mt19937 random{20261217};
    std::uniform_real_distribution<double> place{0.0, 0.95};

    static double step(QAbstractScrollArea& list, double at, Frame& frame) {
        QScrollBar* bar = list.verticalScrollBar();
        bar->setValue(int(at * bar->maximum()));
        QCoreApplication::sendPostedEvents();
        frame.paint(list);
        const auto start = std::chrono::steady_clock::now();
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCoreApplication::sendPostedEvents();
        frame.paint(list);
        return bench::seconds(start);
    }
};

void BM_PageStepInTheColumnAt100000Events(benchmark::State& state) {
    ensureApplication();
    HandClock clock;
    ColumnStore largeStore, smallStore;
    const ChatEvents large(largeChat, 0), small(smallChat, 0);
    std::unique_ptr<SessionDetailView> largeColumn = shownColumn(largeStore);
    std::unique_ptr<SessionDetailView> smallColumn = shownColumn(smallStore);
    const std::uint64_t largeBefore = largeColumn->projectionCache().computations();
    const std::uint64_t smallBefore = smallColumn->projectionCache().computations();
    largeStore.open(SessionID("chat-large"), large.first());
    smallStore.open(SessionID("chat-small"), small.first());
    if (!columnOpened(*largeColumn, largeBefore, clock) || !columnOpened(*smallColumn, smallBefore, clock)) {
        state.SkipWithError("a column never showed its chat");
        return;
    }
    TranscriptListView& largeList = *largeColumn->transcript();
    TranscriptListView& smallList = *smallColumn->transcript();
    PlainList plain(largeList.size());
    plain.open(plainTexts(large.first(), largeStore.settings));
    drainLoop();

    PageSteps steps;
    Frame frame;
    double largeSeconds = 0, smallSeconds = 0, plainSeconds = 0;
    int n = 0;
    for (auto _ : state) {
        const double at = steps.place(steps.random);
        const double plainTime = PageSteps::step(plain.view, at, frame);
        const double largeTime = PageSteps::step(largeList, at, frame);
        const double smallTime = PageSteps::step(smallList, at, frame);
        plainSeconds += plainTime;
        largeSeconds += largeTime;
        smallSeconds += smallTime;
        state.SetIterationTime(largeTime);
        ++n;
    }
    if (n == 0) return;
    state.counters["column_at_100000_us"] = largeSeconds / n * 1e6;
    state.counters["plain_list_us"] = plainSeconds / n * 1e6;
    state.counters["column_over_plain"] = largeSeconds / plainSeconds;
    state.counters["column_at_1000_us"] = smallSeconds / n * 1e6;
    state.counters["100000_over_1000"] = largeSeconds / smallSeconds;
    state.counters["rows_at_100000"] = largeList.count();
    state.counters["rows_at_1000"] = smallList.count();
}

// The open chat of a column, growing by the corpus's next event at a time.
struct GrowingChat {
    ColumnStore store;
    ChatEvents events;
    std::vector<SharedAgentEvent> shown;
    SessionID id;
    std::unique_ptr<SessionDetailView> column;
    IncrementalTranscriptProjection projection; // the same events, updated alone
    Frame frame;
    bool opened = false;

    GrowingChat(HandClock& clock, std::size_t count, std::size_t extra, SessionID chat)
        : events(count, extra), shown(events.first()), id(std::move(chat)), clock_(clock) {
        column = shownColumn(store);
        const std::uint64_t before = column->projectionCache().computations();
        store.open(id, shown);
        opened = columnOpened(*column, before, clock);
        frame.paint(*column);
        projection.update(shown, projectRoot);
    }

    bool canGrow() const { return shown.size() < events.all.size(); }

    // From the store's append to the column's painted frame; nullopt if the column never drew.
    std::optional<double> appendOne() {
        shown.push_back(events.all[shown.size()]);
        const std::uint64_t before = column->projectionCache().computations();
        const auto start = std::chrono::steady_clock::now();
        AppStoreOpenDisplayTestAccess::applyOpenTranscript(*store.store, shown, id);
        const bool caughtUp = columnCaughtUp(*column, before);
        const auto drawn = std::chrono::steady_clock::now();
        frame.paint(*column);
        const double elapsed = bench::seconds(start);
        // The new row's fade runs its course untimed, so that the next frame paints it whole
        // as a user would see it.
        clock_.timer.advance(TranscriptListView::rowFadeIn);
        if (!caughtUp) return std::nullopt;
        paintSeconds += bench::seconds(drawn);
        return elapsed;
    }
    // Of the appends so far, the time spent painting the frame (the rest is the store's append
    // and the column drawing its rows again).
    double paintSeconds = 0;
    HandClock& clock_;
    // The projection's update alone for the same list.
    double updateAlone() {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(projection.update(shown, projectRoot).items.data());
        return bench::seconds(start);
    }
};

constexpr int appendedEvents = 300;

double medianOf(std::vector<double> values) {
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void BM_AppendToTheColumnAt100000Events(benchmark::State& state) {
    ensureApplication();
    HandClock clock;
    GrowingChat large(clock, largeChat, appendedEvents, SessionID("chat-large"));
    GrowingChat small(clock, smallChat, appendedEvents, SessionID("chat-small"));
    if (!large.opened || !small.opened) {
        state.SkipWithError("a column never showed its chat at the end");
        return;
    }

    double largeSeconds = 0, smallSeconds = 0, largeUpdate = 0, smallUpdate = 0;
    std::vector<double> largeTimes, smallTimes;
    int n = 0;
    bool largeFirst = true;
    for (auto _ : state) {
        if (!large.canGrow() || !small.canGrow()) {
            state.SkipWithError("more iterations than events to append");
            break;
        }
        std::optional<double> largeTime, smallTime;
        if (largeFirst) {
            largeTime = large.appendOne();
            smallTime = small.appendOne();
        } else {
            smallTime = small.appendOne();
            largeTime = large.appendOne();
        }
        largeFirst = !largeFirst;
        if (!largeTime || !smallTime) {
            state.SkipWithError("a column never drew the appended event");
            break;
        }
        largeSeconds += *largeTime;
        smallSeconds += *smallTime;
        largeTimes.push_back(*largeTime);
        smallTimes.push_back(*smallTime);
        largeUpdate += large.updateAlone();
        smallUpdate += small.updateAlone();
        state.SetIterationTime(*largeTime);
        ++n;
    }
    if (n == 0) return;
    state.counters["column_at_100000_ms"] = msOf(largeSeconds / n);
    state.counters["column_at_1000_ms"] = msOf(smallSeconds / n);
    state.counters["100000_over_1000"] = largeSeconds / smallSeconds;
    // A few appends (a lock note, which changes the lock lines every row is drawn with) draw
    // every row again: the medians show the common append apart from them.
    const double largeMedian = medianOf(largeTimes), smallMedian = medianOf(smallTimes);
    state.counters["median_at_100000_ms"] = msOf(largeMedian);
    state.counters["median_at_1000_ms"] = msOf(smallMedian);
    state.counters["median_100000_over_1000"] = largeMedian / smallMedian;
    state.counters["slowest_at_100000_ms"] = msOf(*std::max_element(largeTimes.begin(), largeTimes.end()));
    state.counters["paint_at_100000_ms"] = msOf(large.paintSeconds / n);
    state.counters["paint_at_1000_ms"] = msOf(small.paintSeconds / n);
    state.counters["update_at_100000_us"] = largeUpdate / n * 1e6;
    state.counters["update_at_1000_us"] = smallUpdate / n * 1e6;
    state.counters["rows_at_100000"] = large.column->transcript()->count();
}

void BM_ResizeTheColumnAt100000Events(benchmark::State& state) {
    ensureApplication();
    HandClock clock;
    ColumnStore store;
    const ChatEvents chat(largeChat, 0);
    std::unique_ptr<SessionDetailView> column = shownColumn(store);
    const std::uint64_t before = column->projectionCache().computations();
    store.open(SessionID("chat-large"), chat.first());
    if (!columnOpened(*column, before, clock)) {
        state.SkipWithError("the column never showed its chat");
        return;
    }
    Frame frame;
    frame.paint(*column);
    // Widths between 560 and 780 px in steps of 3: each one new to the rows for 70 steps.
    constexpr int narrowest = 560, widths = 74, stride = 3;
    double seconds = 0, slowest = 0;
    int n = 0;
    for (auto _ : state) {
        const int width = narrowest + stride * (n % widths);
        const auto start = std::chrono::steady_clock::now();
        column->resize(width, columnHeight);
        QCoreApplication::sendPostedEvents();
        frame.paint(*column);
        const double elapsed = bench::seconds(start);
        seconds += elapsed;
        slowest = std::max(slowest, elapsed);
        state.SetIterationTime(elapsed);
        ++n;
    }
    if (n == 0) return;
    constexpr double frameSeconds = 1.0 / 60.0;
    state.counters["resize_ms"] = msOf(seconds / n);
    state.counters["slowest_ms"] = msOf(slowest);
    state.counters["frames"] = seconds / n / frameSeconds;
    state.counters["rows"] = column->transcript()->count();
}

BENCHMARK(BM_OpenTheColumnAt100000Events)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageStepInTheColumnAt100000Events)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResizeTheColumnAt100000Events)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendToTheColumnAt100000Events)
    ->Iterations(appendedEvents)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
