// The reliable-UDP channel on loopback against raw UDP on loopback: throughput of 1 MiB frames
// (goal: at least half of what a raw sender gets through to a raw receiver without loss) and the
// round trip of a 100-byte frame (goal: at most 2x a raw datagram's echo). Each benchmark runs
// both sides in one run and prints both figures with their ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "CodingBenchSupport.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"

using namespace morvane;

namespace {

namespace asio = boost::asio;

// One throughput pass sends 64 frames of 1,048,576 bytes, so 64 MiB. With the three iterations
// registered below, 192 MiB go through the channel in all.
constexpr std::size_t rudpBenchFrameBytes = 1 << 20;
constexpr int rudpBenchFrames = 64;
constexpr int rudpBenchRoundTrips = 200;

// Two channels over loopback sockets, each side's frames read by a coroutine of the pool.
struct RUDPBenchPair {
    // Declared first so that it is destroyed last: both channels are built on its executor and are
    // released while it still exists. The order below matters too, since each channel's
    // initializer reads both sockets and both tokens.
    asio::thread_pool pool{2};
    std::shared_ptr<UDPSocket> socketA = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    std::shared_ptr<UDPSocket> socketB = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    PunchToken tokenA = PunchWire::makeToken(), tokenB = PunchWire::makeToken();
    // Each channel sends to the port the other's socket reports, so both sockets have to exist
    // before either channel does. The two make() calls take the tokens in mirrored order, and a
    // change to one call has to be mirrored in the other.
    std::shared_ptr<RUDPFrameChannel> a = RUDPFrameChannel::make(
        pool.get_executor(), socketA, UDPEndpoint::v4("127.0.0.1", socketB->localPort()), tokenB, tokenA);
    std::shared_ptr<RUDPFrameChannel> b = RUDPFrameChannel::make(
        pool.get_executor(), socketB, UDPEndpoint::v4("127.0.0.1", socketA->localPort()), tokenA, tokenB);

    ~RUDPBenchPair() {
        // Members are destroyed only after this body, so both channels close while the pool's
        // threads are still running.
        a->close();
        b->close();
    }
    // Waits for `count` frames on `channel`.
    void receive(RUDPFrameChannel& channel, int count) {
        // Blocks the calling thread until the coroutine is done. The stream and the count live in
        // the lambda's captures, which co_spawn keeps for as long as the coroutine runs.
        asio::co_spawn(
            pool,
            [stream = channel.frames(), count]() -> asio::awaitable<void> {
                // An empty result from the stream ends the wait early, with fewer than `count`
                // frames read.
                for (int i = 0; i < count; ++i)
                    if (!co_await stream->next()) co_return;
            },
            asio::use_future)
            .get();
    }
};

// A raw loopback datagram socket pair; the receiver gives up after 200 ms of silence.
struct RUDPBenchRaw {
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in senderAddress{}, receiverAddress{};

