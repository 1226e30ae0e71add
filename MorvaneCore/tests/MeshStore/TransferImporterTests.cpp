// The receiving end of a move on its own: what it accepts of an offer, how it takes chunks
// (order, size, shape, the sending device), what a failure leaves, and what a restart finds.

#include <gtest/gtest.h>

#include <chrono>

#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/Transfer/TransferHash.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

using namespace transfer_rig;
using namespace std::chrono_literals;

std::optional<TransferReject> rejectIn(const std::vector<HostMsg>& replies) {
    for (const auto& reply : replies)
        if (const auto* reject = reply.payloadIf<HostMsg::TransferRejectCase>()) return reject->reject;
    return std::nullopt;
}

std::optional<TransferAccept> acceptIn(const std::vector<HostMsg>& replies) {
    for (const auto& reply : replies)
        if (const auto* accept = reply.payloadIf<HostMsg::TransferAcceptCase>()) return accept->accept;
    return std::nullopt;
}

bool readyIn(const std::vector<HostMsg>& replies) {
    for (const auto& reply : replies)
        if (reply.payloadIf<HostMsg::TransferReady>()) return true;
    return false;
}

bool ackIn(const std::vector<HostMsg>& replies) {
    for (const auto& reply : replies)
        if (reply.payloadIf<HostMsg::TransferChunkAckCase>()) return true;
    return false;
}

TransferChunk chunkOf(const StagedTransferItem& item, const std::string& transferID, std::int64_t index = 0) {
    const std::string bytes = readFile(item.url);
    const std::size_t from = static_cast<std::size_t>(index * TransferItemDescriptor::chunkBytes);
    const std::string piece =
        from < bytes.size() ? bytes.substr(from, TransferItemDescriptor::chunkBytes) : "";
    return TransferChunk{transferID,
                         item.kind,
                         index,
                         item.descriptor.chunkCount,
                         item.descriptor.sha256,
                         std::vector<std::uint8_t>(piece.begin(), piece.end())};
}

// Drives the importer by hand with a real package of the sending side.
struct Inbound {
    Pair& pair;
    std::string transferID;
    std::shared_ptr<SessionDavevaCopy> copy;

    Inbound(Pair& p, std::string id) : pair(p), transferID(std::move(id)), copy(p.package(transferID)) {
        copy->buildBundle({});
    }
    std::vector<HostMsg> offer(const std::string& from = "device-a") {
        return syncRun(pair.pool, pair.importer->receiveOffer(copy->offer(), from));
    }
    std::vector<HostMsg> send(TransferChunk chunk, const std::string& from = "device-a") {
        return syncRun(pair.pool, pair.importer->receiveChunk(std::move(chunk), from));
    }
    std::vector<HostMsg> chunk(TransferItemKind kind, std::int64_t index = 0) {
        return send(chunkOf(*copy->item(kind), transferID, index));
    }
    std::vector<HostMsg> commit(const std::string& from = "device-a") {
        return syncRun(pair.pool, pair.importer->receiveCommit(transferID, from));
    }
    fs::path dir() const { return pair.b.stagingRoot() / transferID; }
};

