// The control pane's list of the shared containers under the offscreen platform, over a store
// whose container manager is a fake that reports what the test sets.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ControlPane/ControlContainersList.h"
#include "ControlPane/ControlPaneRows.h"
#include "ControlPane/SidebarControlPanel.h"
#include "Foundation/StoreOwned.h"
#include "MorvaneAppRules/ControlContainerRows.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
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

asio::thread_pool& controlPanePool() {
    static auto* threads = new asio::thread_pool(1);
    return *threads;
}

class IdleEngine final : public ContainerEngine {
public:
    asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override {
        co_return ImageUpdateStatus::idle();
    }
    asio::awaitable<void> adjustBalloons(std::int64_t) override { co_return; }
};

// Answers the control panel's questions with what the test set.
class ReportingManager final : public ContainerManager {
public:
    std::shared_ptr<ContainerEngine> engine() override { return engine_; }
    asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override { co_return std::nullopt; }
    asio::awaitable<void> teardownShared() override { co_return; }
    asio::awaitable<void> recreateShared() override { co_return; }
    asio::awaitable<void> restartShared() override { co_return; }
    asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() override {
        co_return std::vector<AgentCLIUpdateResult>{};
    }
    asio::awaitable<ControlContainerStatus> controlContainerStatus() override {
        ControlContainerStatus status;
        for (const auto& entry : entries) {
            status.exists = true;
            status.running = status.running || entry.running;
        }
        co_return status;
    }
    asio::awaitable<std::vector<SharedControlContainer>> controlContainers() override { co_return entries; }
    asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage() override {
        co_return usage;
    }

    std::vector<SharedControlContainer> entries;
    std::optional<ContainerResourceSample> usage;

private:
    std::shared_ptr<ContainerEngine> engine_ = std::make_shared<IdleEngine>();
};

struct ControlPaneFixture {
    // Before any widget.
    bool application = (testing::ensureQtApplication(), true);
    TempDir dir{"control-pane"};
    InMemorySettingsStore settings;
    std::shared_ptr<ReportingManager> manager = std::make_shared<ReportingManager>();
    std::shared_ptr<AppStore> store;
    RootViewState state;
    QWidget frame;
    SidebarTopSection* section = nullptr;

