// The model-queue pane and the activity monitor under the offscreen platform, over two real
// request queues on an engine thread whose requests run bodies the test holds and lets go:
// the sections, rows and texts the pane shows, search, expanding, freezing through the
// monitor, and the counts the sidebar's switcher shows.

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "AFMQueueView/AFMActivityMonitor.h"
#include "AFMQueueView/SidebarIntelligencePanel.h"
#include "Foundation/StoreOwned.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/RootView.h"
#include "RootView/SidebarModeSwitcher.h"
#include "RootView/SidebarTopSection.h"
#include "Support/TempDir.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SidebarPane.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::processEventsUntil;
using testing::qtMainExecutor;
using testing::saveViewPNG;
using testing::TempDir;
using P = AFMRequestQueue::Priority;

asio::thread_pool& afmViewPool() {
    static auto* threads = new asio::thread_pool(1);
    return *threads;
}

const Date afmViewBase = Date::fromReferenceSeconds(800'000'000);

// A body the test lets go of; it moves the queues' clock on by `advance` as it ends, so a
// finished request shows how long it ran.
struct Gate {
    std::atomic<bool> open{false};
    double advance = 0;
};

// Two queues on the engine thread with a clock the test moves, the activity monitor over them
// and, for the sidebar's tests, a store and a window state.
struct QueueFixture {
    bool application = (testing::ensureQtApplication(), true);
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(0);
    std::function<Date()> now = [c = clock] { return afmViewBase.addingSeconds(c->load()); };
    ModelRequestQueues queues = ModelRequestQueues::create(afmViewPool().get_executor(), now);
    std::unique_ptr<AFMActivityMonitor> monitor =
        std::make_unique<AFMActivityMonitor>(qtMainExecutor(), queues, now);
    std::vector<std::shared_ptr<Gate>> gates;
    std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
    int started = 0;

    ~QueueFixture() {
        // Every body ends and every request leaves its queue before the queues go.
        for (const auto& gate : gates)
            gate->open = true;
        asio::co_spawn(qtMainExecutor()->asioExecutor(), queues.shared->setFrozen(false), asio::detached);
        asio::co_spawn(qtMainExecutor()->asioExecutor(), queues.sharedCloud->setFrozen(false),
                       asio::detached);
        processEventsUntil([&] { return finished->load() == started; });
        monitor.reset();
    }

    // Queues a request whose body waits for its gate; an open gate runs through at once.
    std::shared_ptr<Gate> enqueue(bool cloud, P priority, std::string label, std::string detail,
                                  std::optional<std::string> sessionTitle = std::nullopt,
                                  std::optional<std::string> result = std::nullopt, bool held = true,
                                  double advance = 0) {
        auto gate = std::make_shared<Gate>();
        gate->open = !held;
        gate->advance = advance;
        gates.push_back(gate);
        std::optional<AFMSessionRef> session;
        if (sessionTitle)
            session = AFMSessionRef{SessionID("chat-" + std::to_string(started)), *sessionTitle};
        AFMRequestQueue& queue = cloud ? *queues.sharedCloud : *queues.shared;
        ++started;
        asio::co_spawn(afmViewPool().get_executor(),
                       queue.run<int>(
                           priority, std::move(label), std::move(detail), std::move(session),
                           [result](const int&) { return result; },
                           [gate, c = clock]() -> asio::awaitable<int> {
                               asio::steady_timer timer(co_await asio::this_coro::executor);
                               while (!gate->open) {
                                   timer.expires_after(std::chrono::milliseconds(2));
                                   co_await timer.async_wait(asio::use_awaitable);
                               }
                               if (gate->advance != 0) c->store(c->load() + gate->advance);
                               co_return 1;
                           }),
                       [f = finished](std::exception_ptr, int) { ++*f; });
        return gate;
    }

    AFMRequestQueue::Snapshot snapshotOf(AFMRequestQueue& queue) {
        std::optional<AFMRequestQueue::Snapshot> out;
        asio::co_spawn(qtMainExecutor()->asioExecutor(), queue.snapshot(),
                       [&](std::exception_ptr, AFMRequestQueue::Snapshot s) { out = std::move(s); });
        processEventsUntil([&] { return out.has_value(); });
        return out.value_or(AFMRequestQueue::Snapshot{});
    }
    bool frozen(AFMRequestQueue& queue) { return snapshotOf(queue).frozen; }
    // Until the local queue shows this many running, waiting and finished requests.
    void settleQueue(AFMRequestQueue& queue, std::size_t running, std::size_t waiting, std::size_t history) {
        processEventsUntil([&] {
            const AFMRequestQueue::Snapshot s = snapshotOf(queue);
            return s.running.size() == running && s.waiting.size() == waiting && s.history.size() == history;
        });
    }

