// A chat moving from one computer to another through the sending coordinator and the receiving
// importer, joined by an in-memory channel that loses the link, goes silent or damages data at
// each step of the exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/Transfer/TransferHash.h"

namespace morvane {
namespace {

using namespace transfer_rig;
using namespace std::chrono_literals;

std::string treeOf(const fs::path& repo, const std::string& branch) {
    return git({"rev-parse", branch + "^{tree}"}, repo);
}

bool branchIn(const fs::path& repo, const std::string& branch) {
    try {
        git({"rev-parse", "--verify", "refs/heads/" + branch}, repo);
        return true;
    } catch (...) {
        return false;
    }
}

SessionTransferCoordinator::Config quickSender() {
    SessionTransferCoordinator::Config config;
    config.acceptTimeout = 1500ms;
    config.chunkAckTimeout = 2000ms;
    config.readyTimeout = 1500ms;
    config.commitTimeout = 1500ms;
    return config;
}

// Expects the chat to have arrived on B whole: its row, its transcript's events byte for byte,
// its worktree on the branch with the same tree, and nothing left in either staging folder.
void expectArrived(Pair& pair, const std::string& expectedTree, const std::string& sourceEvents) {
    ASSERT_TRUE(pair.onB());
    EXPECT_FALSE(pair.onA());
    const auto row = *pair.b.store->loadSession(pair.session.id);
    EXPECT_EQ(row.arrivedFromDeviceID, pair.sourceDevice);
    EXPECT_EQ(row.projectID, pair.b.project.id);
    EXPECT_EQ(row.status, SessionStatus::awaitingInput);
    EXPECT_FALSE(row.backendSessionID);
    EXPECT_EQ(afterHeader(readFile(row.transcriptPath)), sourceEvents);
    const auto header = TranscriptReader(row.transcriptPath).readHeader();
    EXPECT_EQ(header.worktree, *row.worktreePath);
    EXPECT_EQ(treeOf(pair.b.repo, pair.worktree.branch), expectedTree);
    EXPECT_EQ(git({"rev-parse", "HEAD^{tree}"}, *row.worktreePath), expectedTree);
    EXPECT_TRUE(git({"status", "--porcelain"}, *row.worktreePath).empty());
    EXPECT_FALSE(fs::exists(pair.worktree.path)) << "the sender's worktree is retired";
    EXPECT_TRUE(pair.a.stagingLeft().empty());
    EXPECT_TRUE(pair.b.stagingLeft().empty());
    EXPECT_TRUE(pair.a.store->allActiveTransfers().empty());
    EXPECT_TRUE(pair.b.store->allActiveTransfers().empty());
}

TEST(TransferExchange, MovesTheChatWithItsTranscriptAndWorktree) {
    Pair pair;
    const std::string tree = treeOf(pair.a.repo, pair.worktree.branch);
    const std::string events = afterHeader(readFile(pair.session.transcriptPath));
    auto channel = pair.channel();
    pair.move("transfer-1", channel);
    expectArrived(pair, tree, events);
    ASSERT_EQ(pair.activated.size(), 1u);
    EXPECT_EQ(pair.activated[0].id, pair.session.id);
    const auto moved = *pair.a.store->loadSession(pair.session.id);
    EXPECT_TRUE(moved.archived);
    EXPECT_EQ(moved.movedToDeviceID, pair.destinationDevice);
    // The exchange in the order the receiver saw it.
    ASSERT_GE(channel->delivered.size(), 4u);
    EXPECT_EQ(channel->delivered.front(), "offer");
    EXPECT_EQ(channel->delivered.back(), "commit");
}

TEST(TransferExchange, SecondMoveOfTheSameChatIsRefusedBeforeAnythingIsSent) {
    Pair pair;
    pair.a.store->beginTransfer(SessionTransferLock{"earlier", pair.session.id, TransferDirection::outbound,
                                                    "elsewhere", SessionTransferState::streaming, Date::now(),
                                                    Date::now()});
    auto channel = pair.channel();
    try {
        pair.move("transfer-2", channel);
        FAIL() << "the move went through";
    } catch (const SessionTransferError& error) {
        EXPECT_EQ(error.which(),
                  SessionTransferError::Case(SessionTransferError::AlreadyTransferring{pair.session.id}));
    }
    EXPECT_TRUE(channel->delivered.empty());
    EXPECT_TRUE(pair.onA());
}

struct FaultCase {
    const char* name;
    const char* step; // where the fault strikes
    int ordinal;      // the how-many-th message of that step (-1: the last chunk)
    Fault fault;
    int errorCase;  // index into SessionTransferError::Case
    bool committed; // the move passed its commit: the chat belongs to B afterwards
};

class TransferFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransferFaults, ChatEndsOnExactlyOneSideAndARetryWorks) {
    const FaultCase& c = GetParam();
    Pair pair;
    const std::string tree = treeOf(pair.a.repo, pair.worktree.branch);
    const std::string original = readFile(pair.session.transcriptPath);
    const std::string events = afterHeader(original);