TEST(TransferImporterOffer, RefusesWhatItCannotTakeAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(TransferOffer&)> change;
        std::string reason;
        std::string message;
    };
    const std::string unsafe = "Rejected an unsafe identifier in the transfer.";
    const std::vector<Case> cases{
        {"format 2", [](TransferOffer& o) { o.formatVersion = 2; }, "unsupportedFormat", ""},
        {"header 2", [](TransferOffer& o) { o.transcriptHeaderVersion = 2; }, "versionMismatch", ""},
        {"id ..", [](TransferOffer& o) { o.transferID = ".."; }, "verificationFailed", unsafe},
        {"id -x", [](TransferOffer& o) { o.transferID = "-x"; }, "verificationFailed", unsafe},
        {"id .x", [](TransferOffer& o) { o.transferID = ".hidden"; }, "verificationFailed", unsafe},
        {"id a/b", [](TransferOffer& o) { o.transferID = "a/b"; }, "verificationFailed", unsafe},
        {"id 256", [](TransferOffer& o) { o.transferID = std::string(256, 'a'); }, "verificationFailed",
         unsafe},
        {"session ../x", [](TransferOffer& o) { o.record.sessionID = SessionID("../x"); },
         "verificationFailed", unsafe},
        {"branch without prefix", [](TransferOffer& o) { o.record.branch = "feature/x"; },
         "verificationFailed", unsafe},
        {"branch morvane/..", [](TransferOffer& o) { o.record.branch = "morvane/../../etc"; },
         "verificationFailed", unsafe},
        {"backend id a b", [](TransferOffer& o) { o.record.backendSessionID = "a b"; }, "verificationFailed",
         unsafe},
        {"too large", [](TransferOffer& o) { o.knownItems[0].byteCount = std::int64_t(1) << 40; },
         "internalError", "The session is too large to stage here."},
    };
    Pair pair;
    auto copy = pair.package("offer-checks");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferOffer offer = copy->offer();
        c.change(offer);
        const auto replies = syncRun(pair.pool, pair.importer->receiveOffer(offer, "device-a"));
        const auto reject = rejectIn(replies);
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->reason.rawValue(), c.reason);
        EXPECT_EQ(reject->message, c.message.empty() ? reject->reason.message() : c.message);
        EXPECT_TRUE(pair.b.store->allActiveTransfers().empty());
        EXPECT_TRUE(pair.b.stagingLeft().empty());
    }
}

TEST(TransferImporterOffer, RepeatedOfferResumesWhereTheChunksStopped) {
    Pair pair;
    Inbound in(pair, "repeat-offer");
    const auto first = acceptIn(in.offer());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->resolvedProjectID, pair.b.project.id);
    EXPECT_EQ(first->haveSHAs, std::vector<std::string>{pair.worktree.baseSHA})
        << "B's clone has the base commit";
    EXPECT_EQ(first->resumeFrom.at(TransferItemKind::bundle), 0);
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    const auto again = acceptIn(in.offer());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->resumeFrom.at(TransferItemKind::bundle), 1);
    EXPECT_EQ(again->resumeFrom.at(TransferItemKind::transcript), 0);
    EXPECT_EQ(again->alreadyHaveItems, std::vector<TransferItemKind>{TransferItemKind::bundle});
    EXPECT_EQ(pair.b.store->allActiveTransfers().size(), 1u);
    // The same transfer offered by another device is not that device's to resume.
    const auto foreign = rejectIn(in.offer("device-c"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->reason, TransferRejectReason::verificationFailed());
}

TEST(TransferImporterOffer, ProjectBranchAndLockChecks) {
    {
        Pair pair;
        git({"branch", pair.worktree.branch}, pair.b.repo);
        Inbound in(pair, "collision");
        EXPECT_EQ(rejectIn(in.offer())->reason, TransferRejectReason::branchCollision());
    }
    {
        Pair pair;
        pair.b.store->beginTransfer(SessionTransferLock{"other", pair.session.id, TransferDirection::outbound,
                                                        "device-c", SessionTransferState::offering,
                                                        Date::now(), Date::now()});
        Inbound in(pair, "locked");
        EXPECT_EQ(rejectIn(in.offer())->reason, TransferRejectReason::alreadyTransferring());
    }
}

TEST(TransferImporterChunks, OrderRepeatsAndGaps) {
    Pair pair;
    Inbound in(pair, "chunk-order");
    ASSERT_TRUE(acceptIn(in.offer()));
    EXPECT_EQ(rejectIn(in.chunk(TransferItemKind::bundle, 1))->message, "Out-of-order chunk.");
    // The gap changed nothing: the expected chunk is still taken, a repeat only acknowledged.
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle, 0)));
    const auto size = fs::file_size(in.dir() / "session.bundle");
    const auto repeat = in.chunk(TransferItemKind::bundle, 0);
    EXPECT_TRUE(ackIn(repeat));
    EXPECT_FALSE(rejectIn(repeat));
    EXPECT_EQ(fs::file_size(in.dir() / "session.bundle"), size);
    const auto last = in.chunk(TransferItemKind::transcript, 0);
    EXPECT_TRUE(ackIn(last));
    EXPECT_TRUE(readyIn(last));
    EXPECT_EQ(pair.b.store->transfer("chunk-order")->state, SessionTransferState::ready);
}

