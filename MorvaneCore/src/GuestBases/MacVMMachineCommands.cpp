#include "MorvaneCore/GuestBases/MacVMMachineCommands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t machineCommandCap = 65'536;

struct MachineCommandCollected {
    std::string text;
    bool truncated = false;
};

asio::awaitable<MachineCommandCollected> machineCommandCollect(MacVMExecChannel::Lines& stream) {
    MachineCommandCollected collected;
    std::size_t count = 0;
    for (;;) {
        std::optional<std::string> line;
        try {
            auto reading = stream.next();
            line = co_await std::move(reading);
        } catch (...) {
            break;
        }
        if (!line) break;
        if (count >= machineCommandCap) {
            collected.truncated = true;
            continue;
        }
        if (count > 0) collected.text += '\n';
        collected.text += *line;
        count += line->size() + 1;
    }
    if (collected.truncated)
        collected.text +=
            "\n\xE2\x80\xA6[output truncated at " + std::to_string(machineCommandCap / 1024) + " KB]";
    co_return collected;
}

} // namespace

MacVMMachineCommandEngine::MacVMMachineCommandEngine(std::shared_ptr<const MacVMGuestChannel> channel,
                                                     std::string label, asio::any_io_executor executor)
    : channel_(std::move(channel)), label_(std::move(label)), executor_(std::move(executor)) {}

asio::awaitable<void> MacVMMachineCommandEngine::setEvictionRanker(EvictionRanker) {
    co_return;
}

asio::awaitable<BaseRecipeCheck> MacVMMachineCommandEngine::reprovisionStaleBaseIfNeeded(MacVMBase) {
    co_return BaseRecipeCheck{};
}

asio::awaitable<MacVMRunResult> MacVMMachineCommandEngine::run(std::string, std::string command,
                                                               std::optional<std::string> workdir,
                                                               std::map<std::string, std::string> env, bool,
                                                               std::optional<std::uint64_t> timeoutNanos) {
    const std::string script = MacVMHostEngine::remoteScript(workdir, env, command);
    auto opening = MacVMExecChannel::open(channel_, label_, script, executor_);
    const std::shared_ptr<MacVMExecChannel> channel = co_await std::move(opening);
    auto out = machineCommandCollect(channel->stdoutLines());
    auto err = machineCommandCollect(channel->stderrLines());
    auto exit = channel->waitOrKill(timeoutNanos);
    auto all = std::move(exit) && std::move(out) && std::move(err);
    auto [code, stdoutText, stderrText] = co_await std::move(all);
    MacVMRunResult result{code.value_or(-1), std::move(stdoutText.text), std::move(stderrText.text)};
    if (!code) {
        const std::string note = MacVMHostEngine::timeoutNote(timeoutNanos.value_or(0));
        result.stderr = result.stderr.empty() ? note : result.stderr + "\n" + note;
    }
    co_return result;
}

} // namespace morvane
