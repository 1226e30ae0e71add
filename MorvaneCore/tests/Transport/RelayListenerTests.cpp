// The room listener against scripted room sockets: demultiplexing by tag, frames across
// envelopes, presence, the death of the socket and the redial, the network-path nudge, the
// watchdog, and stop. The relay itself is played by the test, so every interleaving that
// matters can be set up exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "MorvaneProtocol/Frames.h"

namespace morvane::testing::relay_listener_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Upper limit for waits that should succeed, so a broken listener fails a test instead of hanging
// it. Checks that something does not happen pass their own, much shorter times.
constexpr auto bound = 10s;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One room socket as the relay would hand it to the host: the test delivers what the relay
// sends and reads what the listener sent.
class ScriptedRoomSocket final : public RelayRoomSocket {
public:
    // Needs `inbound_` declared before `reader_`: members are initialised in declaration order, so
    // the channel already exists when the reader is built on it.
    ScriptedRoomSocket() : reader_(std::make_shared<Reader>(inbound_)) {}

    // Every call returns the same reader, so all callers draw from one queue.
    std::shared_ptr<RelayMessageStream> messages() override { return reader_; }
    // Bytes sent after `close` are discarded, so `sent` shows only what went out while the socket
    // was open.
    void send(Bytes bytes) override {
        std::lock_guard lock(mutex_);
        if (!closed_) sent_.push_back(std::move(bytes));
        changed_.notify_all();
    }
    // Sets `closed_`, which `drop` does not, so a test can tell the listener's own close from the
    // relay ending the connection.
    void close() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        }
        // Done after the mutex is released, so whatever this wakes can call back into the socket
        // without blocking on it.
        inbound_->finish();
    }

    void deliver(Bytes envelope) { inbound_->yield(RelayMessage::binary(std::move(envelope))); }
    // `payload` may be any run of bytes, such as part of a frame or several frames; only the
    // envelope is added here.
    void deliverEnvelope(const RelayEnvelope::Tag& tag, const Bytes& payload) {
        deliver(RelayEnvelope::wrap(payload, tag));
    }
    void deliverText(std::string_view text) { inbound_->yield(RelayMessage::textMessage(text)); }
    // The relay ends the connection.
    void drop() { inbound_->finish(); }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool waitClosed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return closed_; });
    }
    // On timeout this returns what there is, possibly fewer than `count`, so callers check the
    // size or use `at` before relying on an element.
    std::vector<Bytes> waitSent(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return sent_.size() >= count; });
        return sent_;
    }
    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    // Adapts the event channel's stream to the interface the listener reads. A finished channel
    // shows up as an empty optional from `next`.
    struct Reader final : RelayMessageStream {
        explicit Reader(std::shared_ptr<EventChannel<RelayMessage>> channel)
            : stream(EventChannel<RelayMessage>::reader(std::move(channel))) {}
        asio::awaitable<std::optional<RelayMessage>> next() override { return stream->next(); }
        std::unique_ptr<EventStream<RelayMessage>> stream;
    };

    std::shared_ptr<EventChannel<RelayMessage>> inbound_ = std::make_shared<EventChannel<RelayMessage>>();
    std::shared_ptr<Reader> reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> sent_;
    bool closed_ = false;
};

// The dial function's other end: each dial takes the next scripted outcome (a socket, a
// failure, or a socket held back until released); with none left it fails.
class ScriptedDialer {
public:
    // A null `socket` makes the dial throw `failure`. A `hold`, when present, is awaited before
    // either result.
    struct Outcome {
        std::shared_ptr<ScriptedRoomSocket> socket;
        std::string failure;
        std::shared_ptr<OneShotEvent> hold;
    };

    // Hands the socket to the test before any dial has taken it, so messages can be queued on it
    // ahead of time.
    std::shared_ptr<ScriptedRoomSocket> succeed() {
        auto socket = std::make_shared<ScriptedRoomSocket>();
        push({socket, {}, nullptr});
        return socket;
    }
    void fail(std::string text) { push({nullptr, std::move(text), nullptr}); }
    // A socket whose dial completes only once the returned event is set.
    std::pair<std::shared_ptr<ScriptedRoomSocket>, std::shared_ptr<OneShotEvent>> held() {
        auto socket = std::make_shared<ScriptedRoomSocket>();
        auto hold = std::make_shared<OneShotEvent>();
        push({socket, {}, hold});
        return {socket, hold};
    }

