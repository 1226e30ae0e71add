// The direct-path upgrade on loopback: the host's upgrader, the client's upgrader and driver,
// with real sockets, punching, reliable UDP and multipath channels over an in-memory primary.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/DirectClientUpgrader.h"
#include "MorvaneCore/Transport/DirectHostUpgrader.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "Support/DirectMemoryChannel.h"
#include "Support/DirectUpgradeEnds.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

// What an injected gathering made, so that a test can see its sockets close.
struct UpgradeTestGathered {
    // The gathering writes the record on the io_context's thread while a test reads it from its
    // own, so the accessors below take this lock.
    std::mutex mutex;
    // The record shares ownership, so a socket outlives the upgrader's interest in it. isClosed()
    // therefore shows that somebody closed the socket, not merely that it was destroyed; a test
    // that looks for destruction has to clear this vector first.
    std::vector<std::shared_ptr<UDPSocket>> sockets;
    int calls = 0;

    // The socket of the latest gathering that made one, or null when none has. Most callers
    // dereference the result directly, so a test that calls this also relies on the gathering
    // having got as far as its socket.
    std::shared_ptr<UDPSocket> last() {
        std::lock_guard guard(mutex);
        return sockets.empty() ? nullptr : sockets.back();
    }
    int callCount() {
        std::lock_guard guard(mutex);
        return calls;
    }
};

// The parameters are taken by value because the coroutine runs on after the call that created it
// has returned. The result is either empty, for a host with nothing to offer, or one IPv4 loopback
// candidate with a fresh token.
boost::asio::awaitable<std::optional<DirectAttemptState>>
upgradeTestGather(NATClass nat, bool nothing, BootClock::duration delay,
                  std::shared_ptr<UpgradeTestGathered> record) {
    {
        std::lock_guard guard(record->mutex);
        // Counted before the delay and before the empty result, so callCount() tells how many
        // gatherings were begun, including those that gave no socket.
        ++record->calls;
    }
    if (delay > 0ms) {
        BootTimer timer(co_await boost::asio::this_coro::executor, delay);
        // The error code is dropped, so a wait that is cut short goes on like one that expired.
        // The cancel-while-gathering test needs this: it expects a socket to have been made, and
        // then closed, although the attempt was cancelled during the delay.
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    if (nothing) co_return std::nullopt;
    // Port 0 leaves the choice to the system, so any number of ends can live on loopback together.
    // The candidate below has to ask the socket for the port it was given.
    auto socket = std::make_shared<UDPSocket>(0, false);
    {
        std::lock_guard guard(record->mutex);
        record->sockets.push_back(socket);
    }
    // Loopback stands in for the interface addresses; the candidates never leave the namespace.
    DirectAttemptState state{{socket, nullptr},
                             {{DirectCandidate::Kind::local, "127.0.0.1", socket->localPort()}},
                             nat,
                             PunchWire::makeToken()};
    co_return state;
}

// Binds the settings by value, so the returned function can be called once for each attempt. Every
// call makes a new coroutine with its own socket and token, while all of them write to the same
// record.
DirectAttemptGathering upgradeTestGathering(std::shared_ptr<UpgradeTestGathered> record,
                                            NATClass nat = NATClass::cone, bool nothing = false,
                                            BootClock::duration delay = 0ms) {
    return [=] { return upgradeTestGather(nat, nothing, delay, record); };
}

// A socket the test plays the far end of a punch with.
struct UpgradeTestPeer {
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0, false);
    // Goes out with offer(). A punch carries the token of the end it is sent to: the tests punch
    // the host with the host's token, and a client with the client's.
    PunchToken token = PunchWire::makeToken();

    // Serves for both directions of the exchange: a test playing the client passes it to start(),
    // one playing the host wraps it in an Answer.
    DirectPunchOffer offer(NATClass nat = NATClass::cone) const {
        return {{{DirectCandidate::Kind::local, "127.0.0.1", socket->localPort()}},
                nat,
                {token.begin(), token.end()}};
    }
    UDPEndpoint endpoint() const { return UDPEndpoint::v4("127.0.0.1", socket->localPort()); }

    // Datagrams waiting now whose first bytes are `prefix`.
    int drain(std::string_view prefix) {
        // Datagrams that do not match are taken off the socket too, just not counted. An empty
        // prefix matches everything, which makes drain("") the way to empty the queue before a
        // measurement.
        int count = 0;
        while (auto datagram = socket->tryReceive())
            if (datagram->bytes.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), datagram->bytes.begin()))
                ++count;
        return count;
    }
    // Blocks for the whole period even if something matches at once, so a result of 0 means
    // silence throughout and not just at one moment. What arrives during the last sleep stays
    // queued for the next drain.
    int receiveFor(std::string_view prefix, BootClock::duration during) {
        int count = 0;
        const auto end = BootClock::now() + during;
        while (BootClock::now() < end) {
            count += drain(prefix);
            std::this_thread::sleep_for(5ms);
        }
        return count;
    }
};