    // Two finished, two running (one in the cloud) and two waiting, the interactive one queued
    // last; then 75 seconds pass.
    void populate() {
        enqueue(false, P::completion, "Chat title",
                "Name this chat from its first message:\nfix the parser crash", "Fix parser crash",
                "Fix parser crash on empty input", false, 125);
        enqueue(false, P::bashSummary, "Bash summary", "", "Fix parser crash", "  \n", false, 0.4);
        settleQueue(*queues.shared, 0, 0, 2);
        enqueue(false, P::turnClassification, "Turn classification",
                "…the crash is fixed and the tests pass. Want me to open a pull request?",
                "Fix parser crash");
        settleQueue(*queues.shared, 1, 0, 2);
        enqueue(true, P::interactive, "Host command reason",
                "Command: make release\nReason: build the artefacts", "Release 2.1");
        enqueue(false, P::background, "To-do triage", "12 open to-dos in project Web", std::nullopt);
        enqueue(false, P::interactive, "", "   ", "Release 2.1");
        settleQueue(*queues.shared, 1, 2, 2);
        clock->store(clock->load() + 75);
    }
};

// A sidebar-wide frame with the switcher over the top section, as the sidebar list stacks them,
// over a store with no chats and a window state holding the monitor.
struct SidebarQueueFixture : QueueFixture {
    TempDir dir{"afm-queue-view"};
    InMemorySettingsStore settings;
    std::shared_ptr<AppStore> store;
    RootViewState state;
    std::unique_ptr<QWidget> frame;
    SidebarModeSwitcher* switcher = nullptr;
    SidebarTopSection* section = nullptr;

    SidebarQueueFixture() {
        std::filesystem::create_directories(dir.path / "sessions");
        AppStore::Arguments a;
        a.database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        a.transcriptsDir = dir.path / "sessions";
        a.now = now;
        a.engineExecutor = afmViewPool().get_executor();
        a.blockingExecutor = afmViewPool().get_executor();
        store = AppStore::create(qtMainExecutor(), settings, std::move(a));
        state.setActivityMonitor(monitor.get());
    }
    ~SidebarQueueFixture() { frame.reset(); }

    void show(bool dark, int height = 900) {
        frame = std::make_unique<QWidget>();
        frame->setFixedWidth(static_cast<int>(RootViewState::sidebarFixedWidth));
        frame->setAutoFillBackground(true);
        frame->setPalette(themePalette(dark));
        auto* column = new QVBoxLayout(frame.get());
        column->setContentsMargins(8, 8, 8, 8);
        switcher = SidebarModeSwitcher::forRootView(store, storeOwned(store, store->fileLocks()), state,
                                                    frame.get());
        column->addWidget(switcher);
        section = new SidebarTopSection(sidebarTopSectionParts(store), state, frame.get());
        column->addWidget(section);
        column->addStretch(1);
        frame->resize(306, height);
        frame->show();
    }
    SidebarIntelligencePanel* panel() const { return section ? section->intelligencePanel() : nullptr; }
    // Until the pane's next poll has answered.
    void repoll() {
        processEventsUntil([&] { return !panel()->fetching(); });
        const int before = panel()->fetches();
        panel()->refresh();
        processEventsUntil([&] { return panel()->fetches() > before && !panel()->fetching(); });
        testing::drainEvents();
    }
};

std::vector<std::string> afmRowIDs(const SidebarIntelligencePanel& panel) {
    std::vector<std::string> out;
    for (const AFMRequestRow* row : panel.rows())
        out.push_back(row->request().traceID());
    return out;
}

