// The sidebar's list over a large store, offscreen, against what a plain approach costs. Both
// timings of a pair come from one run, interleaved, and are printed with their ratio.
//
// - One chat's status changes in a 5,000-chat, 100-project sidebar: the diff of the new rows
//   against the shown ones, its one change and the events processed until the list is painted,
//   against a reset of the same model to the same rows, with the same view, until painted.
//   Goal: at most 0.25 times. Also reported: the rows the diff signalled.
// - Typing "fix parser" into the search field over 5,000 chats and 1,000 to-dos: each keystroke
//   from the field's change to the painted list, the loop run until it has nothing left to do, against a
//   plain `std::string::find` scan of the same tokens over the rows' joined, lower-cased texts. The list
//   paints as the window does, what changed and once. Goals: the median at most 10 times, the slowest at most
//   50 times.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../MorvaneCore/tests/AppStore/AppStoreSidebarDispatchTestAccess.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneAppRules/SidebarListRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "RootView/RootView.h"
#include "RootView/SidebarList.h"
#include "RootView/SidebarListModel.h"
#include "WidgetBenchSupport.h"
#include "Widgets/SearchField.h"

namespace morvane {
namespace {

constexpr int chatCount = 5000;
constexpr int projectCount = 100;
constexpr int todoCount = 1000;

const std::vector<std::string>& words() {
    static const std::vector<std::string> list{"fix",    "parser", "client",   "release", "notes",  "import",
                                               "export", "cache",  "retry",    "build",   "tests",  "flaky",
                                               "lexer",  "tokens", "update",   "docs",    "render", "sidebar",
                                               "search", "query",  "database", "migrate", "schema", "network",
                                               "socket", "timer",  "memory",   "leak",    "crash",  "report"};
    return list;
}

std::string sentence(std::mt19937& random, int length) {
    std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (!out.empty()) out += ' ';
        std::string word = words()[pick(random)];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out += word;
    }
    return out;
}

// A store holding the projects, chats and to-dos, and the list shown over it.
struct SidebarBench {
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    RootViewState state;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SidebarList> list;
    Frame frame;

    explicit SidebarBench(bool withTodos) {
        ensureOffscreenWidgetApplication(WidgetStyle::fusion);
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        store =
            AppStore::create(makeQtMainExecutor(QApplication::instance()), settings, std::move(arguments));
        std::mt19937 random(7);
        std::vector<Project> projects;
        for (int p = 0; p < projectCount; ++p) {
            Project project;
            project.id = ProjectID("project-" + std::to_string(p));
            project.name = "Project " + std::to_string(p);
            project.rootPath = "/src/" + project.id.rawValue();
            project.defaultBranch = GitRef("main");
            projects.push_back(project);
        }
        AppStoreSidebarDispatchTestAccess::showProjects(*store, projects);
        std::vector<SessionSummary> summaries;
        for (int i = 0; i < chatCount; ++i) {
            SessionSummary s;
            s.id = SessionID("chat-" + std::to_string(i));
            s.projectID = projects[static_cast<std::size_t>(i % projectCount)].id;
            s.title = sentence(random, 4);
            s.status = SessionStatus::awaitingInput;
            s.createdAt = s.updatedAt = Date::fromReferenceSeconds(700000000 + i);
            summaries.push_back(std::move(s));
        }
        store->setSummaries(summaries);
        if (withTodos) {
            std::vector<Todo> todos;
            for (int i = 0; i < todoCount; ++i) {
                Todo t;
                t.id = TodoID("todo-" + std::to_string(i));
                t.text = sentence(random, 6);
                t.updatedAt = Date::fromReferenceSeconds(700000000 + i);
                todos.push_back(std::move(t));
            }
            store->todoList().stateForTesting().setTodos(todos);
        }
        list = std::make_unique<SidebarList>(sidebarListParts(store), state, defaults);
        list->resize(306, 800);
        list->show();
        drainLoop();
        frame.paint(*list);
    }
    ~SidebarBench() {
        list.reset();
        drainLoop();
    }
};

void BM_SidebarStatusChangeVersusReset(benchmark::State& state) {
    SidebarBench bench(false);
    SidebarListModel& model = *bench.list->model();
    int signalled = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) { signalled += b.row() - a.row() + 1; });
    std::mt19937 random(11);
    // Chats among the first rows, which are on screen, so that the change is painted too.
    std::vector<std::size_t> shownChats;
    for (std::size_t i = 0; i < std::min<std::size_t>(model.rows().size(), 30); ++i)
        if (model.rows()[i].kind == SidebarRowKind::chat) shownChats.push_back(i);
    std::uniform_int_distribution<std::size_t> pick(0, shownChats.size() - 1);
    double diffSeconds = 0, resetSeconds = 0;
    int n = 0, signals = 0;
    // The changed chats the rows point to, kept while they are shown.
    std::deque<SessionSummary> changedChats;
    for (auto _ : state) {
        // The rows as the list derives them after one chat's status changed, made outside both
        // timings so that both apply the same rows.
        std::vector<SidebarRow> rows = model.rows();
        SidebarRow& row = rows[shownChats[pick(random)]];
        SessionSummary& changed = changedChats.emplace_back(*row.session);
        changed.status =
            changed.status == SessionStatus::running ? SessionStatus::awaitingInput : SessionStatus::running;
        row.session = &changed;
        // Numbered anew, as the list numbers a chat whose contents changed.
        row.version = (row.version & ~std::uint64_t(0xffffffff)) | (0x80000000u + changedChats.size());
        std::vector<SidebarRow> same = rows;

        signalled = 0;
        const auto diffStart = std::chrono::steady_clock::now();
        model.apply(std::move(rows));
        drainLoop();
        bench.frame.paint(*bench.list);
        const double diffTime = bench::seconds(diffStart);
        signals += signalled;

        const auto resetStart = std::chrono::steady_clock::now();
        model.resetTo(std::move(same));
        drainLoop();
        bench.frame.paint(*bench.list);
        const double resetTime = bench::seconds(resetStart);
        // What the reset left to the loop (the deletion of the row widgets it dropped) is the
        // reset's, not the next change's.
        drainLoop();

        diffSeconds += diffTime;
        resetSeconds += resetTime;
        state.SetIterationTime(diffTime);
        ++n;
    }
    if (n == 0) return;
    state.counters["diff_ms"] = diffSeconds / n * 1e3;
    state.counters["reset_ms"] = resetSeconds / n * 1e3;
    state.counters["ratio"] = diffSeconds / resetSeconds;
    state.counters["rows_signalled"] = double(signals) / n;
    state.counters["rows"] = double(model.rowCount());
}

