#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Frames.h"

using namespace morvane;

namespace {

using FDBytes = std::vector<std::uint8_t>;

FDBytes fdBytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

class FDFrameChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        local_ = fds[0];
        peer_ = fds[1];
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }

    void peerWrite(const FDBytes& bytes) {
        ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closePeer() {
        ::close(peer_);
        peer_ = -1;
    }

    // Every frame until the stream ends.
    std::vector<FDBytes> drain(const std::shared_ptr<FrameStream>& stream) {
        std::vector<FDBytes> frames;
        bool ended = false;
        boost::asio::co_spawn(
            context_,
            [&]() -> boost::asio::awaitable<void> {
                while (auto frame = co_await stream->next())
                    frames.push_back(std::move(*frame));
                ended = true;
            },
            boost::asio::detached);
        context_.run();
        context_.restart();
        EXPECT_TRUE(ended);
        return frames;
    }

    // Reads from the peer's end until it reports end of stream; what arrived before it.
    FDBytes peerReadToEnd() {
        FDBytes out;
        std::uint8_t buffer[65536];
        for (;;) {
            context_.poll();
            context_.restart();
            const ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return out;
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                continue;
            }
            if (errno != EAGAIN) return out;
            context_.run_for(std::chrono::milliseconds(1));
            context_.restart();
        }
    }

    boost::asio::io_context context_;
    int local_ = -1;
    int peer_ = -1;
};

} // namespace

TEST_F(FDFrameChannelTest, FramesWrittenTogetherOrByteByByteArriveWhole) {
    FDFrameChannel channel(context_.get_executor(), local_, "peer:43753");
    EXPECT_EQ(channel.peerDescription(), "peer:43753");
    EXPECT_EQ(channel.transport(), SyncTransportHint::tailnet);
    EXPECT_EQ(channel.frames(), channel.frames()) << "one stream for the life of the channel";

    // Three frames in one write, the middle one empty; nobody consumes yet.
    FDBytes together;
    for (const auto& payload : {fdBytesOf("one"), FDBytes{}, fdBytesOf("three")}) {
        const auto framed = WireFraming::frame(payload);
        together.insert(together.end(), framed.begin(), framed.end());
    }
    peerWrite(together);
    context_.run_for(std::chrono::milliseconds(5));
    context_.restart();
    // One frame a byte at a time, each byte its own arrival.
    for (const std::uint8_t byte : WireFraming::frame(fdBytesOf("slow"))) {
        peerWrite({byte});
        context_.run_for(std::chrono::milliseconds(1));
        context_.restart();
    }
    closePeer();
    const std::vector<FDBytes> expected = {fdBytesOf("one"), {}, fdBytesOf("three"), fdBytesOf("slow")};
    EXPECT_EQ(drain(channel.frames()), expected);
}

