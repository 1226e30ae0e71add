// The client's run of one live link against a scripted host: what it announces at the welcome,
// how it applies the host's messages to the presence, the store's handlers and the waiting
// requests, and what it releases when the link ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SyncSupport/ConsumeTestRig.h"
#include "SyncSupport/HostHarness.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using ConsumeTestAccess = MeshPeerClientConsumeTestAccess;
using ConsumeTestLink = ConsumeRig::Link;
using Strings = std::vector<std::string>;

// What the store's handlers heard, one line per call.
struct ConsumeTestHeard {
    // Guards lines, which handlers append to while the test waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    Strings lines;

    void add(std::string line) {
        std::lock_guard guard(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    // Returns as soon as at least count lines are there, or false once the limit has passed. It
    // cannot show that no further line follows; a test that expects silence uses a sync point for
    // that.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, limit, [&] { return lines.size() >= count; });
    }
    // Gives out a copy made under the lock, so the caller can sort or compare it while handlers go
    // on adding.
    Strings all() {
        std::lock_guard guard(mutex);
        return lines;
    }
};

// Sets just the ID and the title, the two fields that consumeTestSessionTitles puts into its text.
wire::SessionSummary consumeTestSummary(const std::string& id, const std::string& title) {
    wire::SessionSummary summary;
    summary.sessionID = SessionID(id);
    summary.title = title;
    return summary;
}

// Writes each session as id=title in the order the presence keeps, for example "a=A2", so a
// comparison checks the order too. A host without a presence gives an empty list, just like one
// without sessions.
Strings consumeTestSessionTitles(const std::optional<MeshPeerClient::PeerPresence>& presence) {
    Strings titles;
    if (presence)
        for (const auto& s : presence->sessions)
            titles.push_back(s.sessionID.rawValue() + "=" + s.title);
    return titles;
}

// Waits until the presence of the host satisfies `ready`.
bool consumeTestPresenceBecomes(ConsumeRig& rig, const std::string& deviceID,
                                const std::function<bool(const MeshPeerClient::PeerPresence&)>& ready,
                                std::chrono::milliseconds limit = 5s) {
    // Polls with a pause of 10 ms and takes a new reading each time. A state that lasts for less
    // than the pause can be missed, so ready should describe one that stays. The steady clock
    // keeps the limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // A host without a presence counts as not ready yet, so ready is not called on an empty
        // reading.
        if (auto presence = ConsumeTestAccess::presence(rig.peer, deviceID); presence && ready(*presence))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A message the host sends after others; once the presence shows it, the loop has applied
// everything sent before.
void consumeTestSyncPoint(ConsumeRig& rig, ConsumeTestLink& link, const std::string& marker) {
    // Replaces the host's whole session list with the marker, so a test that checks sessions has
    // to read them before it calls this. Each call on a link needs a marker of its own: a repeated
    // one would match the list that the earlier call left behind.
    link.host->send(HostMsg::sessionList({consumeTestSummary(marker, marker)}));
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well. The marker speaks for the loop alone: a job started beside it may still be
    // running.
    ASSERT_TRUE(consumeTestPresenceBecomes(rig, link.id(), [&](const MeshPeerClient::PeerPresence& p) {
        return p.sessions.size() == 1 && p.sessions[0].sessionID.rawValue() == marker;
    }));
}

// Gives up at the limit, so a request that never settles does not block the test. get() uses the
// future up, so it must not be passed in again after a result. If T is itself an optional, the
// result has two layers: an empty outer one means no answer in time, an empty inner one an answer
// without a value.
template <class T>
std::optional<T> consumeTestWithin(std::future<T>& future, std::chrono::milliseconds limit = 5s) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

} // namespace

// --- The welcome ------------------------------------------------------------------------------

TEST(PeerConsumeWelcome, AnnouncesOnlyWhatTheHostTakes) {
    // Each row sets what the host can take and what this side has to give; apart from the two
    // requests that go out in each row, a message needs its conditions met. The expected tags are
    // compared as an exact sequence, so order counts as well as presence.
    struct Case {
        const char* name;
        bool allCapabilities;
        bool localAddresses;
        int manifest; // 0: no provider, 1: provider gives none, 2: provider gives one
        bool cursorProvider;
        Strings expected;
    };
    // The first row has an address, a manifest and cursors to offer, but a host that takes none of
    // them. The third turns this round: the host takes everything, and addressUpdate,
    // credentialManifest and castSubscribe are left out because there is nothing to send.
    const Case cases[] = {
        {"bare host: sessions and dashboard only", false, true, 2, true, {"listSessions", "listDashboard"}},
        {"every capability",
         true,
         true,
         2,
         true,
         {"addressUpdate", "listPeers", "meshRoster", "listSessions", "listDashboard", "credentialManifest",
          "castSubscribe"}},
        {"no local addresses, manifest gives none, no cursor provider",
         true,
         false,
         1,
         false,
         {"listPeers", "meshRoster", "listSessions", "listDashboard"}},
        {"no manifest provider",
         true,
         true,
         0,
         true,
         {"addressUpdate", "listPeers", "meshRoster", "listSessions", "listDashboard", "castSubscribe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumeRig rig;
        if (c.localAddresses)
            ConsumeTestAccess::setLocalAddresses(rig.peer, PeerAddresses{"10.0.0.2:7000", {}, {}, {}});
        // With 0 no provider is installed, and with 1 there is one that gives nullopt. In both
        // cases credentialManifest has to stay out of the sequence.
        if (c.manifest > 0) {
            const bool gives = c.manifest == 2;
            rig.await(rig.peer->setCredentialHandlers(
                [gives]() -> boost::asio::awaitable<std::optional<CredentialManifest>> {
                    if (!gives) co_return std::nullopt;
                    co_return CredentialManifest{};
                },
                nullptr, nullptr, nullptr));
        }
        // The provider returns an empty list, and that is enough for a castSubscribe; what holds
        // the message back is having no provider at all.
        if (c.cursorProvider)
            rig.await(rig.peer->setCastHandlers(
                []() -> boost::asio::awaitable<std::vector<CastCursor>> {
                    co_return std::vector<CastCursor>{};
                },
                nullptr));
        WireCapabilities capabilities;
        if (c.allCapabilities) {
            capabilities.canUpdateAddresses = capabilities.canListPeers = capabilities.canSyncRoster = true;
            capabilities.canReceiveSealedCredentials = capabilities.canCast = true;
        }
        // The link is made only after addresses and handlers are in place, because the
        // announcement goes out at the welcome and would not include what is installed later.
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, capabilities));
        // The tail of the sequence comes after listDashboard; a sync point settles it.
        ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "sync"));
        EXPECT_EQ(link.host->receivedTags(), c.expected);
        // In rows without a castSubscribe this loop checks nothing; the comparison of tags has
        // already settled whether one was due.
        for (const ClientMsg& m : link.host->received())
            if (const auto* subscribe = m.payloadIf<ClientMsg::CastSubscribeCase>()) {
                EXPECT_FALSE(subscribe->castSub.channels.has_value()) << "every channel is asked for";
                EXPECT_TRUE(subscribe->castSub.cursors.empty());
                EXPECT_EQ(subscribe->castSub.formatVersion, 1);
            }
    }
}

