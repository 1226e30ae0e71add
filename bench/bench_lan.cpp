// The local-network channel (a LANChannel dialled to a LANListener's accepted channel) against
// a raw TCP socket pair, both on loopback: throughput of 1 MiB frames sent one way with at most
// 16 unacknowledged (the receiver acknowledges every 8th), and the round trip of a 100-byte frame
// echoed back. Goals: throughput at least 0.8x the raw socket's, round trip at most 1.5x. The raw
// side sends the same framed bytes and the same acknowledgements, so only the channel differs.
// Both figures of each pair come from one run, interleaved, and are printed with their ratio.
//
// Everything runs on two threads in a network namespace of the benchmark's own, with only
// loopback, and a /run of its own: the listener's DNS-SD advertisement finds no system bus and
// nothing reaches a real network. Needs root (or CAP_SYS_ADMIN) for that.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "BenchRun.h"
#include "ChannelBenchSupport.h"
#include "MorvaneCore/Transport/LANChannel.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/Frames.h"

using namespace morvane;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t lanBenchFrameBytes = 1u << 20;
constexpr int lanBenchFrames = 512;
// Must be no less than lanBenchAckEvery: with a window of 4, the sender would stop after 4 frames
// and wait for an acknowledgement that is sent only after the 8th.
constexpr int lanBenchWindow = 16;
// Must divide lanBenchFrames, or the sender's last wait would never end. Here 512 frames bring
// exactly 64 acknowledgements.
constexpr int lanBenchAckEvery = 8;
constexpr std::size_t lanBenchSmallBytes = 100;
constexpr int lanBenchRoundTrips = 5000;
constexpr int lanBenchThreads = 2;

// Two threads running one context inside the benchmark's own network and /run.
struct LANBenchMachine {
    asio::io_context context;
    // Keeps `context.run()` from returning while there is no work, as between two benchmarks.
    // Declared after the context because it is built from its executor.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread first, second;

    // unshare moves only the thread that calls it, so the isolation runs on `first`, and `second`
    // is started from there to inherit the namespaces. The constructing thread stays outside them;
    // whatever must open sockets inside has to go through run().
    LANBenchMachine() {
        std::promise<std::string> ready;
        auto isolated = ready.get_future();
        first = std::thread([this, &ready] {
            std::string error = isolate();
            const bool ok = error.empty();
            // Started before the promise is set, so `second` has its final value once the
            // constructor goes on.
            if (ok && lanBenchThreads > 1) second = std::thread([this] { context.run(); });
            ready.set_value(std::move(error));
            if (ok) context.run();
        });
        // On failure neither thread runs the context. `first` must still be joined here: the
        // destructor does not run for an object whose constructor throws, and destroying a
        // joinable std::thread ends the program.
        if (auto error = isolated.get(); !error.empty()) {
            guard.reset();
            first.join();
            throw std::runtime_error(error);
        }
    }
    ~LANBenchMachine() {
        guard.reset();
        // Makes run() return even with operations still pending, so the joins below cannot wait on
        // a channel that is still reading.
        context.stop();
        first.join();
        if (second.joinable()) second.join();
    }

    // Blocks the caller until the coroutine has ended on the context's threads. What it throws
    // comes out of get() here.
    template <class T> T run(asio::awaitable<T> work) {
        return asio::co_spawn(context, std::move(work), asio::use_future).get();
    }

private:
    // Returns an empty string on success, else the step that failed with errno's text.
    static std::string isolate() {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("a network namespace of its own (needs root): ") + std::strerror(errno);
        // The new mount namespace starts as a copy that may still share mount events with the old
        // one. Making every mount private first keeps the tmpfs on /run from appearing outside.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return std::string("a /run of its own: ") + std::strerror(errno);
        // A new network namespace starts with its loopback down. The socket carries no traffic; it
        // only gives the ioctls a descriptor.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // Reads the flags before writing them back with IFF_UP added, so the others keep their
        // values. The chain stops at the first failure.
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0) ::close(fd);
        return up ? std::string() : std::string("loopback up: ") + std::strerror(errno);
    }
};

