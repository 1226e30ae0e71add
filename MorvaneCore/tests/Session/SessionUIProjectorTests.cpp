/*
 * Drives a projector on one io_context with a hand-moved clock, so that batch timing is checked to
 * the nanosecond without real waiting. Events enter through a channel, the projector's run
 * coroutine reads them, and its callback records the sequence numbers and clock time of each
 * batch. Nothing moves until the io_context is polled, so tests alternate sending, advancing the
 * clock or cancelling with poll. A table at the end fixes which event kinds are urgent, meaning
 * that they cut the interval short.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Session/SessionUIProjector.h"
#include "Support/ManualClock.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using Cadence = SessionUIProjector::Cadence;

constexpr std::uint64_t nanosPerMs = 1'000'000;

using ProjectorClock = testing::ManualClock;

// One call of the delivery callback: the batch's sequence numbers in order and the manual clock's
// time when it arrived.
struct Delivery {
    std::vector<std::uint64_t> seqs;
    std::uint64_t at;
};

class SessionUIProjectorTest : public ::testing::Test {
protected:
    // Replaces clock, projector and channel but leaves deliveries, seq and returned alone, so a
    // test that starts twice resets those itself. The earlier run must have ended first, because
    // both runs report into the same members. The closing poll lets the loop reach its first wait
    // before anything is sent.
    void start(Cadence cadence) {
        clock = std::make_shared<ProjectorClock>(io.get_executor());
        // Both intervals are the class's own constants, so the 90 ms and 300 ms written in the
        // tests pin their values.
        projector = SessionUIProjector::create(
            io.get_executor(), cadence, SessionUIProjector::openIntervalNanos,
            SessionUIProjector::backgroundIntervalNanos,
            [this](std::vector<AgentEvent> batch) { return deliver(this, std::move(batch)); }, clock);
        channel = std::make_shared<AgentEventChannel>();
        // The slot carries cancel.emit into the running loop. The handler drops the exception
        // pointer, so returned says that run ended, not how.
        asio::co_spawn(
            io, projector->run(AgentEventChannel::reader(channel)),
            asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr) { returned = true; }));
        poll();
    }

    // A static coroutine with the fixture as a parameter: parameters are copied into the coroutine
    // frame, while a lambda coroutine's captures stay in the lambda object and can be gone after a
    // suspension.
    static asio::awaitable<void> deliver(SessionUIProjectorTest* test, std::vector<AgentEvent> batch) {
        Delivery d{{}, test->clock->nowNanos()};
        for (const auto& e : batch)
            d.seqs.push_back(e.seq);
        test->deliveries.push_back(std::move(d));
        if (test->holdDeliveries) {
            test->held = std::make_shared<asio::steady_timer>(test->io);
            // This timer never expires by itself, so the delivery stays suspended until the test
            // cancels it.
            test->held->expires_at(asio::steady_timer::time_point::max());
            // The local copy keeps the timer alive across the wait even if the member is replaced.
            // as_tuple turns the cancellation into a value, so the delivery ends normally instead
            // of throwing into the projector.
            auto held = test->held;
            co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    void poll() {
        for (int i = 0; i < 5; ++i) {
            // A poll that runs out of work leaves the context stopped, and later polls would
            // return at once without this.
            io.restart();
            io.poll();
        }
    }

    void send(AgentEvent::Kind kind) {
        channel->yield(AgentEvent{.sessionID = SessionID("s"),
                                  .seq = ++seq,
                                  .at = Date(),
                                  .backend = BackendID::claudeCode,
                                  .nativeType = std::nullopt,
                                  .kind = std::move(kind)});
    }
    void sendText(int count) {
        for (int i = 0; i < count; ++i)
            send(kind::AssistantText{TextChunk{"m", "x", true, std::nullopt}});
    }
    void sendUrgent() { send(kind::Note{NoteEvent{.text = "note"}}); }

    // Joins the batches in delivery order, so one comparison with upTo shows a lost, repeated or
    // reordered event.
    std::vector<std::uint64_t> allDelivered() const {
        std::vector<std::uint64_t> all;
        for (const auto& d : deliveries)
            all.insert(all.end(), d.seqs.begin(), d.seqs.end());
        return all;
    }
    std::vector<std::uint64_t> upTo(std::uint64_t n) const {
        std::vector<std::uint64_t> v;
        for (std::uint64_t i = 1; i <= n; ++i)
            v.push_back(i);
        return v;
    }

    // Declared before the members built on its executor, so it is destroyed after them.
    asio::io_context io;
    std::shared_ptr<ProjectorClock> clock;
    std::shared_ptr<SessionUIProjector> projector;
    std::shared_ptr<AgentEventChannel> channel;
    asio::cancellation_signal cancel;
    std::vector<Delivery> deliveries;
    // Looked at once per delivery. Clearing it does not release a delivery that already waits;
    // cancelling held does.
    bool holdDeliveries = false;
    std::shared_ptr<asio::steady_timer> held;
    bool returned = false;
    std::uint64_t seq = 0;
};

TEST_F(SessionUIProjectorTest, AStreamWithoutEventsDeliversNothing) {
    start(Cadence::open);
    channel->finish();
    poll();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(SessionUIProjectorTest, ABurstGoesOutAtOnceThenOneBatchPerInterval) {
    for (const auto [cadence, interval] :
         {std::pair{Cadence::open, 90 * nanosPerMs}, std::pair{Cadence::background, 300 * nanosPerMs}}) {
        SCOPED_TRACE(cadence == Cadence::open ? "open" : "background");
        // Both rounds share the fixture. Without seq back at 0 the second round would number its
        // events from 51 and miss upTo(50).
        deliveries.clear();
        seq = 0;
        returned = false;
        start(cadence);
        sendText(1);
        poll();
        ASSERT_EQ(deliveries.size(), 1u) << "the first event of a projector goes out at once";
        sendText(49);
        poll();
        // For the open cadence this stops at 89,999,999 ns; the single nanosecond below completes
        // the 90 ms, and events 2 to 50 come out together.
        clock->advance(interval - 1);
        poll();
        EXPECT_EQ(deliveries.size(), 1u) << "not before the interval";
        clock->advance(1);
        poll();
        ASSERT_EQ(deliveries.size(), 2u);
        EXPECT_EQ(deliveries[1].seqs.size(), 49u) << "everything that arrived meanwhile, in one batch";
        EXPECT_EQ(deliveries[1].at - deliveries[0].at, interval);
        channel->finish();
        poll();
        EXPECT_TRUE(returned);
        EXPECT_EQ(allDelivered(), upTo(50));
    }
}

TEST_F(SessionUIProjectorTest, AnUrgentEventEndsTheWaitWithWhatWaited) {
    start(Cadence::background);
    sendText(1);
    poll();
    sendText(3);
    poll();
    ASSERT_EQ(deliveries.size(), 1u);
    send(kind::ApprovalRequested{});
    poll();
    ASSERT_EQ(deliveries.size(), 2u) << "no time passed";
    // Event 1 had gone out at once, 2 to 4 were waiting, and the approval request is 5. It joins
    // the waiting events in order rather than overtaking them.
    EXPECT_EQ(deliveries[1].seqs, (std::vector<std::uint64_t>{2, 3, 4, 5}));
    channel->finish();
    poll();
}

TEST_F(SessionUIProjectorTest, AnUrgentEventDuringADeliveryFollowsItAtOnce) {
    start(Cadence::open);
    holdDeliveries = true;
    sendText(1);
    poll();
    ASSERT_EQ(deliveries.size(), 1u);
    sendUrgent();
    poll();
    EXPECT_EQ(deliveries.size(), 1u) << "deliveries never overlap";
    // Cleared before the cancel, or the second delivery would be held as well.
    holdDeliveries = false;
    held->cancel();
    poll();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].at, deliveries[0].at) << "without waiting for the interval";
    channel->finish();
    poll();
}

TEST_F(SessionUIProjectorTest, SwitchingCadenceCutsTheWaitButTheSameCadenceDoesNot) {
    start(Cadence::background);
    sendText(1);
    poll();
    sendText(2);
    poll();
    asio::co_spawn(io, projector->setCadence(Cadence::background), asio::detached);
    poll();
    EXPECT_EQ(deliveries.size(), 1u);
    asio::co_spawn(io, projector->setCadence(Cadence::open), asio::detached);
    poll();
    ASSERT_EQ(deliveries.size(), 2u) << "opening the chat delivers what waits";
    EXPECT_EQ(deliveries[1].seqs, (std::vector<std::uint64_t>{2, 3}));
    // The new cadence applies from here on.
    sendText(1);
    poll();
    // Far short of the background interval of 300 ms, so a third batch now proves that the open
    // interval is in force.
    clock->advance(90 * nanosPerMs);
    poll();
    EXPECT_EQ(deliveries.size(), 3u);
    channel->finish();
    poll();
}

// The clock stands still here, so events 2 and 3 can come out only through the final flush, not
// through an elapsed interval.
TEST_F(SessionUIProjectorTest, TheEndOfTheStreamOrACancelStillDeliversWhatIsPending) {
    for (const bool cancelling : {false, true}) {
        SCOPED_TRACE(cancelling ? "cancel" : "end of stream");
        deliveries.clear();
        seq = 0;
        returned = false;
        start(Cadence::background);
        sendText(1);
        poll();
        sendText(2);
        poll();
        EXPECT_EQ(deliveries.size(), 1u) << "waiting out the interval";
        if (cancelling)
            cancel.emit(asio::cancellation_type::terminal);
        else
            channel->finish();
        poll();
        EXPECT_TRUE(returned);
        EXPECT_EQ(allDelivered(), upTo(3));
    }
}

// With nothing pending, the cancel must wake the loop and end it without handing over an empty
// batch.
TEST_F(SessionUIProjectorTest, CancellingAParkedLoopReturns) {
    start(Cadence::open);
    poll();
    cancel.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(deliveries.empty());
}

TEST(SessionUIProjectorUrgency, Table) {
    struct Row {
        AgentEvent::Kind kind;
        bool urgent;
    };
    // Payloads are default-built. Nothing ties the table to the full set of kinds, so a new kind
    // needs its row added by hand.
    const Row rows[] = {
        {kind::SessionStarted{}, true},
        {kind::UserText{}, true},
        {kind::AssistantText{}, false},
        {kind::Thinking{}, false},
        {kind::ToolCallStarted{}, false},
        {kind::ToolCallInputDelta{}, false},
        {kind::ToolCallCompleted{}, false},
        {kind::ToolResult{}, false},
        {kind::FileChange{}, false},
        {kind::ApprovalRequested{}, true},
        {kind::ApprovalResolved{}, true},
        {kind::Usage{}, false},
        {kind::RateLimit{}, true},
        {kind::CodexUsage{}, true},
        {kind::TurnCompleted{}, true},
        {kind::RunFinished{}, true},
        {kind::Error{}, true},
        {kind::Note{}, true},
        {kind::Raw{}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SessionUIProjector::isUrgent(row.kind), row.urgent) << row.kind.tag();
}

} // namespace
} // namespace morvane
