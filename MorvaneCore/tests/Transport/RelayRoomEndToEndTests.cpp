// This computer's relay room end to end, against the relay stand-in: the room credential is
// enrolled, the host's socket is dialled as the application dials it (a "host" membership, a
// connection token, the WebSocket), and a paired device joins the room as a client with a
// membership minted for it. Its frames reach the listener as a room channel and the host's
// reach it back; its leaving ends the channel; the relay dropping the host's socket is followed
// by a redial.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/RelayFrameChannel.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "Support/TempDir.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane::testing::relay_room_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto bound = 20s;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The application's room-socket dial: a "host" membership for this computer's own room, a
// connection token for it, and the WebSocket within 15 seconds.
asio::awaitable<std::shared_ptr<RelayRoomSocket>> relayRoomDial(std::shared_ptr<RelayAccess> access,
                                                                std::shared_ptr<HTTPSClient> session,
                                                                asio::any_io_executor executor) {
    // Every dial, a redial included, mints a new membership and a new connection token. The room
    // ID doubles as the host's device ID, which is how the tests below find the host's socket. The
    // parameters are taken by value so that the coroutine keeps them alive across its suspensions.
    const auto membership = co_await access->mintMembership(access->roomID(), "host");
    // The default base applies only when the membership carries no URL of its own.
    const std::string base = membership.url.value_or(RelayAPI::defaultBaseURL());
    const auto token = co_await RelayAPI::connectionToken(session, base, membership.token);
    co_return co_await RelayWebSocket::connect(executor, RelayAPI::webSocketURL(base, token), 15s);
}