TEST(PeerConsumeWelcome, RecordsTheLinkUntilItEnds) {
    ConsumeRig rig;
    WireCapabilities capabilities;
    // Two capabilities are set and canAcknowledgeDispatch is left out, so a presence that marked
    // them all alike would fail the checks below.
    capabilities.canReceiveSessionTransfer = true;
    capabilities.canTransferOnRequest = true;
    ConsumeTestLink link;
    ConsumeRig::LinkOptions options;
    options.transport = SyncTransportHint::tailnet;
    options.welcomeAddresses = PeerAddresses{"192.168.1.9:7001", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, capabilities, options));

    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), link.client);
    auto presence = ConsumeTestAccess::presence(rig.peer, link.id());
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->label, "Studio");
    EXPECT_TRUE(presence->connected);
    EXPECT_EQ(presence->transport, SyncTransportHint::tailnet);
    EXPECT_EQ(presence->grantedScope, DeviceScope::control);
    EXPECT_TRUE(presence->canReceiveSessionTransfer);
    EXPECT_FALSE(presence->canAcknowledgeDispatch);
    EXPECT_TRUE(presence->canTransferOnRequest);
    // The host's name and the addresses it announced reach its stored record.
    auto record = rig.store->device(link.id());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->label, "Studio");
    ASSERT_TRUE(record->addresses);
    EXPECT_EQ(record->addresses->lanHint, "192.168.1.9:7001");

    link.host->close();
    // ended() gives true for a link that was welcomed before it ended and false for one that never
    // was; nullopt means that it is still running when the wait is over.
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), nullptr);
}

TEST(PeerConsumeWelcome, HostThatNeverWelcomesIsCutAfterTheWait) {
    ConsumeRig rig; // 400 ms for the welcome
    ConsumeTestLink link;
    rig.open(link, {});
    // The session is open but the host says nothing more, which is exactly the state that the wait
    // for the welcome has to end.
    ASSERT_TRUE(link.host->waitForSessionOpen());
    // An open session does not yet make this the live client of the host; that takes the welcome.
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), nullptr);
    // The limit of 3 s is far above the 400 ms of the welcome wait, so a slow machine does not
    // fail the test.
    EXPECT_EQ(link.ended(3s), std::optional<bool>(false));
    EXPECT_TRUE(link.host->connectionEnded());
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), nullptr);
    auto presence = ConsumeTestAccess::presence(rig.peer, link.id());
    // Whether a host that never welcomed has a presence at all is left open; it just must not
    // count as connected.
    EXPECT_TRUE(!presence || !presence->connected);
}

TEST(PeerConsumeWelcome, ErrorsShowOnlyOnceWelcomedAndAWelcomeClearsThem) {
    {
        SCOPED_TRACE("an error in place of the welcome");
        ConsumeRig rig;
        ConsumeTestLink link;
        ConsumeRig::LinkOptions options;
        // The error takes the place of the welcome, so the link ends unwelcomed and the text must
        // not turn up as the host's last error.
        options.error = WireError(WireError::Code::channelMismatch, "other channel");
        rig.open(link, options);
        EXPECT_EQ(link.ended(), std::optional<bool>(false));
        auto presence = ConsumeTestAccess::presence(rig.peer, link.id());
        EXPECT_TRUE(!presence || !presence->lastError);
    }
    {
        SCOPED_TRACE("an error after the welcome, then a second welcome");
        ConsumeRig rig;
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
        link.host->send(HostMsg::error(WireError(WireError::Code::unknownSession, "no such chat")));
        EXPECT_TRUE(consumeTestPresenceBecomes(rig, link.id(), [](const MeshPeerClient::PeerPresence& p) {
            return p.lastError == "no such chat";
        }));
        EXPECT_TRUE(ConsumeTestAccess::presence(rig.peer, link.id())->connected)
            << "an error does not end the link";
        // The new label tells this welcome from the first one. It is awaited together with the
        // cleared error, since both come from the same message.
        link.host->send(HostMsg::welcome(link.host->welcome(WireCapabilities{}, "Studio 2")));
        EXPECT_TRUE(consumeTestPresenceBecomes(rig, link.id(), [](const MeshPeerClient::PeerPresence& p) {
            return p.label == "Studio 2" && !p.lastError.has_value();
        }));
        // The second welcome announces again.
        EXPECT_TRUE(link.host->waitForReceived([](const std::vector<ClientMsg>& all) {
            // listDashboard goes out at a welcome whatever the host can take, so two of them stand
            // for two announcements.
            return std::count_if(all.begin(), all.end(),
                                 [](const ClientMsg& m) { return m.is<ClientMsg::ListDashboard>(); }) == 2;
        }));
    }
}

TEST(PeerConsumeWelcome, ANewerClientOfTheHostOutlivesTheOldLink) {
    ConsumeRig rig;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    ConsumeTestLink newer;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(newer, WireCapabilities{}));
    // Registers the newer client under the first host's ID by hand, as if that host had connected
    // again. When the old link ends, it may remove the entry only if it still holds its own
    // client; without that comparison the newer link would lose its entry.
    ConsumeTestAccess::setLiveClient(rig.peer, link.id(), newer.client);
    link.host->close();
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), newer.client);
}

