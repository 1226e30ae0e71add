// The settings window, offscreen: opening it and switching through its thirteen panes, against
// building the same pane's widgets on their own in a scroll area of the same size. A switch
// costs what its pane costs plus the window's own part (the sidebar's selection, dropping the
// pane left, the window's deferred set-up); the ratio of the two says how large that part is.

#include <QScrollArea>
#include <chrono>
#include <memory>
#include <vector>

#include "AppBenchSupport.h"
#include "BenchStoreSupport.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsWindowRules.h"
#include "Shell/EngineGraph.h"
#include "WidgetBenchSupport.h"

namespace morvane {
namespace {

using SettingsBenchClock = std::chrono::steady_clock;

// The pane's raw value is the index into the table, so the factories must stand in the enum's
// order; a swapped pair would still compile and time the wrong pane. The widget comes back without
// a parent, so the caller has to take ownership of it.
QWidget* buildSettingsPaneAlone(SettingsPane pane, SettingsContext& context) {
    using Factory = QWidget* (*)(SettingsContext&, QWidget*);
    // With fewer entries than settingsPaneCount the rest would be null pointers and the build
    // would still pass; only too many entries fail to compile.
    static constexpr Factory factories[settingsPaneCount] = {
        makeGeneralSettingsTab, makeAppearanceSettingsTab, makeNotificationSettingsTab,
        makeChatSettingsTab,    makeAgentsSettingsTab,     makeIntelligenceSettingsTab,
        makeSandboxSettingsTab, makeMacVMSettingsTab,      makeControlSettingsTab,
        makeGitSettingsTab,     makeRemoteSettingsTab,     makeUsageSettingsTab,
        makeDavevaSettingsTab,
    };
    return factories[rawValue(pane)](context, nullptr);
}

// An engine graph over an empty support folder: what the panes reach through the store.
struct SettingsBenchGraph {
    SettingsBenchGraph() {
        std::filesystem::create_directories(folder.dir / "support");
        graph = EngineGraph::build(makeQtMainExecutor(&context), {folder.dir / "support", &settings});
    }
    // The graph goes first, while the executor's context, the settings and the folder it was built
    // on still exist. The loop is then drained so that work the teardown left there runs before
    // those members are destroyed.
    ~SettingsBenchGraph() {
        graph.reset();
        drainLoop();
    }
    bench::BenchFolder folder{"morvane-bench-settings"};
    QObject context;
    InMemorySettingsStore settings;
    std::unique_ptr<EngineGraph> graph;
};

void BM_SettingsPaneSwitchVersusPaneAlone(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    SettingsBenchGraph engine;
    // The panes' defaults are backed by a store of their own, separate from the settings the graph
    // was built on.
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    SettingsContext context{.store = engine.graph->store(), .defaults = defaults};
    context.secretsDescription = "Secrets: Secret Service";
    context.providerAvailability = engine.graph->providerAvailability();

    std::vector<SettingsPane> order;
    for (const SettingsGroup& group : settingsGroups())
        order.insert(order.end(), group.panes.begin(), group.panes.end());

    double openSeconds = 0;
    double switchSeconds = 0;
    double aloneSeconds = 0;
    std::int64_t switches = 0;
    for (auto _ : state) {
        const SettingsBenchClock::time_point opened = SettingsBenchClock::now();
        auto view = std::make_unique<SettingsView>(context);
        view->show();
        // Drained inside the timing, so set-up the window defers to the loop counts as opening and
        // not as the first switch.
        drainLoop();
        openSeconds += bench::seconds(opened);
        const QSize detailSize = view->paneView()->parentWidget()->size();

        double roundSeconds = 0;
        for (const SettingsPane pane : order) {
            const SettingsBenchClock::time_point start = SettingsBenchClock::now();
            view->select(pane);
            drainLoop();
            roundSeconds += bench::seconds(start);
            ++switches;

            const SettingsBenchClock::time_point alone = SettingsBenchClock::now();
            {
                QScrollArea area;
                area.setWidgetResizable(true);
                area.resize(detailSize);
                area.setWidget(buildSettingsPaneAlone(pane, context));
                area.show();
                drainLoop();
            }
            drainLoop();
            aloneSeconds += bench::seconds(alone);
        }
        switchSeconds += roundSeconds;
        // One iteration is a whole round over the panes, without the opening or the lone builds,
        // while switch_us is per pane: 13 panes over 20 iterations are 260 switches, so 2.6 s in
        // total gives 10,000 us.
        state.SetIterationTime(roundSeconds);
        view.reset();
        drainLoop();
    }
    const double runs = double(state.iterations());
    state.counters["open_ms"] = openSeconds / runs * 1e3;
    state.counters["switch_us"] = switchSeconds / double(switches) * 1e6;
    state.counters["pane_alone_us"] = aloneSeconds / double(switches) * 1e6;
    state.counters["ratio"] = aloneSeconds > 0 ? switchSeconds / aloneSeconds : 0;
}

} // namespace
} // namespace morvane

BENCHMARK(morvane::BM_SettingsPaneSwitchVersusPaneAlone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
