// A paired device signs this computer's Claude in over the store's own sync host, with a real
// broker: the challenge and the result reach the device, the open chat gets the note naming the
// signer, and every link hears the new sign-in states; and the state list itself.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "MeshStoreSupport/IntelligenceSignInRig.h"
#include "MeshStoreSupport/RemoteSignInSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::IntelligenceSignInStoreTest;

// The parts of a transcript note the tests care about. The defaulted comparison lets a whole list
// be checked at once, so an extra, missing or reordered note fails as well as a wrong text.
struct RemoteAgentLoginNote {
    std::string text;
    std::optional<std::string> icon;
    bool operator==(const RemoteAgentLoginNote&) const = default;
};

// Takes its parameters by value, because the coroutine starts only when it is awaited and the
// caller's message may be gone by then. The shared list stays alive as long as any send still
// refers to it.
asio::awaitable<void> remoteAgentLoginRecord(std::shared_ptr<std::vector<HostMsg>> into, HostMsg message) {
    into->push_back(std::move(message));
    co_return;
}

// Starts a sign-in and tells whether anything had been sent by the time the start returned.
asio::awaitable<bool> remoteAgentLoginStartsQuietly(std::shared_ptr<AppStore> store,
                                                    WireAgentLoginBegin begin,
                                                    std::function<asio::awaitable<void>(HostMsg)> send,
                                                    std::shared_ptr<std::vector<HostMsg>> sent) {
    // No paired device has the ID "stranger", so the store finds no name for the signer.
    auto starting = store->signIns().beginAgentLogin(std::move(begin), "stranger", std::move(send));
    co_await std::move(starting);
    // Read inside the coroutine, straight after the start has returned. A check made by the test
    // after run would leave time for the challenge to arrive and could fail for a start that was
    // quiet.
    co_return sent->empty();
}

class RemoteAgentLoginStoreTest : public IntelligenceSignInStoreTest {
protected:
    // Reads the live transcript and keeps its notes in order, skipping every other kind of event,
    // so the tests can compare the list without knowing what else the chat holds.
    std::vector<RemoteAgentLoginNote> notes(const SessionID& chat) {
        std::vector<RemoteAgentLoginNote> found;
        for (const AgentEvent& e : run(store->openChat().liveTranscript(chat)))
            if (const auto* note = e.kind.payloadIf<kind::Note>()) found.push_back({note->text, note->icon});
        return found;
    }
    static std::string stateOf(const WireAgentLoginChallenge& challenge) {
        return testing::remoteSignInQueryItem(challenge.authorizeURL, "state");
    }
    // Each status message carries a whole list, so the last one is the current state. With no
    // message yet the list is empty, and callers check its size before they index it.
    static std::vector<WireProviderAuthStatus> lastStatuses(const testing::IntelligenceSignInDevice& device) {
        const auto all = device.all<HostMsg::AgentAuthStatus>();
        return all.empty() ? std::vector<WireProviderAuthStatus>{} : all.back().authStatus;
    }

    // The claude member belongs to this class and is therefore destroyed before the inherited
    // store would be. Letting the store go here, after the base has shut down what uses it, keeps
    // the broker from outliving the member it relies on.
    void TearDown() override {
        IntelligenceSignInStoreTest::TearDown();
        // The store holds the broker, which holds the process host below.
        store.reset();
    }

    // The loop, settings and temporary folder are inherited, so they exist before this member is
    // built and outlive it.
    testing::RemoteSignInClaude claude{io.get_executor(), settings, tmp.path / "claude-keychain"};
};