TEST(PeerConsumeWelcome, ACancelledTaskDisconnectsAtTheNextEventAndStillAppliesIt) {
    ConsumeRig rig;
    // Declared before the link and so destroyed after it, because the link's options hold only a
    // pointer to it.
    boost::asio::cancellation_signal cancel;
    ConsumeTestLink link;
    ConsumeRig::LinkOptions options;
    options.cancel = &cancel;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}, options));
    // The signal is emitted on the client's strand and not from the test's thread, because an Asio
    // cancellation signal must not be used at the same time as the operation it is connected to.
    ConsumeTestAccess::onStrand(rig.peer, [&](MeshPeerClient&) {
        cancel.emit(boost::asio::cancellation_type::terminal);
        return 0;
    });
    // An empty result means that the link is still running: the cancellation does not wake a loop
    // that is waiting for its next message.
    EXPECT_FALSE(link.ended(300ms).has_value()) << "nothing ends until the next event";
    link.host->send(HostMsg::sessionList({consumeTestSummary("s1", "after the cancel")}));
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    // The message that brought the loop to its end is still applied, so the session appears
    // although the cancel came before it.
    EXPECT_EQ(consumeTestSessionTitles(ConsumeTestAccess::presence(rig.peer, link.id())),
              Strings{"s1=after the cancel"});
}

// --- Host state ---------------------------------------------------------------------------------

TEST(PeerConsumeHostState, SessionsAreListedThenUpdatedInPlaceOrAppended) {
    ConsumeRig rig;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    link.host->send(HostMsg::sessionList({consumeTestSummary("a", "A"), consumeTestSummary("b", "B")}));
    // c is not in the list and goes to the end. The update of a then has to keep its first place
    // and change just the title, which gives a=A2, b=B, c=C.
    link.host->send(HostMsg::sessionUpdated(consumeTestSummary("c", "C")));
    link.host->send(HostMsg::sessionUpdated(consumeTestSummary("a", "A2")));
    PeerSummary peer;
    peer.deviceID = "phone";
    link.host->send(HostMsg::peerList({peer}));
    // The dashboard goes last and serves as the marker: once it shows, the messages before it have
    // been applied. consumeTestSyncPoint will not do here, as it would replace the session list
    // under test.
    link.host->send(HostMsg::dashboard(DashboardSnapshot{}));
    EXPECT_TRUE(consumeTestPresenceBecomes(
        rig, link.id(), [](const MeshPeerClient::PeerPresence& p) { return p.dashboard.has_value(); }));
    auto presence = ConsumeTestAccess::presence(rig.peer, link.id());
    EXPECT_EQ(consumeTestSessionTitles(presence), (Strings{"a=A2", "b=B", "c=C"}));
    ASSERT_EQ(presence->remotePeers.size(), 1u);
    EXPECT_EQ(presence->remotePeers[0].deviceID, "phone");
}

// A written membership is announced: the store shows (and the relay dials by) its own copy of
// the records, which nothing else would reload when the host's mint came late.
TEST(PeerConsumeHostState, RelayMembershipIsWrittenAndAnnouncedOnlyWhenTokenOrURLChanges) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> url;
        bool written;
    };
    // The stored record holds tok-1 and a URL. The first row repeats both, the second changes the
    // token, and the third takes the URL away, which counts as a change just as a different one
    // would.
    const Case cases[] = {
        {"same token and url", "tok-1", "https://relay.example", false},
        {"new token", "tok-2", "https://relay.example", true},
        {"url dropped", "tok-1", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumeRig rig;
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
        auto record = rig.store->device(link.id());
        ASSERT_TRUE(record);
        record->relayMembershipToken = "tok-1";
        record->relayURL = "https://relay.example";
        rig.store->upsert(*record);
        // Shared with the handler, which the client may keep beyond this local variable: the rig
        // is declared earlier and so is destroyed later.
        auto heard = std::make_shared<ConsumeTestHeard>();
        rig.await(rig.peer->setPairedRecordHandler([heard](std::string host) -> boost::asio::awaitable<void> {
            heard->add("record of " + host);
            co_return;
        }));
        // Read after the test's own upsert and after the welcome, which also writes to the record,
        // so the difference below holds just what the membership message caused.
        const int before = rig.store->upserts;
        link.host->send(HostMsg::relayMembership(WireRelayMembership{link.id(), c.token, c.url, 12345.0}));
        // The marker follows the membership on the same link, so finding no write and no
        // announcement in the first row is not merely a matter of looking too soon.
        ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "after"));
        EXPECT_EQ(rig.store->upserts - before, c.written ? 1 : 0);
        EXPECT_EQ(heard->all(), c.written ? Strings{"record of " + link.id()} : Strings{});
        auto stored = rig.store->device(link.id());
        // The stored values have to equal those of the message in each row; in the first they did
        // so from the start.
        EXPECT_EQ(stored->relayMembershipToken, c.token);
        EXPECT_EQ(stored->relayURL, c.url);
    }
}

// --- Requests of the host and news for the store ------------------------------------------------