    ControlPaneFixture() {
        std::filesystem::create_directories(dir.path / "sessions");
        AppStore::Arguments a;
        a.database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        a.transcriptsDir = dir.path / "sessions";
        a.now = [] { return Date::fromReferenceSeconds(800'000'000); };
        a.engineExecutor = controlPanePool().get_executor();
        a.blockingExecutor = controlPanePool().get_executor();
        a.containerManager = manager;
        store = AppStore::create(qtMainExecutor(), settings, std::move(a));

        frame.setFixedWidth(static_cast<int>(RootViewState::sidebarFixedWidth));
        frame.setAutoFillBackground(true);
        frame.setPalette(themePalette(false));
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(8, 8, 8, 8);
        column->addWidget(
            SidebarModeSwitcher::forRootView(store, storeOwned(store, store->fileLocks()), state, &frame));
        section = new SidebarTopSection(sidebarTopSectionParts(store), state, &frame);
        column->addWidget(section);
        column->addStretch(1);
        frame.resize(306, 560);
        frame.show();
        state.setSidebarMode(SidebarMode::control);
        settle();
    }
    void settle() {
        processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    std::vector<std::string> rowNames() const {
        std::vector<std::string> names;
        if (!section->controlContainers()) return names;
        for (const auto& row : section->controlContainers()->content().rows)
            names.push_back(row.title + " " + row.detail + " " + row.state);
        return names;
    }
};

using ControlContainerRows::Row;

TEST(ControlContainerRows, ListsWhatTheManagerReportsOrSaysWhyNothing) {
    using ControlPaneRules::Tint;
    ControlContainerInfo off;
    const auto offContent = ControlContainerRows::content(off);
    EXPECT_EQ(offContent.rows,
              (std::vector<Row>{{"Control container", "", "Service off", false, Tint::secondary}}))
        << "a switched-off service lists no container";
    EXPECT_EQ(offContent.note,
              "Morvane Control needs the container service. Enable it in Settings \u2192 Sandbox.");
    EXPECT_EQ(offContent.usage, std::nullopt);

    ControlContainerInfo some;
    some.serviceEnabled = true;
    some.running = true;
    some.entries = {{"Shared", "morvane-control-canary", false},
                    {"Codex", "morvane-control-noodle-canary", true}};
    some.usage = ContainerResourceSample{
        .memoryUsedBytes = 3ull << 29, .memoryTotalBytes = 16ull << 30, .cpuPercent = 12.4};
    const auto content = ControlContainerRows::content(some);
    EXPECT_EQ(content.heading, "Container");
    EXPECT_EQ(content.rows,
              (std::vector<Row>{{"Shared", "morvane-control-canary", "Stopped", false, Tint::attention},
                                {"Codex", "morvane-control-noodle-canary", "Running", true, Tint::success}}));
    EXPECT_EQ(content.usage, "CPU 12% \u00b7 Memory 1.5 of 16 GB");
    EXPECT_EQ(content.note, std::nullopt);
    // A sample kept from before the container stopped is not shown.
    some.running = false;
    EXPECT_EQ(ControlContainerRows::content(some).usage, std::nullopt);
}

// The one row standing for the control container while the manager lists none, and the
// container-wide count of active chats on every running entry.
TEST(ControlContainerRows, SummaryRowAndEntryStatesFollowTheService) {
    using ControlPaneRules::Tint;
    const struct {
        const char* what;
        bool enabled, running, exists;
        std::int64_t active;
        std::vector<ControlContainerEntry> entries;
        std::vector<Row> rows;
    } cases[] = {
        {"off, even when running",
         false,
         true,
         true,
         3,
         {},
         {{"Control container", "", "Service off", false, Tint::secondary}}},
        {"not created",
         true,
         false,
         false,
         0,
         {},
         {{"Control container", "", "Not created", false, Tint::secondary}}},
        {"stopped", true, false, true, 0, {}, {{"Control container", "", "Stopped", false, Tint::attention}}},
        {"running, idle",
         true,
         true,
         true,
         0,
         {},
         {{"Control container", "", "Running", true, Tint::success}}},
        {"running, one chat",
         true,
         true,
         true,
         1,
         {},
         {{"Control container", "", "1 active", true, Tint::success}}},
        {"entries share the count",
         true,
         true,
         true,
         2,
         {{"Claude", "a", true}, {"Codex", "b", true}, {"Grok", "c", false}},
         {{"Claude", "a", "2 active", true, Tint::success},
          {"Codex", "b", "2 active", true, Tint::success},
          {"Grok", "c", "Stopped", false, Tint::attention}}},
    };
    for (const auto& c : cases) {
        ControlContainerInfo info;
        info.serviceEnabled = c.enabled;
        info.running = c.running;
        info.exists = c.exists;
        info.activeSessions = c.active;
        info.entries = c.entries;
        const auto content = ControlContainerRows::content(info);
        EXPECT_EQ(content.rows, c.rows) << c.what;
        EXPECT_EQ(content.note.has_value(), !c.enabled) << c.what;
    }
}

TEST(ControlContainerRows, UsageLineEdges) {
    const struct {
        ContainerResourceSample sample;
        const char* line;
    } cases[] = {
        {{.memoryUsedBytes = 0, .memoryTotalBytes = 0, .cpuPercent = 0}, "CPU 0%"}, // total unknown
        {{.memoryUsedBytes = 1ull << 30, .memoryTotalBytes = 4ull << 30, .cpuPercent = 99.6},
         "CPU 100% \u00b7 Memory 1.0 of 4.0 GB"},
        {{.memoryUsedBytes = 0, .memoryTotalBytes = 12ull << 30, .cpuPercent = -3},
         "CPU 0% \u00b7 Memory 0.0 of 12 GB"},
        {{.memoryUsedBytes = 0, .memoryTotalBytes = 1ull << 30, .cpuPercent = std::nan("")},
         "CPU 0% \u00b7 Memory 0.0 of 1.0 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlContainerRows::usageLine(c.sample), c.line);
}

TEST(ControlContainersPane, ShowsTheSharedContainersWithTheirStateAndUsage) {
    ControlPaneFixture f;
    ASSERT_EQ(f.section->shownMode(), SidebarMode::control);
    ASSERT_TRUE(f.section->controlContainers());
    // The service is off until the settings switch it on.
    EXPECT_EQ(f.section->controlContainers()->content().note,
              "Morvane Control needs the container service. Enable it in Settings \u2192 Sandbox.");
    saveViewPNG(f.frame, "ControlContainersPane/off");

    ContainerServiceSettings::enableService(f.settings);
    f.manager->entries = {{"Shared", "morvane-control-canary", false},
                          {"Codex", "morvane-control-noodle-canary", true}};
    f.manager->usage = ContainerResourceSample{
        .memoryUsedBytes = 3ull << 29, .memoryTotalBytes = 8ull << 30, .cpuPercent = 7};
    // Showing the pane again asks at once (the poll asks every few seconds meanwhile); the usage
    // is sampled in the background and comes with the answer after.
    for (int shown = 0; shown < 5 && !f.section->controlContainers()->content().usage; ++shown) {
        f.state.setSidebarMode(SidebarMode::recents);
        f.settle();
        f.state.setSidebarMode(SidebarMode::control);
        f.settle();
    }
    EXPECT_EQ(f.rowNames(), (std::vector<std::string>{"Shared morvane-control-canary Stopped",
                                                      "Codex morvane-control-noodle-canary Running"}));
    EXPECT_EQ(f.section->controlContainers()->content().usage, "CPU 7% \u00b7 Memory 1.5 of 8.0 GB");
    // The usage shows once, as the pane's two meters (which say it to a screen reader), and not
    // again as a line of the list.
    for (const QLabel* label : f.section->controlContainers()->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("CPU"))) << label->text().toStdString();
    const auto meters = f.section->controlPanel()->findChildren<ResourceMeter*>();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0]->valueText(), QStringLiteral("7%"));
    EXPECT_EQ(meters[1]->valueText(), QStringLiteral("19%"));
    const auto* block = f.section->controlPanel()->findChild<QWidget*>(QStringLiteral("containerMeters"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->accessibleName(), QStringLiteral("CPU 7% \u00b7 Memory 1.5 of 8.0 GB"));
    // The list is the control pane's own, above its guests, locks and commands.
    ASSERT_TRUE(f.section->controlPanel());
    EXPECT_EQ(f.section->controlPanel()->containers(), f.section->controlContainers());
    f.settle();
    saveViewPNG(f.frame, "ControlContainersPane/listed");

    // Leaving the pane stops the poll with it.
    f.state.setSidebarMode(SidebarMode::recents);
    f.settle();
    EXPECT_EQ(f.section->controlContainers(), nullptr);
}

} // namespace
} // namespace morvane