// The io_context runs on a thread of its own and the test body stays on gtest's. Work crosses over
// through await() or co_spawn, and the test may sleep or block without holding up timers, punches
// or channels.
class DirectUpgradeTest : public ::testing::Test {
protected:
    boost::asio::io_context context;
    // Declared between the context and the thread on purpose of order: members are built top to
    // bottom, and without outstanding work run() could return before the first coroutine is
    // spawned.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread runner{[this] { context.run(); }};

    // stop() abandons what is still pending, such as a long retry pause, so the join does not wait
    // for it. The join has to happen here, since destroying a joinable std::thread terminates the
    // process, and the other members must outlive the thread.
    ~DirectUpgradeTest() override {
        guard.reset();
        context.stop();
        runner.join();
    }

    boost::asio::any_io_executor executor() { return context.get_executor(); }

    // Must be called from the test's thread: on the context's own thread it would block the very
    // loop that has to finish the work. An exception inside the coroutine comes out of get(). On a
    // time-out this throws, but the coroutine is not cancelled and may still be running.
    template <class T> T await(boost::asio::awaitable<T> work, std::chrono::seconds limit = 40s) {
        auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("the operation did not end in time");
        return future.get();
    }

    // A multipath channel that can take a direct path, over a primary nobody answers on.
    std::shared_ptr<MultipathFrameChannel> armedMux() {
        auto [ours, theirs] = DirectMemoryChannel::pair();
        // The fixture holds the far end until the test is over. Otherwise it would go out of scope
        // with this function and leave the primary without its other end.
        keptPrimaries.push_back(theirs);
        auto mux = MultipathFrameChannel::make(executor(), ours, MultipathFrameChannel::standardRetransmitCap,
                                               upgradeTestMultipathTiming());
        // Arming is what makes the channel eligible for a direct path. With a channel that was not
        // armed the driver gives up before it gathers anything, as
        // DriverEndsAtOnceWhenNoAttemptCanBeMade checks.
        mux->arm(upgradeTestBindingKey());
        return mux;
    }

    std::vector<std::shared_ptr<FrameChannel>> keptPrimaries;
};

