#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "AppStoreTestSupport.h"
#include "Support/ManualClock.h"

namespace morvane::testing {

// A store whose waits run on a hand-driven clock, over the settings the test chooses (in memory
// unless it passes its own, which must outlive the harness). Its loop is polled, never run: a
// pending sleep would keep a running loop busy for ever.
class StartupHarness {
public:
    explicit StartupHarness(AppStore::Arguments arguments = AppStoreHarness::defaultArguments(),
                            SettingsStore* userDefaults = nullptr)
        : executor(makeIOContextMainExecutor(context)),
          clock(std::make_shared<ManualClock>(context.get_executor())),
          defaults(userDefaults ? *userDefaults : inMemory) {
        arguments.monotonicClock = clock;
        store = AppStore::create(executor, defaults, std::move(arguments));
    }

    // Runs every handler that is ready, and those they make ready, until none is left.
    void drain() {
        for (;;) {
            context.restart();
            if (context.poll() == 0) return;
        }
    }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(context, step);
        drain();
    }
    template <class F> auto onMainResult(F read) {
        std::optional<std::decay_t<decltype(read(std::declval<AppStore&>()))>> result;
        onMain([&] { result.emplace(read(*store)); });
        return std::move(*result);
    }
    // Starts one of the store's operations on the main thread and drains the loop; true when
    // the operation has ended by then.
    bool await(boost::asio::awaitable<void> operation) {
        auto ended = std::make_shared<bool>(false);
        boost::asio::co_spawn(context, std::move(operation), [ended](std::exception_ptr error) {
            *ended = true;
            if (error) std::rethrow_exception(error);
        });
        drain();
        return *ended;
    }
    void advance(std::uint64_t nanos) {
        clock->advance(nanos);
        drain();
    }

    boost::asio::io_context context;
    std::shared_ptr<MainExecutor> executor;
    std::shared_ptr<ManualClock> clock;
    InMemorySettingsStore inMemory;
    SettingsStore& defaults;
    std::shared_ptr<AppStore> store;
};

} // namespace morvane::testing