// A listener, and a channel dialled to it with its accepted end.
struct LANBenchPair {
    std::unique_ptr<LANListener> listener;
    std::unique_ptr<FrameChannelStream> channels;
    std::shared_ptr<FrameChannel> client, server;
};

struct LANBenchRawPair {
    std::shared_ptr<tcp::socket> client, server;
};

struct LANBenchFixture {
    // Declared first, so destroyed last: the channels and sockets below refer to its context.
    LANBenchMachine machine;
    LANBenchPair lan;
    LANBenchRawPair raw;
};

// After lanBenchPrepare, either `fixture` is set or `error` says why it is not.
struct LANBenchPrepared {
    std::unique_ptr<LANBenchFixture> fixture;
    std::string error;
};

LANBenchPrepared& lanBenchPrepared() {
    // Built at first use, so it does not depend on the order in which static objects are
    // initialised.
    static LANBenchPrepared prepared;
    return prepared;
}

asio::awaitable<LANBenchPair> lanBenchOpenLAN(asio::any_io_executor executor) {
    LANBenchPair pair;
    pair.listener = std::make_unique<LANListener>(executor, std::nullopt, "0123456789abcdef");
    pair.channels = pair.listener->start();
    tcp::socket dialled(executor);
    co_await dialled.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), *pair.listener->assignedPort()),
        asio::use_awaitable);
    // release() gives up the descriptor without closing it, so `dialled` going out of scope does
    // not cut the channel's connection.
    pair.client = std::make_shared<LANChannel>(executor, dialled.release());
    // Waits for the listener to hand over the accepted end. If the stream ends instead, value()
    // throws and lanBenchPrepare records the error.
    pair.server = (co_await pair.channels->next()).value();
    // What is measured is a channel past its handshake, where the host lifts the small limit it
    // keeps on a stranger's frames.
    pair.server->setInboundFrameLimit(FDFrameChannel::maxInboundFrameSize);
    co_return pair;
}

asio::awaitable<LANBenchRawPair> lanBenchOpenRaw(asio::any_io_executor executor) {
    // Port 0 lets the kernel pick a free port, which local_endpoint() then gives to the client.
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    LANBenchRawPair pair;
    // Two threads run the context, so each socket gets a strand to keep its handlers from running
    // at the same time.
    pair.client = std::make_shared<tcp::socket>(asio::make_strand(executor));
    pair.server = std::make_shared<tcp::socket>(asio::make_strand(executor));
    // The connect can finish before the accept is started, because the kernel completes the
    // handshake for a listening socket. Awaiting them in turn therefore does not block.
    co_await pair.client->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(*pair.server, asio::use_awaitable);
    co_return pair;
}

void lanBenchPrepare() {
    try {
        auto fixture = std::make_unique<LANBenchFixture>();
        fixture->lan = fixture->machine.run(lanBenchOpenLAN(fixture->machine.context.get_executor()));
        fixture->raw = fixture->machine.run(lanBenchOpenRaw(fixture->machine.context.get_executor()));
        // Stored only once both pairs are open, so a fixture that is present is complete.
        lanBenchPrepared().fixture = std::move(fixture);
    } catch (const std::exception& error) {
        lanBenchPrepared().error = error.what();
    }
}

// The variable exists for its initialiser, which registers the preparation before main starts. The
// names must match the benchmark functions below.
[[maybe_unused]] const bool lanBenchFixturePrepared =
    bench::beforeTheRun({"BM_LANChannelThroughput", "BM_LANChannelRoundTrip"}, lanBenchPrepare);

double lanBenchSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the LAN channel ----