TEST(PeerConsumeRequests, ModelJobsAreAnsweredBesideTheLoop) {
    {
        SCOPED_TRACE("no executor installed");
        ConsumeRig rig;
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
        WireIntelligenceRequest job;
        job.id = "job-1";
        // With no executor the host still gets a result under the job's ID, with no outputs and an
        // error text, so it is not left waiting.
        link.host->send(HostMsg::intelligenceRequest(job));
        ASSERT_TRUE(link.host->waitForTag("intelligenceResult"));
        for (const ClientMsg& m : link.host->received())
            if (const auto* result = m.payloadIf<ClientMsg::IntelligenceResult>()) {
                EXPECT_EQ(result->intelligenceResult.id, "job-1");
                EXPECT_TRUE(result->intelligenceResult.outputs.empty());
                EXPECT_EQ(result->intelligenceResult.error, "no local model available");
            }
    }
    {
        SCOPED_TRACE("a slow executor holds back no later message");
        ConsumeRig rig;
        // Keeps the job running until the test sets the flag. The executor holds a share of its
        // own, since the client can keep it beyond this block.
        auto release = std::make_shared<std::atomic<bool>>(false);
        rig.await(rig.peer->setIntelligenceExecutor(
            [release](WireIntelligenceRequest request) -> boost::asio::awaitable<WireIntelligenceResult> {
                BootTimer timer(co_await boost::asio::this_coro::executor);
                // Waits on a timer between two looks at the flag, which gives the executor back to
                // other work. A blocking wait would hold the thread, and with it possibly the loop
                // that this case wants to see running.
                while (!release->load()) {
                    timer.expires_after(10ms);
                    // The error code is taken here so that an aborted wait does not throw; the
                    // loop then looks at the flag again.
                    boost::system::error_code ignored;
                    co_await timer.async_wait(
                        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                }
                co_return WireIntelligenceResult{request.id, {"done"}, std::nullopt};
            }));
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
        WireIntelligenceRequest job;
        job.id = "job-2";
        link.host->send(HostMsg::intelligenceRequest(job));
        // The marker is applied while job-2 is still held back, which shows that the loop does not
        // wait for the executor.
        ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "while the job runs"));
        // Confirms that the job was still open at that point, so the marker did not just come
        // through after it had ended.
        EXPECT_FALSE(link.host->waitForTag("intelligenceResult", 50ms));
        release->store(true);
        ASSERT_TRUE(link.host->waitForTag("intelligenceResult"));
        for (const ClientMsg& m : link.host->received())
            if (const auto* result = m.payloadIf<ClientMsg::IntelligenceResult>()) {
                EXPECT_EQ(result->intelligenceResult.outputs, Strings{"done"});
            }
    }
}

TEST(PeerConsumeRequests, ACredentialNeedIsAnsweredOnlyWithAnEnvelope) {
    for (const bool seals : {true, false}) {
        SCOPED_TRACE(seals ? "the store seals" : "the store has nothing to seal");
        ConsumeRig rig;
        rig.await(rig.peer->setCredentialHandlers(
            nullptr,
            [seals](WireCredentialNeed) -> boost::asio::awaitable<std::optional<SealedCredentialEnvelope>> {
                // With nothing to seal the client stays silent; the host gets no refusal either.
                if (!seals) co_return std::nullopt;
                co_return SealedCredentialEnvelope{};
            },
            nullptr, nullptr));
        ConsumeTestLink link;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
        link.host->send(HostMsg::credentialNeeded(WireCredentialNeed{}));
        ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "after"));
        // waitForTag returns whether the tag came, so one line checks both cases: up to 5 s for an
        // answer that must come, and 100 ms for one that must not.
        EXPECT_EQ(link.host->waitForTag("credentialProvision", seals ? 5000ms : 100ms), seals);
    }
}

