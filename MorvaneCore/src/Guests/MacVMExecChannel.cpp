#include "MorvaneCore/Guests/MacVMExecChannel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/Uptime.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

template class EventChannel<std::string>;

namespace asio = boost::asio;

namespace {

constexpr std::size_t execChannelReadChunk = 262'144;
constexpr std::string_view execChannelSpawnFailedText = "the guest could not run the command";
constexpr std::string_view execChannelInputClosedText = "the command's standard input is closed";

// One input handed to the channel, and whoever waits for it to go out. Touched on the strand
// only, but for `done`.
struct ExecChannelTicket {
    OneShotEvent done;
    bool sent = false;
    // The waiter gave up (its deadline passed): what of the input is not sent yet never is.
    bool abandoned = false;
};

struct ExecChannelInput {
    std::string bytes;
    std::size_t offset = 0;
    bool endOfInput = false;
    std::shared_ptr<ExecChannelTicket> ticket;
};

void execChannelSettle(const std::shared_ptr<ExecChannelTicket>& ticket, bool sent) {
    if (!ticket || ticket->done.isSet()) return;
    ticket->sent = sent;
    ticket->done.set();
}

constexpr std::array<std::int8_t, 256> execChannelBase64Values() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

// The 12 bits of every pair of base64 characters, 0xFFFF for a pair that is not two of them,
// indexed by the first character plus the second times 256: two lookups decode three bytes.
const std::array<std::uint16_t, 65536>& execChannelBase64Pairs() {
    static const auto pairs = [] {
        constexpr auto values = execChannelBase64Values();
        std::array<std::uint16_t, 65536> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            const int first = values[i & 0xFF], second = values[i >> 8];
            table[i] = first < 0 || second < 0 ? 0xFFFF : static_cast<std::uint16_t>(first << 6 | second);
        }
        return table;
    }();
    return pairs;
}

// Standard base64 with padding, decoded onto the end of `out`; false (and `out` as it was) for
// anything else, by the same rules as base64::decode. Output frames carry nearly every byte of
// a command's output, so they are decoded in place rather than through a vector of their own.
bool execChannelDecodeBase64(std::string_view text, std::string& out) {
    static constexpr auto values = execChannelBase64Values();
    const auto& pairs = execChannelBase64Pairs();
    if (text.size() % 4 != 0) return false;
    const std::size_t groups = text.size() / 4;
    const std::size_t padding = text.empty() || text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t before = out.size();
    out.resize(before + groups * 3);
    auto* to = reinterpret_cast<unsigned char*>(out.data() + before);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // The groups before a padded last one, checked once for all.
    const std::size_t plain = padding ? groups - 1 : groups;
    unsigned invalid = 0;
    for (std::size_t group = 0; group < plain; ++group, in += 4, to += 3) {
        const unsigned high = pairs[in[0] | in[1] << 8], low = pairs[in[2] | in[3] << 8];
        invalid |= high | low;
        const unsigned quad = high << 12 | low;
        to[0] = static_cast<unsigned char>(quad >> 16);
        to[1] = static_cast<unsigned char>(quad >> 8);
        to[2] = static_cast<unsigned char>(quad);
    }
    if (padding) {
        const int a = values[in[0]], b = values[in[1]], c = padding == 2 ? 0 : values[in[2]];
        if ((a | b | c) < 0) invalid = 0xFFFF;
        const unsigned quad = unsigned(a & 63) << 18 | unsigned(b & 63) << 12 | unsigned(c & 63) << 6;
        to[0] = static_cast<unsigned char>(quad >> 16);
        to[1] = static_cast<unsigned char>(quad >> 8);
    }
    if (invalid & 0x8000) {
        out.resize(before);
        return false;
    }
    out.resize(before + groups * 3 - padding);
    return true;
}

std::string execChannelFrame(std::string_view tag, std::optional<std::string_view> data) {
    JSONObject fields{{"t", JSONValue(tag)}};
    if (data) fields.set("d", JSONValue(base64::encode(*data)));
    return MacVMAgentWire::requestLineRaw(fields);
}

} // namespace