// Polls on the calling thread. The condition is tested before the clock, so it is checked at least
// once, and one that holds at the last check counts even if the time is already up.
bool upgradeTestEventually(const std::function<bool()>& condition, BootClock::duration within) {
    const auto end = BootClock::now() + within;
    while (!condition()) {
        if (BootClock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Sends sequence numbers `from` up to, not including, `from + count`; a later call must continue
// where the last one ended. The second argument of frame() is spread over 0 to 65535: with seed 3,
// sequence 0 gives 27923 and sequence 1 gives 55846. Making the seed odd keeps the multiplier odd,
// so the values do not repeat within 65536 consecutive sequence numbers.
void upgradeTestSendData(FrameChannel& channel, std::uint64_t from, std::uint64_t count, std::uint64_t seed) {
    for (std::uint64_t seq = from; seq < from + count; ++seq)
        channel.send(DirectFrameCheck::frame(seq, ((seq + 1) * (seed | 1) * 2654435761u) % 65536));
}

} // namespace

// Runs the whole exchange between a real host end and a real client end: offer, answer, selection,
// go, then the switch on both sides. Frames are sent before, on and after the direct path, and the
// checkers at the ends look at one continuous sequence per direction.
TEST_F(DirectUpgradeTest, DriverMovesBothEndsOntoTheDirectPathWithoutLosingAFrame) {
    auto hostGathered = std::make_shared<UpgradeTestGathered>();
    auto clientGathered = std::make_shared<UpgradeTestGathered>();
    auto [hostPrimary, clientPrimary] = DirectMemoryChannel::pair();
    DirectTestHostEnd host(executor(), hostPrimary, upgradeTestGathering(hostGathered));
    DirectTestClientEnd client(executor(), clientPrimary);

    // Traffic before and during the upgrade rides on the relay.
    upgradeTestSendData(*client.mux, 0, 100, 3);
    // Each direction has its own sequence starting at 0, so the totals awaited further down (400,
    // then 600) are counts per direction.
    upgradeTestSendData(*host.mux, 0, 100, 5);

    ::testing::internal::CaptureStderr();
    // One attempt, a retry pause of 1 s and a reply time-out of 10 s. The host end answers through
    // client.box, and what the driver sends goes out by client.send().
    const bool switched = await(DirectUpgradeDriver::run(
        executor(), client.mux, 1, 1s, 10s, client.box, client.send(), upgradeTestGathering(clientGathered)));
    // The driver's return tells only that the client's side has switched; the host may follow a
    // moment later. Waiting here also keeps stderr captured until the host has had time to write
    // its own lines.
    ASSERT_TRUE(
        upgradeTestEventually([&] { return host.mux->activePath() == SyncTransportHint::direct; }, 10s));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(switched);
    EXPECT_EQ(client.mux->activePath(), SyncTransportHint::direct);
    // transport() keeps naming the primary after the switch, so it does not tell which path
    // carries the frames; activePath() does.
    EXPECT_EQ(client.mux->transport(), SyncTransportHint::relay);
    EXPECT_EQ(host.replies->sent(), (std::vector<std::string>{"answer", "go"}));
    EXPECT_EQ(client.sent(), (std::vector<std::string>{"directOffer", "directSelect"}));

    // The ports are chosen by the system on each run, so the trace is matched by pattern. The
    // search finds each line anywhere, and output of other components in between does no harm.
    const std::string port = R"(127\.0\.0\.1:\d+)";
    for (const std::string line :
         {"DIRECT: host\\.select selectedIsV6=false validated=\\[\"" + port + "\"\\] using=" + port + "\n",
          std::string("DIRECT: host\\.select verifyAndSwitch → true\n"),
          "DIRECT: client\\.go winner=" + port + "\n",
          std::string("DIRECT: client\\.go verifyAndSwitch → true\n")})
        EXPECT_TRUE(std::regex_search(trace, std::regex(line))) << line << " in\n" << trace;

    // Now direct, then back on the relay, without a gap, a repeat or a frame out of order.
    upgradeTestSendData(*client.mux, 100, 300, 7);
    // 100 frames went before and 300 go now, which makes the 400 awaited below. A frame from the
    // relay phase that was lost in the switch would leave the count short.
    upgradeTestSendData(*host.mux, 100, 300, 11);
    ASSERT_TRUE(host.data->waitFor(400, 20000)) << host.data->received();
    ASSERT_TRUE(client.data->waitFor(400, 20000)) << client.data->received();
    // Only the client's channel is told to go back. The host goes on sending at once, so its next
    // frames may set out before it has followed, and they still have to arrive in order.
    client.mux->failbackToRelay();
    upgradeTestSendData(*client.mux, 400, 200, 13);
    upgradeTestSendData(*host.mux, 400, 200, 17);
    EXPECT_TRUE(host.data->waitFor(600, 20000)) << host.data->received();
    EXPECT_TRUE(client.data->waitFor(600, 20000)) << client.data->received();
    EXPECT_EQ(host.data->fault(), "");
    EXPECT_EQ(client.data->fault(), "");
    EXPECT_TRUE(
        upgradeTestEventually([&] { return client.mux->activePath() == SyncTransportHint::relay; }, 10s));

    // The attempt is over: the host's socket lives on in the direct channel, and the same
    // upgrader takes no second attempt.
    EXPECT_FALSE(hostGathered->last()->isClosed());
    auto upgrader = host.upgrader();
    ASSERT_TRUE(upgrader);
    // A fresh peer with a valid offer, so the refusals below come from the upgrader's state and
    // not from the offer. Entries 0 and 1 of the replies are the earlier "answer" and "go".
    UpgradeTestPeer peer;
    await(upgrader->start(peer.offer()));
    await(upgrader->select(directSelect(peer.endpoint())));
    const auto sent = host.replies->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], "decline: direct attempt already in flight");
    EXPECT_EQ(sent[3], "decline: no direct attempt to select");
}

