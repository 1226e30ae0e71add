// The coordinator of the sign-ins a paired device drives, with a real Claude broker: what the
// device is sent, the code it sends back, a cancel, the broker's deadline, and the refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MeshStoreSupport/RemoteSignInSupport.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/HostMsg.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// What one device was sent, in order.
struct CoordinatorSignInDevice {
    std::vector<HostMsg> received;

    std::vector<WireAgentLoginChallenge> challenges() const {
        std::vector<WireAgentLoginChallenge> found;
        for (const auto& message : received)
            if (const auto* c = message.payloadIf<HostMsg::AgentLoginChallenge>())
                found.push_back(c->agentLogin);
        return found;
    }
    std::vector<WireAgentLoginResult> results() const {
        std::vector<WireAgentLoginResult> found;
        for (const auto& message : received)
            if (const auto* r = message.payloadIf<HostMsg::AgentLoginResult>())
                found.push_back(r->agentLogin);
        return found;
    }
};

// Stands in for the device's link. An asio awaitable starts suspended, so the message is recorded
// when the coordinator awaits the send, not when the send is called. Both parameters are taken by
// value so that they live in the coroutine's frame until then.
asio::awaitable<void> coordinatorSignInDeviceReceive(std::shared_ptr<CoordinatorSignInDevice> device,
                                                     HostMsg message) {
    device->received.push_back(std::move(message));
    co_return;
}

class RemoteAgentLoginCoordinatorTest : public ::testing::Test {
protected:
    std::shared_ptr<AgentLoginCoordinator>
    coordinator(bool withClaude,
                std::uint64_t timeoutNanos = ClaudeCredentialBroker::defaultLoginTimeoutNanos) {
        // The 600 is the challenge's lifetime in seconds, counted from the clock passed last: with
        // now at 1'800'000'000 a challenge expires at 1'800'000'600. The clock reads the fixture
        // through this, so a coordinator must not use it after the test has ended. Each call makes
        // a coordinator of its own, while the Claude account behind the brokers is shared by the
        // whole test.
        return AgentLoginCoordinator::create(io.get_executor(),
                                             withClaude ? claude.broker(timeoutNanos) : nullptr, nullptr, 600,
                                             [this] { return now; });
    }

    // Starts the sign-in; its outcome lands in the slot.
    std::shared_ptr<std::optional<bool>> begin(const std::shared_ptr<AgentLoginCoordinator>& c,
                                               const std::shared_ptr<CoordinatorSignInDevice>& device,
                                               const std::string& requestID, AgentLoginProvider provider) {
        // Empty while the sign-in runs, then false for a refused or ended one and true for a
        // finished one. The completion handler shares ownership, so the slot outlives a test that
        // stops waiting early.
        auto slot = std::make_shared<std::optional<bool>>();
        AgentLoginCoordinator::Send send = [device](HostMsg message) {
            return coordinatorSignInDeviceReceive(device, std::move(message));
        };
        // The loop runs only inside the serving helpers, so nothing of the sign-in happens before
        // the test next serves it.
        asio::co_spawn(
            io, c->run(WireAgentLoginBegin{requestID, std::move(provider), std::nullopt}, std::move(send)),
            [slot](std::exception_ptr error, bool value) {
                // An exception thrown from a completion handler leaves through run_for, so a
                // sign-in that throws fails the test right there instead of leaving the slot empty
                // until the wait times out.
                if (error) std::rethrow_exception(error);
                *slot = value;
            });
        return slot;
    }