TEST(PeerConsumeRequests, EachHandlerHearsItsMessageWithTheHost) {
    ConsumeRig rig;
    // Each handler captures its own share, because the client in the rig outlives this variable
    // and still holds the handlers then.
    auto heard = std::make_shared<ConsumeTestHeard>();
    auto& peer = rig.peer;
    rig.await(
        peer->setMeshRosterHandler([heard](MeshRosterPush, std::string host) -> boost::asio::awaitable<void> {
            // The first four characters of the ID show which host the handler was given; the
            // expected lines are cut in the same way.
            heard->add("roster from " + host.substr(0, 4));
            co_return;
        }));
    rig.await(peer->setRunnerPoolCredentialHandler(
        [heard](WireRunnerPoolCredential credential) -> boost::asio::awaitable<void> {
            heard->add("pool " + credential.poolID);
            co_return;
        }));
    rig.await(peer->setCredentialHandlers(
        nullptr, nullptr,
        [heard](SealedCredentialEnvelope) -> boost::asio::awaitable<void> {
            heard->add("credential update");
            co_return;
        },
        [heard](std::vector<CredentialTombstone> tombstones,
                std::string host) -> boost::asio::awaitable<void> {
            heard->add("revoked " + std::to_string(tombstones.size()) + " from " + host.substr(0, 4));
            co_return;
        }));
    rig.await(peer->setChatStartedHandler([heard](WireChatStarted started) -> boost::asio::awaitable<void> {
        heard->add("chat " + started.requestID);
        co_return;
    }));
    rig.await(
        peer->setProjectCreatedHandler([heard](WireProjectCreated created) -> boost::asio::awaitable<void> {
            heard->add("project " + created.requestID.value_or("?"));
            co_return;
        }));
    rig.await(peer->setCastHandlers(
        nullptr,
        [heard](MeshPeerClient::PeerCastEvent event, std::string host) -> boost::asio::awaitable<void> {
            // Takes the first alternative of the event's variant for a live batch and anything
            // else for a catch-up, so this test depends on the order of the alternatives.
            const bool live = event.value.index() == 0;
            heard->add(std::string(live ? "live casts" : "cast catch-up") + " from " + host.substr(0, 4));
            co_return;
        }));
    rig.await(peer->setRevertHandler([heard](SessionID session, std::uint64_t through,
                                             std::optional<std::uint64_t> epoch,
                                             std::string host) -> boost::asio::awaitable<void> {
        // An epoch that got lost on the way would read as 0 here and so differ from the 3 that is
        // sent below.
        heard->add("reverted " + session.rawValue() + " to " + std::to_string(through) + " epoch " +
                   std::to_string(epoch.value_or(0)) + " from " + host.substr(0, 4));
        co_return;
    }));
    // This one observer hears the project head and the lock ledger alike; the test tells them
    // apart by their manifest IDs, m-1 and ledger-1.
    rig.await(peer->setDavevaHeadObserver(
        [heard](DavevaHead head, std::string host) -> boost::asio::awaitable<void> {
            heard->add("head " + head.manifestID + " from " + host.substr(0, 4));
            co_return;
        }));

    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    const std::string host = link.id().substr(0, 4);
    WireRunnerPoolCredential pool;
    pool.poolID = "pool-1";
    DavevaHead head;
    head.key.projectUUID = "9F1C2E3A-0000-4000-8000-000000000001";
    head.manifestID = "m-1";
    DavevaHead ledger = head;
    ledger.manifestID = "ledger-1";
    CastCatchUp catchUp;
    catchUp.originHostID = link.id();
    catchUp.channel = "activity";
    WireProjectCreated project;
    project.requestID = "p-1";
    link.host->send(HostMsg::meshRoster(MeshRosterPush{}));
    link.host->send(HostMsg::runnerPoolCredential(pool));
    link.host->send(HostMsg::credentialUpdate(SealedCredentialEnvelope{}));
    link.host->send(HostMsg::credentialRevoked({CredentialTombstone{}, CredentialTombstone{}}));
    link.host->send(HostMsg::chatStarted(WireChatStarted{"r-1", std::nullopt, std::nullopt}));
    link.host->send(HostMsg::projectCreated(project));
    link.host->send(HostMsg::casts(CastBatch{}));
    link.host->send(HostMsg::castCatchUp(catchUp));
    // No chat is followed: the store still hears the rewind.
    link.host->send(HostMsg::transcriptReverted(TranscriptReverted{SessionID("s-9"), 41, 3}));
    link.host->send(HostMsg::davevaHeadAdvanced(head));
    link.host->send(HostMsg::davevaLockLedgerAdvanced(ledger));

    // Eleven messages are sent and each must give one line. The cast handler and the head observer
    // account for two apiece, the other seven handlers for one.
    ASSERT_TRUE(heard->waitFor(11));
    Strings lines = heard->all();
    // Both sides are sorted, so the test says nothing about the order in which different handlers
    // finish.
    std::sort(lines.begin(), lines.end());
    Strings expected = {"roster from " + host,
                        "pool pool-1",
                        "credential update",
                        "revoked 2 from " + host,
                        "chat r-1",
                        "project p-1",
                        "live casts from " + host,
                        "cast catch-up from " + host,
                        "reverted s-9 to 41 epoch 3 from " + host,
                        "head m-1 from " + host,
                        "head ledger-1 from " + host};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(PeerConsumeRequests, CredentialsAndProjectKeysAreTakenOnlyAtTheWordOfAControlScopeHost) {
    // Runs the same four messages at three stored scopes. approve and view must both leave the
    // record empty, so a middle scope is shown not to be enough.
    for (const DeviceScope scope : {DeviceScope::control, DeviceScope::approve, DeviceScope::view}) {
        const bool trusted = scope == DeviceScope::control;
        SCOPED_TRACE(trusted ? "control" : "below control");
        ConsumeRig rig;
        auto heard = std::make_shared<ConsumeTestHeard>();
        rig.await(rig.peer->setCredentialHandlers(
            nullptr,
            [heard](WireCredentialNeed) -> boost::asio::awaitable<std::optional<SealedCredentialEnvelope>> {
                heard->add("seal");
                co_return SealedCredentialEnvelope{};
            },
            [heard](SealedCredentialEnvelope) -> boost::asio::awaitable<void> {
                heard->add("update");
                co_return;
            },
            [heard](std::vector<CredentialTombstone>, std::string) -> boost::asio::awaitable<void> {
                heard->add("revocation");
                co_return;
            }));
        rig.await(rig.peer->setDavevaProjectKeysHandler(
            [heard](DavevaProjectKeys, std::string) -> boost::asio::awaitable<void> {
                heard->add("project keys");
                co_return;
            }));
        ConsumeTestLink link;
        ConsumeRig::LinkOptions options;
        // A host learnt of through a roster, not paired here, is stored below control.
        options.beforeRun = [&](const std::string& id) {
            // Rewrites the stored record before the link's run begins, so the welcome and the
            // messages after it meet the scope under test.
            auto record = rig.store->device(id);
            record->scope = scope;
            rig.store->upsert(*record);
        };
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}, options));
        link.host->send(HostMsg::credentialNeeded(WireCredentialNeed{{CredentialKind::githubToken()}, {}}));
        link.host->send(HostMsg::credentialUpdate(SealedCredentialEnvelope{}));
        link.host->send(HostMsg::credentialRevoked({CredentialTombstone{}}));
        link.host->send(HostMsg::davevaProjectKeys(DavevaProjectKeys{}));
        ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "after"));
        // Here the lines are not sorted: at control scope the four handlers must be heard in the
        // order of their messages. Below it the sync point gives the empty record its meaning,
        // since the messages have been dealt with by then.
        EXPECT_EQ(heard->all(),
                  trusted ? (Strings{"seal", "update", "revocation", "project keys"}) : Strings{});
        // Below control the sealer is never asked, so nothing sealed can be on its way.
        if (trusted) {
            // The "seal" line shows that the sealer was asked, not that its envelope went out, so
            // the arrival is checked separately.
            EXPECT_TRUE(link.host->waitForTag("credentialProvision"));
        }
    }
}

TEST(PeerConsumeRequests, AFailingHandlerCostsItsMessageNotTheLink) {
    ConsumeRig rig;
    rig.await(rig.peer->setCredentialHandlers(
        []() -> boost::asio::awaitable<std::optional<CredentialManifest>> {
            throw std::runtime_error("keychain locked");
            // Never reached, but needed: a lambda without any co_ keyword is no coroutine, and it
            // would then throw when it is called and not when it is awaited.
            co_return std::nullopt;
        },
        nullptr, nullptr, nullptr));
    rig.await(rig.peer->setCastHandlers(
        []() -> boost::asio::awaitable<std::vector<CastCursor>> { co_return std::vector<CastCursor>{}; },
        nullptr));
    rig.await(rig.peer->setMeshRosterHandler([](MeshRosterPush, std::string) -> boost::asio::awaitable<void> {
        throw std::runtime_error("roster store failed");
        co_return;
    }));
    WireCapabilities capabilities;
    // The first flag makes the welcome ask the failing manifest provider. The second lets
    // castSubscribe follow it, and the arrival of that message shows that the sequence went on
    // after the failure.
    capabilities.canReceiveSealedCredentials = capabilities.canCast = true;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, capabilities));
    EXPECT_TRUE(link.host->waitForTag("castSubscribe")) << "the welcome goes on past the failed manifest";
    link.host->send(HostMsg::meshRoster(MeshRosterPush{}));
    // The marker can be applied only by a loop that still reads messages after the roster handler
    // has thrown.
    ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "after the failed roster"));
    link.host->close();
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), nullptr) << "the clean-up still ran";
}

// --- Replies routed to the requests that wait for them -----------------------------------------