TEST_F(RemoteAgentLoginStoreTest, APairedDeviceSignsClaudeInAndEveryLinkHearsTheNewState) {
    const Session chat = saveChat("chat", {"first"});
    makeStoreWith(claude.broker());
    load();
    // The note about the signer goes to the chat that is open when the sign-in ends, so one has to
    // be open before it starts.
    open(chat.id);
    run(store->remoteAccess().startSyncServer());

    auto phone = connect("Phone", DeviceScope::control, std::nullopt);
    auto watcher = connect("Watcher", DeviceScope::view, std::nullopt);
    ASSERT_TRUE(phone && watcher);
    // Each link hears the states when it is registered.
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::AgentAuthStatus>().empty(); }));
    const auto first = lastStatuses(*phone);
    // Fatal because the first two entries are indexed next; further providers in the list are
    // allowed.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].provider, AgentLoginProvider::claude());
    EXPECT_TRUE(first[0].canBrokerLogin);
    EXPECT_EQ(first[1].provider, AgentLoginProvider::codex());
    EXPECT_FALSE(first[1].canBrokerLogin) << "this store has no Codex broker";
    // The baseline for the broadcast check below, which asks for growth and so does not depend on
    // how many lists were sent at registration.
    const std::size_t statusesBefore = watcher->all<HostMsg::AgentAuthStatus>().size();

    send(*phone,
         ClientMsg::agentLoginBegin(WireAgentLoginBegin{"r-1", AgentLoginProvider::claude(), std::nullopt}));
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::AgentLoginChallenge>().empty(); }))
        << phone->story();
    const WireAgentLoginChallenge challenge = phone->all<HostMsg::AgentLoginChallenge>().front().agentLogin;
    EXPECT_EQ(challenge.requestID, "r-1");

    // A second begin while the first waits: refused, and it notes nothing.
    send(*phone,
         ClientMsg::agentLoginBegin(WireAgentLoginBegin{"r-2", AgentLoginProvider::claude(), std::nullopt}));
    // The request r-1 still waits for its code and has no result, so the first result to arrive
    // belongs to r-2.
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::AgentLoginResult>().empty(); }));
    EXPECT_EQ(phone->all<HostMsg::AgentLoginResult>().front().agentLogin.requestID, "r-2");
    EXPECT_EQ(phone->all<HostMsg::AgentLoginResult>().front().agentLogin.error,
              "Another sign-in for this provider is already in progress on this host.");

    send(*phone,
         ClientMsg::agentLoginCallback(WireAgentLoginCallback{"r-1", "code-phone", stateOf(challenge)}));
    // Two results in all: the refusal of r-2, then the end of r-1, which is why the last one is
    // read.
    ASSERT_TRUE(settle([&] { return phone->all<HostMsg::AgentLoginResult>().size() == 2; }));
    const WireAgentLoginResult result = phone->all<HostMsg::AgentLoginResult>().back().agentLogin;
    EXPECT_EQ(result.requestID, "r-1");
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(claude.signedIn());

    // The open chat is told who signed in, and every link, the view-scope one too, hears the
    // states again.
    ASSERT_TRUE(settle([&] { return watcher->all<HostMsg::AgentAuthStatus>().size() > statusesBefore; }));
    // An exact list of one note, so it also shows that the refused r-2 left none.
    EXPECT_EQ(notes(chat.id), (std::vector<RemoteAgentLoginNote>{
                                  {"Phone signed in to Claude on this host.", std::string("key.fill")}}));
    EXPECT_TRUE(watcher->all<HostMsg::AgentLoginChallenge>().empty())
        << "only the requester sees its sign-in";
}