// Points SSL_CERT_FILE at the TLS stand-in's authority while it lives; nothing without one.
class RelayRoomTrustedAuthority {
public:
    explicit RelayRoomTrustedAuthority(const std::filesystem::path& file) {
        // An empty path leaves the environment untouched, and set_ stays false so that the
        // destructor leaves it alone too.
        if (file.empty()) return;
        // Copied into a string before setenv runs, because the pointer from getenv may not survive
        // the change.
        if (const char* value = std::getenv("SSL_CERT_FILE")) earlier_ = value;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        set_ = true;
    }
    ~RelayRoomTrustedAuthority() {
        if (!set_) return;
        // An empty earlier_ means the variable did not exist before, so it is removed again, not
        // set to an empty string.
        if (earlier_)
            ::setenv("SSL_CERT_FILE", earlier_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    // A copy would restore the variable a second time, possibly while the first object still needs
    // it.
    RelayRoomTrustedAuthority(const RelayRoomTrustedAuthority&) = delete;
    RelayRoomTrustedAuthority& operator=(const RelayRoomTrustedAuthority&) = delete;

private:
    std::optional<std::string> earlier_;
    bool set_ = false;
};

// Over plain http and ws to loopback, or over https and wss as the application speaks to the
// relay (then plain http is not allowed at all).
template <bool overTLS> class RelayRoomFixture : public ::testing::Test {
protected:
    std::unique_ptr<RelayStandIn> relay = RelayStandIn::start({.tls = overTLS});
    // Set before the pool starts its threads and before the session exists, since setenv changes
    // the whole process and must not race with readers. Destruction runs in reverse, so the
    // variable is restored after the pool is gone.
    RelayRoomTrustedAuthority trust{relay->trustFile()};
    asio::thread_pool pool{4};
    // A new folder for each test, so no room credential carries over from another one. It is
    // declared before the access, whose keychain keeps its files in it.
    TempDir folder{"morvane-relay-room"};
    std::shared_ptr<HTTPSClient> session =
        HTTPSClient::create(pool.get_executor(), HTTPSClient::Options{.allowLoopbackHTTP = !overTLS});
    std::shared_ptr<RelayAccess> access =
        RelayAccess::create(pool.get_executor(), DeviceIdentity::generate(), relay->baseURL(), session,
                            std::make_shared<KeychainOwnedAccess>(
                                nullptr, std::make_shared<FileKeychain>(folder.path / "secrets")));
    std::shared_ptr<RelayListener> listener;
    std::unique_ptr<FrameChannelStream> channels;

    std::mutex statusMutex;
    std::condition_variable statusChanged;
    std::vector<std::string> statuses;

    // Stopping comes before joining: join waits for outstanding work, which a running listener
    // would keep supplying. Joining in the body also means that no status callback can run once
    // the mutex and the list are destroyed.
    ~RelayRoomFixture() override {
        if (listener) listener->stop();
        listener.reset();
        pool.join();
    }

    // Blocks the test thread for a coroutine's result, and get rethrows what the coroutine threw.
    // On a timeout it throws but does not cancel the work, which stays on the pool. It must not be
    // called from a pool thread, which it would block.
    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

    void startListener() {
        // The lambda owns copies and is not itself a coroutine: it passes them by value into
        // relayRoomDial, whose frame then does not depend on the lambda's lifetime.
        RelayListener::Dial dial = [access = access, session = session, executor = pool.get_executor()] {
            return relayRoomDial(access, session, executor);
        };
        // The last argument returns 100 ms whatever number it is given, so the delay does not grow
        // during a test.
        listener = RelayListener::create(pool.get_executor(), std::move(dial), 45s,
                                         [](int) { return std::chrono::nanoseconds(100ms); });
        // Registered before connect, so a report during the first dial would be recorded too. An
        // empty status is stored as "connected", which lets tests compare plain strings.
        listener->setStatusChanged([this](const std::optional<std::string>& status) {
            std::lock_guard lock(statusMutex);
            statuses.push_back(status.value_or("connected"));
            statusChanged.notify_all();
        });
        // The first dial must succeed before start. If it fails, run throws here and channels
        // stays null.
        run(listener->connect());
        channels = listener->start();
    }

    // Waits for at least this many reports and returns a copy of all so far. After a timeout the
    // list is simply shorter, and the caller's comparison fails. A count of 0 is met at once, so
    // waitStatuses(0) is a snapshot without waiting.
    std::vector<std::string> waitStatuses(std::size_t count) {
        std::unique_lock lock(statusMutex);
        statusChanged.wait_for(lock, bound, [&] { return statuses.size() >= count; });
        return statuses;
    }

    // A paired device joining the room with a membership this computer minted for it.
    std::shared_ptr<RelayFrameChannel> join(const std::string& deviceID) {
        // The host's access mints the membership and the device only uses it. The device dials the
        // membership's own URL with no default to fall back on, so the URL must be present.
        const auto membership = run(access->mintMembership(deviceID, "client"));
        EXPECT_EQ(membership.roomID, access->roomID());
        return run(RelayFrameChannel::dial(pool.get_executor(), session, *membership.url, membership.token));
    }

    std::shared_ptr<FrameChannel> nextChannel() {
        auto channel = run(channels->next());
        // The end of the stream becomes an exception, so callers can dereference the result. A
        // test that expects the end reads channels directly.
        if (!channel) throw std::runtime_error("the stream of new channels ended");
        return *channel;
    }
    // Nothing means the channel has ended, while an empty frame comes back as an empty Bytes. The
    // two must stay distinct.
    std::optional<Bytes> nextFrame(FrameChannel& channel) { return run(channel.frames()->next()); }

    bool hostConnected() {
        return RelayStandIn::waitUntil([&] {
            for (const auto& socket : relay->sockets(access->roomID()))
                if (const JSONValue* role = socket["role"];
                    role && role->stringValue() && *role->stringValue() == "host")
                    return true;
            return false;
        });
    }
};

using RelayRoomTest = RelayRoomFixture<false>;
using RelayRoomTLSTest = RelayRoomFixture<true>;

TEST_F(RelayRoomTLSTest, DeviceReachesTheHostOverTLS) {
    // rfind with position 0 matches only at the start, so this is a prefix test. It stops the test
    // from passing over plain http.
    ASSERT_EQ(relay->baseURL().rfind("https://", 0), 0u);
    startListener();
    const auto phone = join("phone");
    phone->send(bytesOf("hello host"));
    const auto channel = nextChannel();
    EXPECT_EQ(nextFrame(*channel), bytesOf("hello host"));
    channel->send(bytesOf("hello phone"));
    EXPECT_EQ(nextFrame(*phone), bytesOf("hello phone"));
    EXPECT_FALSE(run(access->fetchRoomLog()).empty());
}

TEST_F(RelayRoomTest, DeviceJoiningTheRoomBecomesAChannelWithFramesBothWays) {
    startListener();
    ASSERT_TRUE(listener->isConnected());
    const auto phone = join("phone");
    phone->send(bytesOf("hello host"));
    const auto channel = nextChannel();
    // The expected text comes from a throwaway channel with the phone's tag, so the test does not
    // fix the wording.
    EXPECT_EQ(channel->peerDescription(),
              RelayRoomChannel(RelayEnvelope::tag("phone"), {}).peerDescription());
    EXPECT_EQ(channel->transport(), SyncTransportHint::relay);
    EXPECT_EQ(nextFrame(*channel), bytesOf("hello host"));

    // Frames of many sizes each way, up to the 16 MiB limit, in order and intact.
    std::mt19937 random(48);
    std::vector<Bytes> frames;
    // 1 << 20 is 1,048,576 bytes and 16 << 20 is 16,777,216, exactly the limit. Size 0 checks that
    // an empty frame arrives as a frame and is not taken for the end.
    for (const std::size_t size :
         {std::size_t(0), std::size_t(1), std::size_t(4096), std::size_t(1) << 20, std::size_t(16) << 20}) {
        Bytes frame(size);
        for (auto& byte : frame)
            byte = static_cast<std::uint8_t>(random());
        frames.push_back(std::move(frame));
    }
    // All five frames go out in both directions before any is read, so they have to queue up and
    // keep their order.
    for (const auto& frame : frames) {
        phone->send(frame);
        channel->send(frame);
    }
    for (const auto& frame : frames) {
        EXPECT_EQ(nextFrame(*channel), frame) << frame.size();
        EXPECT_EQ(nextFrame(*phone), frame) << frame.size();
    }

    // A second device is a channel of its own.
    const auto laptop = join("laptop");
    laptop->send(bytesOf("from the laptop"));
    const auto second = nextChannel();
    EXPECT_NE(second->peerDescription(), channel->peerDescription());
    EXPECT_EQ(nextFrame(*second), bytesOf("from the laptop"));
    second->send(bytesOf("to the laptop"));
    EXPECT_EQ(nextFrame(*laptop), bytesOf("to the laptop"));
    EXPECT_TRUE(waitStatuses(0).empty()) << "the dial before start reports nothing";
}

TEST_F(RelayRoomTest, DeviceLeavingTheRoomEndsItsChannel) {
    startListener();
    const auto phone = join("phone");
    const auto laptop = join("laptop");
    // Each device sends, and its channel is taken, before the next one sends, which keeps clear
    // which channel belongs to whom.
    phone->send(bytesOf("p"));
    const auto phoneChannel = nextChannel();
    laptop->send(bytesOf("l"));
    const auto laptopChannel = nextChannel();
    EXPECT_EQ(nextFrame(*phoneChannel), bytesOf("p"));
    EXPECT_EQ(nextFrame(*laptopChannel), bytesOf("l"));

    phone->close();
    EXPECT_EQ(nextFrame(*phoneChannel), std::nullopt) << "the presence without the phone ends its channel";
    // The laptop shows that only the phone's channel ended and that the room socket still carries
    // frames.
    laptopChannel->send(bytesOf("still here"));
    EXPECT_EQ(nextFrame(*laptop), bytesOf("still here"));
    EXPECT_FALSE(laptopChannel->frames()->isFinished());

    // Back in the room, the phone is a new channel.
    const auto again = join("phone");
    again->send(bytesOf("back"));
    const auto renewed = nextChannel();
    // The description follows the device and not the connection, so it cannot tell a renewed
    // channel from the ended one.
    EXPECT_EQ(renewed->peerDescription(), phoneChannel->peerDescription());
    EXPECT_EQ(nextFrame(*renewed), bytesOf("back"));
}

TEST_F(RelayRoomTest, DroppedRoomSocketIsRedialled) {
    startListener();
    const auto phone = join("phone");
    phone->send(bytesOf("before"));
    const auto channel = nextChannel();
    EXPECT_EQ(nextFrame(*channel), bytesOf("before"));

    // Names the host's socket by the room ID, the device ID it was dialled with. Code 1011 is the
    // WebSocket code for an internal server error.
    relay->command(JSONValue::object({{"cmd", "closeSocket"},
                                      {"roomId", access->roomID()},
                                      {"deviceId", access->roomID()},
                                      {"code", 1011}}));
    EXPECT_EQ(nextFrame(*channel), std::nullopt) << "the room socket's channels end with it";
    // The order counts: first the loss, then the empty status of the successful redial, recorded
    // as "connected".
    EXPECT_EQ(waitStatuses(2), (std::vector<std::string>{"The relay connection closed.", "connected"}));
    ASSERT_TRUE(hostConnected());
    EXPECT_TRUE(listener->isConnected());

    // The host's new socket serves the room: a device that joins now is heard and answered.
    const auto laptop = join("laptop");
    laptop->send(bytesOf("after"));
    const auto renewed = nextChannel();
    EXPECT_EQ(nextFrame(*renewed), bytesOf("after"));
    renewed->send(bytesOf("answer"));
    EXPECT_EQ(nextFrame(*laptop), bytesOf("answer"));
    // The single enrolment is the one from the first dial. The redial mints from the credential
    // already kept.
    EXPECT_EQ(relay->requests("/v1/relay/enroll").size(), 1u) << "the redial reuses the room credential";
}

TEST_F(RelayRoomTest, StopClosesTheRoomSocket) {
    startListener();
    // Makes sure that the relay sees a host socket, or there would be nothing for stop to close.
    ASSERT_TRUE(hostConnected());
    // The fixture's destructor calls stop again later, so stop has to bear being repeated.
    listener->stop();
    EXPECT_EQ(run(channels->next()), std::nullopt);
    EXPECT_TRUE(RelayStandIn::waitUntil([&] {
        for (const auto& close : relay->closes())
            if (const JSONValue* device = close["deviceId"];
                device && device->stringValue() && *device->stringValue() == access->roomID())
                if (const JSONValue* code = close["code"]; code && code->numberValue() == 1001.0) return true;
        return false;
    })) << "closed as going away";
    // A deliberate stop reports no status, unlike a socket dropped by the relay.
    EXPECT_EQ(waitStatuses(0), std::vector<std::string>{});
}

} // namespace morvane::testing::relay_room_tests
