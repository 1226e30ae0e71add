/*
 * Checks how a peer client asks a linked host for heads, manifests, shards and locks, and how it
 * settles those requests on replies, silence, cancellation or the end of the link. A scripted host
 * plays the other side: a test starts a call through the rig, waits until the host has recorded
 * the request, copies the request ID out of it and sends answers under that ID. The wait has to
 * come first, because the ID is known only from the recorded request. Results come back through
 * futures, while the rig's pending counts show whether the client still remembers a request. The
 * rig's optional duration shortens the client's wait for the tests about silent hosts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "SyncSupport/ConsumeScriptedHost.h"
#include "SyncSupport/PeerRemoteRig.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using Blobs = std::map<std::string, std::vector<std::uint8_t>>;
using Outcome = DavevaLockDecisionMsg::Outcome;

// Calls pass the lower-case spelling, while requests are expected to carry the upper-case one
// below. Keeping the two different makes a client that forwards the string unchanged fail the
// comparisons.
const std::string davevaProject = "0a1b2c3d-0000-4000-8000-00000000abcd";
const std::string davevaProjectUpper = "0A1B2C3D-0000-4000-8000-00000000ABCD";

// The ids are numbered in order from blob-0, so a test can tell which batch an id belongs to: with
// batches of 64, blob-64 is the first id of the second one. A count of zero gives an empty list.
std::vector<std::string> davevaIDs(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back("blob-" + std::to_string(i));
    return ids;
}

// The payload is the bytes of the id itself, so a blob stored under the wrong id shows up when the
// result map is compared.
std::vector<std::uint8_t> davevaBlobFor(const std::string& id) {
    return std::vector<std::uint8_t>(id.begin(), id.end());
}

DavevaBlobData davevaData(const std::string& requestID, const std::string& id,
                          std::vector<std::uint8_t> blob) {
    DavevaBlobData data;
    data.requestID = requestID;
    data.projectUUID = davevaProjectUpper;
    data.id = id;
    data.blob = std::move(blob);
    return data;
}

// With an id, the answer says that this one blob is not held. Without one, it refuses the whole
// request.
DavevaBlobUnavailable davevaMissing(const std::string& requestID, std::optional<std::string> id) {
    DavevaBlobUnavailable missing;
    missing.requestID = requestID;
    missing.id = std::move(id);
    return missing;
}

// Project, domain and session are fixed here, and the session stays "chat-1" even when a test
// acquires for "chat-2". Those acquisitions are still expected to settle, so the request ID is
// what ties a decision to its request.
DavevaLockDecisionMsg davevaDecision(const std::string& requestID, Outcome outcome) {
    DavevaLockDecisionMsg decision;
    decision.requestID = requestID;
    decision.projectUUID = davevaProjectUpper;
    decision.domainRef = "main";
    decision.sessionID = "chat-1";
    decision.outcome = outcome;
    return decision;
}

DavevaHead davevaHead(const std::string& manifestID) {
    DavevaHead head;
    head.key.projectUUID = davevaProjectUpper;
    head.manifestID = manifestID;
    return head;
}

// Counts by tag text instead of by message type, so a request of any kind is caught as long as its
// tag contains either spelling. A tag holding both is counted once.
std::size_t davevaRequestCount(ConsumeScriptedHost& host) {
    std::size_t count = 0;
    for (const std::string& tag : host.receivedTags())
        if (tag.find("daveva") != std::string::npos || tag.find("Daveva") != std::string::npos) ++count;
    return count;
}

// Waiting does not consume the future, so a test can first check that a call is still open and
// later wait on the same future again before taking its value.
template <class T> bool davevaReady(std::future<T>& result, std::chrono::milliseconds within = 5s) {
    return result.wait_for(within) == std::future_status::ready;
}

} // namespace

// Each refused call has its own form of nothing: no value for heads and for the lock, an empty map
// for blobs, false for the release. The test then shows that no request left the client, so these
// results came from the gate and not from a host's answer.
TEST(PeerDavevaGate, HostThatDoesNotServeIsNeverAsked) {
    PeerRemoteRig rig;
    WireCapabilities noDaveva = PeerRemoteRig::servingEverything();
    noDaveva.canServeDaveva = false;
    auto studio = rig.link(noDaveva, "Studio");
    auto serving = rig.link(PeerRemoteRig::servingEverything(), "Serving");
    MeshPeerClient& client = *rig.peer.client;
    const std::string from = studio->deviceID();

    EXPECT_EQ(rig.run(client.fetchDavevaHeads(std::nullopt, from)), std::nullopt);
    EXPECT_TRUE(rig.run(client.fetchDavevaManifests({"m"}, davevaProject, from)).empty());
    EXPECT_TRUE(rig.run(client.fetchDavevaShards({"s"}, davevaProject, from)).empty());
    EXPECT_EQ(rig.run(client.davevaLockAcquire(davevaProject, "main", "chat-1", {"a"}, from, [] {})),
              std::nullopt);
    EXPECT_FALSE(rig.run(client.davevaLockRelease(davevaProject, "main", "chat-1", std::nullopt, {}, from)));
    // An empty list is answered before the gate, even by a host that serves.
    EXPECT_TRUE(rig.run(client.fetchDavevaManifests({}, davevaProject, serving->deviceID())).empty());

    // Ordinary commands still pass to both hosts. They are sent after the refused calls, so once
    // they have been recorded, a request sent earlier has had its chance to show up in the counts
    // below.
    EXPECT_TRUE(rig.run(client.sendCommand(ClientMsg::listPeers(), from)));
    EXPECT_TRUE(rig.run(client.sendCommand(ClientMsg::listPeers(), serving->deviceID())));
    ASSERT_TRUE(waitForCount<ClientMsg::ListPeers>(*studio, 1));
    ASSERT_TRUE(waitForCount<ClientMsg::ListPeers>(*serving, 1));
    EXPECT_EQ(davevaRequestCount(*studio), 0u);
    EXPECT_EQ(davevaRequestCount(*serving), 0u);
}

TEST(PeerDavevaHeads, ReplyFindsItsRequest) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    auto ofProject = rig.begin(client.fetchDavevaHeads(davevaProject, studio->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaHeads>(*studio, 1));
    const DavevaHeadsFetch asked = receivedOf<ClientMsg::FetchDavevaHeads>(*studio).front().davevaFetch;
    EXPECT_EQ(asked.projectUUID, std::optional<std::string>(davevaProjectUpper));
    EXPECT_EQ(asked.formatVersion, 1);

    // The reply under a foreign ID goes first on purpose. A client that took whichever heads reply
    // came next would return the single "stale" head instead of the two expected.
    studio->send(HostMsg::davevaHeads(DavevaHeadsReply{"someone-else", {davevaHead("stale")}}));
    studio->send(
        HostMsg::davevaHeads(DavevaHeadsReply{asked.requestID, {davevaHead("m1"), davevaHead("m2")}}));
    ASSERT_TRUE(davevaReady(ofProject));
    const auto heads = ofProject.get();
    ASSERT_TRUE(heads.has_value());
    ASSERT_EQ(heads->size(), 2u);
    EXPECT_EQ((*heads)[0].manifestID, "m1");

    // No project means heads of all projects, and the request must then leave the field out.
    auto ofAll = rig.begin(client.fetchDavevaHeads(std::nullopt, studio->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaHeads>(*studio, 2));
    const DavevaHeadsFetch all = receivedOf<ClientMsg::FetchDavevaHeads>(*studio).back().davevaFetch;
    EXPECT_EQ(all.projectUUID, std::nullopt);
    EXPECT_NE(all.requestID, asked.requestID);
    // A host that answers with no heads gives an engaged optional holding an empty list. The
    // caller can thus tell it from a missing value, which stands for no answer at all.
    studio->send(HostMsg::davevaHeads(DavevaHeadsReply{all.requestID, {}}));
    ASSERT_TRUE(davevaReady(ofAll));
    EXPECT_EQ(ofAll.get(), std::optional<std::vector<DavevaHead>>(std::vector<DavevaHead>{}))
        << "empty, not nothing";
    EXPECT_EQ(rig.pending().heads, 0u);
}

// Batches go one at a time, each under its own request ID and with at most the batch limit;
// the host answers every id with data or as not held, and each shard received is acknowledged
// on its own.
TEST(PeerDavevaBlobs, BatchesGoOneAtATime) {
    // The batch sizes add up to the number of ids, which the loop relies on when it slices the
    // list: 64 + 64 + 22 = 150 for manifests and 256 + 44 = 300 for shards. The last batch in each
    // case is a partial one.
    struct Case {
        const char* name;
        bool shards;
        std::size_t ids;
        std::vector<std::size_t> batches;
    };
    const std::vector<Case> cases = {
        {"manifests", false, 150, {64, 64, 22}},
        {"shards", true, 300, {256, 44}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRemoteRig rig;
        auto studio = rig.link(PeerRemoteRig::servingEverything());
        MeshPeerClient& client = *rig.peer.client;
        const std::vector<std::string> ids = davevaIDs(c.ids);
        auto fetching =
            rig.begin(c.shards ? client.fetchDavevaShards(ids, davevaProject, studio->deviceID())
                               : client.fetchDavevaManifests(ids, davevaProject, studio->deviceID()));

        // Reads the host's record afresh at each call, so the count includes requests that arrived
        // since the last look.
        const auto sent = [&] {
            return c.shards ? receivedOf<ClientMsg::FetchDavevaShards>(*studio)
                            : receivedOf<ClientMsg::FetchDavevaManifests>(*studio);
        };
        Blobs expected;
        std::set<std::string> requestIDs;
        std::size_t offset = 0;
        for (std::size_t batch = 0; batch < c.batches.size(); ++batch) {
            ASSERT_TRUE(c.shards ? waitForCount<ClientMsg::FetchDavevaShards>(*studio, batch + 1)
                                 : waitForCount<ClientMsg::FetchDavevaManifests>(*studio, batch + 1));
            // Gives a client that does not wait for the open batch time to send the next request,
            // which would then break the exact count below. Without the pause, such an early
            // request could slip past unnoticed.
            std::this_thread::sleep_for(50ms);
            const auto requests = sent();
            ASSERT_EQ(requests.size(), batch + 1) << "the next batch waits for this one";
            const DavevaBlobsFetch& fetch = requests.back().davevaFetch;
            EXPECT_EQ(fetch.projectUUID, davevaProjectUpper);
            EXPECT_EQ(fetch.formatVersion, 1);
            // The ids must keep the caller's order. For manifests, the second batch starts at
            // offset 64 and must hold blob-64 to blob-127.
            EXPECT_EQ(fetch.ids, std::vector<std::string>(ids.begin() + offset,
                                                          ids.begin() + offset + c.batches[batch]));
            requestIDs.insert(fetch.requestID);
            for (std::size_t i = 0; i < fetch.ids.size(); ++i) {
                const std::string& id = fetch.ids[i];
                // Even positions get data and odd ones are reported as not held, so both kinds of
                // answer have to count towards settling the batch. The 150 manifests give 32 + 32
                // + 11 = 75 blobs, and the 300 shards give 128 + 22 = 150.
                if (i % 2 == 0) {
                    expected[id] = davevaBlobFor(id);
                    studio->send(c.shards ? HostMsg::davevaShardData(
                                                davevaData(fetch.requestID, id, davevaBlobFor(id)))
                                          : HostMsg::davevaManifestData(
                                                davevaData(fetch.requestID, id, davevaBlobFor(id))));
                } else {
                    studio->send(
                        c.shards ? HostMsg::davevaShardUnavailable(davevaMissing(fetch.requestID, id))
                                 : HostMsg::davevaManifestUnavailable(davevaMissing(fetch.requestID, id)));
                }
            }
            offset += c.batches[batch];
        }
        ASSERT_TRUE(davevaReady(fetching, 10s));
        EXPECT_EQ(fetching.get(), expected);
        // A set drops repeats, so an equal size proves that no request ID was used for two
        // batches.
        EXPECT_EQ(requestIDs.size(), c.batches.size());
        EXPECT_EQ(rig.pending().blobs, 0u);

        // For manifests the expected number is zero, so the wait below has nothing to wait for,
        // and the comparison with an empty set is what checks that none was acknowledged.
        std::size_t acksExpected = c.shards ? expected.size() : 0;
        ASSERT_TRUE(waitForCount<ClientMsg::DavevaShardAckCase>(*studio, acksExpected));
        std::set<std::string> acked;
        for (const auto& ack : receivedOf<ClientMsg::DavevaShardAckCase>(*studio)) {
            ASSERT_EQ(ack.davevaAck.ids.size(), 1u) << "one id per acknowledgement";
            // The acknowledgement must name the request that brought the shard, not just the
            // shard's id.
            EXPECT_TRUE(requestIDs.count(ack.davevaAck.requestID));
            acked.insert(ack.davevaAck.ids.front());
        }
        std::set<std::string> received;
        for (const auto& [id, blob] : expected)
            received.insert(id);
        EXPECT_EQ(acked, c.shards ? received : std::set<std::string>{})
            << "only shards that arrived are acknowledged";
    }
}

// How a batch settles on the host's answers, and what the fetch then returns.
TEST(PeerDavevaBlobs, BatchSettlesOnItsAnswers) {
    // A blob makes the answer data, and its id must then be set because the sending code
    // dereferences it. An id without a blob means not held, and neither means refusal. The batch
    // index selects which recorded request the answer belongs to.
    struct Answer {
        std::size_t batch;
        std::optional<std::string> id; // none: the whole request is refused
        std::optional<std::string> blob;
    };
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<Answer> answers;
        std::size_t batchesAsked;
        std::map<std::string, std::string> result;
    };
    // Seventy ids make a batch of 64 and one of 6, so blob-64 can only be answered under the
    // second request.
    std::vector<std::string> seventy = davevaIDs(70);
    // In the duplicate case the three listed entries get three answers, with "y" last. A fetch
    // that settled after two answers would return without "y", and one that kept the first value
    // would return "first" for "x". In the refusal case each batch delivers one blob before it is
    // refused, and both blobs must survive.
    const std::vector<Case> cases = {
        {"host holds none", {"a", "b", "c"}, {{0, "a", {}}, {0, "b", {}}, {0, "c", {}}}, 1, {}},
        {"a duplicate answered twice overwrites",
         {"x", "y", "x"},
         {{0, "x", "first"}, {0, "x", "second"}, {0, "y", "why"}},
         1,
         {{"x", "second"}, {"y", "why"}}},
        {"a refused batch settles with what came, and the next batch is still asked",
         seventy,
         {{0, "blob-0", "zero"}, {0, std::nullopt, {}}, {1, "blob-64", "sixty-four"}, {1, std::nullopt, {}}},
         2,
         {{"blob-0", "zero"}, {"blob-64", "sixty-four"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRemoteRig rig;
        auto studio = rig.link(PeerRemoteRig::servingEverything());
        auto fetching =
            rig.begin(rig.peer.client->fetchDavevaManifests(c.ids, davevaProject, studio->deviceID()));
        for (const Answer& answer : c.answers) {
            // An answer for batch 1 can go out only after the second request has arrived, which in
            // turn needs the first batch to have settled. If a refusal did not settle it, this
            // wait would fail.
            ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaManifests>(*studio, answer.batch + 1));
            const std::string requestID =
                receivedOf<ClientMsg::FetchDavevaManifests>(*studio)[answer.batch].davevaFetch.requestID;
            if (answer.blob)
                studio->send(HostMsg::davevaManifestData(
                    davevaData(requestID, *answer.id,
                               std::vector<std::uint8_t>(answer.blob->begin(), answer.blob->end()))));
            else
                studio->send(HostMsg::davevaManifestUnavailable(davevaMissing(requestID, answer.id)));
        }
        ASSERT_TRUE(davevaReady(fetching));
        std::map<std::string, std::string> got;
        for (const auto& [id, blob] : fetching.get())
            got[id] = std::string(blob.begin(), blob.end());
        EXPECT_EQ(got, c.result);
        // The number of requests is checked after the fetch has finished, so it also covers a
        // batch that should not have been asked for.
        EXPECT_EQ(receivedOf<ClientMsg::FetchDavevaManifests>(*studio).size(), c.batchesAsked);
        EXPECT_EQ(receivedOf<ClientMsg::DavevaShardAckCase>(*studio).size(), 0u)
            << "manifests are never acknowledged";
    }
}

TEST(PeerDavevaBlobs, LinkEndReturnsWhatArrivedAndAsksNoMore) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    // With a shard batch of 256, 44 ids are still unasked when the link ends. A client that
    // carried on would have a second request to send.
    const std::vector<std::string> ids = davevaIDs(300);
    auto fetching = rig.begin(rig.peer.client->fetchDavevaShards(ids, davevaProject, studio->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaShards>(*studio, 1));
    const std::string requestID =
        receivedOf<ClientMsg::FetchDavevaShards>(*studio).front().davevaFetch.requestID;
    for (int i = 0; i < 3; ++i)
        studio->send(HostMsg::davevaShardData(davevaData(requestID, ids[i], davevaBlobFor(ids[i]))));
    // The acknowledgements prove that the client has taken in the three shards. Dropping the link
    // before that could lose some of them and make the expected result depend on timing.
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaShardAckCase>(*studio, 3));
    rig.drop(studio);
    ASSERT_TRUE(davevaReady(fetching));
    EXPECT_EQ(fetching.get(), (Blobs{{ids[0], davevaBlobFor(ids[0])},
                                     {ids[1], davevaBlobFor(ids[1])},
                                     {ids[2], davevaBlobFor(ids[2])}}));
    EXPECT_EQ(receivedOf<ClientMsg::FetchDavevaShards>(*studio).size(), 1u);
}

// A host that falls silent mid-batch costs one wait, not one per remaining batch; each answer
// starts the wait afresh.
TEST(PeerDavevaBlobs, SilentHostEndsTheFetch) {
    // The fifth answer goes out about 800 ms after the first, so the fetch should end near 1400
    // ms. The loop ends near 1000 ms and the check for a still open fetch near 1100 ms, which
    // leaves some 300 ms to spare.
    PeerRemoteRig rig(std::chrono::milliseconds(600));
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    const std::vector<std::string> ids = davevaIDs(100);
    auto fetching = rig.begin(rig.peer.client->fetchDavevaManifests(ids, davevaProject, studio->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaManifests>(*studio, 1));
    const std::string requestID =
        receivedOf<ClientMsg::FetchDavevaManifests>(*studio).front().davevaFetch.requestID;
    for (int i = 0; i < 5; ++i) { // 5 × 200 ms is past the window: the answers keep it open
        studio->send(HostMsg::davevaManifestData(davevaData(requestID, ids[i], davevaBlobFor(ids[i]))));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(davevaReady(fetching, 100ms));
    ASSERT_TRUE(davevaReady(fetching, 5s));
    EXPECT_EQ(fetching.get().size(), 5u);
    // The 100 ids need a second batch of 36. A single recorded request shows that the silence
    // ended the whole fetch and not just its first batch.
    EXPECT_EQ(receivedOf<ClientMsg::FetchDavevaManifests>(*studio).size(), 1u);
    EXPECT_EQ(rig.pending().blobs, 0u);
}

TEST(PeerDavevaLock, DecisionsSettleTheAcquisition) {
    // The number of callback calls equals the number of queued decisions before the final one.
    // Queued reports only progress; granted and cancelled both end the acquisition.
    struct Case {
        const char* name;
        std::vector<Outcome> decisions;
        int queuedCalls;
        Outcome result;
    };
    const std::vector<Case> cases = {
        {"queued twice, then granted",
         {Outcome::queued, Outcome::queued, Outcome::granted},
         2,
         Outcome::granted},
        {"cancelled at once", {Outcome::cancelled}, 0, Outcome::cancelled},
        {"queued, then cancelled", {Outcome::queued, Outcome::cancelled}, 1, Outcome::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRemoteRig rig;
        auto studio = rig.link(PeerRemoteRig::servingEverything());
        // The callback shares ownership of the counter, so the counter lives as long as the
        // callback does. It is atomic because the callback may run on another thread than the one
        // that reads it.
        auto queued = std::make_shared<std::atomic<int>>(0);
        auto acquiring = rig.begin(
            rig.peer.client->davevaLockAcquire(davevaProject, "main", "chat-1", {"src/a.c", "src/b.c"},
                                               studio->deviceID(), [queued] { ++*queued; }));
        ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockAcquire>(*studio, 1));
        const DavevaLockRequest request =
            receivedOf<ClientMsg::DavevaLockAcquire>(*studio).front().davevaLock;
        EXPECT_EQ(request.projectUUID, davevaProjectUpper);
        EXPECT_EQ(request.domainRef, "main");
        EXPECT_EQ(request.sessionID, "chat-1");
        EXPECT_EQ(request.paths, (std::optional<std::vector<std::string>>({"src/a.c", "src/b.c"})));
        // An acquisition carries no required heads; these belong to a release.
        EXPECT_EQ(request.requiredHeads, std::nullopt);
        EXPECT_EQ(request.formatVersion, 1);

        // A grant for an unknown request comes first. If it were taken for this one, the two cases
        // that end in cancelled would return granted.
        studio->send(HostMsg::davevaLockDecision(davevaDecision("someone-else", Outcome::granted)));
        for (Outcome outcome : c.decisions)
            studio->send(HostMsg::davevaLockDecision(davevaDecision(request.requestID, outcome)));
        ASSERT_TRUE(davevaReady(acquiring));
        EXPECT_EQ(acquiring.get(), std::optional<Outcome>(c.result));
        EXPECT_EQ(queued->load(), c.queuedCalls);
        EXPECT_EQ(rig.pending().locks, 0u);
    }
}

// A requester that gave up must not leave the authority holding the lock for it.
TEST(PeerDavevaLock, GrantAfterTheDeadlineIsHandedBack) {
    PeerRemoteRig rig(std::chrono::milliseconds(500));
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    auto silent = rig.begin(
        client.davevaLockAcquire(davevaProject, "main", "chat-1", {"src/a.c"}, studio->deviceID(), [] {}));
    // The host stays silent, so the 500 ms window runs out well inside the five seconds allowed
    // here. The call returns no value, and the request moves to the abandoned ones, where a late
    // decision can still be matched.
    ASSERT_TRUE(davevaReady(silent));
    EXPECT_EQ(silent.get(), std::nullopt);
    EXPECT_EQ(rig.pending().abandonedLocks, 1u);
    const DavevaLockRequest asked = receivedOf<ClientMsg::DavevaLockAcquire>(*studio).front().davevaLock;
    // A queued report for an abandoned request must leave it remembered. If it were dropped here,
    // the grant that follows would match nothing and no release would be sent.
    studio->send(HostMsg::davevaLockDecision(davevaDecision(asked.requestID, Outcome::queued)));
    studio->send(HostMsg::davevaLockDecision(davevaDecision(asked.requestID, Outcome::granted)));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockRelease>(*studio, 1));
    const DavevaLockRequest released = receivedOf<ClientMsg::DavevaLockRelease>(*studio).front().davevaLock;
    // The release is a request of its own with a new ID, but it repeats project, domain, session
    // and paths, so that it names exactly the lock that was granted.
    EXPECT_NE(released.requestID, asked.requestID);
    EXPECT_EQ(released.projectUUID, asked.projectUUID);
    EXPECT_EQ(released.domainRef, asked.domainRef);
    EXPECT_EQ(released.sessionID, asked.sessionID);
    EXPECT_EQ(released.paths, asked.paths);
    EXPECT_EQ(rig.pending().abandonedLocks, 0u);

    // A request kept queued is waiting on another holder: each report starts the wait again.
    auto queued = std::make_shared<std::atomic<int>>(0);
    auto waiting = rig.begin(client.davevaLockAcquire(davevaProject, "main", "chat-2", {"src/b.c"},
                                                      studio->deviceID(), [queued] { ++*queued; }));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockAcquire>(*studio, 2));
    const std::string requestID =
        receivedOf<ClientMsg::DavevaLockAcquire>(*studio).back().davevaLock.requestID;
    for (int i = 0; i < 4; ++i) { // 4 × 250 ms is past the window
        studio->send(HostMsg::davevaLockDecision(davevaDecision(requestID, Outcome::queued)));
        std::this_thread::sleep_for(250ms);
    }
    studio->send(HostMsg::davevaLockDecision(davevaDecision(requestID, Outcome::granted)));
    ASSERT_TRUE(davevaReady(waiting));
    EXPECT_EQ(waiting.get(), std::optional<Outcome>(Outcome::granted));
    EXPECT_EQ(queued->load(), 4);
    // The count is still one, from the first request. A grant that reaches a waiting caller is
    // kept and must not trigger a release.
    EXPECT_EQ(receivedOf<ClientMsg::DavevaLockRelease>(*studio).size(), 1u);
}

// A caller that stops waiting is the same as a deadline that passed: the request is forgotten
// and a grant that still comes is handed back.
TEST(PeerDavevaLock, CallerThatGivesUpHandsALateGrantBack) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    namespace asio = boost::asio;
    // The coroutine and the emit share this strand because a cancellation signal is not safe to
    // use from several threads at once. Emitting straight from the test thread could run while the
    // coroutine is changing its slot.
    auto strand = asio::make_strand(rig.peer.pool.executor());
    asio::cancellation_signal cancel;
    auto acquiring = asio::co_spawn(
        strand,
        rig.peer.client->davevaLockAcquire(davevaProject, "main", "chat-1", {"a"}, studio->deviceID(), [] {}),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Cancelling only after the host has the request makes sure there is something that can still
    // be granted. An earlier cancel might stop the call before anything was sent.
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockAcquire>(*studio, 1));
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(davevaReady(acquiring));
    // Either ending is accepted: a normal return without a value, or the aborted error carried
    // through the future. What matters is the bookkeeping checked afterwards.
    try {
        EXPECT_EQ(acquiring.get(), std::nullopt);
    } catch (const boost::system::system_error& cancelled) {
        EXPECT_EQ(cancelled.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(rig.pending().locks, 0u);
    EXPECT_EQ(rig.pending().abandonedLocks, 1u);

    const std::string requestID =
        receivedOf<ClientMsg::DavevaLockAcquire>(*studio).front().davevaLock.requestID;
    studio->send(HostMsg::davevaLockDecision(davevaDecision(requestID, Outcome::granted)));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockRelease>(*studio, 1));
    EXPECT_EQ(receivedOf<ClientMsg::DavevaLockRelease>(*studio).front().davevaLock.paths,
              (std::optional<std::vector<std::string>>({"a"})));
}

TEST(PeerDavevaLock, ReleaseCarriesHeadsOnlyWhenGiven) {
    // Paths without a value stand for every path and must reach the host that way, not as an empty
    // list.
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> paths;
        std::vector<DavevaHead> heads;
    };
    const std::vector<Case> cases = {
        {"every path, no heads", std::nullopt, {}},
        {"some paths, with heads", std::vector<std::string>{"src/a.c"}, {davevaHead("m7")}},
    };
    // One rig serves both cases, so the host's record grows: case i waits for i + 1 releases and
    // reads the one at index i.
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(rig.run(rig.peer.client->davevaLockRelease(davevaProject, "main", "chat-1", c.paths,
                                                               c.heads, studio->deviceID())));
        ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockRelease>(*studio, i + 1));
        const DavevaLockRequest sent = receivedOf<ClientMsg::DavevaLockRelease>(*studio)[i].davevaLock;
        EXPECT_EQ(sent.paths, c.paths);
        // When no heads are given the field must be left out, since an empty list would be a
        // different message from none.
        EXPECT_EQ(sent.requiredHeads.has_value(), !c.heads.empty());
        if (sent.requiredHeads) {
            EXPECT_EQ(sent.requiredHeads->front().manifestID, "m7");
        }
        EXPECT_EQ(sent.formatVersion, 1);
    }
}

// The end of one host's link settles what waits on it, and only that.
TEST(PeerDavevaLock, LinkEndSettlesThatHostsRequests) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything(), "Studio");
    auto laptop = rig.link(PeerRemoteRig::servingEverything(), "Laptop");
    MeshPeerClient& client = *rig.peer.client;

    // Two kinds of request wait on the studio and one on the laptop, which shows that the drop
    // reaches both kinds but follows the host.
    auto lock = rig.begin(
        client.davevaLockAcquire(davevaProject, "main", "chat-1", {"a"}, studio->deviceID(), [] {}));
    auto heads = rig.begin(client.fetchDavevaHeads(std::nullopt, studio->deviceID()));
    auto otherHeads = rig.begin(client.fetchDavevaHeads(std::nullopt, laptop->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockAcquire>(*studio, 1));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaHeads>(*studio, 1));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaHeads>(*laptop, 1));
    rig.drop(studio);

    ASSERT_TRUE(davevaReady(lock));
    EXPECT_EQ(lock.get(), std::nullopt);
    ASSERT_TRUE(davevaReady(heads));
    EXPECT_EQ(heads.get(), std::nullopt) << "nothing, not an empty list";
    EXPECT_FALSE(davevaReady(otherHeads, 100ms));
    // The one heads request left is the laptop's. The reply below proves that it can still be
    // settled and was not merely left behind.
    EXPECT_EQ(rig.pending().heads, 1u);

    const std::string requestID =
        receivedOf<ClientMsg::FetchDavevaHeads>(*laptop).front().davevaFetch.requestID;
    laptop->send(HostMsg::davevaHeads(DavevaHeadsReply{requestID, {davevaHead("m1")}}));
    ASSERT_TRUE(davevaReady(otherHeads));
    EXPECT_EQ(otherHeads.get()->size(), 1u);
}

// A decision counts only from the host that was asked: another host that names the same request,
// for a request still waiting or for one given up on, settles and hands back nothing.
TEST(PeerDavevaLock, OnlyTheAskedHostDecides) {
    // Long enough for the first request to outlast the laptop's reports, short enough for the
    // second to be given up on.
    PeerRemoteRig rig(std::chrono::seconds(3));
    auto studio = rig.link(PeerRemoteRig::servingEverything(), "Studio");
    auto laptop = rig.link(PeerRemoteRig::servingEverything(), "Laptop");
    MeshPeerClient& client = *rig.peer.client;
    // The laptop's link carries its frames in order: once the answer to a heads fetch sent after
    // them is in, they have all been read.
    const auto laptopSays = [&](const std::string& requestID, Outcome outcome) {
        laptop->send(HostMsg::davevaLockDecision(davevaDecision(requestID, outcome)));
        auto heads = rig.begin(client.fetchDavevaHeads(std::nullopt, laptop->deviceID()));
        const std::size_t asked = receivedOf<ClientMsg::FetchDavevaHeads>(*laptop).size() + 1;
        ASSERT_TRUE(waitForCount<ClientMsg::FetchDavevaHeads>(*laptop, asked));
        const std::string fetchID =
            receivedOf<ClientMsg::FetchDavevaHeads>(*laptop).back().davevaFetch.requestID;
        laptop->send(HostMsg::davevaHeads(DavevaHeadsReply{fetchID, {}}));
        ASSERT_TRUE(davevaReady(heads));
    };

    auto queued = std::make_shared<std::atomic<int>>(0);
    auto waiting = rig.begin(client.davevaLockAcquire(davevaProject, "main", "chat-1", {"src/a.c"},
                                                      studio->deviceID(), [queued] { ++*queued; }));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockAcquire>(*studio, 1));
    const std::string requestID =
        receivedOf<ClientMsg::DavevaLockAcquire>(*studio).front().davevaLock.requestID;
    // Both kinds are tried against the waiting request: a wrongly accepted queued report would
    // raise the counter to 2, and a wrongly accepted cancellation would end the call before the
    // studio's grant.
    laptopSays(requestID, Outcome::queued);
    laptopSays(requestID, Outcome::cancelled);
    studio->send(HostMsg::davevaLockDecision(davevaDecision(requestID, Outcome::queued)));
    studio->send(HostMsg::davevaLockDecision(davevaDecision(requestID, Outcome::granted)));
    ASSERT_TRUE(davevaReady(waiting));
    EXPECT_EQ(waiting.get(), std::optional<Outcome>(Outcome::granted));
    EXPECT_EQ(queued->load(), 1) << "the laptop's report was not the studio's";

    // Given up on: the laptop's answer does not make it forgotten, so the studio's late grant is
    // still handed back.
    auto silent = rig.begin(
        client.davevaLockAcquire(davevaProject, "main", "chat-2", {"src/b.c"}, studio->deviceID(), [] {}));
    // The studio does not answer this time, so the three-second window passes within the five
    // seconds allowed here.
    ASSERT_TRUE(davevaReady(silent));
    EXPECT_EQ(silent.get(), std::nullopt);
    const std::string abandonedID =
        receivedOf<ClientMsg::DavevaLockAcquire>(*studio).back().davevaLock.requestID;
    // A cancellation from the asked host could rightly end the matter, so this is the decision
    // most likely to clear the entry by mistake. The count of one shows that it is still
    // remembered.
    laptopSays(abandonedID, Outcome::cancelled);
    EXPECT_EQ(rig.pending().abandonedLocks, 1u);
    studio->send(HostMsg::davevaLockDecision(davevaDecision(abandonedID, Outcome::granted)));
    ASSERT_TRUE(waitForCount<ClientMsg::DavevaLockRelease>(*studio, 1));
    EXPECT_EQ(rig.pending().abandonedLocks, 0u);
    // The lock goes back to the host that granted it, and the laptop must see no release although
    // it named the same request.
    EXPECT_TRUE(receivedOf<ClientMsg::DavevaLockRelease>(*laptop).empty());
}