    // The closure keeps a bare pointer, so the dialer must outlive every dial. It calls a static
    // coroutine with that pointer as an argument: the coroutine keeps its own copy and does not
    // depend on the closure staying alive while it is suspended.
    RelayListener::Dial function() {
        return [this]() -> asio::awaitable<std::shared_ptr<RelayRoomSocket>> { return dial(this); };
    }

    std::size_t dials() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    // Counts dials that have begun, including failed ones and those still held back.
    bool waitDials(std::size_t count, std::chrono::nanoseconds within = bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return times_.size() >= count; });
    }
    BootClock::time_point dialTime(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return times_.at(index);
    }

private:
    static asio::awaitable<std::shared_ptr<RelayRoomSocket>> dial(ScriptedDialer* self) {
        Outcome outcome;
        {
            // The lock ends with this block, before the wait below. A coroutine may resume on
            // another thread, and a std::mutex has to be unlocked by the thread that locked it.
            std::lock_guard lock(self->mutex_);
            // Recorded before the outcome is known, so `waitDials` returns while a held dial is
            // still pending.
            self->times_.push_back(BootClock::now());
            if (!self->script_.empty()) {
                outcome = std::move(self->script_.front());
                self->script_.pop_front();
            } else {
                // An unplanned dial fails like an unreachable relay, and its text then appears in
                // the status log, where exact comparisons catch it.
                outcome.failure = "The relay is not reachable (nothing scripted).";
            }
            self->changed_.notify_all();
        }
        if (outcome.hold) co_await outcome.hold->wait();
        if (!outcome.socket) throw std::runtime_error(outcome.failure);
        co_return outcome.socket;
    }

    // No notification is needed: a dial never waits for the script to fill, it fails at once when
    // the script is empty. Outcomes must therefore be pushed before the dial that is to use them.
    void push(Outcome outcome) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(outcome));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Outcome> script_;
    std::vector<BootClock::time_point> times_;
};

// What `statusChanged` reported, in order.
class StatusLog {
public:
    // An empty status means connected and is stored as that word, so a whole history can be
    // compared as a list of strings. The closure points at this log, which must outlive the
    // listener's reports.
    RelayListener::StatusChanged function() {
        return [this](const std::optional<std::string>& status) {
            std::lock_guard lock(mutex_);
            entries_.push_back(status.value_or("connected"));
            changed_.notify_all();
        };
    }
    // Returns the whole log, not just `count` entries, so an equality check also catches extra
    // reports that have already arrived.
    std::vector<std::string> waitEntries(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return entries_.size() >= count; });
        return entries_;
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

Bytes framed(std::string_view payload) {
    return WireFraming::frame(bytesOf(payload));
}

RelayEnvelope::Tag tagOf(std::string_view deviceID) {
    return RelayEnvelope::tag(deviceID);
}

// The test body runs on its own thread and blocks, while the listener works on the pool. The
// dialer and the log are referred to by pointer from the listener's callbacks, so they have to
// outlast the work on the pool.
class RelayListenerTest : public ::testing::Test {
protected:
    asio::thread_pool pool{4};
    ScriptedDialer dialer;
    StatusLog status;

    // Stop comes first because `join` returns only when the pool has no work left, and a running
    // listener keeps its loops there. After the join no coroutine can reach the members about to
    // be destroyed. The pointer is null where a test has dropped the listener itself.
    ~RelayListenerTest() override {
        if (listener) listener->stop();
        pool.join();
    }

    // Runs a coroutine on the pool and blocks for its result. `get` rethrows what the coroutine
    // threw, which the failed-connect test relies on. Call it from the test thread: waiting on a
    // pool thread would take that thread away from the work.
    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

    // The defaults keep timing out of most tests: a one-hour watchdog never fires within a test,
    // and a 10 ms retry makes redials quick.
    void makeListener(
        std::chrono::nanoseconds watchdog = 1h,
        RelayListener::RetryDelay retry = [](int) { return std::chrono::nanoseconds(10ms); }) {
        listener = RelayListener::create(pool.get_executor(), dialer.function(), watchdog, std::move(retry));
        // Installed before `connect` or `start` is called, so no report is missed.
        listener->setStatusChanged(status.function());
    }

