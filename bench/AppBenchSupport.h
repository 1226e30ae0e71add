#pragma once

// What the application's benchmarks share: the offscreen application, a support folder holding
// one project and 1,000 stored chats (a short conversation each), and the two start-ups they
// compare: the whole application to its first painted window with the chats loaded, and the
// same engine graph's store loading the same chats without a window.

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "BenchStoreSupport.h"
#include "Foundation/QtMainExecutor.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/AutoArchivePolicy.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "RootView/RootView.h"
#include "Shell/EngineGraph.h"
#include "Shell/MainWindow.h"
#include "Shell/MorvaneApplication.h"
#include "WidgetBenchSupport.h"

namespace morvane::bench {

inline constexpr int appChatCount = 1000;
inline constexpr int appEventsPerChat = 40;

inline void offscreenApplication() {
    ensureOffscreenWidgetApplication(WidgetStyle::platform);
}

// The support folder, made once per program.
struct AppBenchChats {
    BenchFolder folder{"morvane-bench-app"};
    std::filesystem::path support() const { return folder.dir / "support"; }

    AppBenchChats() {
        std::filesystem::create_directories(support());
        auto database = SQLiteMetadataStore::open(support() / "morvane.sqlite");
        const Project project =
            benchProject("Parser", folder.dir / "repo", Date::fromUnixSeconds(1700000000));
        std::filesystem::create_directories(project.rootPath);
        database->saveProject(project);
        for (int i = 0; i < appChatCount; ++i)
            writeBenchChat(*database, project, support() / "sessions", i, appEventsPerChat, 10,
                           SessionStatus::awaitingInput, project.rootPath);
    }
};

inline AppBenchChats& appBenchChats() {
    static AppBenchChats chats;
    return chats;
}

inline boost::asio::awaitable<void> loadStore(std::shared_ptr<AppStore> store) {
    co_await store->loadProjects();
    co_await store->loadSessions(true);
}

inline boost::asio::awaitable<void> stopChats(EngineGraph* graph) {
    co_await graph->shutDownChats();
}

inline void runOnMain(AppStore& store, boost::asio::awaitable<void> work) {
    bool done = false;
    boost::asio::co_spawn(store.mainExecutor()->asioExecutor(), std::move(work),
                          [&](std::exception_ptr) { done = true; });
    runQtUntil([&] { return done; });
}

// The store alone: the graph built and the chats loaded, then stopped again.
struct StoreOnlyStartup {
    QObject context;
    InMemorySettingsStore settings;
    std::unique_ptr<EngineGraph> graph;

    // Answers the seconds from the graph's construction to the last chat loaded.
    double start() {
        QElapsedTimer timer;
        timer.start();
        graph = EngineGraph::build(makeQtMainExecutor(&context), {appBenchChats().support(), &settings});
        runOnMain(*graph->store(), loadStore(graph->store()));
        return double(timer.nsecsElapsed()) / 1e9;
    }
    ~StoreOnlyStartup() {
        if (!graph) return;
        runOnMain(*graph->store(), stopChats(graph.get()));
        graph.reset();
    }
};

// The application: from its construction to the main window painted after the start-up task
// loaded every chat and the rest of what the first screen shows. The task's probe of the agent
// tools, which the window does not wait for, ends before the application goes.
struct AppStartup {
    InMemorySettingsStore settings;
    std::unique_ptr<MorvaneApplication> app;

    AppStartup() {
        // Left on, the first start-up archives every stored chat (they are long idle), and each
        // later one would paint a sidebar without them.
        settings.set(AutoArchivePolicy::settingsKey, std::int64_t(0));
    }

    double start() {
        QElapsedTimer timer;
        timer.start();
        app = std::make_unique<MorvaneApplication>(
            MorvaneApplication::Options{appBenchChats().support(), &settings});
        app->showMainWindow();
        MainWindow* window = app->mainWindow();
        runQtUntil([&] { return window->firstScreenLoaded(); });
        window->repaint();
        return double(timer.nsecsElapsed()) / 1e9;
    }
    ~AppStartup() {
        if (!app) return;
        MainWindow* window = app->mainWindow();
        runQtUntil([&] { return window->startupTaskFinished(); });
        runOnMain(*app->engine().store(), stopChats(&app->engine()));
        app.reset();
    }
};

} // namespace morvane::bench