TEST(TransferImporterChunks, BoundToTheSourceDevice) {
    Pair pair;
    Inbound in(pair, "bound");
    ASSERT_TRUE(acceptIn(in.offer()));
    const auto foreign =
        rejectIn(in.send(chunkOf(*in.copy->item(TransferItemKind::bundle), "bound"), "device-c"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->reason, TransferRejectReason::verificationFailed());
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    EXPECT_TRUE(rejectIn(in.commit("device-c")));
    syncRun(pair.pool, pair.importer->receiveCancel("bound", "device-c"));
    EXPECT_TRUE(fs::exists(in.dir())) << "a cancel from another device is ignored";
    const auto committed = in.commit();
    EXPECT_FALSE(rejectIn(committed));
    EXPECT_TRUE(pair.onB());
    // A repeated commit is answered again, only to the source.
    EXPECT_FALSE(rejectIn(in.commit()));
    EXPECT_TRUE(rejectIn(in.commit("device-c")));
}

TEST(TransferImporterChunks, ShapeAndSizeRulesEndTheTransfer) {
    struct Case {
        const char* name;
        std::function<void(TransferChunk&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"over 2 MiB",
         [](TransferChunk& c) {
             c.data.assign(static_cast<std::size_t>(TransferItemDescriptor::chunkBytes) + 1, 0);
         },
         "Chunk too large."},
        {"count differs from the announcement", [](TransferChunk& c) { c.chunkCount = 3; },
         "Chunk count changed."},
        {"digest differs from the announcement", [](TransferChunk& c) { c.sha256 = std::string(64, '0'); },
         "Chunk count changed."},
        {"one byte changed", [](TransferChunk& c) { c.data[0] ^= 1; }, "transcript hash mismatch."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Inbound in(pair, "shape");
        ASSERT_TRUE(acceptIn(in.offer()));
        auto chunk = chunkOf(*in.copy->item(TransferItemKind::transcript), "shape");
        c.change(chunk);
        const auto reject = rejectIn(in.send(chunk));
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->message, c.message);
        EXPECT_FALSE(fs::exists(in.dir()));
        EXPECT_FALSE(pair.b.store->transfer("shape"));
        EXPECT_EQ(rejectIn(in.chunk(TransferItemKind::bundle))->message, "No staged transfer.");
    }
}

TEST(TransferImporterChunks, AnItemsChunkCountIsFixedByItsFirstChunk) {
    Pair pair;
    Inbound in(pair, "fixed-count");
    ASSERT_TRUE(acceptIn(in.offer()));
    // The bundle is not announced: its first chunk fixes its shape, a later one may not change it.
    auto first = chunkOf(*in.copy->item(TransferItemKind::bundle), "fixed-count");
    first.chunkCount = 2;
    first.data.resize(10);
    ASSERT_TRUE(ackIn(in.send(first)));
    auto second = first;
    second.chunkIndex = 1;
    second.chunkCount = 5;
    EXPECT_EQ(rejectIn(in.send(second))->message, "Chunk count changed.");
    EXPECT_FALSE(fs::exists(in.dir()));
}

TEST(TransferImporterChunks, StagedBytesAreBoundedByFreeSpace) {
    SessionTransferImporter::Config config;
    std::atomic<std::uint64_t> free{std::uint64_t(1) << 40};
    config.minFreeBytes = 1000;
    config.freeSpace = [&free](const fs::path&) -> std::optional<std::uint64_t> { return free.load(); };
    Pair pair(config);
    Inbound in(pair, "space");
    ASSERT_TRUE(acceptIn(in.offer()));
    free = 1000; // nothing may be written without eating into the reserve
    const auto reject = rejectIn(in.chunk(TransferItemKind::bundle));
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->message, "Not enough free space to stage the session.");
    EXPECT_FALSE(fs::exists(in.dir()));
}