struct MacVMExecChannel::State {
    explicit State(MacVMGuestChannel::Stream connection)
        : strand(asio::make_strand(connection.get_executor())), socket(std::move(connection)),
          fd(static_cast<std::int32_t>(socket.native_handle())),
          outChannel(std::make_shared<EventChannel<std::string>>()),
          errChannel(std::make_shared<EventChannel<std::string>>()),
          outReader(EventChannel<std::string>::reader(outChannel)),
          errReader(EventChannel<std::string>::reader(errChannel)), activity(uptimeNanos()) {}

    asio::any_io_executor strand;
    MacVMGuestChannel::Stream socket;
    const std::int32_t fd;
    std::shared_ptr<EventChannel<std::string>> outChannel;
    std::shared_ptr<EventChannel<std::string>> errChannel;
    std::unique_ptr<Lines> outReader;
    std::unique_ptr<Lines> errReader;
    std::atomic<std::uint64_t> activity;

    // Guarded by `mutex`: the end, decided once.
    mutable std::mutex mutex;
    bool finished = false;
    std::optional<std::int32_t> exitCode;
    // Set once the streams have ended and the connection is closed.
    OneShotEvent ended;

    // On the strand only.
    std::string frames;
    std::size_t searched = 0;
    std::string outAcc;
    std::string errAcc;
    // The exec request first, then signals: they go before input not yet started.
    std::deque<std::string> controls;
    std::deque<ExecChannelInput> inputs;
    bool writing = false;
    bool inputClosed = false;
    bool writeBroken = false;
    bool cleanedUp = false;

    bool isFinished() const {
        std::lock_guard guard(mutex);
        return finished;
    }

    // Decides the end; false when it was decided before.
    bool decide(std::optional<std::int32_t> code) {
        std::lock_guard guard(mutex);
        if (finished) return false;
        finished = true;
        exitCode = code ? code : exitCode ? exitCode : std::optional<std::int32_t>(-1);
        return true;
    }
};

struct MacVMExecChannel::Bodies {
    using StatePtr = std::shared_ptr<State>;

    // On the strand, once the end is decided: the last partial lines, the streams' end, the
    // connection closed (the agent kills what is left of the command), then the waiters.
    static void cleanUp(const StatePtr& state) {
        if (state->cleanedUp) return;
        state->cleanedUp = true;
        if (!state->outAcc.empty()) state->outChannel->yield(std::exchange(state->outAcc, {}));
        if (!state->errAcc.empty()) state->errChannel->yield(std::exchange(state->errAcc, {}));
        state->outChannel->finish();
        state->errChannel->finish();
        boost::system::error_code ignored;
        state->socket.close(ignored);
        for (auto& input : state->inputs)
            execChannelSettle(input.ticket, false);
        state->inputs.clear();
        state->controls.clear();
        state->ended.set();
    }

    static void finish(const StatePtr& state, std::optional<std::int32_t> code) {
        state->decide(code);
        cleanUp(state);
    }

    static void emitLines(State& state, std::string_view bytes, EventChannel<std::string>& channel,
                          std::string& accumulator) {
        const std::size_t from = accumulator.size();
        accumulator.append(bytes);
        yieldLines(state, channel, accumulator, from);
    }

    // The complete lines of `accumulator`, whose bytes before `from` hold no line feed.
    static void yieldLines(State& state, EventChannel<std::string>& channel, std::string& accumulator,
                           std::size_t from) {
        state.activity.store(uptimeNanos(), std::memory_order_relaxed);
        std::size_t start = 0;
        for (;;) {
            const auto feed = accumulator.find('\n', from);
            if (feed == std::string::npos) break;
            channel.yield(std::string(accumulator, start, feed - start));
            start = from = feed + 1;
        }
        accumulator.erase(0, start);
    }