// The rest of a frame larger than one read is read in place, up to its end and no further: the
// frames after it, small, empty or large, come out whole and in order, however the writes fall.
TEST_F(FDFrameChannelTest, LargeFramesAndTheFramesAfterThemArriveWhole) {
    FDBytes large(3 << 20);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
    const FDBytes justAboveARead(FDFrameChannel::readSize + 1, 0x11);
    const std::vector<FDBytes> expected = {large, fdBytesOf("after"), {}, justAboveARead, large, {}};
    FDBytes stream;
    for (const FDBytes& payload : expected) {
        const FDBytes framed = WireFraming::frame(payload);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    FDFrameChannel channel(context_.get_executor(), local_, "peer");
    std::thread writer([&, peer = std::exchange(peer_, -1)] {
        // Pieces that cut headers, payloads and read sizes at varied points.
        const std::size_t pieces[] = {3, 70'000, 1, 2'000'000, 65'536, 17, 1'500'000, 9};
        std::size_t at = 0;
        for (std::size_t i = 0; at < stream.size(); ++i) {
            const std::size_t n = std::min(pieces[i % std::size(pieces)], stream.size() - at);
            if (::send(peer, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            at += n;
        }
        ::close(peer);
    });
    const std::vector<FDBytes> frames = drain(channel.frames());
    writer.join();
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i] == expected[i]) << "frame " << i;
}

TEST_F(FDFrameChannelTest, SendsLeaveFramedAndInOrder) {
    FDFrameChannel channel(context_.get_executor(), local_, "peer");
    FDBytes expected;
    for (int i = 0; i < 200; ++i) {
        const auto payload = fdBytesOf(std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
        channel.send(payload);
        const auto framed = WireFraming::frame(payload);
        expected.insert(expected.end(), framed.begin(), framed.end());
    }
    channel.send({});
    expected.insert(expected.end(), {0, 0, 0, 0});
    // Let the writes go out before the channel ends: close cancels what is still pending.
    context_.run_for(std::chrono::milliseconds(20));
    context_.restart();
    channel.close();
    EXPECT_EQ(peerReadToEnd(), expected);
}

TEST_F(FDFrameChannelTest, TheLimitIsSixteenMebibytesInclusive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FDFrameChannel sender(context_.get_executor(), fds[0], "a");
    FDFrameChannel receiver(context_.get_executor(), fds[1], "b");
    FDBytes largest(static_cast<std::size_t>(WireFraming::maxFrameSize), 0xab);
    largest.back() = 0x01;
    sender.send(largest);
    std::optional<FDBytes> received;
    boost::asio::co_spawn(
        context_,
        [&]() -> boost::asio::awaitable<void> {
            received = co_await receiver.frames()->next();
            sender.close();
            receiver.close();
        },
        boost::asio::detached);
    context_.run();
    context_.restart();
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == largest);

    // One byte more in a header ends the channel and closes its descriptor.
    FDFrameChannel strict(context_.get_executor(), local_, "c");
    peerWrite({0x01, 0x00, 0x00, 0x01, 0xff});
    EXPECT_TRUE(drain(strict.frames()).empty());
    EXPECT_TRUE(peerReadToEnd().empty());
}

TEST_F(FDFrameChannelTest, RemoteCloseEndsTheStreamAfterWhatArrived) {
    FDFrameChannel channel(context_.get_executor(), local_, "peer");
    peerWrite(WireFraming::frame(fdBytesOf("last words")));
    closePeer();
    const std::vector<FDBytes> expected = {fdBytesOf("last words")};
    EXPECT_EQ(drain(channel.frames()), expected);
}

TEST_F(FDFrameChannelTest, CloseIsFinalAndRepeatable) {
    FDFrameChannel channel(context_.get_executor(), local_, "peer");
    channel.close();
    channel.close();
    channel.send(fdBytesOf("too late"));
    EXPECT_TRUE(channel.frames()->isFinished());
    EXPECT_TRUE(drain(channel.frames()).empty());
    // Nothing was written, and the descriptor is closed: the peer sees the end at once.
    EXPECT_TRUE(peerReadToEnd().empty());
}

TEST_F(FDFrameChannelTest, DroppingTheChannelClosesTheDescriptorAndEndsTheStream) {
    std::shared_ptr<FrameStream> stream;
    {
        FDFrameChannel channel(context_.get_executor(), local_, "peer");
        stream = channel.frames();
    }
    EXPECT_TRUE(drain(stream).empty());
    EXPECT_TRUE(peerReadToEnd().empty());
}

TEST_F(FDFrameChannelTest, AWriteToAPeerThatHasGoneEndsTheChannelNotTheProcess) {
    FDFrameChannel channel(context_.get_executor(), local_, "peer");
    closePeer();
    // Large enough that the write is attempted after the peer's end is known.
    channel.send(FDBytes(1 << 20, 7));
    EXPECT_TRUE(drain(channel.frames()).empty());
}

TEST_F(FDFrameChannelTest, ADescriptorThatIsNoSocketEndsAtOnce) {
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    FDFrameChannel channel(context_.get_executor(), pipeFDs[0], "pipe");
    EXPECT_TRUE(channel.frames()->isFinished());
    // The channel took the descriptor and closed it.
    EXPECT_EQ(::fcntl(pipeFDs[0], F_GETFD), -1);
    ::close(pipeFDs[1]);
}

// A large frame goes out in many writes. A channel dropped while one of them has just finished
// must not let the next one start on a descriptor that went with it: the drop comes at varied
// points of the write, on a loop of several threads, while the peer reads in small pieces.
// A large frame is read straight into its payload, which belongs to the channel: a channel
// dropped while such a read waits, or while its bytes arrive, must stop the read before the
// payload goes, at whatever point of the frame the drop comes, on a loop of several threads.
TEST(FDFrameChannelDrop, DroppingAChannelInTheMiddleOfALargeReadIsSafe) {
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });
    const FDBytes framed = WireFraming::frame(FDBytes(1 << 20, 0x5a));
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto channel = std::make_unique<FDFrameChannel>(context.get_executor(), fds[0], "peer");
        // The header and a part of the payload that grows with the round, then the drop while the
        // rest is still being written.
        const std::size_t first = 4 + 100'000 + static_cast<std::size_t>(round) * 4'000;
        ASSERT_EQ(::send(fds[1], framed.data(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
        std::thread rest([&] { ::send(fds[1], framed.data() + first, framed.size() - first, MSG_NOSIGNAL); });
        channel.reset();
        rest.join();
        ::close(fds[1]);
    }
    work.reset();
    for (auto& thread : threads)
        thread.join();
}

TEST(FDFrameChannelDrop, DroppingAChannelInTheMiddleOfALargeWriteIsSafe) {
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });
    const FDBytes large(1 << 20, 0x5a);
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        auto channel = std::make_unique<FDFrameChannel>(context.get_executor(), fds[0], "peer");
        channel->send(large);
        // The peer takes a few pieces, each letting one more write of the frame go.
        std::uint8_t buffer[2048];
        for (int piece = 0; piece < 1 + round % 7; ++piece)
            if (::recv(fds[1], buffer, sizeof buffer, 0) <= 0) break;
        channel.reset();
        // Everything the channel wrote until its end, then the end itself.
        while (::recv(fds[1], buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fds[1]);
    }
    work.reset();
    for (auto& thread : threads)
        thread.join();
}