// Receives `count` frames of `size` bytes, acknowledging every `ackEvery`-th; with `echo`, sends
// each frame back instead.
asio::awaitable<bool> lanBenchChannelServe(std::shared_ptr<FrameChannel> server, std::size_t size, int count,
                                           bool echo) {
    const std::vector<std::uint8_t> ack(8, 0);
    // Counts from 1, so the first acknowledgement follows the 8th frame and not the first.
    for (int received = 1; received <= count; ++received) {
        auto frame = co_await server->frames()->next();
        if (!frame || frame->size() != size) co_return false;
        if (echo)
            server->send(*frame);
        else if (received % lanBenchAckEvery == 0)
            server->send(ack);
    }
    co_return true;
}

asio::awaitable<bool> lanBenchChannelSend(std::shared_ptr<FrameChannel> client, std::size_t size, int count) {
    const std::vector<std::uint8_t> payload(size, 0x5C);
    int acknowledged = 0;
    for (int sent = 0; sent < count; ++sent) {
        // At 16 sent and none acknowledged it waits for one acknowledgement, which counts for 8
        // frames, then sends 8 more before waiting again at 24.
        while (sent - acknowledged >= lanBenchWindow) {
            if (!co_await client->frames()->next()) co_return false;
            acknowledged += lanBenchAckEvery;
        }
        client->send(payload);
    }
    // send() is not awaited, so the clock may stop only when the receiver has confirmed
    // everything. With 512 frames the loop above leaves 496 acknowledged, and two more
    // acknowledgements end this one.
    while (acknowledged < count)
        if (co_await client->frames()->next())
            acknowledged += lanBenchAckEvery;
        else
            co_return false;
    co_return true;
}

asio::awaitable<bool> lanBenchChannelPingPong(std::shared_ptr<FrameChannel> client, std::size_t size,
                                              int count) {
    const std::vector<std::uint8_t> payload(size, 0x5C);
    for (int i = 0; i < count; ++i) {
        client->send(payload);
        // One frame is under way at a time, so the total time divided by `count` is one round
        // trip.
        auto echo = co_await client->frames()->next();
        if (!echo || echo->size() != size) co_return false;
    }
    co_return true;
}

// ---- the raw socket: the same framed bytes and acknowledgements ----

asio::awaitable<bool> lanBenchRawServe(std::shared_ptr<tcp::socket> server, std::size_t size, int count,
                                       bool echo) {
    // Room for the 4-byte header and the payload. async_read completes only when the buffer is
    // full, so each read takes exactly one frame; a closed connection throws instead of returning
    // false.
    std::vector<std::uint8_t> frame(4 + size);
    std::vector<std::uint8_t> ack = WireFraming::frame(std::vector<std::uint8_t>(8, 0));
    for (int received = 1; received <= count; ++received) {
        co_await asio::async_read(*server, asio::buffer(frame), asio::use_awaitable);
        if (echo)
            co_await asio::async_write(*server, asio::buffer(frame), asio::use_awaitable);
        else if (received % lanBenchAckEvery == 0)
            co_await asio::async_write(*server, asio::buffer(ack), asio::use_awaitable);
    }
    co_return true;
}

asio::awaitable<bool> lanBenchRawSend(std::shared_ptr<tcp::socket> client, std::size_t size, int count) {
    const auto framed = WireFraming::frame(std::vector<std::uint8_t>(size, 0x5C));
    // The size of a framed acknowledgement: 4 bytes of header and 8 of payload. It must match what
    // lanBenchRawServe writes, or the reads would drift off the frame boundaries.
    std::array<std::uint8_t, 12> ack{};
    int acknowledged = 0;
    for (int sent = 0; sent < count; ++sent) {
        while (sent - acknowledged >= lanBenchWindow) {
            co_await asio::async_read(*client, asio::buffer(ack), asio::use_awaitable);
            acknowledged += lanBenchAckEvery;
        }
        co_await asio::async_write(*client, asio::buffer(framed), asio::use_awaitable);
    }
    while (acknowledged < count) {
        co_await asio::async_read(*client, asio::buffer(ack), asio::use_awaitable);
        acknowledged += lanBenchAckEvery;
    }
    co_return true;
}

