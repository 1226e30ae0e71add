// The store's stream of broadcasts to the connected devices, and where a chat moved here came
// from.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::AppStoreHarness;

// What a reader got from a stream. The flag tells a stream that ended from one whose reader is
// still waiting, which the values alone cannot show.
struct Taken {
    std::vector<HostBroadcast> values;
    bool ended = false;
};

// Takes pointers to objects in the test's own frame. The coroutine is spawned detached, so both
// must stay alive until it has run to its end.
asio::awaitable<void> take(HostBroadcastStream* stream, Taken* out) {
    for (;;) {
        // Waits for the next value; an empty optional means that the stream has ended and nothing
        // more is buffered.
        std::optional<HostBroadcast> value = co_await stream->next();
        if (!value) break;
        out->values.push_back(std::move(*value));
    }
    out->ended = true;
}

// Builds the same row for the same id each time, so a test can make the expected value anew and
// compare it with the one received.
wire::SessionSummary summary(const std::string& id) {
    wire::SessionSummary row;
    row.sessionID = SessionID(id);
    row.title = "chat " + id;
    return row;
}

// Each test ends the stream's feeding end itself once it has checked that the store left it
// open, so that the reader takes everything that was buffered and no wait is left behind.

TEST(AppStoreBroadcasts, ReachTheStreamInTheOrderMade) {
    // Everything is sent before a reader exists, so this also shows that the stream buffers: all
    // five values wait in it and come out in order, the repeated one included.
    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    Taken taken;
    const std::vector<HostBroadcast> sent{
        HostBroadcast::sessionUpdated(summary("a")),
        HostBroadcast::sessionList({summary("a"), summary("b")}),
        HostBroadcast::transcriptReverted(SessionID("a"), 7, std::nullopt),
        HostBroadcast::sessionUpdated(summary("a")), // equal values are not merged
        HostBroadcast::settings(SyncedSettings{true}),
    };
    harness.onMain([&] {
        // Opening the stream comes first, since the store has no feeding end to hand out before
        // that.
        stream = harness.store->broadcasts();
        channel = harness.store->syncBroadcastContinuation();
        for (const auto& value : sent)
            harness.store->broadcast(value);
    });
    ASSERT_NE(channel, nullptr);
    EXPECT_FALSE(channel->isFinished());
    // Finishing does not discard what is buffered: the reader started below still gets the five
    // values and only then the end.
    channel->finish();
    asio::co_spawn(harness.context, take(stream.get(), &taken), asio::detached);
    harness.runPosted();
    EXPECT_EQ(taken.values, sent);
    // Without this check a reader stuck after the fifth value would pass unnoticed, because a
    // detached coroutine reports nothing back.
    EXPECT_TRUE(taken.ended);
}

// Of three broadcasts only the middle one arrives. "before" is not kept for a stream opened later,
// and "off" does not reach the stream although that is still open.
TEST(AppStoreBroadcasts, AreDroppedWhileNoStreamIsOpen) {
    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    Taken taken;
    harness.onMain([&] {
        EXPECT_EQ(harness.store->syncBroadcastContinuation(), nullptr);
        harness.store->broadcast(HostBroadcast::sessionUpdated(summary("before")));
        stream = harness.store->broadcasts();
        // Fetched while the store still holds it. This copy keeps the feeding end alive after the
        // store lets go, so the test can finish it.
        channel = harness.store->syncBroadcastContinuation();
        harness.store->broadcast(HostBroadcast::sessionUpdated(summary("after")));
        // Remote access turned off: the store lets go of the feeding end.
        harness.store->setSyncBroadcastContinuation(nullptr);
        harness.store->broadcast(HostBroadcast::sessionUpdated(summary("off")));
    });
    // Letting go of the feeding end is not the same as ending it; a reader would go on waiting.
    EXPECT_FALSE(channel->isFinished());
    channel->finish();
    asio::co_spawn(harness.context, take(stream.get(), &taken), asio::detached);
    harness.runPosted();
    EXPECT_EQ(taken.values, std::vector<HostBroadcast>{HostBroadcast::sessionUpdated(summary("after"))});
}

// Each value goes to the stream that was current when it was sent: mac-2 to the first, mac-3 to
// the second. Nothing is copied to both or carried over.
TEST(AppStoreBroadcasts, ALaterStreamReplacesTheEarlierWithoutEndingIt) {
    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> first;
    std::unique_ptr<HostBroadcastStream> second;
    std::shared_ptr<HostBroadcastContinuation> firstChannel;
    std::shared_ptr<HostBroadcastContinuation> secondChannel;
    Taken fromFirst;
    Taken fromSecond;
    harness.onMain([&] {
        first = harness.store->broadcasts();
        firstChannel = harness.store->syncBroadcastContinuation();
        harness.store->broadcast(HostBroadcast::macPairResolved("mac-2", true));
        second = harness.store->broadcasts();
        secondChannel = harness.store->syncBroadcastContinuation();
        harness.store->broadcast(HostBroadcast::macPairResolved("mac-3", false));
    });
    // Two different ends are needed here: with a shared one, finishing the first would end the
    // second as well.
    ASSERT_NE(firstChannel, secondChannel);
    EXPECT_FALSE(firstChannel->isFinished());
    // Both ends are finished, as each reader waits on its own stream and would otherwise never
    // leave its loop.
    firstChannel->finish();
    secondChannel->finish();
    asio::co_spawn(harness.context, take(first.get(), &fromFirst), asio::detached);
    asio::co_spawn(harness.context, take(second.get(), &fromSecond), asio::detached);
    harness.runPosted();
    EXPECT_EQ(fromFirst.values, std::vector<HostBroadcast>{HostBroadcast::macPairResolved("mac-2", true)});
    EXPECT_EQ(fromSecond.values, std::vector<HostBroadcast>{HostBroadcast::macPairResolved("mac-3", false)});
}

// The source keeps the device id the chat recorded and looks up only the name, so mac-9, which is
// not in the list, still yields its id with a general name. A chat with no recorded device yields
// no source at all.
TEST(AppStoreArrivedSource, NamesThePairedMacOrAnotherMac) {
    struct Row {
        const char* name;
        std::optional<std::string> arrivedFrom;
        std::optional<ArrivedFrom> expected;
    };
    const std::vector<Row> rows{
        {"a chat started here", std::nullopt, std::nullopt},
        {"from a paired Mac", "mac-2", ArrivedFrom{"mac-2", "Studio"}},
        {"the first of two entries wins", "mac-3", ArrivedFrom{"mac-3", "Laptop"}},
        {"from a Mac no longer paired", "mac-9", ArrivedFrom{"mac-9", "another computer"}},
    };
    AppStoreHarness harness;
    harness.onMain([&] {
        // mac-3 is entered twice on purpose; the earlier entry, "Laptop", has to supply the name.
        harness.store->remoteAccess().stateForTesting().setPairedDevices(
            {{"mac-2", "Studio"}, {"mac-3", "Laptop"}, {"mac-3", "Old laptop"}});
        for (const auto& row : rows) {
            // A new session for each row, so no device id is left over from the row before.
            Session session;
            session.id = SessionID("chat");
            session.arrivedFromDeviceID = row.arrivedFrom;
            EXPECT_EQ(harness.store->arrivedSource(session), row.expected) << row.name;
        }
    });
}

} // namespace
} // namespace morvane