TEST(SidebarIntelligencePanel, ListsRunningWaitingAndFinishedRequestsOfBothQueues) {
    SidebarQueueFixture f;
    f.populate();
    f.show(false);
    f.state.setSidebarMode(SidebarMode::intelligence);
    processEventsUntil([&] { return f.panel() && f.panel()->loaded(); });
    SidebarIntelligencePanel* panel = f.panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(f.section->pane()->header()->icon(), "sparkles");
    EXPECT_EQ(f.section->pane()->header()->trailing(), panel->freezeButton());
    EXPECT_EQ(panel->summaryText(), QStringLiteral("2 running · 2 waiting"));
    EXPECT_EQ(f.section->pane()->header()->summary(), panel->summaryText());
    EXPECT_EQ(panel->sectionTitles(), (std::vector<QString>{"RUNNING", "WAITING", "HISTORY"}));
    // Running by start, waiting by priority (the interactive one queued last comes first),
    // history newest first.
    EXPECT_EQ(afmRowIDs(*panel),
              (std::vector<std::string>{"afm:2", "pcc:0", "afm:4", "afm:3", "afm:1", "afm:0"}));

    struct Case {
        std::string id;
        std::string title;
        std::string status;
        std::string badge;
        bool cloud;
    };
    const std::vector<Case> table{
        {"afm:2", "Turn classification", "Running for 1m 15s", "Turn status", false},
        {"pcc:0", "Host command reason", "Running for 1m 15s", "Interactive", true},
        {"afm:4", "AI request", "Waiting 1m 15s · position 1", "Interactive", false},
        {"afm:3", "To-do triage", "Waiting 1m 15s · position 2", "Background", false},
        {"afm:1", "Bash summary", "Completed", "Bash", false},
        {"afm:0", "Chat title", "Completed · ran for 2m 05s", "Completion", false},
    };
    for (const Case& c : table) {
        AFMRequestRow* row = panel->row(c.id);
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(row->titleText().toStdString(), c.title) << c.id;
        EXPECT_EQ(row->statusText().toStdString(), c.status) << c.id;
        EXPECT_EQ(row->badge()->text().toStdString(), c.badge) << c.id;
        EXPECT_EQ(row->showsCloud(), c.cloud) << c.id;
        EXPECT_FALSE(row->isExpanded()) << c.id;
    }
    EXPECT_EQ(panel->row("afm:4")->detailText().toStdString(), "No prompt detail for this request.");
    EXPECT_EQ(panel->row("afm:0")->outputText().toStdString(), "Fix parser crash on empty input");
    // A blank result shows no Output box.
    EXPECT_EQ(panel->row("afm:1")->outputText(), QString());

    // The switcher's queue segment shows the same work.
    EXPECT_EQ(f.monitor->running(), 0) << "the monitor only counts once started";
    f.monitor->start();
    processEventsUntil([&] { return f.switcher->activity().afmWaiting == 2; });
    EXPECT_TRUE(f.switcher->activity().afmActive);
    EXPECT_FALSE(f.switcher->activity().afmFrozen);
    EXPECT_EQ(f.switcher->segment(SidebarMode::intelligence)->toolTip(), "On-device AI queue — 2 waiting");

    // The search narrows the rows; waiting positions count the visible ones.
    f.state.setSearchText("release");
    f.repoll();
    EXPECT_EQ(afmRowIDs(*panel), (std::vector<std::string>{"pcc:0", "afm:4"}));
    EXPECT_EQ(panel->row("afm:4")->statusText().toStdString(), "Waiting 1m 15s · position 1");
    f.state.setSearchText("triage");
    f.repoll();
    EXPECT_EQ(panel->row("afm:3")->statusText().toStdString(), "Waiting 1m 15s · position 1");
    EXPECT_EQ(panel->summaryText(), QStringLiteral("2 running · 2 waiting"))
        << "the summary counts every row";
    f.state.setSearchText("no such work");
    f.repoll();
    EXPECT_TRUE(panel->showsEmptyState());
    EXPECT_EQ(panel->emptySymbol(), "magnifyingglass");
    EXPECT_EQ(panel->emptyTitle(), "No matching work");
    f.state.setSearchText("");
    f.repoll();

    // A row opened while waiting stays open while it runs and after it finished.
    QTest::mouseClick(panel->row("afm:3")->header(), Qt::LeftButton);
    ASSERT_TRUE(panel->row("afm:3")->isExpanded());
    const auto gates = f.gates;
    gates[2]->open = true; // the running turn classification
    gates[5]->open = true; // the interactive request, admitted next
    f.settleQueue(*f.queues.shared, 1, 0, 4);
    f.repoll();
    ASSERT_EQ(panel->row("afm:3")->kind(), AFMRequestRow::Kind::running);
    EXPECT_TRUE(panel->row("afm:3")->isExpanded());
    gates[4]->open = true; // the triage, running now
    f.settleQueue(*f.queues.shared, 0, 0, 5);
    f.repoll();
    ASSERT_EQ(panel->row("afm:3")->kind(), AFMRequestRow::Kind::history);
    EXPECT_TRUE(panel->row("afm:3")->isExpanded());
}