    // Both addresses start zeroed, so bind is given port 0 and the system picks a free one.
    // getsockname then writes the chosen port back, which makes receiverAddress usable as a
    // destination as it stands.
    RUDPBenchRaw() {
        for (auto [fd, address] :
             {std::pair{sender, &senderAddress}, std::pair{receiver, &receiverAddress}}) {
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address);
            socklen_t length = sizeof *address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
            // 200,000 microseconds. Both sockets get the limit: it ends the receiver's loop in
            // either benchmark, and in the round trip it also bounds the sender's wait for an
            // echo.
            timeval wait{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
    }
    ~RUDPBenchRaw() {
        ::close(sender);
        ::close(receiver);
    }
};

// Each iteration builds a new channel pair and then a new raw pair, and adds to running totals.
// The library's own time also covers the setup and the raw reader's closing silence, so the
// counters are the figures to compare.
void BM_RUDPThroughput(benchmark::State& state) {
    const std::vector<std::uint8_t> frame(rudpBenchFrameBytes, 0x5A);
    double rudpSeconds = 0, rawSeconds = 0;
    double rawBytes = 0;
    for (auto _ : state) {
        {
            RUDPBenchPair pair;
            const auto start = std::chrono::steady_clock::now();
            // Sending has its own thread so that this one can take frames off B meanwhile. The
            // clock stops when B has handed over the last frame, not when the last send returns.
            std::thread sender([&] {
                for (int i = 0; i < rudpBenchFrames; ++i)
                    pair.a->send(frame);
            });
            pair.receive(*pair.b, rudpBenchFrames);
            rudpSeconds += bench::secondsSince(start);
            // The thread uses `pair` by reference, so it must end before the pair leaves scope.
            sender.join();
        }
        {
            // Raw: the same bytes in datagrams of the channel's packet size, as fast as the sender
            // can; what counts is what the receiver got, over the time it took.
            RUDPBenchRaw raw;
            std::atomic<std::size_t> received{0};
            // Not atomic: the reader writes it, and this thread looks at it only after the join,
            // which orders the two.
            std::chrono::steady_clock::time_point last;
            std::thread reader([&] {
                std::vector<std::uint8_t> buffer(2048);
                for (;;) {
                    const auto got = ::recv(raw.receiver, buffer.data(), buffer.size(), 0);
                    // Silence past the receive limit makes recv return -1, which is how the reader
                    // learns that the sender has finished.
                    if (got <= 0) return;
                    // Only payload counts, as the channel's rate counts only frame bytes.
                    received += static_cast<std::size_t>(got) - RUDPFrameChannel::headerSize;
                    last = std::chrono::steady_clock::now();
                }
            });
            const std::vector<std::uint8_t> datagram(
                RUDPFrameChannel::headerSize + RUDPFrameChannel::maxPayload, 1);
            const auto start = std::chrono::steady_clock::now();
            // The division rounds down, so the raw side may send slightly less than 64 MiB. With a
            // payload of 1,200 bytes, for instance, 67,108,864 bytes give 55,924 datagrams and
            // leave 64 bytes unsent.
            const std::size_t datagrams =
                rudpBenchFrames * rudpBenchFrameBytes / RUDPFrameChannel::maxPayload;
            for (std::size_t i = 0; i < datagrams; ++i)
                ::sendto(raw.sender, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&raw.receiverAddress), sizeof raw.receiverAddress);
            reader.join();
            // Measured to the last arrival rather than to the join, which comes 200 ms of silence
            // later.
            rawSeconds += std::chrono::duration<double>(last - start).count();
            rawBytes += static_cast<double>(received.load());
        }
    }
    const double runs = static_cast<double>(state.iterations());
    // Bytes over all iterations by the summed seconds: 192 MiB in 1.5 s would give 128 MiB/s.
    const double rudpRate = rudpBenchFrames * static_cast<double>(rudpBenchFrameBytes) * runs / rudpSeconds;
    const double rawRate = rawBytes / rawSeconds;
    state.counters["rudp_MiB_per_s"] = rudpRate / (1 << 20);
    state.counters["raw_udp_MiB_per_s"] = rawRate / (1 << 20);
    state.counters["rudp_over_raw"] = rudpRate / rawRate;
}
// Wall time, because much of the work runs on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_RUDPThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame is under way at a time, so this measures delay and not throughput. Both sides make 200
// trips per iteration.
void BM_RUDPRoundTrip(benchmark::State& state) {
    const std::vector<std::uint8_t> frame(100, 0x33);
    double rudpSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        {
            RUDPBenchPair pair;
            // B echoes every frame.
            asio::co_spawn(
                pair.pool,
                [stream = pair.b->frames(), echo = pair.b]() -> asio::awaitable<void> {
                    // The captured pointer keeps channel B alive as long as this coroutine exists,
                    // whatever the pair itself has released.
                    while (auto got = co_await stream->next())
                        echo->send(*got);
                },
                asio::detached);
            pair.a->send(frame); // the first exchange warms both loops up
            // The warm-up echo has to be taken here; left in the stream, it would satisfy the
            // first timed receive.
            pair.receive(*pair.a, 1);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < rudpBenchRoundTrips; ++i) {
                pair.a->send(frame);
                // Each receive spawns a coroutine and waits on its future, so that handover is
                // part of every timed channel trip.
                pair.receive(*pair.a, 1);
            }
            rudpSeconds += bench::secondsSince(start);
        }
        {
            RUDPBenchRaw raw;
            std::thread echo([&] {
                std::vector<std::uint8_t> buffer(2048);
                sockaddr_in from{};
                for (;;) {
                    // recvfrom overwrites the length with the size of the address it stored, so it
                    // is set again for each datagram.
                    socklen_t length = sizeof from;
                    const auto got = ::recvfrom(raw.receiver, buffer.data(), buffer.size(), 0,
                                                reinterpret_cast<sockaddr*>(&from), &length);
                    if (got <= 0) return;
                    ::sendto(raw.receiver, buffer.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<const sockaddr*>(&from), length);
                }
            });
            std::vector<std::uint8_t> buffer(2048);
            const std::vector<std::uint8_t> datagram(RUDPFrameChannel::headerSize + 104, 1);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < rudpBenchRoundTrips; ++i) {
                ::sendto(raw.sender, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&raw.receiverAddress), sizeof raw.receiverAddress);
                ::recv(raw.sender, buffer.data(), buffer.size(), 0);
            }
            // Taken before the join, since the echo thread only ends after 200 ms without a
            // datagram.
            rawSeconds += bench::secondsSince(start);
            echo.join();
        }
    }
    // With three iterations this is 600 trips, so 0.03 s in total would come out as 50
    // microseconds each. The ratio below needs no such division, as both sides make the same
    // number of trips.
    const double trips = rudpBenchRoundTrips * static_cast<double>(state.iterations());
    state.counters["rudp_round_trip_us"] = rudpSeconds / trips * 1e6;
    state.counters["raw_udp_round_trip_us"] = rawSeconds / trips * 1e6;
    state.counters["rudp_over_raw"] = rudpSeconds / rawSeconds;
}
BENCHMARK(BM_RUDPRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