    // An output frame as the agent writes it, {"t":"o","d":"<base64>"} (or "e"), handled without
    // a JSON parse; false for any other line, which then goes through the parser.
    static bool handleOutputFrame(State& state, std::string_view line) {
        constexpr std::string_view outHead = R"({"t":"o","d":")", errHead = R"({"t":"e","d":")",
                                   tail = R"("})";
        static_assert(outHead.size() == errHead.size());
        if (line.size() < outHead.size() + tail.size() || !line.ends_with(tail)) return false;
        const bool out = line.starts_with(outHead);
        if (!out && !line.starts_with(errHead)) return false;
        const std::string_view text = line.substr(outHead.size(), line.size() - outHead.size() - tail.size());
        std::string& accumulator = out ? state.outAcc : state.errAcc;
        const std::size_t from = accumulator.size();
        // Anything but base64 between the quotes (an escape, another member) is left to the parser.
        if (!execChannelDecodeBase64(text, accumulator)) return false;
        yieldLines(state, out ? *state.outChannel : *state.errChannel, accumulator, from);
        return true;
    }

    // True when the frame ended the command.
    static bool handleFrame(const StatePtr& state, std::string_view line) {
        if (handleOutputFrame(*state, line)) return false;
        JSONValue frame;
        try {
            frame = JSONValue::parse(line);
        } catch (const JSONError&) {
            return false;
        }
        const JSONValue* tagValue = frame["t"];
        const std::string* tag = tagValue ? tagValue->stringValue() : nullptr;
        if (!frame.objectValue() || !tag) return false;
        if (*tag == "o" || *tag == "e") {
            const JSONValue* data = frame["d"];
            const std::string* text = data ? data->stringValue() : nullptr;
            const auto bytes = text ? base64::decode(*text) : std::nullopt;
            if (!bytes) return false;
            const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (*tag == "o")
                emitLines(*state, view, *state->outChannel, state->outAcc);
            else
                emitLines(*state, view, *state->errChannel, state->errAcc);
            return false;
        }
        if (*tag == "err") {
            const JSONValue* message = frame["m"];
            const std::string* text = message ? message->stringValue() : nullptr;
            emitLines(*state, text ? std::string_view(*text) : execChannelSpawnFailedText, *state->errChannel,
                      state->errAcc);
            finish(state, spawnFailedCode);
            return true;
        }
        if (*tag == "x") {
            const JSONValue* code = frame["code"];
            const auto number = code ? code->intValue() : std::nullopt;
            const bool fits = number && *number >= std::numeric_limits<std::int32_t>::min() &&
                              *number <= std::numeric_limits<std::int32_t>::max();
            finish(state, fits ? static_cast<std::int32_t>(*number) : 0);
            return true;
        }
        return false;
    }

    static asio::awaitable<void> readLoop(StatePtr state) {
        // Left unfilled: a short command's few frames use a page of it, and filling it would write
        // all 256 KiB for every channel.
        const std::unique_ptr<char[]> scratch(new char[execChannelReadChunk]);
        for (;;) {
            auto reading = state->socket.async_read_some(asio::buffer(scratch.get(), execChannelReadChunk),
                                                         asio::as_tuple(asio::use_awaitable));
            auto [error, count] = co_await std::move(reading);
            if (state->isFinished()) {
                cleanUp(state);
                co_return;
            }
            if (count == 0) {
                // End of file or a failure before the exit frame: the command's end was not seen.
                finish(state, std::nullopt);
                co_return;
            }
            state->frames.append(scratch.get(), count);
            std::size_t start = 0;
            for (;;) {
                const auto feed = state->frames.find('\n', std::max(start, state->searched));
                if (feed == std::string::npos) break;
                const std::string_view line(state->frames.data() + start, feed - start);
                start = feed + 1;
                state->searched = start;
                if (handleFrame(state, line)) co_return;
            }
            state->frames.erase(0, start);
            state->searched = state->frames.size();
            if (state->frames.size() > unterminatedLimitBytes) {
                finish(state, std::nullopt);
                co_return;
            }
            if (error) {
                finish(state, std::nullopt);
                co_return;
            }
        }
    }

    // The one writer of the connection: whole frames, controls before input not yet begun.
    static asio::awaitable<void> writeLoop(StatePtr state) {
        for (;;) {
            if (state->cleanedUp || state->writeBroken) break;
            std::string frame;
            std::shared_ptr<ExecChannelTicket> completes;
            if (!state->controls.empty()) {
                frame = std::move(state->controls.front());
                state->controls.pop_front();
            } else if (!state->inputs.empty()) {
                ExecChannelInput& input = state->inputs.front();
                if (input.ticket && input.ticket->abandoned) {
                    state->inputs.pop_front();
                    continue;
                }
                if (input.endOfInput) {
                    frame = execChannelFrame("eof", std::nullopt);
                    state->inputs.pop_front();
                } else {
                    const std::size_t size = std::min(stdinFrameBytes, input.bytes.size() - input.offset);
                    frame = execChannelFrame("i", std::string_view(input.bytes).substr(input.offset, size));
                    input.offset += size;
                    if (input.offset == input.bytes.size()) {
                        completes = std::move(input.ticket);
                        state->inputs.pop_front();
                    }
                }
            } else {
                break;
            }
            auto writing =
                asio::async_write(state->socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            auto [error, written] = co_await std::move(writing);
            if (error) {
                // The connection is broken; the read loop sees its end and finishes the channel.
                state->writeBroken = true;
                execChannelSettle(completes, false);
                break;
            }
            execChannelSettle(completes, true);
        }
        if (state->writeBroken) {
            for (auto& input : state->inputs)
                execChannelSettle(input.ticket, false);
            state->inputs.clear();
            state->controls.clear();
        }
        state->writing = false;
    }

    static void kickWriter(const StatePtr& state) {
        if (state->writing) return;
        state->writing = true;
        asio::co_spawn(state->strand, writeLoop(state), asio::detached);
    }

    static asio::awaitable<bool> writeInput(StatePtr state, std::string bytes, bool endOfInput,
                                            std::optional<Deadline> deadline) {
        if (state->cleanedUp || state->isFinished() || state->inputClosed || state->writeBroken)
            co_return false;
        if (endOfInput) state->inputClosed = true;
        if (bytes.empty() && !endOfInput) co_return true;
        auto ticket = std::make_shared<ExecChannelTicket>();
        state->inputs.push_back({std::move(bytes), 0, endOfInput, endOfInput ? nullptr : ticket});
        kickWriter(state);
        if (endOfInput) co_return true;
        try {
            if (!deadline) {
                auto waiting = ticket->done.wait();
                co_await std::move(waiting);
            } else {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer limit(state->strand, *deadline);
                auto done = ticket->done.wait();
                auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
                auto racing = std::move(done) || std::move(expired);
                co_await std::move(racing);
            }
        } catch (...) {
            // A cancelled write: what has not gone out by now never does.
            abandon(ticket);
            throw;
        }
        abandon(ticket);
        co_return ticket->sent;
    }

    // The waiter is gone: the rest of its input is not sent. Nothing once it was all sent.
    static void abandon(const std::shared_ptr<ExecChannelTicket>& ticket) {
        if (ticket->done.isSet()) return;
        ticket->abandoned = true;
        execChannelSettle(ticket, false);
    }

    static asio::awaitable<void> sendControl(StatePtr state, std::string frame) {
        if (state->cleanedUp || state->isFinished() || state->writeBroken) co_return;
        state->controls.push_back(std::move(frame));
        kickWriter(state);
    }
};

