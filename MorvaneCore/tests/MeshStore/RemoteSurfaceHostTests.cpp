// The remote reads and the Daveva requests end to end: the store's own sync host on loopback, a
// real client connection paired at control scope, and the host's replies built from what the
// store answered.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeshStoreSupport/RemoteSurfaceRig.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {
namespace {

// Each test starts the host, pairs a laptop, sends requests and calls settle until the messages
// the laptop has collected meet a condition, and then checks their fields. What a request should
// find is put in place first: a manifest file on disk before the host starts, transcript events
// through the store's mirror store after it. The laptop keeps what it has received, so replies are
// told apart by message type or, for lock decisions, by request ID. Pairing must come before any
// send, because it is what creates the laptop.
constexpr const char* remoteSurfaceProject = "6A1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

class RemoteSurfaceHostTest : public RemoteSurfaceRig {
protected:
    // Another computer paired at control scope, as lock requests need.
    void pairComputer() {
        laptop = pairDevice("Laptop", DeviceScope::control);
        ASSERT_TRUE(laptop && laptop->ready());
        // The chats its lock requests name are the ones it runs.
        onMain([&] {
            // The presence carries the laptop's own device ID, so it can only be built once
            // pairing has produced the laptop.
            PeerPresence peer{.deviceID = laptop->deviceID(), .connected = true};
            for (const char* chat : {"remote-a", "remote-b"})
                peer.sessions.push_back(wire::SessionSummary{.sessionID = SessionID(chat)});
            store->setMeshPeers({peer});
        });
    }

    // One request can be answered more than once. A lock that has to wait yields two decisions
    // under the same ID, so front is read as the first answer and back as the latest.
    std::vector<DavevaLockDecisionMsg> decisionsFor(const std::string& requestID) const {
        std::vector<DavevaLockDecisionMsg> found;
        for (const auto& decision : laptop->all<HostMsg::DavevaLockDecision>())
            if (decision.davevaLockDecision.requestID == requestID)
                found.push_back(decision.davevaLockDecision);
        return found;
    }
    // Acquire and release share this message. An acquire lists the paths it wants, while the
    // release in the lock test passes nullopt to give up everything the session holds.
    static DavevaLockRequest lockRequest(const std::string& requestID, const std::string& session,
                                         std::optional<std::vector<std::string>> paths) {
        return DavevaLockRequest{.requestID = requestID,
                                 .projectUUID = remoteSurfaceProject,
                                 .domainRef = "main",
                                 .sessionID = session,
                                 .paths = std::move(paths)};
    }