TEST(SidebarIntelligencePanel, FreezingStopsTheQueuesAndTheClocksUntilReleased) {
    SidebarQueueFixture f;
    f.populate();
    f.monitor->start();
    f.show(false);
    f.state.setSidebarMode(SidebarMode::intelligence);
    processEventsUntil([&] { return f.panel() && f.panel()->loaded(); });
    SidebarIntelligencePanel* panel = f.panel();
    ASSERT_TRUE(panel);
    AFMFreezeButton* freeze = panel->freezeButton();
    EXPECT_EQ(freeze->text(), "Freeze");
    EXPECT_EQ(freeze->toolTip(), "Pause processing so you can inspect the queue without it moving");

    QTest::mouseClick(freeze, Qt::LeftButton);
    EXPECT_TRUE(f.monitor->frozen());
    EXPECT_EQ(freeze->text(), "Frozen");
    EXPECT_EQ(freeze->toolTip(), "Resume model processing");
    ASSERT_TRUE(panel->frozenAt());
    processEventsUntil([&] { return f.monitor->freezeSettled(); });
    EXPECT_TRUE(f.frozen(*f.queues.shared));
    EXPECT_TRUE(f.frozen(*f.queues.sharedCloud));
    processEventsUntil(
        [&] { return f.switcher->activity().afmFrozen && f.switcher->activity().afmWaiting == 2; });
    EXPECT_EQ(f.switcher->segment(SidebarMode::intelligence)->toolTip(),
              "On-device AI — queue frozen — 2 held");

    // Time passes, a request comes in: the shown times stand still at the freeze, and the new
    // request's wait counts from after it, as no time at all.
    f.clock->store(f.clock->load() + 30);
    f.enqueue(false, P::background, "Keywords", "Extract keywords", "Fix parser crash");
    f.settleQueue(*f.queues.shared, 1, 3, 2);
    f.repoll();
    EXPECT_EQ(panel->row("afm:2")->statusText().toStdString(), "Running for 1m 15s");
    EXPECT_EQ(panel->row("afm:3")->statusText().toStdString(), "Waiting 1m 15s · position 2");
    EXPECT_EQ(panel->row("afm:5")->statusText().toStdString(), "Waiting · position 3");
    // A frozen queue admits nothing, even when its running request ends.
    f.gates[2]->open = true;
    f.settleQueue(*f.queues.shared, 0, 3, 3);

    QTest::mouseClick(freeze, Qt::LeftButton);
    EXPECT_FALSE(f.monitor->frozen());
    EXPECT_FALSE(panel->frozenAt());
    processEventsUntil([&] { return f.monitor->freezeSettled(); });
    EXPECT_FALSE(f.frozen(*f.queues.sharedCloud));
    // Released, the interactive request is admitted and the clocks show real time again.
    f.settleQueue(*f.queues.shared, 1, 2, 3);
    f.clock->store(f.clock->load() + 5);
    f.repoll();
    EXPECT_EQ(panel->row("afm:4")->kind(), AFMRequestRow::Kind::running);
    EXPECT_EQ(panel->row("afm:3")->statusText().toStdString(), "Waiting 1m 50s · position 1");
    EXPECT_EQ(panel->row("afm:5")->statusText().toStdString(), "Waiting 5s · position 2");
}

TEST(SidebarIntelligencePanel, SpinnerFirstThenTheIdleAndNoMatchStates) {
    QueueFixture f;
    SidebarIntelligencePanel panel(*f.monitor, AppPalette::make(ColorVisionMode::standard, false), f.now);
    EXPECT_TRUE(panel.showsSpinner());
    EXPECT_EQ(panel.summaryText(), "Idle");
    EXPECT_FALSE(panel.loaded());
    panel.resize(290, 300);
    panel.show();
    processEventsUntil([&] { return panel.loaded(); });
    EXPECT_FALSE(panel.showsSpinner());
    struct Case {
        std::string query;
        QString symbol;
        QString title;
    };
    const std::vector<Case> table{
        {"", "sparkles", "Queue is idle"},
        {"   ", "sparkles", "Queue is idle"},
        {"parser", "magnifyingglass", "No matching work"},
    };
    for (const Case& c : table) {
        panel.setQuery(c.query);
        EXPECT_TRUE(panel.showsEmptyState()) << c.query;
        EXPECT_EQ(panel.emptySymbol(), c.symbol) << c.query;
        EXPECT_EQ(panel.emptyTitle(), c.title) << c.query;
    }
    EXPECT_EQ(panel.summaryText(), "Idle");
    panel.setQuery("");
    saveViewPNG(panel, "AFMQueueView/idle");
    // Hidden, the pane stops asking.
    panel.hide();
    EXPECT_FALSE(panel.polling());
}

