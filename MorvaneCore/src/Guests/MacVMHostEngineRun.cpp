// Commands in guests: one exec channel per command, both streams collected within a bound while
// the exit is awaited, and a time-out that kills the guest's process rather than waiting on.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMHostEngineState.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMShellDrain.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Invalid UTF-8 sequences become U+FFFD, so the texts are always valid.
std::string engineRunDecoded(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xe  ? 3
                             : (lead >> 3) == 0x1e ? 4
                                                   : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are no characters.
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            if ((length == 2 && lead < 0xc2) || (length == 3 && lead == 0xe0 && second < 0xa0) ||
                (length == 3 && lead == 0xed && second >= 0xa0) ||
                (length == 4 && lead == 0xf0 && second < 0x90) ||
                (length == 4 && (lead > 0xf4 || (lead == 0xf4 && second >= 0x90))))
                valid = false;
        }
        if (!valid) {
            text += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

struct EngineRunCollected {
    std::string text;
    bool truncated = false;
};

// Reads the stream to its end; keeps lines while fewer than `cap` bytes (each counted with its
// line feed) are kept, so the text may pass the cap by one line. With `tap`, every line also
// goes to the guest's background log, on the engine's strand.
asio::awaitable<EngineRunCollected> engineRunCollect(MacVMExecChannel::Lines& stream, std::size_t cap,
                                                     EnginePtr tap, std::string name,
                                                     MacVMLogLine::Kind kind) {
    EngineRunCollected collected;
    std::size_t count = 0;
    bool first = true;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            auto reading = stream.next();
            chunk = co_await std::move(reading);
        } catch (...) {
            break;
        }
        if (!chunk) break;
        if (tap) MacVMHostEngine::Bodies::appendBackgroundLog(*tap, name, kind, engineRunDecoded(*chunk));
        if (count >= cap) {
            collected.truncated = true;
            continue;
        }
        if (!first) collected.text += '\n';
        first = false;
        collected.text += engineRunDecoded(*chunk);
        count += chunk->size() + 1;
    }
    co_return collected;
}

std::string engineRunWithNote(EngineRunCollected collected, std::size_t cap) {
    if (collected.truncated)
        collected.text += "\n…[output truncated at " + std::to_string(cap / 1024) + " KB]";
    return std::move(collected.text);
}

} // namespace

asio::awaitable<std::shared_ptr<MacVMExecChannel>>
MacVMHostEngine::Bodies::openExecChannel(EnginePtr self, std::string name, std::optional<std::string> workdir,
                                         std::map<std::string, std::string> env, std::string remoteBody) {
    const auto found = state(*self).live.find(name);
    if (found == state(*self).live.end()) throw MacVMError(MacVMError::Kind::notRunning, name);
    const std::string script = remoteScript(workdir, env, remoteBody);
    auto opening = MacVMExecChannel::open(found->second.channel, name, script, self->io_);
    co_return co_await std::move(opening);
}

asio::awaitable<MacVMRunResult> MacVMHostEngine::Bodies::run(EnginePtr self, std::string name,
                                                             std::string command,
                                                             std::optional<std::string> workdir,
                                                             std::map<std::string, std::string> env, bool tap,
                                                             std::optional<std::uint64_t> timeoutNanos) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    auto opening = openExecChannel(self, name, std::move(workdir), std::move(env), command);
    const std::shared_ptr<MacVMExecChannel> channel = co_await std::move(opening);
    if (tap) appendBackgroundLog(*self, name, MacVMLogLine::Kind::command, commandMarker(command));
    const EnginePtr tapping = tap ? self : nullptr;
    constexpr std::size_t cap = macvm_engine::outputCapBytes;
    // The collectors read while the command runs; all three run on the engine's strand.
    auto out = engineRunCollect(channel->stdoutLines(), cap, tapping, name, MacVMLogLine::Kind::stdout);
    auto err = engineRunCollect(channel->stderrLines(), cap, tapping, name, MacVMLogLine::Kind::stderr);
    auto exit = channel->waitOrKill(timeoutNanos);
    auto all = std::move(exit) && std::move(out) && std::move(err);
    auto [code, stdoutText, stderrText] = co_await std::move(all);

    MacVMRunResult result;
    result.stdout = engineRunWithNote(std::move(stdoutText), cap);
    result.stderr = engineRunWithNote(std::move(stderrText), cap);
    if (code) {
        result.exitCode = *code;
        co_return result;
    }
    const std::string note = timeoutNote(timeoutNanos.value_or(0));
    if (tap && timeoutNanos) appendBackgroundLog(*self, name, MacVMLogLine::Kind::stderr, note);
    result.stderr = result.stderr.empty() ? note : result.stderr + "\n" + note;
    result.exitCode = -1;
    co_return result;
}

asio::awaitable<std::vector<JSONValue>> MacVMHostEngine::Bodies::drainShellEvents(EnginePtr self,
                                                                                  std::string name) {
    auto getting = agentClient(self, name, false);
    const std::shared_ptr<MacVMAgentClient> client = co_await std::move(getting);
    if (!client) co_return std::vector<JSONValue>{};
    auto draining = drainMacVMShellEvents(client);
    MacVMShellDrainResult drained = co_await std::move(draining);
    if (drained.discardClient) {
        logNotice(LogCategory::platform, "macvm: draining the shell events of " + name + " failed");
        auto discarding = discardAgentClient(self, name, client);
        co_await std::move(discarding);
    }
    co_return std::move(drained.batches);
}

asio::awaitable<std::shared_ptr<MacVMExecChannel>>
MacVMHostEngine::openExecChannel(std::string name, std::optional<std::string> workdir,
                                 std::map<std::string, std::string> env, std::string remoteBody) {
    auto hop = onStrand(strand_, &Bodies::openExecChannel, shared_from_this(), std::move(name),
                        std::move(workdir), std::move(env), std::move(remoteBody));
    co_return co_await std::move(hop);
}

asio::awaitable<std::shared_ptr<MacVMExecChannel>>
MacVMHostEngine::exec(std::string name, std::optional<std::string> workdir,
                      std::map<std::string, std::string> env, std::vector<std::string> argv) {
    // Each argument one word: nothing in it is split or expanded by the guest's shell.
    std::string body;
    for (const std::string& arg : argv)
        body += (body.empty() ? "" : " ") + shellQuoted(arg);
    auto opening = openExecChannel(std::move(name), std::move(workdir), std::move(env), std::move(body));
    co_return co_await std::move(opening);
}

asio::awaitable<MacVMRunResult> MacVMHostEngine::run(std::string name, std::string command,
                                                     std::optional<std::string> workdir,
                                                     std::map<std::string, std::string> env, bool tap,
                                                     std::optional<std::uint64_t> timeoutNanos) {
    auto hop = onStrand(strand_, &Bodies::run, shared_from_this(), std::move(name), std::move(command),
                        std::move(workdir), std::move(env), tap, timeoutNanos);
    co_return co_await std::move(hop);
}

asio::awaitable<std::vector<JSONValue>> MacVMHostEngine::drainShellEvents(std::string name) {
    auto hop = onStrand(strand_, &Bodies::drainShellEvents, shared_from_this(), std::move(name));
    co_return co_await std::move(hop);
}

} // namespace morvane