TEST(TransferImporterChunks, HashMismatchRemovesTheStagingAndLock) {
    Pair pair;
    Inbound in(pair, "mismatch");
    ASSERT_TRUE(acceptIn(in.offer()));
    auto chunk = chunkOf(*in.copy->item(TransferItemKind::bundle), "mismatch");
    chunk.data.back() ^= 0x10;
    const auto reject = rejectIn(in.send(chunk));
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->reason, TransferRejectReason::verificationFailed());
    EXPECT_EQ(reject->message, "bundle hash mismatch.");
    EXPECT_FALSE(fs::exists(in.dir()));
    EXPECT_FALSE(pair.b.store->transfer("mismatch"));
}

TEST(TransferImporterCommit, NothingStagedAndFailedActivation) {
    Pair pair;
    Inbound in(pair, "commit-early");
    ASSERT_TRUE(acceptIn(in.offer()));
    EXPECT_EQ(rejectIn(in.commit())->message, "Nothing staged to activate.");
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    // The lock goes away under the importer: the store refuses the activation, the staging stays.
    pair.b.store->clearTransfer("commit-early");
    const auto reject = rejectIn(in.commit());
    ASSERT_TRUE(reject);
    EXPECT_TRUE(reject->message.starts_with("Activation failed: ")) << reject->message;
    EXPECT_TRUE(fs::exists(in.dir() / SessionTransferImporter::stagedSessionFileName));
    EXPECT_FALSE(pair.onB());
}

TEST(TransferImporterCancel, CancelAfterStagingRemovesWorktreeBranchAndTranscript) {
    Pair pair;
    Inbound in(pair, "cancelled");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    const auto staged = syncRun(pair.pool, pair.importer->recoverableInboundTransfers());
    ASSERT_EQ(staged.size(), 1u);
    const Session session = staged[0].session;
    ASSERT_TRUE(fs::exists(*session.worktreePath));
    ASSERT_TRUE(fs::exists(session.transcriptPath));
    syncRun(pair.pool, pair.importer->receiveCancel("cancelled", "device-a"));
    EXPECT_FALSE(fs::exists(*session.worktreePath));
    EXPECT_FALSE(fs::exists(session.transcriptPath));
    EXPECT_TRUE(git({"branch", "--list", *session.branch}, pair.b.repo).empty());
    EXPECT_TRUE(pair.b.stagingLeft().empty());
    EXPECT_FALSE(pair.b.store->transfer("cancelled"));
    // Nothing is in the way of the next offer of the same chat.
    Inbound again(pair, "cancelled-again");
    EXPECT_TRUE(acceptIn(again.offer()));
}

TEST(TransferImporterCancel, SilentSenderIsGivenUpAfterTheIdleDeadline) {
    SessionTransferImporter::Config config;
    config.stagingIdleTimeout = 200ms;
    Pair pair(config);
    Inbound in(pair, "idle");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    // The staging folder goes before the lock is cleared: wait for both, not the first.
    testing::eventually([&] { return !fs::exists(in.dir()) && !pair.b.store->transfer("idle"); }, 60s, 5ms);
    EXPECT_FALSE(fs::exists(in.dir()));
    EXPECT_FALSE(pair.b.store->transfer("idle"));
}

TEST(TransferImporterRecovery, ARestartDiscardsWhatWasStillArriving) {
    Pair pair;
    Inbound in(pair, "arriving");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    pair.restartImporter();
    syncRun(pair.pool, pair.importer->discardStaleInboundTransfers());
    EXPECT_FALSE(fs::exists(in.dir()));
    EXPECT_FALSE(pair.b.store->transfer("arriving"));
    EXPECT_TRUE(syncRun(pair.pool, pair.importer->recoverableInboundTransfers()).empty());
}