TEST(SidebarIntelligencePanel, PicturesInBothAppearancesFrozenAndNot) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        SidebarQueueFixture f;
        f.populate();
        f.show(dark);
        f.state.setSidebarMode(SidebarMode::intelligence);
        processEventsUntil([&] { return f.panel() && f.panel()->loaded(); });
        ASSERT_TRUE(f.panel());
        QTest::mouseClick(f.panel()->row("afm:0")->header(), Qt::LeftButton);
        f.monitor->start();
        processEventsUntil([&] { return f.switcher->activity().afmWaiting == 2; });
        // The pane fades in when the mode switches to it.
        testing::processEventsFor(std::chrono::milliseconds(300));
        const std::string look = dark ? "dark" : "light";
        saveViewPNG(*f.frame, "AFMQueueView/queue-" + look);
        saveViewPNG(*f.panel(), "AFMQueueView/queue-" + look + "-content");

        QTest::mouseClick(f.panel()->row("afm:0")->header(), Qt::LeftButton);
        QTest::mouseClick(f.panel()->row("pcc:0")->header(), Qt::LeftButton);
        QTest::mouseClick(f.panel()->freezeButton(), Qt::LeftButton);
        processEventsUntil([&] { return f.switcher->activity().afmFrozen; });
        f.repoll();
        saveViewPNG(*f.frame, "AFMQueueView/queue-frozen-" + look);
    }
}

TEST(AFMActivityMonitor, CountsBothQueuesAndPacesItsPolls) {
    QueueFixture f;
    AFMActivityMonitor& monitor = *f.monitor;
    int notified = 0;
    TrackedReader reader(qtMainExecutor(), [&] {
        (void)monitor.running();
        (void)monitor.waiting();
        (void)monitor.frozen();
        ++notified;
    });
    monitor.start();
    processEventsUntil([&] { return monitor.polls() == 1 && monitor.pollScheduled(); });
    EXPECT_EQ(monitor.running(), 0);
    EXPECT_EQ(monitor.waiting(), 0);
    EXPECT_FALSE(monitor.hasActivity());
    EXPECT_EQ(monitor.pauseMilliseconds(), 1500);
    EXPECT_EQ(notified, 1) << "a quiet poll wakes no reader";

    // Frozen by the user with nothing queued: activity to show, and the fast pace.
    monitor.setFrozen(true);
    monitor.setFrozen(true);
    testing::drainEvents();
    EXPECT_EQ(notified, 2) << "the same command again notifies no one";
    EXPECT_TRUE(monitor.hasActivity());
    EXPECT_EQ(monitor.pauseMilliseconds(), 400);
    processEventsUntil([&] { return monitor.freezeSettled(); });
    EXPECT_TRUE(f.frozen(*f.queues.shared));
    EXPECT_TRUE(f.frozen(*f.queues.sharedCloud));
    // The last command wins however quickly they follow each other.
    monitor.setFrozen(false);
    monitor.setFrozen(true);
    monitor.setFrozen(false);
    processEventsUntil([&] { return monitor.freezeSettled(); });
    EXPECT_FALSE(f.frozen(*f.queues.shared));
    EXPECT_FALSE(f.frozen(*f.queues.sharedCloud));

    // One waiting locally (its queue frozen directly, which the monitor's flag does not show)
    // and one running in the cloud.
    bool done = false;
    asio::co_spawn(qtMainExecutor()->asioExecutor(), f.queues.shared->setFrozen(true),
                   [&](std::exception_ptr) { done = true; });
    processEventsUntil([&] { return done; });
    f.enqueue(false, P::background, "To-do triage", "");
    f.enqueue(true, P::interactive, "Chat title", "");
    processEventsUntil([&] { return monitor.running() == 1 && monitor.waiting() == 1; });
    EXPECT_FALSE(monitor.frozen());
    EXPECT_TRUE(monitor.hasActivity());
    EXPECT_EQ(monitor.pauseMilliseconds(), 400);

    // The waiting one starts: the counts follow within a pause.
    done = false;
    asio::co_spawn(qtMainExecutor()->asioExecutor(), f.queues.shared->setFrozen(false),
                   [&](std::exception_ptr) { done = true; });
    processEventsUntil([&] { return done; });
    processEventsUntil([&] { return monitor.running() == 2 && monitor.waiting() == 0; });
    EXPECT_EQ(monitor.running(), 2);

    // Stopped, it polls no more.
    monitor.stop();
    EXPECT_FALSE(monitor.pollScheduled());
    const int polls = monitor.polls();
    testing::processEventsFor(std::chrono::milliseconds(450));
    EXPECT_EQ(monitor.polls(), polls);
}

} // namespace
} // namespace morvane
