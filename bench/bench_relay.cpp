// The relay frame channel through the relay stand-in (a room whose host the stand-in plays,
// echoing every frame) against a raw WebSocket echo through the same stand-in: throughput of
// 1 MiB frames with 8 in flight, and the round trip of a 100-byte frame. Goals: throughput at
// least 0.5x the raw echo's, round trip at most 1.5x. Both figures of each pair come from one
// run, interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "BenchRun.h"
#include "ChannelBenchSupport.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayFrameChannel.h"
#include "Transport/Support/RelayStandIn.h"

using namespace morvane;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using RelayBenchTCP = asio::ip::tcp;

constexpr std::size_t relayBenchFrameBytes = 1u << 20;
constexpr int relayBenchFrames = 64;
constexpr int relayBenchWindow = 8;
constexpr std::size_t relayBenchSmallBytes = 100;
constexpr int relayBenchRoundTrips = 2000;

struct RelayBenchFixture {
    testing::RelayTestPool pool{2};
    std::unique_ptr<testing::RelayStandIn> standIn = testing::RelayStandIn::start();
    std::shared_ptr<HTTPSClient> session = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});
};

struct RelayBenchPrepared {
    std::unique_ptr<RelayBenchFixture> fixture;
    std::string error;
};

RelayBenchPrepared& relayBenchPrepared() {
    static RelayBenchPrepared prepared;
    return prepared;
}

void relayBenchPrepare() {
    try {
        relayBenchPrepared().fixture = std::make_unique<RelayBenchFixture>();
    } catch (const std::exception& error) {
        relayBenchPrepared().error = error.what();
    }
}

[[maybe_unused]] const bool relayBenchFixturePrepared =
    bench::beforeTheRun({"BM_RelayChannelThroughput", "BM_RelayChannelRoundTrip"}, relayBenchPrepare);

double relayBenchSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A channel in a room whose host is the stand-in's echo.
std::shared_ptr<RelayFrameChannel> relayBenchChannel(RelayBenchFixture& f, int index) {
    const std::string membership =
        f.standIn->membership("bench-room-" + std::to_string(index), "bench-client", "client",
                              JSONValue(JSONObject{{"echo", true}}));
    return f.pool.run(
        RelayFrameChannel::dial(f.pool.executor(), f.session, f.standIn->baseURL(), membership));
}

// Sends `count` frames of `size` bytes with at most `window` unanswered; true when every echo
// came back whole.
asio::awaitable<bool> relayBenchChannelRun(std::shared_ptr<RelayFrameChannel> channel, std::size_t size,
                                           int count, int window) {
    const std::vector<std::uint8_t> payload(size, 0x5C);
    int sent = 0;
    for (; sent < window && sent < count; ++sent)
        channel->send(payload);
    for (int received = 0; received < count; ++received) {
        const auto frame = co_await channel->frames()->next();
        if (!frame || frame->size() != size) co_return false;
        if (sent < count) {
            channel->send(payload);
            ++sent;
        }
    }
    co_return true;
}

// The raw counterpart: one Beast WebSocket to the stand-in's echo, the same settings as the
// relay socket's, each message written and read whole.
struct RelayBenchRaw {
    websocket::stream<beast::tcp_stream> socket;
    explicit RelayBenchRaw(asio::any_io_executor executor) : socket(std::move(executor)) {}
};

asio::awaitable<std::shared_ptr<RelayBenchRaw>> relayBenchRawOpen(asio::any_io_executor executor,
                                                                  std::uint16_t port) {
    auto raw = std::make_shared<RelayBenchRaw>(executor);
    co_await beast::get_lowest_layer(raw->socket)
        .async_connect(RelayBenchTCP::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       asio::use_awaitable);
    beast::get_lowest_layer(raw->socket).socket().set_option(RelayBenchTCP::no_delay(true));
    raw->socket.auto_fragment(false);
    raw->socket.write_buffer_bytes(256 * 1024);
    raw->socket.read_message_max(64u << 20);
    raw->socket.binary(true);
    co_await raw->socket.async_handshake("127.0.0.1", "/echo", asio::use_awaitable);
    co_return raw;
}

asio::awaitable<bool> relayBenchRawRun(std::shared_ptr<RelayBenchRaw> raw, std::size_t size, int count,
                                       int window) {
    const std::vector<std::uint8_t> payload(size, 0x5C);
    int sent = 0;
    for (; sent < window && sent < count; ++sent)
        co_await raw->socket.async_write(asio::buffer(payload), asio::use_awaitable);
    for (int received = 0; received < count; ++received) {
        beast::flat_buffer buffer;
        co_await raw->socket.async_read(buffer, asio::use_awaitable);
        if (buffer.size() != size) co_return false;
        if (sent < count) {
            co_await raw->socket.async_write(asio::buffer(payload), asio::use_awaitable);
            ++sent;
        }
    }
    co_return true;
}

asio::awaitable<void> relayBenchRawClose(std::shared_ptr<RelayBenchRaw> raw) {
    co_await raw->socket.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

// Runs both sides `iterations` times, interleaved, and reports both figures and their ratio.
void relayBenchCompare(benchmark::State& state, std::size_t size, int count, int window, bool throughput) {
    RelayBenchFixture* f = relayBenchPrepared().fixture.get();
    if (!f) {
        state.SkipWithError(relayBenchPrepared().error.c_str());
        return;
    }
    auto raw = f->pool.run(relayBenchRawOpen(f->pool.executor(), f->standIn->port()));
    double relaySeconds = 0, rawSeconds = 0;
    int index = 0;
    for (auto _ : state) {
        auto channel = relayBenchChannel(*f, index++);
        const auto relayStart = std::chrono::steady_clock::now();
        const bool relayWhole =
            f->pool.run(relayBenchChannelRun(channel, size, count, window), std::chrono::minutes(2));
        relaySeconds += relayBenchSecondsSince(relayStart);
        channel->close();

        const auto rawStart = std::chrono::steady_clock::now();
        const bool rawWhole =
            f->pool.run(relayBenchRawRun(raw, size, count, window), std::chrono::minutes(2));
        rawSeconds += relayBenchSecondsSince(rawStart);
        if (!relayWhole || !rawWhole) {
            state.SkipWithError("an echo did not come back whole");
            break;
        }
    }
    f->pool.run(relayBenchRawClose(raw));
    morvane::bench::reportAgainstRaw(state, "relay", throughput, static_cast<double>(size) * count, count,
                                     relaySeconds, rawSeconds);
}

void BM_RelayChannelThroughput(benchmark::State& state) {
    relayBenchCompare(state, relayBenchFrameBytes, relayBenchFrames, relayBenchWindow, true);
}
BENCHMARK(BM_RelayChannelThroughput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayChannelRoundTrip(benchmark::State& state) {
    relayBenchCompare(state, relayBenchSmallBytes, relayBenchRoundTrips, 1, false);
}
BENCHMARK(BM_RelayChannelRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