TEST(PeerConsumeRouting, TheFollowedChatHearsOnlyItsHostAndSession) {
    ConsumeRig rig;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    ConsumeTestLink other;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(other, WireCapabilities{}));
    auto stream = rig.await(rig.peer->openRemoteSession(SessionID("s1"), link.id(), std::nullopt));
    ASSERT_TRUE(link.host->waitForTag("subscribe"));

    ApprovalRequest otherChat;
    otherChat.id = ApprovalID("ap-2");
    otherChat.sessionID = SessionID("s2");
    ApprovalResolved resolved;
    resolved.id = ApprovalID("ap-7");
    other.host->send(HostMsg::events(EventBatch{SessionID("s1"), {}})); // another host
    link.host->send(HostMsg::events(EventBatch{SessionID("s2"), {}}));  // another chat
    link.host->send(HostMsg::approvalRequested(otherChat));
    link.host->send(HostMsg::events(EventBatch{SessionID("s1"), {}}));
    link.host->send(HostMsg::approvalResolved(resolved)); // names no chat: heard
    link.host->send(HostMsg::toolSummaries(ToolSummaryBatch{SessionID("s1"), {}}));
    link.host->send(HostMsg::transcriptReverted(TranscriptReverted{SessionID("s1"), 12, std::nullopt}));
    // A close drops what the host's end has not written yet.
    ASSERT_NO_FATAL_FAILURE(consumeTestSyncPoint(rig, link, "written"));
    link.host->close();
    EXPECT_EQ(link.ended(), std::optional<bool>(true));

    // Reads until the stream gives nullopt, which it does because the closed link ends it after a
    // last disconnected element.
    Strings got;
    for (;;) {
        auto next = rig.await(stream->next());
        if (!next) break;
        got.push_back(std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                // A matching type returns from its own branch. A type with no branch, such as an
                // approval request, falls through to "other", which is not among the expected
                // lines.
                if constexpr (std::is_same_v<V, PeerClient::RemoteSessionUpdate::Events>) return "events";
                if constexpr (std::is_same_v<V, ApprovalResolved>) return "approvalResolved";
                if constexpr (std::is_same_v<V, PeerClient::RemoteSessionUpdate::ToolSummaries>)
                    return "toolSummaries";
                if constexpr (std::is_same_v<V, PeerClient::RemoteSessionUpdate::Reverted>)
                    return "reverted " + std::to_string(v.throughSeq);
                if constexpr (std::is_same_v<V, PeerClient::RemoteSessionUpdate::Disconnected>)
                    return "disconnected";
                return "other";
            },
            next->value));
    }
    // The batch for s2 or the one from the other host would show as an extra "events", and the
    // approval request for s2 as "other".
    EXPECT_EQ(got, (Strings{"events", "approvalResolved", "toolSummaries", "reverted 12", "disconnected"}));
}

TEST(PeerConsumeRouting, DavevaRepliesSettleTheirRequests) {
    ConsumeRig rig;
    WireCapabilities capabilities;
    capabilities.canServeDaveva = true;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, capabilities));
    const std::string project = "9F1C2E3A-0000-4000-8000-000000000001";
    // Finds the ID that the client gave its request, since a reply has to repeat it. The last
    // message with the tag wins; each tag is asked for once in this test, so that is the request
    // of the calling block.
    auto requestOf = [&](const std::string& tag) {
        std::string id;
        // An ASSERT returns without a value and would not compile in a lambda that returns a
        // string. If the tag never comes, the failure is recorded and the ID stays empty.
        EXPECT_TRUE(link.host->waitForTag(tag));
        for (const ClientMsg& m : link.host->received()) {
            if (m.tag() != tag) continue;
            if (const auto* f = m.payloadIf<ClientMsg::FetchDavevaManifests>()) id = f->davevaFetch.requestID;
            if (const auto* f = m.payloadIf<ClientMsg::FetchDavevaShards>()) id = f->davevaFetch.requestID;
            if (const auto* f = m.payloadIf<ClientMsg::FetchDavevaHeads>()) id = f->davevaFetch.requestID;
            if (const auto* f = m.payloadIf<ClientMsg::DavevaLockAcquire>()) id = f->davevaLock.requestID;
        }
        return id;
    };

    {
        SCOPED_TRACE("a manifest refusal without an id settles with what came before it");
        // Spawned and not awaited, because the call settles only through replies that need its
        // request ID; awaiting it here would block the test before it could send them.
        auto fetch = rig.spawn(rig.peer->fetchDavevaManifests({"m1", "m2", "m3"}, project, link.id()));
        const std::string id = requestOf("fetchDavevaManifests");
        link.host->send(HostMsg::davevaManifestData(DavevaBlobData{id, project, "m1", {1, 2}}));
        DavevaBlobUnavailable refused;
        // No blob ID is set, so the refusal is for the whole request: m2 and m3 are given up
        // together, and the call returns m1, which had already come.
        refused.requestID = id;
        refused.reason = DavevaBlobUnavailable::Reason::unsupportedFormat;
        link.host->send(HostMsg::davevaManifestUnavailable(refused));
        auto blobs = consumeTestWithin(fetch);
        ASSERT_TRUE(blobs);
        EXPECT_EQ(blobs->size(), 1u);
        EXPECT_EQ(blobs->at("m1"), (std::vector<std::uint8_t>{1, 2}));
        EXPECT_FALSE(link.host->waitForTag("davevaShardAck", 50ms)) << "manifests are never acknowledged";
    }
    {
        SCOPED_TRACE("every shard received is acknowledged alone; a missing one is not");
        auto fetch = rig.spawn(rig.peer->fetchDavevaShards({"s1", "s2"}, project, link.id()));
        const std::string id = requestOf("fetchDavevaShards");
        link.host->send(HostMsg::davevaShardData(DavevaBlobData{id, project, "s1", {7}}));
        DavevaBlobUnavailable missing;
        missing.requestID = id;
        // With an ID the refusal covers s2 alone. s1 has arrived and s2 is now accounted for, so
        // the fetch settles with one blob.
        missing.id = "s2";
        missing.reason = DavevaBlobUnavailable::Reason::notHeld;
        link.host->send(HostMsg::davevaShardUnavailable(missing));
        auto blobs = consumeTestWithin(fetch);
        ASSERT_TRUE(blobs);
        EXPECT_EQ(blobs->size(), 1u);
        ASSERT_TRUE(link.host->waitForTag("davevaShardAck"));
        std::vector<Strings> acks;
        for (const ClientMsg& m : link.host->received())
            if (const auto* ack = m.payloadIf<ClientMsg::DavevaShardAckCase>())
                acks.push_back(ack->davevaAck.ids);
        // Exactly one acknowledgement with the single ID s1: no second message for s2, and no s2
        // inside the first.
        EXPECT_EQ(acks, std::vector<Strings>{{"s1"}});
    }
    {
        SCOPED_TRACE("heads for a request no longer pending are dropped");
        // Sent on the same link ahead of the valid reply and before any heads fetch exists. Had
        // the client kept it for the next fetch, the result would be an empty list and not h1.
        link.host->send(HostMsg::davevaHeads(DavevaHeadsReply{"no-such-request", {}}));
        auto fetch = rig.spawn(rig.peer->fetchDavevaHeads(std::nullopt, link.id()));
        const std::string id = requestOf("fetchDavevaHeads");
        DavevaHead head;
        head.key.projectUUID = project;
        head.manifestID = "h1";
        link.host->send(HostMsg::davevaHeads(DavevaHeadsReply{id, {head}}));
        auto heads = consumeTestWithin(fetch);
        // The outer check says that the call settled in time, the inner one that the host did give
        // heads.
        ASSERT_TRUE(heads && *heads);
        ASSERT_EQ((*heads)->size(), 1u);
        EXPECT_EQ((*heads)->at(0).manifestID, "h1");
    }
    {
        SCOPED_TRACE("queued twice, then granted");
        // The callback counts on the client's side while the test reads, hence the atomic; the
        // shared pointer keeps the counter alive for as long as the callback exists.
        auto queued = std::make_shared<std::atomic<int>>(0);
        auto acquire = rig.spawn(rig.peer->davevaLockAcquire(project, "main", "s1", {"a.txt"}, link.id(),
                                                             [queued] { ++*queued; }));
        const std::string id = requestOf("davevaLockAcquire");
        auto decision = [&](DavevaLockDecisionMsg::Outcome outcome) {
            return HostMsg::davevaLockDecision(DavevaLockDecisionMsg{id, project, "main", "s1", outcome});
        };
        // queued is not a final answer: each one runs the callback and leaves the request open, so
        // the count is 2 by the time granted settles it.
        link.host->send(decision(DavevaLockDecisionMsg::Outcome::queued));
        link.host->send(decision(DavevaLockDecisionMsg::Outcome::queued));
        link.host->send(decision(DavevaLockDecisionMsg::Outcome::granted));
        auto outcome = consumeTestWithin(acquire);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, std::optional(DavevaLockDecisionMsg::Outcome::granted));
        EXPECT_EQ(queued->load(), 2);
    }
}