// Punching is ruled out only for symmetric against symmetric. An unknown class is given the
// benefit of the doubt, even opposite a symmetric one.
TEST_F(DirectUpgradeTest, HostDeclinesOnlyWhenBothEndsAreSymmetric) {
    struct Case {
        NATClass host;
        NATClass client;
        bool answers;
    };
    const Case cases[] = {
        {NATClass::symmetric, NATClass::symmetric, false},
        {NATClass::cone, NATClass::symmetric, true},
        {NATClass::symmetric, NATClass::unknown, true},
        {NATClass::unknown, NATClass::unknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.host)) + "/" + std::string(rawValue(c.client)));
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        auto upgrader =
            DirectHostUpgrader::make(executor(), mux, replies, upgradeTestGathering(gathered, c.host));
        UpgradeTestPeer client;
        await(upgrader->start(client.offer(c.client)));
        if (c.answers) {
            EXPECT_EQ(replies->sent(), std::vector<std::string>{"answer"});
            // Punching towards the client's candidate has begun.
            EXPECT_GT(client.receiveFor("ZOTP1", 300ms), 0);
            EXPECT_FALSE(gathered->last()->isClosed());
        } else {
            EXPECT_EQ(replies->sent(), std::vector<std::string>{"decline: both ends behind symmetric NAT"});
            // A socket exists at all because the host gathers before it compares the two NAT
            // classes, so a refusal at this point has something to clean up.
            EXPECT_TRUE(gathered->last()->isClosed());
            EXPECT_EQ(client.receiveFor("ZOTP1", 300ms), 0);
        }
        // Ends the punching of the answered cases, so that no attempt is left running while the
        // next case sets up its own.
        await(upgrader->cancel());
    }
}

TEST_F(DirectUpgradeTest, HostRefusalsLeaveTheUpgraderAsTheyFoundIt) {
    UpgradeTestPeer client;
    {
        // Nothing gathered: declined, and the upgrader stays idle for a later offer.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        // Captured by reference and read each time the upgrader asks for candidates, so flipping
        // it between two offers changes the outcome. It is written only while no gathering is
        // running, since await() has returned by then.
        bool nothing = true;
        auto upgrader = DirectHostUpgrader::make(executor(), mux, replies, [&nothing, gathered] {
            return upgradeTestGather(NATClass::cone, nothing, 0ms, gathered);
        });
        await(upgrader->select(directSelect(client.endpoint())));
        await(upgrader->start(client.offer()));
        nothing = false;
        await(upgrader->start(client.offer()));
        // An offer while an attempt is held.
        await(upgrader->start(client.offer()));
        EXPECT_EQ(replies->sent(),
                  (std::vector<std::string>{"decline: no direct attempt to select",
                                            "decline: no direct candidates on this host", "answer",
                                            "decline: direct attempt already in flight"}));
        await(upgrader->cancel());
        // Cancelling does not make the upgrader idle again: a later offer is refused with the same
        // reason as one that arrives during an attempt. Only an attempt that never got candidates
        // leaves room for another.
        await(upgrader->start(client.offer()));
        EXPECT_EQ(replies->sent().back(), "decline: direct attempt already in flight");
    }
    {
        // A token that cannot be a punch token is refused before any punching.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        auto upgrader = DirectHostUpgrader::make(executor(), mux, replies, upgradeTestGathering(gathered));
        auto offer = client.offer();
        // One byte short of a whole token, while the candidates and the NAT class stay valid, so
        // the token alone causes the refusal.
        offer.token.pop_back();
        await(upgrader->start(offer));
        EXPECT_EQ(replies->sent(), std::vector<std::string>{"decline: invalid direct offer"});
        EXPECT_TRUE(gathered->last()->isClosed());
    }
}