asio::awaitable<bool> lanBenchRawPingPong(std::shared_ptr<tcp::socket> client, std::size_t size, int count) {
    const auto framed = WireFraming::frame(std::vector<std::uint8_t>(size, 0x5C));
    // As long as the framed message, since the server returns the header too.
    std::vector<std::uint8_t> echo(framed.size());
    for (int i = 0; i < count; ++i) {
        co_await asio::async_write(*client, asio::buffer(framed), asio::use_awaitable);
        co_await asio::async_read(*client, asio::buffer(echo), asio::use_awaitable);
    }
    co_return true;
}

// Both ends of one side at once; true when both finished whole.
bool lanBenchBoth(LANBenchMachine& machine, asio::awaitable<bool> serve, asio::awaitable<bool> drive) {
    // Both are started before either is waited for, as each needs the other to make progress.
    auto served = asio::co_spawn(machine.context, std::move(serve), asio::use_future);
    auto driven = asio::co_spawn(machine.context, std::move(drive), asio::use_future);
    return driven.get() && served.get();
}

void lanBenchCompare(benchmark::State& state, bool throughput) {
    LANBenchFixture* f = lanBenchPrepared().fixture.get();
    // No fixture means the preparation failed; the benchmark is then skipped with the recorded
    // reason.
    if (!f) {
        state.SkipWithError(lanBenchPrepared().error.c_str());
        return;
    }
    const std::size_t size = throughput ? lanBenchFrameBytes : lanBenchSmallBytes;
    const int count = throughput ? lanBenchFrames : lanBenchRoundTrips;
    // Sums over all iterations. Each iteration runs the LAN side and then the raw side, so a
    // change in the machine's load touches both.
    double lanSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        const auto lanStart = std::chrono::steady_clock::now();
        const bool lanWhole =
            throughput ? lanBenchBoth(f->machine, lanBenchChannelServe(f->lan.server, size, count, false),
                                      lanBenchChannelSend(f->lan.client, size, count))
                       : lanBenchBoth(f->machine, lanBenchChannelServe(f->lan.server, size, count, true),
                                      lanBenchChannelPingPong(f->lan.client, size, count));
        lanSeconds += lanBenchSecondsSince(lanStart);

        const auto rawStart = std::chrono::steady_clock::now();
        const bool rawWhole =
            throughput ? lanBenchBoth(f->machine, lanBenchRawServe(f->raw.server, size, count, false),
                                      lanBenchRawSend(f->raw.client, size, count))
                       : lanBenchBoth(f->machine, lanBenchRawServe(f->raw.server, size, count, true),
                                      lanBenchRawPingPong(f->raw.client, size, count));
        rawSeconds += lanBenchSecondsSince(rawStart);
        if (!lanWhole || !rawWhole) {
            state.SkipWithError("a side did not carry every frame whole");
            // SkipWithError does not leave a range-for loop by itself.
            break;
        }
    }
    // Passes the amounts of one iteration: for throughput, 1 MiB times 512, or 536870912 bytes.
    // The seconds are totals over all iterations.
    morvane::bench::reportAgainstRaw(state, "lan", throughput, static_cast<double>(size) * count, count,
                                     lanSeconds, rawSeconds);
}

void BM_LANChannelThroughput(benchmark::State& state) {
    lanBenchCompare(state, true);
}
// The work happens on the machine's threads while this one waits, so its own CPU time would say
// little; real time is used instead.
BENCHMARK(BM_LANChannelThroughput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LANChannelRoundTrip(benchmark::State& state) {
    lanBenchCompare(state, false);
}
// Three iterations of 5000 make 15000 round trips on each side.
BENCHMARK(BM_LANChannelRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