TEST(TransferImporterRecovery, ACrashInsideStagingLeavesNothingTheNextStartKeeps) {
    Pair pair;
    Inbound in(pair, "crashed-staging");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    const Session staged =
        fromJSONText<Session>(readFile(in.dir() / SessionTransferImporter::stagedSessionFileName));
    // As though the process died after the worktree was made, before staging finished.
    fs::remove(in.dir() / SessionTransferImporter::stagedSessionFileName);
    pair.b.store->updateTransferState("crashed-staging", SessionTransferState::staging, Date::now());
    pair.restartImporter();
    syncRun(pair.pool, pair.importer->discardStaleInboundTransfers());
    EXPECT_FALSE(fs::exists(*staged.worktreePath));
    EXPECT_FALSE(fs::exists(staged.transcriptPath));
    EXPECT_TRUE(git({"branch", "--list", *staged.branch}, pair.b.repo).empty());
    EXPECT_TRUE(pair.b.stagingLeft().empty());
    EXPECT_FALSE(pair.b.store->transfer("crashed-staging"));
}

TEST(TransferImporterRecovery, AStagedArrivalIsListedAndActivatedAfterARestart) {
    Pair pair;
    Inbound in(pair, "arrived");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    pair.restartImporter();
    const auto listed = syncRun(pair.pool, pair.importer->recoverableInboundTransfers());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].transferID, "arrived");
    EXPECT_EQ(listed[0].session.title, pair.session.title);
    EXPECT_EQ(listed[0].sourceDeviceID, "device-a");
    EXPECT_FALSE(syncRun(pair.pool, pair.importer->activateRecoveredTransfer("unknown")));
    const auto activated = syncRun(pair.pool, pair.importer->activateRecoveredTransfer("arrived"));
    ASSERT_TRUE(activated);
    EXPECT_TRUE(pair.onB());
    EXPECT_EQ(pair.b.store->transfer("arrived")->state, SessionTransferState::activated);
    EXPECT_FALSE(fs::exists(in.dir()));
    EXPECT_EQ(pair.activated.size(), 1u);
}

TEST(TransferImporterRecovery, DamagedAndLeftOverFoldersAreRemoved) {
    Pair pair;
    Inbound in(pair, "damaged");
    ASSERT_TRUE(acceptIn(in.offer()));
    ASSERT_TRUE(ackIn(in.chunk(TransferItemKind::bundle)));
    ASSERT_TRUE(readyIn(in.chunk(TransferItemKind::transcript)));
    writeFile(in.dir() / SessionTransferImporter::stagedSessionFileName, "{not json");
    // A folder of a transfer activated just before a crash that kept it from being removed.
    const fs::path leftover = pair.b.stagingRoot() / "activated-earlier";
    writeFile(leftover / SessionTransferImporter::stagedSessionFileName, "{}");
    Session other = pair.session;
    other.id = SessionID("another-session");
    other.projectID = pair.b.project.id;
    pair.b.store->beginTransfer(SessionTransferLock{"activated-earlier", other.id, TransferDirection::inbound,
                                                    "device-a", SessionTransferState::ready, Date::now(),
                                                    Date::now()});
    pair.b.store->activateTransferredSession(other, "activated-earlier");
    pair.restartImporter();
    EXPECT_TRUE(syncRun(pair.pool, pair.importer->recoverableInboundTransfers()).empty());
    EXPECT_FALSE(pair.b.store->transfer("damaged"));
    EXPECT_TRUE(pair.b.stagingLeft().empty());
    // Clearing a transfer that has no staging still removes a leftover of that name.
    writeFile(pair.b.stagingRoot() / "stray" / "x", "x");
    syncRun(pair.pool, pair.importer->clearInboundStaging("stray"));
    EXPECT_TRUE(pair.b.stagingLeft().empty());
}

} // namespace
} // namespace morvane