TEST_F(RemoteAgentLoginStoreTest, AStrangersSignInIsNotedAsAPairedDevicesAndWithoutAChatStillBroadcast) {
    const Session chat = saveChat("chat", {"first"});
    makeStoreWith(claude.broker());
    load();
    open(chat.id);
    run(store->remoteAccess().startSyncServer());
    // The watcher only hears broadcasts. What the sign-in itself sends goes to the list in the
    // lambda below, as this device has no link.
    auto watcher = connect("Watcher", DeviceScope::view, std::nullopt);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(settle([&] { return !watcher->all<HostMsg::AgentAuthStatus>().empty(); }));

    // Signs in through the store as the host would for a device that is not (or no longer) paired.
    auto signIn = [&](const std::string& requestID) {
        auto sent = std::make_shared<std::vector<HostMsg>>();
        std::function<asio::awaitable<void>(HostMsg)> send = [sent](HostMsg message) {
            return remoteAgentLoginRecord(sent, std::move(message));
        };
        // Counted anew for each sign-in, so the broadcast of r-1 cannot pass for that of r-2.
        const std::size_t heard = watcher->all<HostMsg::AgentAuthStatus>().size();
        EXPECT_TRUE(run(remoteAgentLoginStartsQuietly(
            store, WireAgentLoginBegin{requestID, AgentLoginProvider::claude(), std::nullopt}, send, sent)))
            << "the start returns before the sign-in has sent anything";
        std::optional<WireAgentLoginChallenge> challenge;
        // The condition fills the optional as it searches the messages, so on success the
        // challenge can be dereferenced below. A failed assertion here leaves only the lambda, and
        // the test goes on after the call.
        ASSERT_TRUE(settle([&] {
            for (const auto& m : *sent)
                if (const auto* c = m.payloadIf<HostMsg::AgentLoginChallenge>()) challenge = c->agentLogin;
            return challenge.has_value();
        }));
        run(store->signIns().deliverAgentLoginCallback(
            WireAgentLoginCallback{requestID, "code-x", stateOf(*challenge)}));
        // Waiting for the broadcast also covers the result, which the requester must have been
        // sent by then as its last message.
        ASSERT_TRUE(settle([&] { return watcher->all<HostMsg::AgentAuthStatus>().size() > heard; }));
        const auto* last = sent->back().payloadIf<HostMsg::AgentLoginResult>();
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->agentLogin.error);
    };

    signIn("r-1");
    // With no device name to be found for the ID, the note falls back to "A paired device".
    EXPECT_EQ(notes(chat.id),
              (std::vector<RemoteAgentLoginNote>{
                  {"A paired device signed in to Claude on this host.", std::string("key.fill")}}));
    // Only the open chat is cleared; the chat itself stays, so its notes can still be read. The
    // one counted at the end is from r-1, while signIn has checked that r-2 was broadcast all the
    // same.
    onMain([&] { store->setOpenSessionID(std::nullopt); });
    signIn("r-2");
    EXPECT_EQ(notes(chat.id).size(), 1u) << "with no chat open nothing is noted";
}

TEST_F(RemoteAgentLoginStoreTest, AFailedOrCancelledSignInNotesNothingAndBroadcastsNothing) {
    const Session chat = saveChat("chat", {"first"});
    // Without a Claude broker the begin is refused at once, so r-1 has already ended when the
    // cancel and the code for it arrive.
    makeStoreWith(nullptr);
    load();
    open(chat.id);
    run(store->remoteAccess().startSyncServer());
    auto phone = connect("Phone", DeviceScope::control, std::nullopt);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::AgentAuthStatus>().empty(); }));
    const std::size_t heard = phone->all<HostMsg::AgentAuthStatus>().size();

    send(*phone,
         ClientMsg::agentLoginBegin(WireAgentLoginBegin{"r-1", AgentLoginProvider::claude(), std::nullopt}));
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::AgentLoginResult>().empty(); }));
    EXPECT_EQ(phone->all<HostMsg::AgentLoginResult>().front().agentLogin.error,
              "Claude sign-in is unavailable on this host.");
    // A cancel and a code for a request that waits for nothing change nothing either.
    send(*phone, ClientMsg::agentLoginCancel("r-1"));
    send(*phone, ClientMsg::agentLoginCallback(WireAgentLoginCallback{"r-1", "code-x", std::nullopt}));
    // Nothing is expected, so there is no condition to settle on; the fixed 200 ms give a stray
    // result or broadcast time to show before the counts are compared.
    idle(std::chrono::milliseconds(200));
    EXPECT_EQ(phone->all<HostMsg::AgentLoginResult>().size(), 1u);
    // Still the count from before the begin: a refused sign-in changes no state, so no link is
    // told the states again.
    EXPECT_EQ(phone->all<HostMsg::AgentAuthStatus>().size(), heard);
    EXPECT_TRUE(notes(chat.id).empty());
    // The refusal is the device's answer alone and leaves no error on this computer. The store is
    // read through onMain, as it is wherever this file touches its state directly.
    onMain([&] { EXPECT_FALSE(store->lastError()); });
}

} // namespace
} // namespace morvane