TEST(PeerConsumeRouting, TransferRepliesReachTheHostsOpenChannel) {
    ConsumeRig rig;
    ConsumeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    auto channel = rig.await(rig.peer->openTransferChannel(link.id()));
    ASSERT_TRUE(channel);
    auto replies = channel->replies();
    // No transfer was offered under t-1, so delivery depends on the channel being open for this
    // host and not on a transfer ID known from before.
    link.host->send(HostMsg::transferReady("t-1"));
    link.host->send(HostMsg::transferCommitted("t-1"));
    auto first = rig.await(replies->next());
    auto second = rig.await(replies->next());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->value, TransferReply::ready("t-1").value);
    EXPECT_EQ(second->value, TransferReply::committed("t-1").value);
}

// --- The end of a link --------------------------------------------------------------------------

TEST(PeerConsumeLinkEnd, ReleasesWhatWaitsOnThatHostOnly) {
    ConsumeRig rig;
    WireCapabilities capabilities;
    capabilities.canServeDaveva = true;
    capabilities.canSyncTranscripts = true;
    ConsumeTestLink ending;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(ending, capabilities));
    ConsumeTestLink staying;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(staying, capabilities));
    const std::string project = "9F1C2E3A-0000-4000-8000-000000000001";

    // One waiting request of each kind for a single host. The transcript is a stream that can
    // yield several updates; the other three are calls that settle once, so they are kept as
    // futures.
    struct Pending {
        std::unique_ptr<PeerClient::TranscriptFetchStream> transcript;
        std::future<std::optional<std::vector<DavevaHead>>> heads;
        std::future<std::map<std::string, std::vector<std::uint8_t>>> shards;
        std::future<std::optional<DavevaLockDecisionMsg::Outcome>> lock;
    };
    auto ask = [&](ConsumeTestLink& link, Pending& pending) {
        // The transcript call can be awaited, as it hands back its stream before the host has
        // answered. The three below return only with their answer and have to be spawned.
        pending.transcript = rig.await(rig.peer->fetchTranscript(SessionID("s1"), 0, link.id()));
        pending.heads = rig.spawn(rig.peer->fetchDavevaHeads(project, link.id()));
        pending.shards = rig.spawn(rig.peer->fetchDavevaShards({"x", "y"}, project, link.id()));
        pending.lock = rig.spawn(rig.peer->davevaLockAcquire(project, "main", "s1", {}, link.id(), [] {}));
        // Waits until the four requests have reached the host, so that its close meets requests
        // that were truly sent.
        for (const char* tag :
             {"fetchTranscript", "fetchDavevaHeads", "fetchDavevaShards", "davevaLockAcquire"})
            EXPECT_TRUE(link.host->waitForTag(tag)) << tag;
    };
    Pending a, b;
    ask(ending, a);
    ask(staying, b);
    auto channel = rig.await(rig.peer->openTransferChannel(ending.id()));
    ASSERT_TRUE(channel);
    auto replies = channel->replies();
    // One shard of the ending host's batch arrives before the end: a partial result.
    for (const ClientMsg& m : ending.host->received())
        if (const auto* f = m.payloadIf<ClientMsg::FetchDavevaShards>())
            ending.host->send(
                HostMsg::davevaShardData(DavevaBlobData{f->davevaFetch.requestID, project, "x", {9}}));
    // The acknowledgement shows that the client has taken shard x. If the host closed earlier, the
    // shard could be lost and the batch would come back empty.
    ASSERT_TRUE(ending.host->waitForTag("davevaShardAck"));

    ending.host->close();
    EXPECT_EQ(ending.ended(), std::optional<bool>(true));

    auto update = rig.await(a.transcript->next());
    ASSERT_TRUE(update);
    EXPECT_TRUE(std::holds_alternative<PeerClient::TranscriptFetchUpdate::Disconnected>(update->value));
    EXPECT_FALSE(rig.await(a.transcript->next()).has_value()) << "the fetch ends after disconnected";
    auto heads = consumeTestWithin(a.heads);
    ASSERT_TRUE(heads);
    EXPECT_FALSE(heads->has_value()) << "no heads, not an empty list";
    auto shards = consumeTestWithin(a.shards);
    ASSERT_TRUE(shards);
    // The batch asked for x and y and settles with x alone: the end of the link does not throw
    // away what had arrived.
    EXPECT_EQ(shards->size(), 1u);
    auto lock = consumeTestWithin(a.lock);
    ASSERT_TRUE(lock);
    // A lock request cut off by the link has no outcome at all, which is different from any
    // decision the host could have sent.
    EXPECT_FALSE(lock->has_value());
    auto dropped = rig.await(replies->next());
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->value, TransferReply::disconnected("connection to the other computer dropped").value);

    // The other host's requests still wait.
    EXPECT_EQ(b.heads.wait_for(100ms), std::future_status::timeout);
    // The 100 ms spent on the line above serve these two as well, so they are looked at without a
    // further wait.
    EXPECT_EQ(b.shards.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(b.lock.wait_for(0ms), std::future_status::timeout);
    staying.host->close();
    EXPECT_EQ(staying.ended(), std::optional<bool>(true));
    // Checks the outer layer only: the call has settled now that its own host is gone, whatever it
    // returned.
    EXPECT_TRUE(consumeTestWithin(b.heads).has_value());
}