MacVMExecChannel::MacVMExecChannel(MacVMGuestChannel::Stream connection)
    : state_(std::make_shared<State>(std::move(connection))) {}

MacVMExecChannel::~MacVMExecChannel() = default;

std::shared_ptr<MacVMExecChannel> MacVMExecChannel::start(MacVMGuestChannel::Stream connection,
                                                          const std::string& command) {
    std::string request = MacVMAgentWire::requestLineRaw({{"command", JSONValue(command)}, {"op", "exec"}});
    if (request.size() - 1 > agentLineLimitBytes)
        throw MacVMAgentError::protocolError("the command is too long for the guest agent: its request is " +
                                             std::to_string(request.size() - 1) + " bytes, at most " +
                                             std::to_string(agentLineLimitBytes) + " are accepted");
    std::shared_ptr<MacVMExecChannel> channel(new MacVMExecChannel(std::move(connection)));
    auto& state = channel->state_;
    // The loops hold the state, not the channel: a command whose owner lets go runs to its end.
    state->controls.push_back(std::move(request));
    state->writing = true;
    asio::co_spawn(state->strand, Bodies::writeLoop(state), asio::detached);
    asio::co_spawn(state->strand, Bodies::readLoop(state), asio::detached);
    return channel;
}

namespace {

asio::awaitable<MacVMGuestChannel::Stream>
execChannelConnect(std::shared_ptr<const MacVMGuestChannel> channel, asio::any_io_executor executor) {
    auto connecting = channel->connect(MacVMAgentWire::agentPort, std::move(executor));
    co_return co_await std::move(connecting);
}

} // namespace