    // A listener reading a socket that `connect` installed.
    std::shared_ptr<ScriptedRoomSocket> connectedListener() {
        // Scripted before `connect`, which would otherwise find an empty script and fail.
        auto socket = dialer.succeed();
        makeListener();
        run(listener->connect());
        channels = listener->start();
        return socket;
    }

    std::shared_ptr<FrameChannel> nextChannel() {
        // The outer optional is empty when the listener's stream of channels has ended; throwing
        // then gives a clear failure instead of a null channel.
        auto channel = run(channels->next());
        if (!channel) throw std::runtime_error("the stream of new channels ended");
        return *channel;
    }
    std::optional<Bytes> nextFrame(const std::shared_ptr<FrameChannel>& channel) {
        return run(channel->frames()->next());
    }
    std::string nextText(const std::shared_ptr<FrameChannel>& channel) {
        const auto frame = nextFrame(channel);
        // The marker text keeps an ended stream apart from an empty frame, which gives an empty
        // string.
        return frame ? std::string(frame->begin(), frame->end()) : "<ended>";
    }
    // Everything the listener has done with the messages delivered so far is done once a
    // channel for a fresh tag has been announced after them.
    void settle(const std::shared_ptr<ScriptedRoomSocket>& socket, const std::string& marker) {
        // Works because the listener handles a socket's messages in order. It takes the next
        // announced channel, so a test must already have fetched the earlier ones, `marker` must
        // be a device not yet seen, and the channel count grows by one.
        socket->deliverEnvelope(tagOf(marker), framed(marker));
        // The temporary channel exists only to produce the description expected for the tag.
        ASSERT_EQ(nextChannel()->peerDescription(), RelayRoomChannel(tagOf(marker), {}).peerDescription());
    }

    std::shared_ptr<RelayListener> listener;
    std::unique_ptr<FrameChannelStream> channels;
};

// ---- demultiplexing and framing ----