// Plays the client by hand to steer what the host can validate. The trace line of select() tells
// what it chose, and the datagrams arriving at the two peers prove that it really sent there.
TEST_F(DirectUpgradeTest, HostSelectionPrefersWhatItValidatedThenTheSelectionItself) {
    struct Case {
        const char* name;
        bool clientPunches; // the client's punches reach the host, which validates their source
        DirectSelect selection;
        bool usesClientSocket; // else the selection's own endpoint, a second socket here
    };
    // Both peers live through all cases, since the table below takes its endpoints from them.
    // Their queues therefore carry over from one case to the next and must be emptied.
    UpgradeTestPeer client;
    UpgradeTestPeer elsewhere;
    const Case cases[] = {
        // The host has no IPv6 socket and validated only IPv4: that endpoint is used.
        {"IPv6 selection, IPv4 validated", true, DirectSelect{"2001:db8::9", 7}, true},
        // Nothing validated: the selection's own address and port.
        {"nothing validated", false, directSelect(elsewhere.endpoint()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        auto upgrader = DirectHostUpgrader::make(executor(), mux, replies, upgradeTestGathering(gathered));
        await(upgrader->start(client.offer()));
        const auto answer = replies->lastAnswer();
        ASSERT_TRUE(answer);
        // The answer carries the token as plain bytes; the conversion gives nothing if they do not
        // form a token. The client needs the host's token because its punch has to carry it to be
        // accepted.
        const auto hostToken = PunchWire::token(answer->token);
        ASSERT_TRUE(hostToken);
        const auto hostEndpoint = endpointOf(answer->candidates.at(0));
        if (c.clientPunches)
            client.socket->send(PunchWire::encode(PunchWire::Kind::punch, *hostToken), hostEndpoint);
        // The host acknowledges the punch, which tells that it was taken in.
        if (c.clientPunches) EXPECT_GT(client.receiveFor("ZOTP1", 500ms), 0);
        // Empties both queues, so that the QRUD packets counted after the selection were caused by
        // it.
        client.drain("");
        elsewhere.drain("");

        ::testing::internal::CaptureStderr();
        // Returns only after the verification has failed, as neither peer speaks the channel's
        // protocol. By then the trace and the replies are complete and can be checked without
        // polling.
        await(upgrader->select(c.selection));
        const std::string trace = ::testing::internal::GetCapturedStderr();
        const auto used = c.usesClientSocket ? client.endpoint() : elsewhere.endpoint();
        const std::string validated =
            c.clientPunches ? "[\"" + client.endpoint().description() + "\"]" : "[]";
        const std::string selectedIsV6 = c.selection.isIPv6() ? "true" : "false";
        EXPECT_NE(trace.find("DIRECT: host.select selectedIsV6=" + selectedIsV6 + " validated=" + validated +
                             " using=" + used.description() + "\n"),
                  std::string::npos)
            << trace;
        EXPECT_NE(trace.find("DIRECT: host.select verifyAndSwitch → false\n"), std::string::npos) << trace;
        // The reliable-UDP channel's packets went to the endpoint used, and nobody answered.
        EXPECT_GT((c.usesClientSocket ? client : elsewhere).drain("QRUD"), 0);
        // "go" is sent before the path is verified, so the client can start its side. A failure
        // afterwards has to be followed by a decline, which is why both appear.
        EXPECT_EQ(replies->sent(),
                  (std::vector<std::string>{"answer", "go", "decline: direct path failed verification"}));
        EXPECT_TRUE(gathered->last()->isClosed());
        EXPECT_EQ(mux->activePath(), SyncTransportHint::relay);
        // A failed verification leaves the channel on the relay and free to take a direct path
        // later.
        EXPECT_TRUE(mux->canAttachDirect());
    }
}

TEST_F(DirectUpgradeTest, HostCancelSendsNothingAndStopsPunching) {
    UpgradeTestPeer client;
    {
        // While gathering: the attempt never starts.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        auto upgrader = DirectHostUpgrader::make(
            executor(), mux, replies, upgradeTestGathering(gathered, NATClass::cone, false, 300ms));
        // Spawned and not awaited, because the cancel has to arrive while start() is still inside
        // the gathering's 300 ms delay; the sleep below puts it about 100 ms in.
        auto started =
            boost::asio::co_spawn(context, upgrader->start(client.offer()), boost::asio::use_future);
        std::this_thread::sleep_for(100ms);
        await(upgrader->cancel());
        ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(replies->sent().empty());
        EXPECT_TRUE(gathered->last()->isClosed());
        EXPECT_EQ(client.receiveFor("ZOTP1", 300ms), 0);
    }
    {
        // While punching: the punches stop and the sockets go with their last owner.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        auto replies = std::make_shared<DirectTestReplies>(mux);
        auto upgrader = DirectHostUpgrader::make(executor(), mux, replies, upgradeTestGathering(gathered));
        await(upgrader->start(client.offer()));
        EXPECT_GT(client.receiveFor("ZOTP1", 300ms), 0);
        // With the record cleared, only the upgrader's side still owns the socket. The weak
        // pointer expiring then proves that cancelling let go of every reference, which isClosed()
        // could not show.
        std::weak_ptr<UDPSocket> socket = gathered->last();
        gathered->sockets.clear();
        await(upgrader->cancel());
        // Punches already on their way get time to land and are thrown away, so that the 500 ms of
        // silence measured next cover only what is sent after the cancel.
        std::this_thread::sleep_for(100ms);
        client.drain("");
        EXPECT_EQ(client.receiveFor("ZOTP1", 500ms), 0);
        EXPECT_TRUE(upgradeTestEventually([&] { return socket.expired(); }, 2s));
        EXPECT_EQ(replies->sent(), std::vector<std::string>{"answer"});
        await(upgrader->select(directSelect(client.endpoint())));
        EXPECT_EQ(replies->sent().back(), "decline: no direct attempt to select");
    }
}

namespace {

// A host that the test scripts: every message the driver sends is recorded, and each offer is
// answered with `onOffer` (nothing: silence), each selection with `onSelect`.
struct UpgradeTestFakeHost {
    // Guards the recorded messages and times, which the receiving coroutine writes on the
    // context's thread while the test polls messages().
    std::mutex mutex;
    std::vector<std::string> received;
    std::vector<BootClock::time_point> offersAt;
    // Must be the same box that is passed to the driver, and must be set before it runs: a
    // scripted reply is delivered through this pointer without a check.
    std::shared_ptr<DirectReplyBox> box;
    std::optional<DirectReplyBox::HostReply> onOffer;
    std::optional<DirectReplyBox::HostReply> onSelect;

    std::vector<std::string> messages() {
        std::lock_guard guard(mutex);
        return received;
    }
};

boost::asio::awaitable<void> upgradeTestFakeHostReceive(std::shared_ptr<UpgradeTestFakeHost> host,
                                                        ClientMsg message) {
    // The reply is chosen under the lock but delivered after it is released, so nothing that
    // deliver() sets off runs with the mutex held. It reaches the box before the driver's send has
    // completed, so it can be there before the driver starts to wait.
    std::optional<DirectReplyBox::HostReply> reply;
    {
        std::lock_guard guard(host->mutex);
        const bool offer = message.is<ClientMsg::DirectOffer>();
        host->received.emplace_back(offer ? "directOffer" : "directSelect");
        if (offer) host->offersAt.push_back(BootClock::now());
        reply = offer ? host->onOffer : host->onSelect;
    }
    if (reply) host->box->deliver(*reply);
    co_return;
}

DirectClientSend upgradeTestSendTo(std::shared_ptr<UpgradeTestFakeHost> host) {
    return [host](ClientMsg message) { return upgradeTestFakeHostReceive(host, std::move(message)); };
}

} // namespace

TEST_F(DirectUpgradeTest, DriverEndsAtOnceWhenNoAttemptCanBeMade) {
    struct Case {
        const char* name;
        int attempts;
        bool armed;
        bool gathersNothing;
    };
    const Case cases[] = {
        {"no attempts", 0, true, false},
        {"a channel not armed", 3, false, false},
        {"nothing to offer", 3, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto mux = armedMux();
        if (!c.armed) {
            auto [ours, theirs] = DirectMemoryChannel::pair();
            keptPrimaries.push_back(theirs);
            // The same construction as armedMux() but without arm(), which is the one condition
            // this case is about.
            mux = MultipathFrameChannel::make(executor(), ours, MultipathFrameChannel::standardRetransmitCap);
        }
        auto host = std::make_shared<UpgradeTestFakeHost>();
        host->box = DirectReplyBox::make();
        // Were an offer sent after all, it would be recorded and refused, and the check for an
        // empty message list would catch it.
        host->onOffer = DirectReplyBox::Decline{"no"};
        const auto started = BootClock::now();
        EXPECT_FALSE(await(DirectUpgradeDriver::run(
            executor(), mux, c.attempts, 10s, 10s, host->box, upgradeTestSendTo(host),
            upgradeTestGathering(gathered, NATClass::cone, c.gathersNothing))));
        // The retry pause and the reply time-out are both 10 s, so ending within 2 s shows that
        // neither was entered. With nothing to offer, the driver also skips its remaining two
        // attempts, hence the single gathering.
        EXPECT_LT(BootClock::now() - started, 2s);
        EXPECT_TRUE(host->messages().empty());
        EXPECT_EQ(gathered->callCount(), c.gathersNothing ? 1 : 0);
    }
}

TEST_F(DirectUpgradeTest, DriverPausesAfterEveryFailedAttemptAndGivesUpAfterTheLast) {
    struct Case {
        const char* name;
        std::optional<DirectReplyBox::HostReply> onOffer;
        int attempts;
        BootClock::duration retryDelay;
        BootClock::duration replyTimeout;
    };
    // The shortest times that follow: 3 × 200 ms = 600 ms when declined, 2 × (300 + 100) ms = 800
    // ms without an answer, and 2 × 100 ms = 200 ms for the misplaced go, which counts as a failed
    // attempt.
    const Case cases[] = {
        {"a host that declines", DirectReplyBox::Decline{"direct upgrade unavailable"}, 3, 200ms, 10s},
        {"a host that never answers", std::nullopt, 2, 100ms, 300ms},
        {"a host that says go to an offer", DirectReplyBox::Go{}, 2, 100ms, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto host = std::make_shared<UpgradeTestFakeHost>();
        host->box = DirectReplyBox::make();
        host->onOffer = c.onOffer;
        const auto started = BootClock::now();
        EXPECT_FALSE(await(DirectUpgradeDriver::run(executor(), armedMux(), c.attempts, c.retryDelay,
                                                    c.replyTimeout, host->box, upgradeTestSendTo(host),
                                                    upgradeTestGathering(gathered))));
        const auto took = BootClock::now() - started;
        EXPECT_EQ(host->messages(), std::vector<std::string>(c.attempts, "directOffer"));
        // Each attempt waits for its reply (or its time-out), then pauses, the last one too.
        const auto wait = c.onOffer ? 0ms : c.replyTimeout;
        EXPECT_GE(took, c.attempts * (wait + c.retryDelay));
        // The margin of 3 s is well below the 10 s time-out of the first and third case, so this
        // also shows that a decline or a go ends the wait for the answer at once.
        EXPECT_LT(took, c.attempts * (wait + c.retryDelay) + 3s);
        // Checked before the indexing below; every case makes at least two attempts, so entries 0
        // and 1 exist when this holds.
        ASSERT_EQ(host->offersAt.size(), std::size_t(c.attempts));
        EXPECT_GE(host->offersAt[1] - host->offersAt[0], wait + c.retryDelay);
        // Every given-up attempt closed its sockets.
        for (const auto& socket : gathered->sockets)
            EXPECT_TRUE(socket->isClosed());
    }
}

TEST_F(DirectUpgradeTest, DriverStopsOnTheEndOfTheRepliesOrOnCancellation) {
    {
        // The link's host messages end while the driver waits: the wait ends with nothing.
        auto host = std::make_shared<UpgradeTestFakeHost>();
        host->box = DirectReplyBox::make();
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto box = host->box;
        // The fake host has no scripted reply, so the driver is waiting for its answer when the
        // box is finished, here from a thread outside the context. Ending far below the 20 s
        // time-out shows that finish() woke it.
        std::thread ender([box] {
            std::this_thread::sleep_for(200ms);
            box->finish();
        });
        const auto started = BootClock::now();
        EXPECT_FALSE(
            await(DirectUpgradeDriver::run(executor(), armedMux(), 1, 100ms, 20s, host->box,
                                           upgradeTestSendTo(host), upgradeTestGathering(gathered))));
        ender.join();
        EXPECT_LT(BootClock::now() - started, 3s);
        EXPECT_TRUE(gathered->last()->isClosed());
    }
    {
        // Cancelled during the pause after a declined attempt: no further offer.
        auto host = std::make_shared<UpgradeTestFakeHost>();
        host->box = DirectReplyBox::make();
        host->onOffer = DirectReplyBox::Decline{"no"};
        auto gathered = std::make_shared<UpgradeTestGathered>();
        boost::asio::cancellation_signal cancel;
        auto result = boost::asio::co_spawn(
            context,
            DirectUpgradeDriver::run(executor(), armedMux(), 3, 30s, 10s, host->box, upgradeTestSendTo(host),
                                     upgradeTestGathering(gathered)),
            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        ASSERT_TRUE(upgradeTestEventually([&] { return host->messages().size() == 1; }, 5s));
        // Gives the driver time to take in the decline and enter its 30 s pause, which is where
        // the cancellation is meant to find it.
        std::this_thread::sleep_for(200ms);
        const auto cancelledAt = BootClock::now();
        // Posted to the context because a cancellation_signal may not be emitted while its slot is
        // used on another thread. It is captured by reference, and the wait on the result below
        // comes before it leaves scope.
        boost::asio::post(context, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        // Cancellation comes out as a plain false; an exception would be rethrown here and fail
        // the test.
        EXPECT_FALSE(result.get());
        EXPECT_LT(BootClock::now() - cancelledAt, 2s);
        EXPECT_EQ(host->messages(), std::vector<std::string>{"directOffer"});
    }
}

TEST_F(DirectUpgradeTest, ClientGivesUpWithoutARoundTripProof) {
    {
        // Both ends symmetric: no punching at all, and the sockets are closed.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        auto host = std::make_shared<UpgradeTestFakeHost>();
        host->box = DirectReplyBox::make();
        UpgradeTestPeer hostPeer;
        host->onOffer = DirectReplyBox::Answer{hostPeer.offer(NATClass::symmetric)};
        EXPECT_FALSE(await(DirectUpgradeDriver::run(executor(), armedMux(), 1, 50ms, 10s, host->box,
                                                    upgradeTestSendTo(host),
                                                    upgradeTestGathering(gathered, NATClass::symmetric))));
        EXPECT_EQ(host->messages(), std::vector<std::string>{"directOffer"});
        EXPECT_TRUE(gathered->last()->isClosed());
        EXPECT_EQ(hostPeer.drain("ZOTP1"), 0);
    }
    {
        // The host's punches arrive (inbound proof only), but none of the client's is answered.
        auto gathered = std::make_shared<UpgradeTestGathered>();
        // Uses the upgrader without the driver, so that the test can learn the client's token from
        // the offer before it supplies the answer.
        auto upgrader = DirectClientUpgrader::make(executor(), armedMux(), upgradeTestGathering(gathered));
        const auto offer = await(upgrader->makeOffer());
        ASSERT_TRUE(offer);
        UpgradeTestPeer hostPeer;
        const auto clientToken = PunchWire::token(offer->token);
        ASSERT_TRUE(clientToken);
        std::atomic<bool> punching = true;
        // Sends punches but never an acknowledgement. The client learns that the host's datagrams
        // reach it, yet has no sign that its own get through, and that is not enough to select a
        // path.
        std::thread puncher([&] {
            while (punching) {
                hostPeer.socket->send(PunchWire::encode(PunchWire::Kind::punch, *clientToken),
                                      endpointOf(offer->candidates.at(0)));
                std::this_thread::sleep_for(50ms);
            }
        });
        const auto selection = await(upgrader->answer(hostPeer.offer(), 1s));
        punching = false;
        // The thread uses the flag, the peer and the offer by reference, so it has to end before
        // any of them goes out of scope.
        puncher.join();
        EXPECT_FALSE(selection);
        // The client did punch the host's candidate and acknowledged its punches.
        EXPECT_GT(hostPeer.drain("ZOTP1"), 0);
        EXPECT_TRUE(gathered->last()->isClosed());
        EXPECT_FALSE(await(upgrader->go()));
    }
}
