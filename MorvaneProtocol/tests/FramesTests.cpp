/*
 * Feeds byte streams to a FrameAccumulator in many different cuts and checks that the same
 * payloads come out, or the same error. A frame is a 4-byte big-endian length followed by that
 * many payload bytes, and WireFraming::frame builds the input. Bytes go in either through push,
 * which takes any chunk and returns the payloads it finished, or by writing into payloadRoom() and
 * reporting the count with received(). A length above the limit throws a FramingError, after which
 * the accumulator refuses all that follows. The last two tests run the same path over a real
 * socket pair with a sending thread.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "MorvaneProtocol/Frames.h"

using namespace morvane;

namespace {

using Bytes = std::vector<std::uint8_t>;
using FramingError = FrameAccumulator::FramingError;

// Builds a length by hand, so that expectations do not rest on the code under test and a header
// can be sent without its payload. Each cast keeps the low 8 bits: 300 gives 0, 0, 1, 44, as 1 *
// 256 + 44 = 300.
Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Byte i is seed + 7 * i modulo 256, so pattern(3, 10) is 10, 17, 24. Neighbouring bytes differ,
// which makes a lost, doubled or shifted byte show up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Pushes the stream in the given chunk sizes (the rest in one last chunk) and returns every
// payload, or the error that ended it.
struct Outcome {
    std::vector<Bytes> payloads;
    // Empty when the whole stream went through.
    std::optional<FramingError> error;
};

Outcome pushAll(FrameAccumulator& acc, const Bytes& stream, const std::vector<std::size_t>& sizes) {
    Outcome out;
    std::size_t pos = 0;
    // Adds payloads only after push has returned, so a push that throws contributes nothing while
    // those of earlier pushes are kept.
    auto feed = [&](std::size_t n) {
        const auto got = acc.push(std::span(stream).subspan(pos, n));
        out.payloads.insert(out.payloads.end(), got.begin(), got.end());
        pos += n;
    };
    try {
        // Sizes are cut to what is left, so a list longer than the stream ends in empty pushes
        // rather than reading past the end.
        for (std::size_t n : sizes)
            feed(std::min(n, stream.size() - pos));
        feed(stream.size() - pos);
    } catch (const FramingError& e) {
        out.error = e;
    }
    return out;
}

} // namespace

TEST(Frames, FrameWritesBigEndianLengthThenPayload) {
    EXPECT_EQ(WireFraming::frame({}), (Bytes{0, 0, 0, 0}));
    const Bytes payload = pattern(300, 1);
    EXPECT_EQ(WireFraming::frame(payload), concat({{0x00, 0x00, 0x01, 0x2C}, payload}));
    // A length above the receivers' limit is framed all the same.
    const Bytes big(WireFraming::maxFrameSize + 1, 0xAB);
    const Bytes framed = WireFraming::frame(big);
    // 16'777'217 is 2^24 + 1, so the header bytes are 1, 0, 0, 1.
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), header(16'777'217));
    EXPECT_EQ(framed.size(), big.size() + 4);
}

TEST(Frames, ChunksSplitAnywhereGiveTheSamePayloads) {
    const Bytes a = pattern(5, 10), b = pattern(300, 20), c = pattern(70000, 30);
    const Bytes stream = concat({WireFraming::frame(a), WireFraming::frame({}), WireFraming::frame(b),
                                 WireFraming::frame(c), WireFraming::frame({})});
    const std::vector<Bytes> expected{a, {}, b, c, {}};
    struct Row {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // The sizes follow the layout of the stream: the first frame takes 4 + 5 = 9 bytes and the
    // empty one 4. So 9 + 2 stops halfway through the second header, and 9, 4, 4 + 150, 150 + 4
    // stops in the middle of b and then right after the header of c.
    const std::vector<Row> rows{
        {"one push", {}},
        {"empty pushes between", {0, 3, 0, 0, 2, 0}},
        {"header split 1+3", {1}},
        {"header split 2+2", {2}},
        {"header split 3+1", {3}},
        {"second header split after the first frame", {9 + 2}},
        {"cut inside a large payload", {9, 4, 4 + 150, 150 + 4, 30000, 30000}},
    };
    for (const Row& row : rows) {
        FrameAccumulator acc(WireFraming::maxFrameSize);
        const Outcome out = pushAll(acc, stream, row.sizes);
        EXPECT_FALSE(out.error) << row.name;
        EXPECT_EQ(out.payloads, expected) << row.name;
    }

    // One byte per push: each payload comes back with the push that brings its last byte.
    FrameAccumulator acc(WireFraming::maxFrameSize);
    const Bytes one = WireFraming::frame(pattern(6, 40));
    // The frame has 4 + 6 = 10 bytes; the first nine pushes must return nothing, and the tenth the
    // whole payload.
    for (std::size_t i = 0; i + 1 < one.size(); ++i)
        EXPECT_TRUE(acc.push(std::span(one).subspan(i, 1)).empty()) << i;
    EXPECT_EQ(acc.push(std::span(one).last(1)), (std::vector<Bytes>{pattern(6, 40)}));
}

TEST(Frames, PartialInputIsKeptForTheNextPush) {
    FrameAccumulator acc(WireFraming::maxFrameSize);
    // Fewer than 4 bytes: nothing yet, and the bytes are not lost.
    EXPECT_TRUE(acc.push(Bytes{0, 0}).empty());
    EXPECT_TRUE(acc.push(Bytes{0}).empty());
    // The 2 completes the held zeros to the length 0, 0, 0, 2, and the same push brings both
    // payload bytes.
    EXPECT_EQ(acc.push(Bytes{2, 'h', 'i'}), (std::vector<Bytes>{{'h', 'i'}}));

    // A zero-length header consumes exactly its 4 bytes; two whole frames and the first byte of
    // a third come back in order and the byte waits.
    const Bytes chunk = concat({header(0), WireFraming::frame(Bytes{'x'}), {0}});
    EXPECT_EQ(acc.push(chunk), (std::vector<Bytes>{{}, {'x'}}));
    // The waiting 0 and these first three bytes make up the length 1, so 'y' is the payload.
    EXPECT_EQ(acc.push(Bytes{0, 0, 1, 'y'}), (std::vector<Bytes>{{'y'}}));
}

TEST(Frames, ManyFramesInOnePushComeOutInOrder) {
    Bytes stream;
    std::vector<Bytes> expected;
    for (int i = 0; i < 5000; ++i) {
        // Lengths run through 0 to 36 again and again, so an empty frame turns up every 37 frames
        // between others.
        expected.push_back(pattern(static_cast<std::size_t>(i % 37), static_cast<std::uint8_t>(i)));
        const Bytes f = WireFraming::frame(expected.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    FrameAccumulator acc(WireFraming::maxFrameSize);
    EXPECT_EQ(acc.push(stream), expected);
    // Nothing may be left over or handed out a second time.
    EXPECT_TRUE(acc.push(Bytes{}).empty());
}

namespace {

// A reader that takes each step of the stream in place whenever the accumulator offers room for
// a payload and the step asks for it, and by push otherwise, as the socket channel does.
struct Step {
    std::size_t size;
    bool inPlace;
};

Outcome readMixed(FrameAccumulator& acc, const Bytes& stream, const std::vector<Step>& steps) {
    Outcome out;
    std::size_t pos = 0;
    try {
        // The position moves by what was really taken, so a step cut short by the room leaves its
        // remaining bytes to later steps.
        for (std::size_t i = 0; pos < stream.size(); ++i) {
            // Once the script is used up, each step asks for all the rest, in place on even
            // indexes and by push on odd ones, so the stream is always read to its end.
            const Step step = i < steps.size() ? steps[i] : Step{stream.size(), i % 2 == 0};
            // Asked for anew at each step, because a push or a received() changes how much room is
            // left.
            const std::span<std::uint8_t> room = acc.payloadRoom();
            const std::size_t n = std::min(step.size, stream.size() - pos);
            if (step.inPlace && !room.empty()) {
                // The room ends with the payload, so bytes of the next header must not be written
                // there. With 7-byte steps the first push takes the header and 3 bytes of a; the
                // room is then 2, and the second step takes only 2.
                const std::size_t taken = std::min(n, room.size());
                std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), taken, room.begin());
                // A payload comes back only from the call that fills its last byte; before that
                // the result is empty.
                if (auto payload = acc.received(taken)) out.payloads.push_back(std::move(*payload));
                pos += taken;
            } else {
                const auto got = acc.push(std::span(stream).subspan(pos, n));
                out.payloads.insert(out.payloads.end(), got.begin(), got.end());
                pos += n;
            }
        }
    } catch (const FramingError& e) {
        out.error = e;
    }
    return out;
}

} // namespace

TEST(Frames, PayloadsReadInPlaceOrPushedGiveTheSamePayloads) {
    const Bytes a = pattern(5, 10), b = pattern(300, 20), c = pattern(70000, 30);
    const Bytes stream = concat({WireFraming::frame(a), WireFraming::frame({}), WireFraming::frame(b),
                                 WireFraming::frame(c), WireFraming::frame({}), WireFraming::frame(a)});
    const std::vector<Bytes> expected{a, {}, b, c, {}, a};
    struct Row {
        const char* name;
        // In the second row the pushes of 9 and 4 finish two frames, 4 + 1 brings the header of b
        // and one byte, and 299 in place completes it. Then 4 + 100 starts c, and 69900 in place
        // finishes it, as 100 + 69900 = 70000.
        std::vector<Step> steps;
    };
    // The first frame's header ends at 4, its payload at 9; the third's header at 17 and
    // payload at 317; the fourth's header at 321 and payload at 70321.
    const std::vector<Row> rows{
        {"a header alone, then its payload in place", {{4, false}, {5, true}, {4, false}, {4, false}}},
        {"a part pushed, the rest in place",
         {{9, false}, {4, false}, {4 + 1, false}, {299, true}, {4 + 100, false}, {69900, true}}},
        {"in place in small pieces, the last pushed",
         {{17, false}, {1, true}, {1, true}, {297, true}, {1, false}, {4, false}, {1, true}}},
        {"one in-place read larger than the payload takes only the payload",
         {{4, false}, {1000, true}, {1000, true}, {1000, true}, {304, true}, {4, false}, {100000, true}}},
        {"every step in place where it can be", std::vector<Step>(40, Step{7, true})},
    };
    for (const Row& row : rows) {
        FrameAccumulator acc(WireFraming::maxFrameSize);
        const Outcome out = readMixed(acc, stream, row.steps);
        EXPECT_FALSE(out.error) << row.name;
        EXPECT_EQ(out.payloads, expected) << row.name;
        EXPECT_TRUE(acc.payloadRoom().empty()) << row.name << ": nothing is under way at the end";
    }

    // Random cuts and modes, the whole stream every time.
    std::mt19937 rng(20270101);
    std::uniform_int_distribution<std::size_t> size(1, 40000);
    for (int round = 0; round < 50; ++round) {
        std::vector<Step> steps;
        // The generator runs on from round to round, so the rounds differ while the fixed seed
        // makes a failing one repeatable. Sizes start at 1, so no step stands still.
        for (int i = 0; i < 60; ++i)
            steps.push_back({size(rng), (rng() & 1) != 0});
        FrameAccumulator acc(WireFraming::maxFrameSize);
        const Outcome out = readMixed(acc, stream, steps);
        EXPECT_FALSE(out.error) << "round " << round;
        EXPECT_EQ(out.payloads, expected) << "round " << round;
    }
}

TEST(Frames, RoomIsOfferedOnlyForAnAcceptedPayloadUnderWay) {
    FrameAccumulator acc(100);
    EXPECT_TRUE(acc.payloadRoom().empty()) << "nothing received";
    // With no payload under way there is nothing to count these 5 bytes towards.
    EXPECT_FALSE(acc.received(5)) << "bytes told of without room change nothing";
    EXPECT_TRUE(acc.push(Bytes{0, 0, 0}).empty());
    EXPECT_TRUE(acc.payloadRoom().empty()) << "a header not whole";
    EXPECT_TRUE(acc.push(Bytes{10, 1, 2, 3}).empty());
    // The 10 completed the header and three payload bytes came with it, which leaves 10 - 3 = 7.
    ASSERT_EQ(acc.payloadRoom().size(), 7u) << "the rest of the payload";
    EXPECT_EQ(acc.push(Bytes{4, 5, 6, 7, 8, 9, 10}), (std::vector<Bytes>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
    EXPECT_TRUE(acc.payloadRoom().empty()) << "a frame finished";
    // An empty payload is finished with its header and never offers room.
    EXPECT_EQ(acc.push(header(0)), (std::vector<Bytes>{{}}));
    EXPECT_TRUE(acc.payloadRoom().empty());

    // A limit lowered below the frame under way: no room, and both ways of going on refuse it.
    EXPECT_TRUE(acc.push(concat({header(50), Bytes(20, 1)})).empty());
    const std::span<std::uint8_t> room = acc.payloadRoom();
    ASSERT_EQ(room.size(), 30u);
    std::fill(room.begin(), room.begin() + 10, std::uint8_t{2});
    // Lowered while 20 of 50 bytes are held and 10 more are written but not yet reported.
    acc.setMaxFrameSize(49);
    // The announced length counts, not the bytes at hand: only 30 would be there, below 49, but
    // the frame is to be 50 long.
    EXPECT_THROW(acc.received(10), FramingError);
    EXPECT_TRUE(acc.payloadRoom().empty());
    EXPECT_THROW(acc.push(Bytes(30, 3)), FramingError);
}

TEST(Frames, OversizeHeaderIsRefusedAtOnceAndForGood) {
    // Exactly the limit is accepted and waits for its payload.
    {
        FrameAccumulator acc(WireFraming::maxFrameSize);
        // The limit itself is allowed; the refusal starts one byte above it.
        EXPECT_TRUE(acc.push(header(16'777'216)).empty());
        EXPECT_TRUE(acc.push(Bytes(1000, 1)).empty());
    }
    struct Row {
        const char* name;
        // 64 bits wide like the announced length, because the largest header, 4'294'967'295, does
        // not fit in a signed 32-bit integer.
        std::int64_t limit;
        Bytes stream;
        std::vector<std::size_t> sizes;
        std::int64_t announced;
    };
    const Bytes small = WireFraming::frame(Bytes{'o', 'k'});
    // In the last row the first push brings two header bytes, and the second finishes the 3-byte
    // frame and then meets the length 11. That push throws as a whole, so the finished payload is
    // not returned either.
    const std::vector<Row> rows{
        {"one above the limit, no payload sent",
         WireFraming::maxFrameSize,
         header(16'777'217),
         {},
         16'777'217},
        {"largest header", WireFraming::maxFrameSize, header(0xFFFFFFFF), {}, 0xFFFFFFFFll},
        {"after a small frame in the same push",
         WireFraming::maxFrameSize,
         concat({small, header(16'777'217)}),
         {},
         16'777'217},
        {"header split across pushes", 10, concat({header(11), Bytes(11, 0)}), {2}, 11},
        {"small limit", 10, concat({header(10), Bytes(10, 0), header(11)}), {}, 11},
        {"after a frame finished from an earlier push",
         10,
         concat({header(3), {1, 2, 3}, header(11)}),
         {2},
         11},
    };
    for (const Row& row : rows) {
        FrameAccumulator acc(row.limit);
        const Outcome out = pushAll(acc, row.stream, row.sizes);
        // Must stop the test when there is no error, since the lines below dereference it.
        ASSERT_TRUE(out.error) << row.name;
        EXPECT_EQ(*out.error, FramingError::frameTooLarge(row.announced)) << row.name;
        EXPECT_EQ(out.error->length(), row.announced) << row.name;
        // No payload of the failing push comes back, and the stream stays refused.
        EXPECT_TRUE(out.payloads.empty()) << row.name;
        // Even an empty push has to throw, so the refusal is remembered and does not depend on new
        // bytes.
        for (const Bytes& more : {Bytes{}, small}) {
            try {
                acc.push(more);
                // Reached only when push returned normally.
                ADD_FAILURE() << row.name << ": a later push succeeded";
            } catch (const FramingError& e) {
                EXPECT_EQ(e, FramingError::frameTooLarge(row.announced)) << row.name;
            }
        }
    }
}

namespace {

// Owns a descriptor and closes it once: reset() puts back -1, so a later reset() or the destructor
// does nothing. Functions that may close it take it by reference, so that the owner sees the
// change.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// What a channel's receive loop does: read whatever arrives, push it, and close the connection
// on a framing error.
struct Received {
    std::vector<Bytes> payloads;
    std::optional<FramingError> error;
    // Set when a read returns no bytes or fails; it stays false when the loop hangs up itself
    // because of a framing error.
    bool peerClosed = false;
};

Received receiveLoop(Fd& sock, std::mt19937& rng) {
    Received r;
    FrameAccumulator acc(WireFraming::maxFrameSize);
    std::uniform_int_distribution<std::size_t> readSize(1, 9000);
    Bytes buf(9000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{sock.fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, so a silent peer
        // cannot hold the loop for good.
        if (::poll(&p, 1, 1000) <= 0) continue;
        // The random size is at most 9000, the size of buf, so a read always fits.
        const ssize_t n = ::read(sock.fd, buf.data(), readSize(rng));
        if (n <= 0) {
            r.peerClosed = true;
            return r;
        }
        try {
            auto got = acc.push(std::span(buf).first(static_cast<std::size_t>(n)));
            r.payloads.insert(r.payloads.end(), got.begin(), got.end());
        } catch (const FramingError& e) {
            r.error = e;
            // Closing here makes the peer's sends fail, which is how a sender still writing learns
            // that it should stop.
            sock.reset();
            return r;
        }
    }
    ADD_FAILURE() << "the stream did not end in time";
    return r;
}

// Writes the stream in random chunk sizes; false once the peer has gone.
bool writeInChunks(int fd, const Bytes& stream, unsigned seed) {
    // A generator of its own, because this runs on the sending thread while the receiver draws
    // from another.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> chunk(1, 5000);
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t n = std::min(chunk(rng), stream.size() - pos);
        // MSG_NOSIGNAL turns a vanished peer into an error result; without it SIGPIPE would end
        // the test process.
        const ssize_t w = ::send(fd, stream.data() + pos, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // A send may take fewer than n bytes, so only the count it reports is skipped.
        pos += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

TEST(Frames, ThroughASocketPairInRandomChunks) {
    const unsigned seed = 20261218;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> length(0, 3000);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 400; ++i) {
        sent.push_back(pattern(length(rng), static_cast<std::uint8_t>(i)));
        const Bytes f = WireFraming::frame(sent.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    sent.push_back(pattern(200'000, 5)); // larger than the socket's buffer
    const Bytes big = WireFraming::frame(sent.back());
    stream.insert(stream.end(), big.begin(), big.end());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd reader{fds[0]}, writer{fds[1]};
    bool wrote = false;
    // Sending needs its own thread: the stream is larger than the socket's buffer, so a send would
    // block until someone reads.
    std::thread sender([&] {
        wrote = writeInChunks(writer.fd, stream, seed);
        // Closing the write end is what lets the receive loop see the end; otherwise it would run
        // to its deadline.
        writer.reset();
    });
    const Received r = receiveLoop(reader, rng);
    // Joined before wrote is read, as the other thread sets it.
    sender.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(r.peerClosed);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.payloads, sent) << "seed " << seed;
}

TEST(Frames, AnOversizeHeaderEndsTheSocketStream) {
    const unsigned seed = 7;
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(pattern(static_cast<std::size_t>(i * 13), static_cast<std::uint8_t>(i)));
        const Bytes f = WireFraming::frame(sent.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const Bytes bad = header(16'777'217);
    stream.insert(stream.end(), bad.begin(), bad.end());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd reader{fds[0]}, writer{fds[1]};
    std::thread sender([&] {
        writeInChunks(writer.fd, stream, seed);
        // The peer keeps sending after the bad header until the receiver has hung up.
        const Bytes junk(4096, 0x55);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && writeInChunks(writer.fd, junk, seed)) {
        }
    });
    std::mt19937 rng(seed);
    const Received r = receiveLoop(reader, rng);
    sender.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, FramingError::frameTooLarge(16'777'217));
    EXPECT_FALSE(r.peerClosed);
    // Only payloads of pushes before the failing one arrive, and they are the first ones sent.
    ASSERT_LE(r.payloads.size(), sent.size());
    EXPECT_EQ(r.payloads, std::vector<Bytes>(sent.begin(),
                                             sent.begin() + static_cast<std::ptrdiff_t>(r.payloads.size())));
    EXPECT_EQ(reader.fd, -1);
}