    // Runs the loop in slices of at most 5 ms on the test's own thread and looks at the condition
    // between slices. A condition that already holds serves nothing. After 20 seconds it gives up
    // and returns false, so callers have to check the answer before they read what they waited
    // for.
    template <class Condition> bool serveUntil(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that has run out of work stays stopped, and run_for would then return
            // at once without running anything posted since.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Serves the loop a little, for what must not happen.
    void serveAWhile() {
        // At most 20 times 2 ms, so about 40 ms. A message that must not come gives no condition
        // to wait for, so the loop gets this much time to produce it.
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
        }
    }
    // Returns when the delivery has ended, which is not the end of the sign-in it may wake: that
    // one runs in its own coroutine, so callers still wait for its slot. A delivery that throws
    // counts as ended too.
    void callback(const std::shared_ptr<AgentLoginCoordinator>& c, std::string requestID, std::string code,
                  std::optional<std::string> state) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io,
                       c->deliverCallback(
                           WireAgentLoginCallback{std::move(requestID), std::move(code), std::move(state)}),
                       [done](std::exception_ptr) { *done = true; });
        EXPECT_TRUE(serveUntil([&] { return *done; }));
    }
    // As with a callback, only the cancel call itself has ended on return; the outcome of the
    // cancelled sign-in is awaited separately.
    void cancel(const std::shared_ptr<AgentLoginCoordinator>& c, std::string requestID) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, c->cancel(std::move(requestID)), [done](std::exception_ptr) { *done = true; });
        EXPECT_TRUE(serveUntil([&] { return *done; }));
    }
    // The code must come back with the state of the authorize URL, so the tests read it from there
    // as a real device would.
    static std::string stateOf(const WireAgentLoginChallenge& challenge) {
        return testing::remoteSignInQueryItem(challenge.authorizeURL, "state");
    }

    // The order of these members matters: claude is built from the loop's executor, the settings
    // and the folder, so they must be declared before it, and it is destroyed before them.
    asio::io_context io;
    testing::TempDir folder;
    InMemorySettingsStore settings;
    testing::RemoteSignInClaude claude{io.get_executor(), settings, folder.path / "keychain"};
    Date now = Date::fromUnixSeconds(1'800'000'000);
};

TEST_F(RemoteAgentLoginCoordinatorTest, AProviderThisHostCannotSignInGetsOneResultWithItsSentence) {
    struct Case {
        bool withClaude;
        std::string provider;
        std::string sentence;
    };
    const Case cases[] = {
        {false, "claude", "Claude sign-in is unavailable on this host."},
        {true, "codex", "Codex sign-in is unavailable on this host."},
        {true, "grok", "This host can't sign in to \u201cgrok\u201d."},
        {true, "", "This host can't sign in to \u201c\u201d."},
    };
    for (const auto& c : cases) {
        // One coordinator serves both attempts, since a provider wrongly left marked as busy would
        // show only there: the second answer would then speak of a sign-in already in progress.
        auto coordinatorUnderTest = coordinator(c.withClaude);
        // Twice: a refused provider is free again at once, so the second hears the same.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto device = std::make_shared<CoordinatorSignInDevice>();
            auto outcome =
                begin(coordinatorUnderTest, device, "r-" + c.provider, AgentLoginProvider(c.provider));
            ASSERT_TRUE(serveUntil([&] { return outcome->has_value(); })) << c.provider;
            // The first star reaches the shared slot, the second the optional in it, which the
            // assertion above has shown to be filled.
            EXPECT_FALSE(**outcome) << c.provider;
            ASSERT_EQ(device->received.size(), 1u) << c.provider << ": no challenge, one result";
            ASSERT_EQ(device->results().size(), 1u);
            const WireAgentLoginResult result = device->results().front();
            EXPECT_EQ(result.requestID, "r-" + c.provider);
            EXPECT_EQ(result.error, c.sentence);
            EXPECT_FALSE(result.accountLabel);
        }
    }
    EXPECT_TRUE(coordinator(false)->brokerableProviders().empty());
    EXPECT_EQ(coordinator(true)->brokerableProviders(),
              std::vector<AgentLoginProvider>{AgentLoginProvider::claude()});
}