// A link that a newer one of the same host replaced ends only the fetches it carried: the one
// sent over the newer link is still answered there.
TEST(PeerConsumeLinkEnd, AReplacedLinkEndsOnlyTheFetchesItCarried) {
    ConsumeRig rig;
    WireCapabilities capabilities;
    capabilities.canSyncTranscripts = true;
    ConsumeTestLink replaced;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(replaced, capabilities));
    auto before = rig.await(rig.peer->fetchTranscript(SessionID("s1"), 0, replaced.id()));
    ASSERT_TRUE(replaced.host->waitForTag("fetchTranscript"));
    ConsumeTestLink newer;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(newer, capabilities));
    // From here a request for the first host's ID goes out over the newer client, as the wait on
    // newer.host shows. Two fetches are then pending under one host ID but on different links.
    ConsumeTestAccess::setLiveClient(rig.peer, replaced.id(), newer.client);
    auto after = rig.await(rig.peer->fetchTranscript(SessionID("s1"), 0, replaced.id()));
    ASSERT_TRUE(newer.host->waitForTag("fetchTranscript"));

    // If the end of a link released fetches by host ID alone, this close would end the second
    // fetch as well as the first.
    replaced.host->close();
    EXPECT_EQ(replaced.ended(), std::optional<bool>(true));
    auto cut = rig.await(before->next());
    ASSERT_TRUE(cut);
    EXPECT_TRUE(std::holds_alternative<PeerClient::TranscriptFetchUpdate::Disconnected>(cut->value));

    std::string requestID;
    for (const ClientMsg& m : newer.host->received())
        if (const auto* f = m.payloadIf<ClientMsg::FetchTranscript>()) requestID = f->fetch.requestID;
    // An empty ID would match no fetch, and the read below would wait for an answer that does not
    // come.
    ASSERT_FALSE(requestID.empty());
    newer.host->send(HostMsg::transcriptFetchComplete(
        TranscriptFetchComplete{requestID, SessionID("s1"), 0, std::nullopt, std::nullopt}));
    auto answer = rig.await(after->next());
    ASSERT_TRUE(answer);
    // A Disconnected in this place would mean that the old link had taken the newer link's fetch
    // down with it.
    EXPECT_TRUE(std::holds_alternative<TranscriptFetchComplete>(answer->value));
}

// --- Against the real host ----------------------------------------------------------------------

TEST(PeerConsumeRealHost, TheWelcomedLinkShowsWhatTheHostAnswers) {
    // A real host stands in for the scripted one, so the session list and the dashboard are its
    // answers to what the client asks at the welcome; the test sends no message by hand.
    HostHarness harness;
    harness.bridge->info = HostInfo{harness.hostIdentity.hostID(), "Real Host"};
    harness.bridge->summaries = {consumeTestSummary("a", "first"), consumeTestSummary("b", "second")};
    ConsumeRig rig;
    // Enters the client at the host with control scope, which the presence has to show as
    // grantedScope further down.
    harness.seed(rig.clientIdentity(), PeerKind::mac(), DeviceScope::control, "Laptop");
    ConsumeTestLink link;
    rig.openOver(link, harness.connectRaw(SyncTransportHint::lan), harness.hostIdentity,
                 SyncTransportHint::lan);
    // The conditions are awaited together, because the sessions and the dashboard are answers of
    // their own that come after the welcome. A check made as soon as connected is set could find
    // them missing.
    EXPECT_TRUE(consumeTestPresenceBecomes(rig, link.id(), [](const MeshPeerClient::PeerPresence& p) {
        return p.connected && p.label == "Real Host" && p.sessions.size() == 2 && p.dashboard.has_value();
    }));
    EXPECT_EQ(consumeTestSessionTitles(ConsumeTestAccess::presence(rig.peer, link.id())),
              (Strings{"a=first", "b=second"}));
    EXPECT_EQ(ConsumeTestAccess::presence(rig.peer, link.id())->grantedScope, DeviceScope::control);
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), link.client);
    // Here the whole host stops and not just one scripted connection; the client must treat it as
    // the same kind of end and give up its live entry.
    harness.run(harness.host->stop());
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    EXPECT_EQ(ConsumeTestAccess::liveClient(rig.peer, link.id()), nullptr);
}