asio::awaitable<std::shared_ptr<MacVMExecChannel>>
MacVMExecChannel::open(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                       std::string command, asio::any_io_executor executor) {
    std::optional<MacVMGuestChannel::Stream> connection;
    try {
        auto connecting = withAgentTimeout(connectSeconds, execChannelConnect(std::move(channel), executor));
        connection.emplace(co_await std::move(connecting));
    } catch (const std::exception& error) {
        throw MacVMError(MacVMError::Kind::agentUnavailable,
                         "could not open an exec channel to \"" + label + "\": " + error.what());
    }
    co_return start(std::move(*connection), command);
}

MacVMExecChannel::Lines& MacVMExecChannel::stdoutLines() {
    return *state_->outReader;
}
MacVMExecChannel::Lines& MacVMExecChannel::stderrLines() {
    return *state_->errReader;
}

std::int32_t MacVMExecChannel::processID() const {
    return state_->fd;
}

asio::awaitable<void> MacVMExecChannel::writeLine(std::string bytes) {
    bytes.push_back('\n');
    auto hop = onStrand(state_->strand, &Bodies::writeInput, state_, std::move(bytes), false,
                        std::optional<Deadline>());
    const bool sent = co_await std::move(hop);
    if (!sent) throw MacVMAgentError::ioFailed(std::string(execChannelInputClosedText));
}

asio::awaitable<bool> MacVMExecChannel::writeStdin(std::string bytes, Deadline deadline) {
    auto hop = onStrand(state_->strand, &Bodies::writeInput, state_, std::move(bytes), false,
                        std::optional<Deadline>(deadline));
    co_return co_await std::move(hop);
}

void MacVMExecChannel::closeStdin() {
    auto state = state_;
    asio::co_spawn(state->strand, Bodies::writeInput(state, {}, true, std::nullopt), asio::detached);
}

void MacVMExecChannel::sendSignal(std::int32_t signal) {
    auto state = state_;
    std::string frame = MacVMAgentWire::requestLineRaw(
        {{"n", JSONValue(static_cast<std::int64_t>(signal))}, {"t", JSONValue(std::string_view("sig"))}});
    asio::co_spawn(state->strand, Bodies::sendControl(state, std::move(frame)), asio::detached);
}

asio::awaitable<std::int32_t> MacVMExecChannel::wait() {
    auto state = state_;
    auto waiting = state->ended.wait();
    co_await std::move(waiting);
    std::lock_guard guard(state->mutex);
    co_return state->exitCode.value_or(-1);
}

std::optional<std::int32_t> MacVMExecChannel::exitCode() const {
    std::lock_guard guard(state_->mutex);
    if (!state_->finished) return std::nullopt;
    return state_->exitCode;
}

asio::awaitable<std::optional<std::int32_t>>
MacVMExecChannel::waitOrKill(std::optional<std::uint64_t> limitNanos) {
    using namespace asio::experimental::awaitable_operators;
    if (!limitNanos) {
        auto waiting = wait();
        co_return co_await std::move(waiting);
    }
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::nanoseconds(*limitNanos));
    auto exited = wait();
    auto racing = std::move(exited) || limit.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto outcome = co_await std::move(racing);
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    sendSignal(9);
    forceCloseStreams();
    co_return std::nullopt;
}

void MacVMExecChannel::forceCloseStreams() {
    auto state = state_;
    if (!state->decide(std::nullopt)) return;
    asio::dispatch(state->strand, [state] { Bodies::cleanUp(state); });
}

std::uint64_t MacVMExecChannel::lastActivityNanos() const {
    return state_->activity.load(std::memory_order_relaxed);
}

asio::any_io_executor MacVMExecChannel::executor() const {
    return state_->strand;
}

} // namespace morvane