// The count of exchanges at the endpoint tells which codes were used: 0 after the stray ones, 1
// after the code for r-1, and still 1 after the late code and the cancelled r-3.
TEST_F(RemoteAgentLoginCoordinatorTest, TheDevicesCodeFinishesTheSignInAndASecondBeginMeanwhileIsRefused) {
    auto c = coordinator(true);
    auto device = std::make_shared<CoordinatorSignInDevice>();
    auto first = begin(c, device, "r-1", AgentLoginProvider::claude());
    // The sign-in now waits for a code and its slot stays empty, so the challenge is the thing to
    // wait for.
    ASSERT_TRUE(serveUntil([&] { return device->challenges().size() == 1; }));
    const WireAgentLoginChallenge challenge = device->challenges().front();
    EXPECT_EQ(challenge.requestID, "r-1");
    EXPECT_EQ(challenge.capture.mode, AgentLoginCapture::pasteCodeMode) << "the device bound no port";
    EXPECT_EQ(challenge.expiresAt, now.addingSeconds(600));
    EXPECT_FALSE(stateOf(challenge).empty());

    // A second begin for the provider in flight: refused, and the first goes on untouched.
    auto other = std::make_shared<CoordinatorSignInDevice>();
    // A separate device keeps the refusal apart from what the first sign-in is sent.
    auto second = begin(c, other, "r-2", AgentLoginProvider::claude());
    ASSERT_TRUE(serveUntil([&] { return second->has_value(); }));
    EXPECT_FALSE(**second);
    ASSERT_EQ(other->results().size(), 1u);
    EXPECT_EQ(other->results().front().error,
              "Another sign-in for this provider is already in progress on this host.");
    EXPECT_TRUE(other->challenges().empty());
    // Codes for requests that wait for none change nothing.
    callback(c, "r-2", "code-stray", stateOf(challenge));
    // The stray codes carry the state of the waiting sign-in, so only the request ID can be what
    // turns them away.
    callback(c, "unknown", "code-stray", stateOf(challenge));
    cancel(c, "unknown");
    serveAWhile();
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(claude.endpoint->exchanges, 0);

    callback(c, "r-1", "code-device", stateOf(challenge));
    ASSERT_TRUE(serveUntil([&] { return first->has_value(); }));
    EXPECT_TRUE(**first);
    ASSERT_EQ(device->results().size(), 1u);
    EXPECT_EQ(device->results().front().requestID, "r-1");
    EXPECT_FALSE(device->results().front().error);
    EXPECT_FALSE(device->results().front().accountLabel);
    EXPECT_EQ(claude.endpoint->exchanges, 1);
    EXPECT_TRUE(claude.signedIn());

    // The provider is free again, and a late second code for the ended request does nothing.
    callback(c, "r-1", "code-late", stateOf(challenge));
    auto third = begin(c, device, "r-3", AgentLoginProvider::claude());
    // The device still holds the challenge of r-1, so the one for r-3 is the second.
    ASSERT_TRUE(serveUntil([&] { return device->challenges().size() == 2; }));
    EXPECT_FALSE(third->has_value());
    cancel(c, "r-3");
    ASSERT_TRUE(serveUntil([&] { return third->has_value(); }));
    EXPECT_EQ(claude.endpoint->exchanges, 1);
}

TEST_F(RemoteAgentLoginCoordinatorTest, ACancelOrTheBrokersDeadlineEndsTheWaitAsACancelledSignIn) {
    struct Case {
        std::string what;
        bool cancelFromDevice;
        std::uint64_t timeoutNanos;
    };
    const Case cases[] = {
        {"the device's cancel", true, ClaudeCredentialBroker::defaultLoginTimeoutNanos},
        {"the broker's deadline", false, 50'000'000},
    };
    for (const auto& c : cases) {
        // A new coordinator and broker for each case, so r-1 can be used again. The deadline case
        // allows 50'000'000 ns, which is 50 ms and far below the 20 seconds serveUntil waits.
        auto coordinatorUnderTest = coordinator(true, c.timeoutNanos);
        auto device = std::make_shared<CoordinatorSignInDevice>();
        auto outcome = begin(coordinatorUnderTest, device, "r-1", AgentLoginProvider::claude());
        ASSERT_TRUE(serveUntil([&] { return device->challenges().size() == 1; })) << c.what;
        // In the other case nothing is sent at all; serving the loop below lets the broker's timer
        // run out.
        if (c.cancelFromDevice) cancel(coordinatorUnderTest, "r-1");
        ASSERT_TRUE(serveUntil([&] { return outcome->has_value(); })) << c.what;
        EXPECT_FALSE(**outcome) << c.what;
        ASSERT_EQ(device->results().size(), 1u) << c.what;
        EXPECT_EQ(device->results().front().error, "Claude sign-in was cancelled") << c.what;
        // A code after the end changes nothing.
        callback(coordinatorUnderTest, "r-1", "code-late", stateOf(device->challenges().front()));
        serveAWhile();
        EXPECT_EQ(device->results().size(), 1u) << c.what;
        // The endpoint is shared by both cases, so a zero here also covers the case before.
        EXPECT_EQ(claude.endpoint->exchanges, 0) << c.what;
    }
}

} // namespace
} // namespace morvane