    // The number of chunks: bundle, transcript; each small enough for one.
    auto channel = pair.channel();
    int chunksSeen = 0;
    channel->faults = [&](const std::string& step, int ordinal) {
        if (step == "chunk") ++chunksSeen;
        const bool lastChunk = step == "chunk" && chunksSeen == 2;
        if (step == c.step && (c.ordinal == ordinal || (c.ordinal == -1 && lastChunk))) return c.fault;
        return Fault::none;
    };
    std::optional<SessionTransferError> failure;
    try {
        pair.move("transfer-faulted", channel, quickSender());
    } catch (const SessionTransferError& error) {
        failure = error;
    }
    ASSERT_TRUE(failure) << "the move went through";
    EXPECT_EQ(static_cast<int>(failure->which().index()), c.errorCase) << failure->what();
    if (c.fault == Fault::silentAfter && !c.committed)
        EXPECT_EQ(std::get<SessionTransferError::Disconnected>(failure->which()).message,
                  SessionTransferCoordinator::silentReceiverReason);

    if (!c.committed) {
        // Before the commit the chat stays the sender's, whole.
        EXPECT_TRUE(pair.onA());
        EXPECT_FALSE(pair.onB());
        EXPECT_TRUE(fs::exists(pair.worktree.path));
        EXPECT_EQ(readFile(pair.session.transcriptPath), original);
        EXPECT_TRUE(pair.a.stagingLeft().empty());
        EXPECT_TRUE(pair.a.store->allActiveTransfers().empty());
        if (c.fault == Fault::silentAfter || c.fault == Fault::corrupt) {
            // The receiver heard the cancel (or gave up itself): nothing of the move is left there.
            EXPECT_TRUE(pair.b.stagingLeft().empty());
            EXPECT_TRUE(pair.b.store->allActiveTransfers().empty());
            EXPECT_FALSE(branchIn(pair.b.repo, pair.worktree.branch));
        }
        // A retry over a healthy link moves it.
        auto retry = pair.channel();
        pair.move("transfer-retry", retry);
        expectArrived(pair, tree, events);
    } else {
        // After the commit the receiver has the chat and the sender has marked it moved; the
        // sender's recovery confirms with a fresh channel and cleans up.
        EXPECT_TRUE(pair.onB());
        EXPECT_FALSE(pair.onA());
        const auto lock = pair.a.store->transfer("transfer-faulted");
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->state, SessionTransferState::tombstoned);
        auto fresh = pair.channel();
        const bool confirmed =
            syncRun(pair.pool, SessionTransferCoordinator::recoverTombstoned(
                                   pair.pool.get_executor(), pair.pool.get_executor(), *lock, pair.session,
                                   pair.a.project, fresh, pair.a.store, pair.a.worktrees, Date::now(), 3000ms,
                                   pair.a.stagingRoot() / lock->transferID));
        fresh->close();
        EXPECT_TRUE(confirmed);
        expectArrived(pair, tree, events);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TransferSteps, TransferFaults,
    ::testing::Values(FaultCase{"LinkLostBeforeOffer", "offer", 0, Fault::dropBefore, 1, false},
                      FaultCase{"LinkLostAfterOffer", "offer", 0, Fault::dropAfter, 1, false},
                      FaultCase{"SilentAfterOffer", "offer", 0, Fault::silentAfter, 1, false},
                      FaultCase{"LinkLostAfterFirstChunk", "chunk", 0, Fault::dropAfter, 1, false},
                      FaultCase{"CorruptBundleChunk", "chunk", 0, Fault::corrupt, 0, false},
                      FaultCase{"LinkLostAfterLastChunk", "chunk", -1, Fault::dropAfter, 1, false},
                      FaultCase{"SilentBeforeReady", "chunk", -1, Fault::silentAfter, 1, false},
                      FaultCase{"LinkLostAfterCommit", "commit", 0, Fault::dropAfter, 4, true},
                      FaultCase{"SilentAfterCommit", "commit", 0, Fault::silentAfter, 4, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(TransferExchange, ATombstoneThatCannotBeRecordedLeavesTheChatHere) {
    Pair pair;
    const std::string tree = treeOf(pair.a.repo, pair.worktree.branch);
    const std::string events = afterHeader(readFile(pair.session.transcriptPath));
    auto refusing = std::make_shared<RefusingStateStore>(pair.a.store, SessionTransferState::tombstoned);
    auto channel = pair.channel();
    EXPECT_THROW(pair.move("tombstone-refused", channel, quickSender(), refusing), StoreError);
    // Nothing of the tombstone is written: the chat is still this computer's.
    const auto row = *pair.a.store->loadSession(pair.session.id);
    EXPECT_FALSE(row.archived);
    EXPECT_FALSE(row.movedToDeviceID);
    EXPECT_FALSE(pair.onB());
    EXPECT_TRUE(pair.a.store->allActiveTransfers().empty());
    EXPECT_TRUE(pair.b.stagingLeft().empty()) << "the receiver heard the cancel";
    auto retry = pair.channel();
    pair.move("tombstone-retry", retry);
    expectArrived(pair, tree, events);
}

// A receiver scripted by the test: it accepts, acknowledges as it is told and records what it
// was sent, so the sender's window and skipping rules can be watched from outside.
class ScriptedReceiver final : public TransferChannel {
public:
    ScriptedReceiver()
        : writer_(std::make_shared<EventChannel<TransferReply>>()),
          reader_(EventChannel<TransferReply>::reader(writer_)) {}
    TransferAccept accept;
    bool readyTooEarly = false;
    std::vector<std::pair<TransferItemKind, std::int64_t>> chunks;
    int outstanding = 0;
    int mostOutstanding = 0;

    boost::asio::awaitable<void> send(ClientMsg message) override {
        if (const auto* offer = message.payloadIf<ClientMsg::TransferOfferCase>()) {
            accept.transferID = offer->offer.transferID;
            writer_->yield(TransferReply::accept(accept));
            // Nothing left to send: the receiver has all it needs.
            if (!accept.resumeFrom.empty() && accept.resumeFrom.begin()->second >= 10)
                writer_->yield(TransferReply::ready(offer->offer.transferID));
        } else if (const auto* chunk = message.payloadIf<ClientMsg::TransferChunkCase>()) {
            chunks.emplace_back(chunk->chunk.kind, chunk->chunk.chunkIndex);
            mostOutstanding = std::max(mostOutstanding, ++outstanding);
            if (readyTooEarly) writer_->yield(TransferReply::ready(chunk->chunk.transferID));
            // Only a full window is answered, and with an acknowledgement naming something else.
            if (outstanding == 4 || chunk->chunk.chunkIndex + 1 == chunk->chunk.chunkCount) {
                for (; outstanding > 0; --outstanding)
                    writer_->yield(
                        TransferReply::chunkAck(TransferChunkAck{"other", TransferItemKind::bundle, 99}));
                if (chunk->chunk.chunkIndex + 1 == chunk->chunk.chunkCount &&
                    chunk->chunk.kind == TransferItemKind::transcript)
                    writer_->yield(TransferReply::ready(chunk->chunk.transferID));
            }
        } else if (const auto* commit = message.payloadIf<ClientMsg::TransferCommit>()) {
            writer_->yield(TransferReply::committed(commit->transferID));
        }
        co_return;
    }
    std::shared_ptr<TransferReplyStream> replies() override { return reader_; }
    void close() { writer_->finish(); }
    ~ScriptedReceiver() override { writer_->finish(); }

private:
    std::shared_ptr<EventChannel<TransferReply>> writer_;
    std::shared_ptr<TransferReplyStream> reader_;
};

TEST(TransferExchange, WindowResumeAndSkippedItems) {
    Pair pair;
    // Ten chunks of transcript: the last one short.
    std::string transcript = readFile(pair.session.transcriptPath);
    transcript.append(static_cast<std::size_t>(9 * TransferItemDescriptor::chunkBytes + 100), ' ');
    writeFile(pair.session.transcriptPath, transcript);
    struct Case {
        const char* name;
        std::map<TransferItemKind, std::int64_t> resumeFrom;
        std::vector<TransferItemKind> alreadyHave;
        bool readyTooEarly;
        std::vector<std::int64_t> transcriptChunks; // the indexes sent
        std::optional<int> errorCase;
    };
    std::vector<std::int64_t> all(10);
    for (int i = 0; i < 10; ++i)
        all[static_cast<std::size_t>(i)] = i;
    const std::vector<Case> cases{
        {"whole transcript, bundle already held", {}, {TransferItemKind::bundle}, false, all, std::nullopt},
        {"resumed at 7",
         {{TransferItemKind::transcript, 7}},
         {TransferItemKind::bundle},
         false,
         {7, 8, 9},
         std::nullopt},
        {"resume beyond the end",
         {{TransferItemKind::transcript, 10}},
         {TransferItemKind::bundle},
         false,
         {},
         std::nullopt},
        // The window fills before the sender reads a reply, and the first it reads is out of turn.
        {"ready before the acknowledgements", {}, {TransferItemKind::bundle}, true, {0, 1, 2, 3}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = std::make_shared<ScriptedReceiver>();
        receiver->accept.resumeFrom = c.resumeFrom;
        receiver->accept.alreadyHaveItems = c.alreadyHave;
        receiver->readyTooEarly = c.readyTooEarly;
        auto copy = pair.package(std::string("window-") + std::to_string(&c - cases.data()));
        auto coordinator = SessionTransferCoordinator::create(
            pair.pool.get_executor(), pair.pool.get_executor(),
            SessionTransferCoordinator::Arguments{pair.session, pair.a.project, pair.worktree,
                                                  pair.destinationDevice, copy, receiver, pair.a.store,
                                                  pair.a.worktrees, quickSender()});
        std::optional<int> error;
        try {
            syncRun(pair.pool, coordinator->run(Date::now()));
        } catch (const SessionTransferError& e) {
            error = static_cast<int>(e.which().index());
        }
        receiver->close();
        EXPECT_EQ(error, c.errorCase);
        std::vector<std::int64_t> sent;
        for (const auto& [kind, index] : receiver->chunks) {
            EXPECT_EQ(kind, TransferItemKind::transcript) << "the bundle is held already";
            sent.push_back(index);
        }
        EXPECT_EQ(sent, c.transcriptChunks);
        EXPECT_LE(receiver->mostOutstanding, 4);
        if (c.transcriptChunks.size() >= 4) {
            EXPECT_EQ(receiver->mostOutstanding, 4);
        }
        if (!error) {
            // A move that completed here: put the chat back for the next case.
            pair.a.store->saveSession(pair.session);
            pair.worktree =
                pair.a.worktrees->create(pair.session.id, pair.a.project, GitRef("main"), "again");
        }
    }
}

TEST(TransferExchange, RecoveryIgnoresOtherConfirmationsAndGivesUpAtItsDeadline) {
    Pair pair;
    SessionTransferLock lock{"tomb-1",
                             pair.session.id,
                             TransferDirection::outbound,
                             pair.destinationDevice,
                             SessionTransferState::tombstoned,
                             Date::now(),
                             Date::now()};
    pair.a.store->beginTransfer(lock);
    // A receiver that confirms some other transfer and then says nothing more.
    class OtherConfirmation final : public TransferChannel {
    public:
        OtherConfirmation()
            : writer_(std::make_shared<EventChannel<TransferReply>>()),
              reader_(EventChannel<TransferReply>::reader(writer_)) {}
        boost::asio::awaitable<void> send(ClientMsg) override {
            writer_->yield(TransferReply::committed("someone-else"));
            co_return;
        }
        std::shared_ptr<TransferReplyStream> replies() override { return reader_; }
        ~OtherConfirmation() override { writer_->finish(); }
        std::shared_ptr<EventChannel<TransferReply>> writer_;
        std::shared_ptr<TransferReplyStream> reader_;
    };
    auto channel = std::make_shared<OtherConfirmation>();
    const auto started = std::chrono::steady_clock::now();
    const bool confirmed =
        syncRun(pair.pool, SessionTransferCoordinator::recoverTombstoned(
                               pair.pool.get_executor(), pair.pool.get_executor(), lock, pair.session,
                               pair.a.project, channel, pair.a.store, pair.a.worktrees, Date::now(), 300ms));
    channel->writer_->finish();
    EXPECT_FALSE(confirmed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    ASSERT_TRUE(pair.a.store->transfer("tomb-1"));
    EXPECT_EQ(pair.a.store->transfer("tomb-1")->state, SessionTransferState::tombstoned);
    EXPECT_TRUE(fs::exists(pair.worktree.path));
}

} // namespace
} // namespace morvane
