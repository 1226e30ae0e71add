#pragma once

// The store's state without the store: what a domain service is built over when a test builds it
// alone, with the domains it declares and fakes of them, on an io_context the test runs as its
// main loop. The changes that the store would carry across domains (the open chat, settings with
// side effects, the mesh's peers) are counted, not carried, but for a change of the open chat,
// which goes to the open chat when the test built it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "MainLoopSteps.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

class DomainTestState final : public AppStoreState, public std::enable_shared_from_this<DomainTestState> {
public:
    static std::shared_ptr<DomainTestState> create(boost::asio::io_context& context, SettingsStore& settings,
                                                   Arguments arguments = defaultArguments(),
                                                   LazyBuilders lazy = {}) {
        return std::make_shared<DomainTestState>(makeIOContextMainExecutor(context), settings,
                                                 std::move(arguments), lazy);
    }
    static Arguments defaultArguments() {
        Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        return arguments;
    }
    DomainTestState(std::shared_ptr<MainExecutor> main, SettingsStore& settings, const Arguments& arguments,
                    LazyBuilders& lazy)
        : AppStoreState(std::move(main), settings, arguments, lazy) {}

    std::weak_ptr<AppStoreState> weakState() override { return weak_from_this(); }

    int openSessionChanges = 0;
    int settingChanges = 0;
    int remoteSessionStatusRefreshes = 0;
    // What the store hands a change of the open chat to, when the test built the domain that
    // follows it; counted either way.
    std::function<void(const std::optional<SessionID>& before)> followOpenSession;

private:
    void openSessionIDChanged(const std::optional<SessionID>& before) override {
        ++openSessionChanges;
        if (followOpenSession) followOpenSession(before);
    }
    void settingChanged(Property) override { ++settingChanges; }
    void refreshOpenRemoteSessionStatus() override { ++remoteSessionStatusRefreshes; }
};

// A domain's main loop, settings and state as a test drives them: steps run on the loop until it
// is idle, and an operation's answer. The state is made over `arguments`; a test that needs other
// arguments makes another loop.
class DomainTestLoop {
public:
    explicit DomainTestLoop(AppStoreState::Arguments arguments = DomainTestState::defaultArguments(),
                            AppStoreState::LazyBuilders lazy = {})
        : state(DomainTestState::create(context, settings, std::move(arguments), std::move(lazy))) {}

    // A fresh state over the same loop and settings.
    void rebuild(AppStoreState::Arguments arguments) {
        state = DomainTestState::create(context, settings, std::move(arguments));
    }

    // Runs the loop until nothing is ready to run; a coroutine waiting for an event stays
    // suspended.
    void settle() { settleLoop(context); }
    // What `read` answers on the main thread, where the state may be read.
    template <class F> auto onMainValue(F read) { return valueOnLoop(context, std::move(read)); }
    // Runs `work` on the loop to its end; raises what it raised, and answers what it answered.
    void run(boost::asio::awaitable<void> work) { runOnLoop(context, std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) {
        return resultOnLoop(context, std::move(work));
    }

    boost::asio::io_context context;
    InMemorySettingsStore settings;
    std::shared_ptr<DomainTestState> state;
};

} // namespace morvane::testing
