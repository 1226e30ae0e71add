#pragma once

// A store of the application's kind for widget tests: on the Qt loop, over SQLite in a folder
// of the test's, its engine and blocking work on pools of their own, and a way to run a piece
// of the store's work there to its end.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane::testing {

// The engine's and the blocking work's pools. They live for the whole program: a store's
// pending waits (its presence publication sleeps for seconds) keep timers of the engine pool in
// coroutine frames that the main loop lets go of only after the test is over.
inline boost::asio::thread_pool& storeEnginePool() {
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}
inline boost::asio::thread_pool& storeBlockingPool() {
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

// Opens `folder`/metadata.sqlite into `database` and makes the store over it, its transcripts
// in `folder`/sessions and its clock stopped at one moment.
inline std::shared_ptr<AppStore> makeQtLoopStore(const std::filesystem::path& folder, SettingsStore& settings,
                                                 std::shared_ptr<SQLiteMetadataStore>& database) {
    ensureQtApplication();
    database = SQLiteMetadataStore::open(folder / "metadata.sqlite");
    std::filesystem::create_directories(folder / "sessions");
    AppStore::Arguments a;
    a.database = database;
    a.transcriptsDir = folder / "sessions";
    a.now = [] { return Date::fromReferenceSeconds(800000000); };
    a.engineExecutor = storeEnginePool().get_executor();
    a.blockingExecutor = storeBlockingPool().get_executor();
    return AppStore::create(qtMainExecutor(), settings, std::move(a));
}

// Runs `work` on the Qt loop to its end; a failure fails the test.
inline void runOnQtLoop(boost::asio::awaitable<void> work) {
    bool done = false;
    boost::asio::co_spawn(qtMainExecutor()->asioExecutor(), std::move(work), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        done = true;
    });
    EXPECT_TRUE(processEventsUntil([&] { return done; }));
}

} // namespace morvane::testing
