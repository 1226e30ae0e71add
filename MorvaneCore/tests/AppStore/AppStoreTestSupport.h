#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

// A store on an io_context that the test runs as its main loop. `onMain` runs one step on the
// loop and then lets every turn that step posted run too.
class AppStoreHarness {
public:
    explicit AppStoreHarness(AppStore::Arguments arguments = defaultArguments(),
                             AppStore::LazyBuilders lazy = {})
        : executor(makeIOContextMainExecutor(context)),
          store(AppStore::create(executor, settings, std::move(arguments), std::move(lazy))) {}

    static AppStore::Arguments defaultArguments() {
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        return arguments;
    }

    // A fresh store over the same loop and settings, for starting values read from settings.
    void rebuild(AppStore::Arguments arguments = defaultArguments(), AppStore::LazyBuilders lazy = {}) {
        store = AppStore::create(executor, settings, std::move(arguments), std::move(lazy));
    }

    void onMain(const std::function<void()>& step) {
        boost::asio::post(context, step);
        runPosted();
    }
    // Runs what is queued on the loop now, one turn after another, until it is idle.
    void runPosted() {
        context.restart();
        context.run();
    }
    // Runs exactly the handlers queued so far, counting the turns that ran.
    std::size_t runOneTurn() {
        context.restart();
        return context.poll_one();
    }

    boost::asio::io_context context;
    InMemorySettingsStore settings;
    std::shared_ptr<MainExecutor> executor;
    std::shared_ptr<AppStore> store;
};

} // namespace morvane::testing
