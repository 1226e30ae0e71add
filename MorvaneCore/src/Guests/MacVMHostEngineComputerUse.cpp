// Computer use as the engine serves it: the dispatcher reads the engine's tables through the
// getters it is handed, on the engine's strand, and runs its shell commands through the engine's
// exec channels.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "MacVMHostEngineState.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace macvm_engine {

asio::awaitable<CollectedLines> collectLines(MacVMExecChannel::Lines& stream, std::size_t cap) {
    CollectedLines collected;
    std::size_t count = 0;
    for (;;) {
        std::optional<std::string> line;
        try {
            auto reading = stream.next();
            line = co_await std::move(reading);
        } catch (...) {
            // The streams end without an error; one that fails anyway ends what is read.
            logDroppedError(LogCategory::platform, "macvm: reading a guest command's output failed");
            break;
        }
        if (!line) break;
        if (count >= cap) {
            collected.truncated = true;
            continue;
        }
        if (count > 0) collected.text += '\n';
        collected.text += *line;
        count += line->size() + 1;
    }
    co_return collected;
}

} // namespace macvm_engine

namespace {

asio::awaitable<MacVMGuestCommandOutput> engineComputerUseRun(EnginePtr self, std::string name,
                                                              std::string command, std::size_t stdoutCap) {
    auto opening =
        MacVMHostEngine::Bodies::openExecChannel(self, std::move(name), std::nullopt, {}, std::move(command));
    const std::shared_ptr<MacVMExecChannel> channel = co_await std::move(opening);
    auto out = macvm_engine::collectLines(channel->stdoutLines(), stdoutCap);
    auto err = macvm_engine::collectLines(channel->stderrLines(), macvm_engine::outputCapBytes);
    auto exited = channel->wait();
    auto all = std::move(out) && std::move(err) && std::move(exited);
    auto [stdoutText, stderrText, code] = co_await std::move(all);
    co_return MacVMGuestCommandOutput{std::move(stdoutText.text), stdoutText.truncated,
                                      std::move(stderrText.text), code};
}

asio::awaitable<MacVMComputerResult> engineComputerUsePerform(std::shared_ptr<MacVMComputerUse> dispatcher,
                                                              std::string name, MacVMComputerAction action) {
    auto performing = dispatcher->performComputerAction(std::move(name), std::move(action));
    co_return co_await std::move(performing);
}

} // namespace

asio::awaitable<MacVMComputerResult> MacVMHostEngine::performComputerAction(std::string name,
                                                                            MacVMComputerAction action) {
    const EnginePtr self = shared_from_this();
    MacVMComputerUseDependencies dependencies;
    // The getters run on the strand: the dispatcher runs there, below.
    dependencies.liveGuest = [self](const std::string& guest) -> std::optional<MacVMComputerUseGuest> {
        const auto& live = Bodies::state(*self).live;
        const auto found = live.find(guest);
        if (found == live.end()) return std::nullopt;
        return MacVMComputerUseGuest{found->second.os, Bodies::hasCaptureSurface(*self, guest),
                                     found->second.computerUse};
    };
    dependencies.surfaceHost = [self] { return Bodies::state(*self).surfaceHost; };
    dependencies.agentClient = [self](std::string guest) {
        return Bodies::agentClient(self, std::move(guest), false);
    };
    dependencies.linuxA11yClient = [self](std::string guest) {
        return Bodies::agentClient(self, std::move(guest), true);
    };
    dependencies.discardAgentClient = [self](std::string guest, std::shared_ptr<MacVMAgentClient> client) {
        return Bodies::discardAgentClient(self, std::move(guest), std::move(client));
    };
    dependencies.runCommand = [self](std::string guest, std::string command, std::size_t cap) {
        return engineComputerUseRun(self, std::move(guest), std::move(command), cap);
    };
    auto dispatcher = std::make_shared<MacVMComputerUse>(std::move(dependencies));
    auto hop =
        runOn(strand_, engineComputerUsePerform(std::move(dispatcher), std::move(name), std::move(action)));
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMHostEngine::presentOperatorAssist(std::string name, bool visible) {
    auto finding =
        onEngine(shared_from_this(), [name](MacVMHostEngine& engine) -> std::shared_ptr<MacVMSurfaceHost> {
            const auto& live = Bodies::state(engine).live;
            const bool driven = Bodies::hasCaptureSurface(engine, name) && live.at(name).computerUse;
            return driven ? Bodies::state(engine).surfaceHost : nullptr;
        });
    const std::shared_ptr<MacVMSurfaceHost> host = co_await std::move(finding);
    if (!host) co_return;
    auto presenting = host->presentOperatorAssist(std::move(name), visible);
    co_await std::move(presenting);
}

} // namespace morvane