    // Null until pairComputer has run, and decisionsFor dereferences it.
    std::shared_ptr<LoopbackDevice> laptop;
};

TEST_F(RemoteSurfaceHostTest, APairedComputerFetchesMirrorsDiffsAndBlobsThroughTheHost) {
    const std::vector<std::uint8_t> manifest{'s', 'e', 'a', 'l', 'e', 'd'};
    // The ID is computed from the bytes, so the file name below and the ID requested later both
    // follow from the content.
    const std::string manifestID = DavevaShardStore::blobID(manifest);
    {
        // Blobs are sharded by the first two characters of their ID: an ID starting with 3f would
        // lie at manifests/3f/3f... with the full ID as the file name.
        const std::filesystem::path file =
            tmp.path / "daveva" / remoteSurfaceProject / "manifests" / manifestID.substr(0, 2) / manifestID;
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the host starts.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(manifest.data()),
                   static_cast<std::streamsize>(manifest.size()));
    }
    startHost();
    // A chat of a third computer, known here only from its mirror.
    const SessionID mirrored("mirrored");
    std::vector<AgentEvent> mirroredEvents;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        AgentEvent e = event(mirrored, kind::AssistantText{{"m-" + std::to_string(seq), "Mirrored"}});
        e.seq = seq;
        mirroredEvents.push_back(e);
    }
    std::shared_ptr<TranscriptMirrorStore> mirrors;
    onMain([&] { mirrors = store->mirrorStore(); });
    // The epoch of 4 must come back in the completion message, which shows that the reply takes it
    // from the stored header.
    mirrors->writeFull(mirrored, "third", SessionHeader{.sessionID = mirrored, .revertEpoch = 4},
                       mirroredEvents);
    pairComputer();

    // afterSeq is exclusive: of the stored events 1, 2 and 3, the reply holds 2 and 3, and the
    // completion reports 3 as the last one.
    send(*laptop, ClientMsg::fetchTranscript(
                      TranscriptFetch{.requestID = "t-1", .sessionID = mirrored, .afterSeq = 1}));
    ASSERT_TRUE(settle([&] { return !laptop->all<HostMsg::TranscriptFetchCompleteCase>().empty(); }));
    const auto chunks = laptop->all<HostMsg::TranscriptChunkCase>();
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].transcriptChunk.events.size(), 2u);
    EXPECT_EQ(chunks[0].transcriptChunk.events[0].seq, 2u);
    const auto complete = laptop->all<HostMsg::TranscriptFetchCompleteCase>()[0].transcriptComplete;
    EXPECT_EQ(complete.throughSeq, 3u);
    EXPECT_EQ(complete.revertEpoch, 4u);

    send(*laptop,
         ClientMsg::fetchTranscript(TranscriptFetch{.requestID = "t-2", .sessionID = SessionID("nowhere")}));
    // An unknown chat is answered with a message type of its own, and the diff check below relies
    // on no error having arrived before it, since it reads errors()[0].
    ASSERT_TRUE(settle([&] { return !laptop->all<HostMsg::TranscriptUnavailableCase>().empty(); }));

    send(*laptop, ClientMsg::fetchDiff(SessionID("nowhere")));
    ASSERT_TRUE(settle([&] { return !laptop->errors().empty(); }));
    EXPECT_EQ(laptop->errors()[0].code, WireError::Code::unknownSession);
    EXPECT_EQ(laptop->errors()[0].message, "no diff for session");

    // One request mixes a stored ID with an absent one. Each gets its own reply, so the wait ends
    // only when both the data and the unavailable message are there.
    const std::string missing(64, 'b');
    send(*laptop,
         ClientMsg::fetchDavevaManifests(DavevaBlobsFetch{
             .requestID = "b-1", .projectUUID = remoteSurfaceProject, .ids = {manifestID, missing}}));
    ASSERT_TRUE(settle([&] {
        return !laptop->all<HostMsg::DavevaManifestData>().empty() &&
               !laptop->all<HostMsg::DavevaManifestUnavailable>().empty();
    }));
    const DavevaBlobData served = laptop->all<HostMsg::DavevaManifestData>()[0].davevaBlob;
    EXPECT_EQ(served.id, manifestID);
    EXPECT_EQ(served.blob, manifest);
    EXPECT_EQ(laptop->all<HostMsg::DavevaManifestUnavailable>()[0].davevaUnavailable.id, missing);
}

TEST_F(RemoteSurfaceHostTest, ALockRequestThatMustWaitIsQueuedAndGrantedWhenTheHolderReleasesAll) {
    startHost();
    pairComputer();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    send(*laptop,
         ClientMsg::davevaLockAcquire(lockRequest("a-1", "remote-a", std::vector<std::string>{"src/x.c"})));
    ASSERT_TRUE(settle([&] { return !decisionsFor("a-1").empty(); }));
    EXPECT_EQ(decisionsFor("a-1").back().outcome, Outcome::granted);

    // Both chats run on the same laptop and ask for the same path, so the conflict is between
    // sessions, not devices.
    send(*laptop,
         ClientMsg::davevaLockAcquire(lockRequest("b-1", "remote-b", std::vector<std::string>{"src/x.c"})));
    ASSERT_TRUE(settle([&] { return !decisionsFor("b-1").empty(); }));
    EXPECT_EQ(decisionsFor("b-1").front().outcome, Outcome::queued);
    // A session that is still waiting is already recorded with its device, before it holds
    // anything.
    onMain([&] {
        EXPECT_EQ(store->remoteLockSessions().at(SessionID("remote-b")).deviceID, laptop->deviceID());
    });

    send(*laptop, ClientMsg::davevaLockRelease(lockRequest("a-2", "remote-a", std::nullopt)));
    // The second decision for b-1 comes without a new request from remote-b; the release by
    // remote-a sets it off.
    ASSERT_TRUE(settle([&] { return decisionsFor("b-1").size() == 2; }));
    EXPECT_EQ(decisionsFor("b-1").back().outcome, Outcome::granted);
    EXPECT_TRUE(decisionsFor("a-2").empty()) << "a release has no answer";
    ASSERT_TRUE(settle([&] { return !store->remoteLockSessions().contains(SessionID("remote-a")); }));
}

} // namespace
} // namespace morvane::testing