// The texts a plain search would scan: every chat's title and project name, every to-do's
// text, lower-cased and joined once beforehand.
std::vector<std::string> plainTexts(const SidebarBench& bench) {
    std::map<ProjectID, std::string> names;
    for (const auto& project : bench.store->projects())
        names.emplace(project.id, project.name);
    std::vector<std::string> texts;
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& s : bench.store->summaries())
        texts.push_back(lower(s.title + " " + names[s.projectID]));
    for (const auto& t : bench.store->todoList().todos())
        texts.push_back(lower(t.text));
    return texts;
}

std::size_t plainScan(const std::vector<std::string>& texts, const std::vector<std::string>& tokens) {
    std::size_t matches = 0;
    for (const auto& text : texts) {
        bool all = true;
        for (const auto& token : tokens)
            if (text.find(token) == std::string::npos) {
                all = false;
                break;
            }
        matches += all ? 1 : 0;
    }
    return matches;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

void BM_SidebarTypingVersusPlainScan(benchmark::State& state) {
    SidebarBench bench(true);
    SearchField* field = bench.list->searchField();
    if (!field) {
        state.SkipWithError("the list shows no search field");
        return;
    }
    // A keystroke is timed until the shown list has repainted what changed, as the window
    // repaints it: through its backing store, once, within the loop's turn. Rendering the whole
    // list again besides would time a second frame no user waits for.
    PaintCounter counter;
    bench.list->view()->viewport()->installEventFilter(&counter);
    int unpainted = 0;
    const std::vector<std::string> texts = plainTexts(bench);
    const std::string typed = "fix parser";
    std::vector<double> ours, plain;
    for (auto _ : state) {
        QTest::mouseClick(field->clearButton(), Qt::LeftButton);
        drainLoop();
        double iteration = 0;
        for (std::size_t i = 0; i < typed.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            counter.paints = 0;
            QTest::keyClick(field->lineEdit(), typed[i]);
            drainUntilIdle();
            const double time = bench::seconds(start);
            if (counter.paints == 0) ++unpainted;
            ours.push_back(time);
            iteration += time;

            const auto scanStart = std::chrono::steady_clock::now();
            const SearchQuery query(typed.substr(0, i + 1));
            benchmark::DoNotOptimize(plainScan(texts, query.tokens));
            plain.push_back(bench::seconds(scanStart));
        }
        state.SetIterationTime(iteration);
    }
    if (ours.empty()) return;
    if (unpainted > 0) {
        state.SkipWithError("a keystroke left the list unpainted within the loop's turn");
        return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double oursMedian = median(ours), plainMedian = median(plain);
    const double oursMax = *std::max_element(ours.begin(), ours.end());
    const double plainMax = *std::max_element(plain.begin(), plain.end());
    state.counters["keystroke_median_us"] = oursMedian * 1e6;
    state.counters["keystroke_slowest_us"] = oursMax * 1e6;
    // The very first keystroke apart: what the list builds lazily on its first search.
    state.counters["keystroke_first_us"] = ours.front() * 1e6;
    // Which keystroke of the typed text it was (0 the first letter).
    state.counters["keystroke_slowest_at"] =
        double(std::size_t(std::max_element(ours.begin(), ours.end()) - ours.begin()) % typed.size());
    state.counters["keystroke_slowest_after_first_us"] =
        *std::max_element(ours.begin() + 1, ours.end()) * 1e6;
    state.counters["scan_median_us"] = plainMedian * 1e6;
    state.counters["scan_slowest_us"] = plainMax * 1e6;
    state.counters["median_ratio"] = oursMedian / plainMedian;
    state.counters["slowest_ratio"] = oursMax / plainMax;
    state.counters["rows_after"] = double(bench.list->model()->rowCount());
    // Each keystroke's own median, to see which of them the median falls on.
    for (std::size_t k = 0; k < typed.size(); ++k) {
        std::vector<double> at;
        for (std::size_t i = k; i < ours.size(); i += typed.size())
            at.push_back(ours[i]);
        state.counters["key" + std::to_string(k) + "_us"] = median(at) * 1e6;
    }
}

BENCHMARK(BM_SidebarStatusChangeVersusReset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SidebarTypingVersusPlainScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
} // namespace morvane
