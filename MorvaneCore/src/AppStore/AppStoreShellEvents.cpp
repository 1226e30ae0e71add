#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/CommandLineRedaction.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

using Call = MCPReportRecords::ShellReportCall;

constexpr std::string_view buildRunOriginPrefix = "buildrun:";

// The words of a reported command as the log may show them: tokens and passwords an agent or a
// build passed as arguments are masked before the line leaves the process.
std::string redactedArgv(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    return CommandLineRedaction::commandLine(argv.front(), rest);
}

// The store is looked up again on the main thread, so a store released meanwhile is never
// revived (and never destroyed) on the listener's thread; a report for a store that is gone is
// dropped.
asio::awaitable<void> forwardToStore(std::weak_ptr<AppStore> store, std::weak_ptr<MainExecutor> mainExecutor,
                                     std::string origin, Call call) {
    if (store.expired()) co_return;
    const auto main = mainExecutor.lock();
    if (!main) co_return;
    main->post([store = std::move(store), origin = std::move(origin), call = std::move(call)] {
        if (const auto alive = store.lock()) alive->observeAppScopedShellEvent(origin, call);
    });
}

asio::awaitable<void> installSink(std::shared_ptr<HostShellEventListener> listener,
                                  HostShellEventListener::Sink sink) {
    co_await listener->install(std::move(sink));
}

} // namespace

void AppStore::observeAppScopedShellEvent(const std::string& origin, const Call& call) {
    const std::string label = origin.starts_with(buildRunOriginPrefix) ? "Build & Run" : "App";
    tolmEvents()->record(SessionID(origin), call, TolmEnvironment::app(origin, label), now()());

    const auto* exec = call.kind.as<Call::Kind::Exec>();
    if (!exec) return;
    // The folder comes from the traced process as freely as its words: a line break in it must not
    // start a log line of its own.
    logNotice(LogCategory::commands, "CMDTRACE origin=" + CommandLineRedaction::escapedControls(origin) +
                                         " src=tolm kind=exec argv=" + redactedArgv(exec->argv) +
                                         " cwd=" + CommandLineRedaction::escapedControls(exec->cwd) +
                                         " exit=" + std::to_string(exec->exitCode));
}

void AppStore::startShellEventSink() {
    if (!hostShellEvents_) return;
    HostShellEventListener::Sink sink =
        [store = weak_from_this(), main = std::weak_ptr<MainExecutor>(mainExecutor_)](std::string origin,
                                                                                      Call call) {
            return forwardToStore(store, main, std::move(origin), std::move(call));
        };
    startMainTask([listener = hostShellEvents_, sink = std::move(sink)](TaskHandle) {
        return installSink(listener, sink);
    });
}

} // namespace morvane