TEST_F(RelayListenerTest, EnvelopesOfOneDeviceReachOneChannelInOrderAcrossSplits) {
    auto socket = connectedListener();
    EXPECT_EQ(dialer.dials(), 1u) << "start after connect reads the socket it has";
    const auto phone = tagOf("phone");
    const Bytes first = framed("first frame");
    const Bytes second = framed("second");
    // The first frame's length prefix alone, the rest of it with the whole second frame, then
    // an empty frame: payloads need not align with frames.
    socket->deliverEnvelope(phone, Bytes(first.begin(), first.begin() + 4));
    // With "first frame" at 4 + 11 bytes and "second" at 4 + 6, the envelopes carry 4, then 11 +
    // 10 = 21, then 4 bytes.
    Bytes rest(first.begin() + 4, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    socket->deliverEnvelope(phone, rest);
    socket->deliverEnvelope(phone, framed(""));

    const auto channel = nextChannel();
    EXPECT_EQ(nextText(channel), "first frame");
    EXPECT_EQ(nextText(channel), "second");
    EXPECT_EQ(nextText(channel), "");
    // No second channel was announced for the same tag: the next one is another device's.
    socket->deliverEnvelope(tagOf("laptop"), framed("hello"));
    // Channels are announced in order, so a second one for the phone would have come out here
    // instead of the laptop's.
    const auto laptop = nextChannel();
    EXPECT_EQ(nextText(laptop), "hello");
    EXPECT_NE(laptop->peerDescription(), channel->peerDescription());
    EXPECT_EQ(listener->channelCount(), 2u);
    EXPECT_TRUE(status.entries().empty()) << "connect's own socket reports nothing";
}

TEST_F(RelayListenerTest, ChannelDescribesItsTagAndSendsOneEnvelopePerFrame) {
    auto socket = connectedListener();
    // The leading zero byte and the 0xff check that each of the eight bytes is printed as two
    // lowercase hex digits.
    const RelayEnvelope::Tag tag{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
    socket->deliverEnvelope(tag, framed("x"));
    const auto channel = nextChannel();
    EXPECT_EQ(channel->peerDescription(), "relay:00010203040506ff");
    EXPECT_EQ(channel->transport(), SyncTransportHint::relay);

    const Bytes big(70'000, 0xab);
    channel->send(bytesOf("reply"));
    // An empty payload is still a frame, sent as an envelope around four zero bytes.
    channel->send({});
    channel->send(big);
    const auto sent = socket->waitSent(3);
    // Stops the test if fewer arrived in time; the lines below would otherwise index past the end.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], RelayEnvelope::wrap(framed("reply"), tag));
    EXPECT_EQ(sent[1], RelayEnvelope::wrap(framed(""), tag));
    EXPECT_EQ(sent[2], RelayEnvelope::wrap(WireFraming::frame(big), tag));
}

TEST_F(RelayListenerTest, MalformedEnvelopesAreDropped) {
    auto socket = connectedListener();
    Bytes wrongVersion = RelayEnvelope::wrap(framed("a"), tagOf("phone"));
    // Only the version byte, the first of the envelope, is changed; tag and frame stay valid, so
    // the version alone must cause the rejection.
    wrongVersion[0] = 0x02;
    // The second message has eight bytes, one short of a version byte plus an eight-byte tag.
    for (const Bytes& message : {Bytes{}, Bytes{0x01, 1, 2, 3, 4, 5, 6, 7}, wrongVersion})
        socket->deliver(message);
    socket->deliverText("not presence");
    socket->deliverText("{\"t\":\"presence\",\"peers\":7}");
    // The marker's channel opening at all shows that none of the bad messages stopped the reading
    // loop.
    settle(socket, "marker");
    EXPECT_EQ(listener->channelCount(), 1u) << "only the marker's channel exists";
}

TEST_F(RelayListenerTest, OversizeFrameClosesTheChannelAndTheDeviceStartsAfresh) {
    auto socket = connectedListener();
    const auto phone = tagOf("phone");
    socket->deliverEnvelope(phone, framed("before"));
    const auto first = nextChannel();
    EXPECT_EQ(nextText(first), "before");
    // A header announcing one byte more than 16 MiB.
    socket->deliverEnvelope(phone, Bytes{0x01, 0x00, 0x00, 0x01});
    EXPECT_EQ(nextFrame(first), std::nullopt);
    // Has to decode from a clean start, so nothing of the rejected header may be left over for
    // this tag.
    socket->deliverEnvelope(phone, framed("after"));
    const auto second = nextChannel();
    EXPECT_EQ(second->peerDescription(), first->peerDescription());
    EXPECT_EQ(nextText(second), "after");
}

TEST_F(RelayListenerTest, ClosedChannelLeavesTheMapAndItsTagOpensANewOne) {
    auto socket = connectedListener();
    const auto phone = tagOf("phone");
    socket->deliverEnvelope(phone, framed("one"));
    const auto first = nextChannel();
    // Closed while "one" is still unread, so the next two reads show the buffered frame first and
    // the end only after it.
    first->close();
    EXPECT_EQ(nextFrame(first), Bytes(bytesOf("one"))) << "frames received before the close are kept";
    EXPECT_EQ(nextFrame(first), std::nullopt);
    EXPECT_EQ(listener->channelCount(), 0u);
    first->send(bytesOf("after close"));
    first->close();

    socket->deliverEnvelope(phone, framed("two"));
    const auto second = nextChannel();
    // Compared by address, since two channels of one tag have the same description.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(nextText(second), "two");
    // Closing the old channel again never removes the new one of the same tag.
    first->close();
    EXPECT_EQ(listener->channelCount(), 1u);
    EXPECT_TRUE(socket->sent().empty()) << "a closed channel sends nothing";
    EXPECT_FALSE(socket->closed()) << "closing a channel leaves the room socket open";
}

// ---- presence ----

TEST_F(RelayListenerTest, PresenceClosesTheChannelsOfDevicesThatLeft) {
    struct Case {
        const char* name;
        std::string presence;
        // Indexed by device: `[0]` is the phone, `[1]` the laptop. True means the channel must
        // stay open.
        std::vector<bool> remaining; // phone, laptop
    };
    const std::vector<Case> cases = {
        {"only the host", R"({"t":"presence","peers":[{"deviceId":"mac","role":"host"}]})", {false, false}},
        {"no peers key", R"({"t":"presence"})", {false, false}},
        {"phone stays",
         R"({"t":"presence","peers":[{"deviceId":"mac","role":"host"},{"deviceId":"phone","role":"client"}]})",
         {true, false}},
        // A device listed only in the host's role is not a remote member.
        {"laptop as host",
         R"({"t":"presence","peers":[{"deviceId":"laptop","role":"host"}]})",
         {false, false}},
        {"both stay",
         R"({"t":"presence","peers":[{"deviceId":"laptop","role":"client"},{"deviceId":"phone","role":"client"}]})",
         {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own socket and listener, because a stopped listener refuses to start
        // again. The previous case used up its script entry, so this connect takes the socket just
        // pushed.
        auto socket = dialer.succeed();
        makeListener();
        run(listener->connect());
        channels = listener->start();
        socket->deliverEnvelope(tagOf("phone"), framed("p"));
        const auto phone = nextChannel();
        socket->deliverEnvelope(tagOf("laptop"), framed("l"));
        const auto laptop = nextChannel();
        socket->deliverText(c.presence);
        // Without this the checks below could run before the listener had acted on the presence
        // text.
        settle(socket, "marker");

        // Readable in every case, because closing a channel keeps the frames it has already
        // received.
        EXPECT_EQ(nextText(phone), "p");
        EXPECT_EQ(nextText(laptop), "l");
        EXPECT_EQ(phone->frames()->isFinished(), !c.remaining[0]);
        EXPECT_EQ(laptop->frames()->isFinished(), !c.remaining[1]);
        if (!c.remaining[0]) {
            // A device that sends again after leaving gets a new channel.
            socket->deliverEnvelope(tagOf("phone"), framed("back"));
            const auto again = nextChannel();
            EXPECT_NE(again.get(), phone.get());
            EXPECT_EQ(nextText(again), "back");
        }
        listener->stop();
        listener.reset();
    }
}

// ---- the socket's death, redial and the network path ----

TEST_F(RelayListenerTest, DeadSocketEndsChannelsReportsAndRedials) {
    auto first = connectedListener();
    // Pushed before the drop: the redial follows about 10 ms later, and an empty script would add
    // a failure to the status log.
    auto second = dialer.succeed();
    first->deliverEnvelope(tagOf("phone"), framed("hi"));
    const auto channel = nextChannel();
    first->drop();

    EXPECT_EQ(nextText(channel), "hi");
    EXPECT_EQ(nextFrame(channel), std::nullopt);
    EXPECT_EQ(status.waitEntries(2), (std::vector<std::string>{"The relay connection closed.", "connected"}));
    // `drop` leaves this flag alone, so the listener itself closed the dead socket.
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(listener->isConnected());

    // The stream of new channels survived; traffic now comes and goes on the new socket.
    second->deliverEnvelope(tagOf("phone"), framed("again"));
    const auto renewed = nextChannel();
    EXPECT_EQ(nextText(renewed), "again");
    renewed->send(bytesOf("answer"));
    // `at` throws if nothing was sent in time, where plain indexing would read past the end.
    EXPECT_EQ(second->waitSent(1).at(0), RelayEnvelope::wrap(framed("answer"), tagOf("phone")));
    channel->send(bytesOf("stale"));
    EXPECT_TRUE(first->sent().empty());
}

TEST_F(RelayListenerTest, FailedDialsReportAndRetryWithGrowingAttemptNumbers) {
    std::mutex attemptsMutex;
    std::vector<int> attempts;
    // Records the number passed for each delay; a 5 ms wait keeps the three attempts short.
    makeListener(1h, [&](int attempt) {
        std::lock_guard lock(attemptsMutex);
        attempts.push_back(attempt);
        return std::chrono::nanoseconds(5ms);
    });
    dialer.fail("relay down 1");
    dialer.fail("relay down 2");
    auto socket = dialer.succeed();
    channels = listener->start();

    EXPECT_EQ(status.waitEntries(3), (std::vector<std::string>{"relay down 1", "relay down 2", "connected"}));
    EXPECT_TRUE(listener->isConnected());
    std::lock_guard lock(attemptsMutex);
    // One delay precedes each dial: 1 before the first failure, 2 before the second, 3 before the
    // success.
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3})) << "start without a socket waits before its first dial";
}

TEST_F(RelayListenerTest, SendWithoutSocketIsDroppedSilently) {
    auto first = connectedListener();
    first->deliverEnvelope(tagOf("phone"), framed("hi"));
    const auto channel = nextChannel();
    listener->stop();
    // The channel was taken before the stop and outlives the room socket; sending on it must
    // neither throw nor reach the old socket.
    channel->send(bytesOf("dropped"));
    EXPECT_TRUE(first->sent().empty());
}

TEST_F(RelayListenerTest, StartAfterFailedConnectDialsOneDefaultDelayLater) {
    dialer.fail("no relay yet");
    auto socket = dialer.succeed();
    // Built without a retry function, so the default delay applies; `makeListener` would put in
    // its 10 ms.
    listener = RelayListener::create(pool.get_executor(), dialer.function(), 1h);
    // `connect` passes the dial's error to its caller instead of retrying, and the listener can
    // still be started afterwards.
    EXPECT_THROW(run(listener->connect()), std::runtime_error);
    const auto started = BootClock::now();
    channels = listener->start();
    ASSERT_TRUE(dialer.waitDials(2));
    // Index 0 is the dial made by `connect`, index 1 the loop's first. The default delay for
    // attempt 1 is 2 s; 4 s would already be that of attempt 2.
    const auto waited = dialer.dialTime(1) - started;
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s);
}

TEST_F(RelayListenerTest, DefaultRetryDelayGrowsToThirtySeconds) {
    // Two seconds per attempt up to a ceiling of 30: attempt 14 gives 28, 15 reaches 30, and 40
    // would give 80 but stays at 30.
    const std::vector<std::pair<int, std::chrono::seconds>> cases = {
        {1, 2s}, {2, 4s}, {14, 28s}, {15, 30s}, {40, 30s}};
    for (const auto& [attempt, delay] : cases)
        EXPECT_EQ(RelayListener::defaultRetryDelay(attempt), delay) << attempt;
}

TEST_F(RelayListenerTest, NetworkPathChangeWhileConnectedDoesNothing) {
    auto socket = connectedListener();
    listener->networkPathChanged();
    // Also shows that the socket is still being read after the nudge.
    settle(socket, "marker");
    EXPECT_EQ(dialer.dials(), 1u);
    EXPECT_FALSE(socket->closed());
}

TEST_F(RelayListenerTest, NetworkPathChangeWhileRedialingDialsAtOnce) {
    // With an hour between attempts, a dial within the test's bound can only come from the nudge.
    makeListener(1h, [](int) { return std::chrono::nanoseconds(1h); });
    auto socket = dialer.succeed();
    channels = listener->start();
    EXPECT_FALSE(dialer.waitDials(1, 100ms)) << "the loop sleeps its first retry delay";
    listener->networkPathChanged();
    ASSERT_TRUE(dialer.waitDials(1));
    EXPECT_EQ(status.waitEntries(1), std::vector<std::string>{"connected"});
    EXPECT_TRUE(listener->isConnected());
}

TEST_F(RelayListenerTest, DialOfAReplacedLoopIsClosedAndTheNewLoopsSocketKept) {
    makeListener(1h, [](int) { return std::chrono::nanoseconds(1ms); });
    // Script order matters: the first loop's dial takes the held socket, the replacement loop's
    // dial the fresh one.
    auto [stale, release] = dialer.held();
    auto fresh = dialer.succeed();
    channels = listener->start();
    // The first dial must have taken the held entry before the nudge, or the new loop could pick
    // it up instead.
    ASSERT_TRUE(dialer.waitDials(1));
    listener->networkPathChanged();
    ASSERT_TRUE(dialer.waitDials(2));
    EXPECT_EQ(status.waitEntries(1), std::vector<std::string>{"connected"});
    // Released only after "connected" was reported, so the stale dial completes when the fresh
    // socket is already in place.
    release->set();
    EXPECT_TRUE(stale->waitClosed()) << "the replaced loop's socket is not installed";

    fresh->deliverEnvelope(tagOf("phone"), framed("via fresh"));
    const auto channel = nextChannel();
    EXPECT_EQ(nextText(channel), "via fresh");
    channel->send(bytesOf("answer"));
    EXPECT_EQ(fresh->waitSent(1).size(), 1u);
    EXPECT_TRUE(stale->sent().empty());
    // Still one entry after the stale dial finished: a replaced loop reports nothing.
    EXPECT_EQ(status.entries(), std::vector<std::string>{"connected"});
}

// A socket that dies while its redial loop is still reporting leaves the listener with neither
// socket nor redial loop: the dying socket's redial finds the old loop still marked running.
// Only the watchdog gets the room back.
TEST_F(RelayListenerTest, WatchdogRedialsWhenNothingElseWill) {
    auto doomed = dialer.succeed();
    auto lasting = dialer.succeed();
    bool first = true;
    listener = RelayListener::create(pool.get_executor(), dialer.function(), 300ms,
                                     [](int) { return std::chrono::nanoseconds(1ms); });
    listener->setStatusChanged([&](const std::optional<std::string>& text) {
        // An empty status is the connected report, and only the first one is held up. The callback
        // runs within the redial loop, so blocking here keeps that loop marked as running.
        if (!text && first) {
            // Hold the loop in its report until the dying socket's own redial has been refused
            // for the loop still running.
            first = false;
            // The socket's death is reported from another thread during the sleep below, so "The
            // relay connection closed." reaches the log before this delayed "connected".
            doomed->drop();
            doomed->waitClosed();
            std::this_thread::sleep_for(200ms);
        }
        // Forwards every report to the shared log, the first one only after the hold.
        status.function()(text);
    });
    const auto started = BootClock::now();
    channels = listener->start();
    ASSERT_TRUE(dialer.waitDials(2));
    EXPECT_GE(dialer.dialTime(1) - started, 300ms) << "the second dial came from the watchdog's tick";
    // The second entry is the held report of the dead socket; the third belongs to `lasting`,
    // dialled by the watchdog.
    EXPECT_EQ(status.waitEntries(3),
              (std::vector<std::string>{"The relay connection closed.", "connected", "connected"}));
    EXPECT_TRUE(listener->isConnected());
}

// ---- stop ----

TEST_F(RelayListenerTest, StopEndsEverythingAndReportsNothingMore) {
    auto socket = connectedListener();
    socket->deliverEnvelope(tagOf("phone"), framed("hi"));
    const auto channel = nextChannel();
    listener->stop();

    EXPECT_EQ(run(channels->next()), std::nullopt);
    // Stopping closes the channel but leaves its received frames readable, so "hi" comes before
    // the end.
    EXPECT_EQ(nextText(channel), "hi");
    EXPECT_EQ(nextFrame(channel), std::nullopt);
    EXPECT_TRUE(socket->closed());
    EXPECT_FALSE(listener->isConnected());
    EXPECT_EQ(listener->channelCount(), 0u);
    listener->networkPathChanged();
    // `connect` made the one dial so far; a second would mean that the nudge had restarted a
    // stopped listener.
    EXPECT_FALSE(dialer.waitDials(2, 200ms));
    // A deliberate stop is not reported as a lost connection.
    EXPECT_TRUE(status.entries().empty());
    EXPECT_THROW(listener->start(), SyncTransportError);
}

TEST_F(RelayListenerTest, DroppedListenerClosesItsSocket) {
    auto socket = connectedListener();
    socket->deliverEnvelope(tagOf("phone"), framed("hi"));
    const auto channel = nextChannel();
    // Dropped without `stop`, so this passes only if the reading loop does not keep the listener
    // alive. The channel and the stream of channels are still held by the test.
    listener.reset();
    EXPECT_TRUE(socket->waitClosed());
    EXPECT_EQ(nextText(channel), "hi");
    EXPECT_EQ(nextFrame(channel), std::nullopt);
    // The channel may outlive its listener, so sending must cope with the listener being gone.
    channel->send(bytesOf("nobody listens"));
    EXPECT_TRUE(socket->sent().empty());
}

} // namespace morvane::testing::relay_listener_tests
