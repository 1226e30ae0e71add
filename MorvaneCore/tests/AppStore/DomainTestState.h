#pragma once

// The store's state without the store: what a domain service is built over when a test builds it
// alone, with the domains it declares and fakes of them, on an io_context the test runs as its
// main loop. The changes that the store would carry across domains (the open chat, settings with
// side effects, the mesh's peers) are counted, not carried.

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

class DomainTestState final : public AppStoreState, public std::enable_shared_from_this<DomainTestState> {
public:
    static std::shared_ptr<DomainTestState> create(boost::asio::io_context& context, SettingsStore& settings,
                                                   Arguments arguments = defaultArguments()) {
        LazyBuilders lazy;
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

private:
    void openSessionIDChanged(const std::optional<SessionID>&) override { ++openSessionChanges; }
    void settingChanged(Property) override { ++settingChanges; }
    void refreshOpenRemoteSessionStatus() override { ++remoteSessionStatusRefreshes; }
};

} // namespace morvane::testing
