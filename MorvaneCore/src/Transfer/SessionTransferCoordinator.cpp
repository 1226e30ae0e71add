/*
 * Moves one session to another device as the sending side. run stores a lock and then awaits
 * drive, which offers the package, builds the bundle, streams the items in acknowledged chunks,
 * marks the session as moved and sends the commit. These steps run on one strand, while file and
 * store work goes to the blocking executor and replies are taken one by one from replies_. A
 * failure that is not CommittedButUnconfirmed leads to abandon. An unconfirmed commit keeps its
 * lock, and recover can send that commit again later without a coordinator.
 */
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <boost/asio/strand.hpp>

#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "TransferReplyQueue.h"
#include "TransferWork.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using transfer_work::blocking;
using transfer_work::blockingIgnoringErrors;

namespace {

[[noreturn]] void coordinatorFail(SessionTransferError::Case which) {
    throw SessionTransferError(std::move(which));
}

// What a reply that is not the one a step waits for means for the move.
[[noreturn]] void coordinatorFailOn(const TransferReplyQueue::Next& next) {
    // closed and timedOut bring no reply and throw inside the switch. Only the reply outcome goes
    // on to read next.reply below.
    switch (next.outcome) {
    case TransferReplyQueue::Outcome::closed:
        coordinatorFail(SessionTransferError::Disconnected{SessionTransferCoordinator::closedReason});
    case TransferReplyQueue::Outcome::timedOut:
        coordinatorFail(SessionTransferError::Disconnected{SessionTransferCoordinator::silentReceiverReason});
    case TransferReplyQueue::Outcome::reply:
        break;
    }
    const auto& value = next.reply->value;
    if (const auto* reject = std::get_if<TransferReject>(&value))
        coordinatorFail(SessionTransferError::Rejected{reject->reason.rawValue(), reject->message});
    if (const auto* gone = std::get_if<TransferReply::Disconnected>(&value))
        coordinatorFail(SessionTransferError::Disconnected{gone->reason});
    // What is left is a reply that came out of step, for example a chunk acknowledgement while the
    // accept is awaited.
    coordinatorFail(SessionTransferError::UnexpectedReply{});
}

// One chunk of a staged file, read at `index`.
std::vector<std::uint8_t> coordinatorReadChunk(const fs::path& file, std::int64_t index) {
    // Opened anew for each chunk, so no stream or read position has to be kept between calls,
    // which may run on different threads.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open staged item", file,
                                   std::make_error_code(std::errc::io_error));
    in.seekg(static_cast<std::streamoff>(index) * TransferItemDescriptor::chunkBytes);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(TransferItemDescriptor::chunkBytes));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (in.bad())
        throw fs::filesystem_error("cannot read staged item", file,
                                   std::make_error_code(std::errc::io_error));
    // Reading the last chunk usually hits the end of the file, which sets the fail bit but not the
    // bad bit, so gcount tells the true length. If chunkBytes were 4, index 2 of a 10-byte file
    // would start at 8 and return 2 bytes.
    data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return data;
}

} // namespace

// The coroutine bodies are static and get the coordinator as a shared_ptr. Those that take it by
// value keep it alive in their own frame. Those that take a const reference borrow the pointer of
// the coroutine that awaits them, so they must be awaited at once and not spawned on their own.
struct SessionTransferCoordinator::Bodies {
    using Self = std::shared_ptr<SessionTransferCoordinator>;

    static asio::awaitable<void> send(const Self& self, ClientMsg message) {
        auto pending1 = self->args_.channel->send(std::move(message));
        co_await std::move(pending1);
    }

    static asio::awaitable<TransferAccept> expectAccept(const Self& self) {
        // The very next reply has to be the accept. Nothing is skipped: a reject, a lost link,
        // silence or a reply of another kind ends in coordinatorFailOn, which does not return.
        auto pending2 = self->replies_->next(self->args_.config.acceptTimeout);
        auto next = co_await std::move(pending2);
        if (next.outcome == TransferReplyQueue::Outcome::reply)
            if (auto* accept = std::get_if<TransferAccept>(&next.reply->value)) co_return std::move(*accept);
        coordinatorFailOn(next);
    }

    static asio::awaitable<void> expectReady(const Self& self) {
        // The importer returns ready right behind the acknowledgement of the chunk that completes
        // the session, so by the time this waits the receiver's staging is normally over.
        auto pending3 = self->replies_->next(self->args_.config.readyTimeout);
        auto next = co_await std::move(pending3);
        if (next.outcome == TransferReplyQueue::Outcome::reply &&
            std::holds_alternative<TransferReply::Ready>(next.reply->value))
            co_return;
        coordinatorFailOn(next);
    }

    static asio::awaitable<void> expectCommitted(const Self& self) {
        // drive treats any exception from here as an unconfirmed commit, so the exact cause thrown
        // by coordinatorFailOn does not reach the caller of run.
        auto pending4 = self->replies_->next(self->args_.config.commitTimeout);
        auto next = co_await std::move(pending4);
        if (next.outcome == TransferReplyQueue::Outcome::reply &&
            std::holds_alternative<TransferReply::Committed>(next.reply->value))
            co_return;
        coordinatorFailOn(next);
    }

    // Takes acknowledgements until fewer than `below` chunks are outstanding. Acknowledgements
    // are counted, not matched: the channel serves this one move.
    static asio::awaitable<void> drainAcks(const Self& self, int& unacknowledged, int below) {
        // With below 4 and 4 chunks outstanding, one acknowledgement brings the count to 3 and the
        // loop ends. With below 1 it runs until the count is 0. The test for a positive count
        // keeps it from waiting for acknowledgements that nobody owes.
        while (unacknowledged >= below && unacknowledged > 0) {
            // The importer stages the whole session before it returns the acknowledgement of the
            // completing chunk, so chunkAckTimeout has to cover that work as well.
            auto pending5 = self->replies_->next(self->args_.config.chunkAckTimeout);
            auto next = co_await std::move(pending5);
            if (next.outcome == TransferReplyQueue::Outcome::reply &&
                std::holds_alternative<TransferChunkAck>(next.reply->value)) {
                --unacknowledged;
                continue;
            }
            // A reject in the middle of the stream arrives here in place of an acknowledgement and
            // ends the move with its reason.
            coordinatorFailOn(next);
        }
    }

    // Sends the chunks of one item from resumeFrom to its end and returns once the chunks it sent
    // are acknowledged, so the next item starts with nothing outstanding.
    static asio::awaitable<void> streamItem(Self self, TransferItemKind kind, std::int64_t resumeFrom) {
        const auto item = self->args_.package->item(kind);
        // A kind that was not staged is no error; there is simply nothing to send.
        if (!item) co_return;
        const std::int64_t count = item->descriptor.chunkCount;
        // A receiver cannot need chunks before the first one.
        std::int64_t index = std::max<std::int64_t>(resumeFrom, 0);
        // The receiver already has the whole item when its resume position equals the chunk count.
        if (index >= count) co_return;
        // A configured window of 0 or less becomes 1, which means one chunk at a time, each
        // acknowledged before the next is sent.
        const int window = std::max(self->args_.config.window, 1);
        int unacknowledged = 0;
        const fs::path file = item->url;
        for (;;) {
            // The read runs on the blocking executor and captures its path and index by value, so
            // the strand is free meanwhile and the lambda does not depend on this frame.
            auto pending6 =
                blocking(self->blocking_, [file, index] { return coordinatorReadChunk(file, index); });
            auto data = co_await std::move(pending6);
            // Each chunk repeats the item's chunk count and digest. The importer compares them
            // with those of the first chunk and ends the transfer when they differ.
            TransferChunk chunk{self->args_.package->transferID(), kind,           index, count,
                                item->descriptor.sha256,           std::move(data)};
            auto message = ClientMsg::transferChunk(std::move(chunk));
            auto pending7 = send(self, std::move(message));
            co_await std::move(pending7);
            ++unacknowledged;
            if (unacknowledged >= window) {
                auto pending8 = drainAcks(self, unacknowledged, window);
                co_await std::move(pending8);
            }
            ++index;
            // With count 5, window 2 and resumeFrom 3: chunk 3 goes out, then chunk 4 makes two
            // outstanding and one acknowledgement is awaited, then index becomes 5 and the last
            // acknowledgement is drained before returning.
            if (index >= count) {
                auto pending9 = drainAcks(self, unacknowledged, 1);
                co_await std::move(pending9);
                co_return;
            }
        }
    }

    // A failed store write is passed on to the caller. Before the commit this ends the move, and
    // for the committed state drive turns it into CommittedButUnconfirmed.
    static asio::awaitable<void> setState(const Self& self, SessionTransferState state, Date now) {
        auto store = self->args_.store;
        auto pending10 = blocking(self->blocking_, [store, id = self->args_.package->transferID(), state,
                                                    now] { store->updateTransferState(id, state, now); });
        co_await std::move(pending10);
    }

    // Goes through the protocol in order and leaves the clean-up after a failure to run, which
    // decides by the kind of exception. The same now is written with each state change, whatever
    // time the steps take.
    static asio::awaitable<void> drive(Self self, Date now) {
        const auto& args = self->args_;
        const std::string transferID = args.package->transferID();
        auto offerMessage = ClientMsg::transferOffer(args.package->offer());
        auto pending11 = send(self, std::move(offerMessage));
        co_await std::move(pending11);

        auto pending12 = expectAccept(self);
        const TransferAccept accept = co_await std::move(pending12);

        auto package = args.package;
        // The bundle can be built only after the accept, whose haveSHAs names the commits the
        // receiver has. It must also come before the loop below, because streamOrder leaves out a
        // bundle that is not staged yet.
        auto pending13 =
            blocking(self->blocking_, [package, have = accept.haveSHAs] { package->buildBundle(have); });
        co_await std::move(pending13);
        auto pending14 = setState(self, SessionTransferState::streaming, now);
        co_await std::move(pending14);

        // Items the receiver holds whole are skipped, the others start at its resume position.
        // With resumeFrom 7 for the transcript and no entry for the bundle, the bundle starts at
        // chunk 0 and the transcript at chunk 7.
        for (TransferItemKind kind : package->streamOrder()) {
            if (std::find(accept.alreadyHaveItems.begin(), accept.alreadyHaveItems.end(), kind) !=
                accept.alreadyHaveItems.end())
                continue;
            const auto resume = accept.resumeFrom.find(kind);
            auto pending15 = streamItem(self, kind, resume == accept.resumeFrom.end() ? 0 : resume->second);
            co_await std::move(pending15);
        }

        auto pending16 = setState(self, SessionTransferState::awaitingReady, now);
        co_await std::move(pending16);
        // Must be awaited before the tombstone: only a receiver that has staged the whole session
        // may cause it to be marked as moved here.
        auto pending17 = expectReady(self);
        co_await std::move(pending17);

        // The tombstone and the lock's tombstoned state land together: a crash between two
        // writes would leave the row marked moved under a lock whose recovery cancels the move,
        // and the chat on neither computer. A failure writes neither, and the chat stays here.
        auto store = args.store;
        auto pending19 = blocking(
            self->blocking_, [store, sessionID = args.session.id, transferID, to = args.destinationDeviceID,
                              now] { store->tombstoneTransferredSession(sessionID, to, transferID, now); });
        co_await std::move(pending19);

        // The commit follows the stored tombstone. In the other order the receiver could activate
        // the session while it still counted as a local one here.
        auto commitMessage = ClientMsg::transferCommit(transferID);
        auto pending22 = send(self, std::move(commitMessage));
        co_await std::move(pending22);
        bool confirmed = true;
        // Any failure from here on, even a reject, means unconfirmed: the receiver may have
        // activated the session although its answer did not arrive. The flag lets the new error be
        // thrown outside the handler.
        try {
            auto pending23 = expectCommitted(self);
            co_await std::move(pending23);
        } catch (...) {
            confirmed = false;
        }
        if (!confirmed) coordinatorFail(SessionTransferError::CommittedButUnconfirmed{});

        // The worktree and the package go while the lock still says tombstoned: a recovery looks
        // only at unfinished locks, so a quit or a crash in the middle of this clean-up must
        // leave one, whose recovery repeats the commit and the clean-up. Once the lock says
        // committed, nothing is left for anyone to clean.
        auto worktrees = args.worktrees;
        auto pending25 = blockingIgnoringErrors(
            self->blocking_, [worktrees, worktree = args.worktree, project = args.project] {
                worktrees->discardAfterTransfer(worktree, project);
            });
        co_await std::move(pending25);
        auto pending27 = blockingIgnoringErrors(self->blocking_, [package] { package->cleanup(); });
        co_await std::move(pending27);
        // A lock that could not be set to committed also ends as CommittedButUnconfirmed, although
        // the receiver has confirmed. run then leaves the lock alone, so a recovery can still pick
        // it up.
        try {
            auto pending24 = setState(self, SessionTransferState::committed, now);
            co_await std::move(pending24);
        } catch (...) {
            confirmed = false;
        }
        if (!confirmed) coordinatorFail(SessionTransferError::CommittedButUnconfirmed{});
        // The lock is cleared last. If it stays behind, its stored state is already committed.
        auto pending26 = blockingIgnoringErrors(self->blocking_,
                                                [store, transferID] { store->clearTransfer(transferID); });
        co_await std::move(pending26);
    }

    // Owns the whole life of a move: it takes the lock, awaits drive, stops the reply queue on
    // each way out and rethrows the failure to the caller.
    static asio::awaitable<void> run(Self self, Date now) {
        // Started before drive sends the offer, so that the queue is already running when the
        // first answer can come.
        self->replies_->start();
        const auto& args = self->args_;
        SessionTransferLock lock{args.package->transferID(),
                                 args.session.id,
                                 TransferDirection::outbound,
                                 args.destinationDeviceID,
                                 SessionTransferState::offering,
                                 now,
                                 now};
        auto store = args.store;
        bool conflict = false;
        std::exception_ptr beginFailure;
        // A failure in this step skips abandon. No offer has gone out yet, and on a conflict the
        // lock in the store belongs to another transfer, which abandon must not touch.
        try {
            auto pending28 = blocking(self->blocking_, [store, lock] { store->beginTransfer(lock); });
            co_await std::move(pending28);
        } catch (const SessionTransferConflict&) {
            conflict = true;
        } catch (...) {
            beginFailure = std::current_exception();
        }
        if (conflict || beginFailure) self->replies_->stop();
        if (conflict) coordinatorFail(SessionTransferError::AlreadyTransferring{args.session.id});
        if (beginFailure) std::rethrow_exception(beginFailure);

        // C++ does not allow co_await in a catch handler, so the handlers only record what
        // happened and abandon is awaited after them.
        std::exception_ptr failure;
        bool unconfirmed = false;
        try {
            auto pending29 = drive(self, now);
            co_await std::move(pending29);
        } catch (const SessionTransferError& error) {
            // Told apart by the case inside the error and not by its type, since rejects and
            // disconnects use the same SessionTransferError.
            unconfirmed =
                std::holds_alternative<SessionTransferError::CommittedButUnconfirmed>(error.which());
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        self->replies_->stop();
        if (!failure) co_return;
        // After an unconfirmed commit the receiver may own the session. Sending a cancel and
        // clearing the lock would contradict that and take away what a recovery starts from.
        if (!unconfirmed) {
            auto pending30 = abandon(self);
            co_await std::move(pending30);
        }
        std::rethrow_exception(failure);
    }

    // Everything a move that failed before its commit leaves: the receiver is told to drop its
    // staging (a retry then finds no branch in the way), the lock and the package go.
    static asio::awaitable<void> abandon(Self self) {
        const std::string transferID = self->args_.package->transferID();
        auto cancelMessage = ClientMsg::transferCancel(transferID);
        auto pending31 = send(self, std::move(cancelMessage));
        co_await std::move(pending31);
        // Copied out of args_ so that the lambdas below own what they use and do not reach into
        // the coordinator from another thread.
        auto store = self->args_.store;
        auto package = self->args_.package;
        auto pending32 = blockingIgnoringErrors(self->blocking_,
                                                [store, transferID] { store->clearTransfer(transferID); });
        co_await std::move(pending32);
        auto pending33 = blockingIgnoringErrors(self->blocking_, [package] { package->cleanup(); });
        co_await std::move(pending33);
    }

    static asio::awaitable<void> cancel(Self self) {
        auto pending34 = abandon(self);
        co_await std::move(pending34);
    }

    // Repeats the commit of a move that was marked as moved but not confirmed. There is no
    // coordinator at this point, so the caller passes in what is needed and the coroutine owns it
    // by value. It returns true only after the receiver has confirmed this very transfer; false
    // means the commit can be repeated at a later time.
    static asio::awaitable<bool>
    recover(asio::any_io_executor strand, asio::any_io_executor blockingExecutor, SessionTransferLock lock,
            std::optional<Session> session, std::optional<Project> project,
            std::shared_ptr<TransferChannel> channel, std::shared_ptr<SessionMetadataStore> store,
            std::shared_ptr<WorktreeManaging> worktrees, Date now, std::chrono::milliseconds timeout,
            std::optional<fs::path> packageDir) {
        // Without a channel nothing can be confirmed, so the lock and the package stay as they
        // are.
        if (!channel) co_return false;
        auto queue = std::make_shared<TransferReplyQueue>(strand, channel->replies());
        queue->start();
        auto commitMessage = ClientMsg::transferCommit(lock.transferID);
        try {
            auto pending35 = channel->send(std::move(commitMessage));
            co_await std::move(pending35);
        } catch (...) {
            queue->stop();
            co_return false;
        }
        // One deadline covers the whole wait, so replies that do not settle the matter cannot
        // prolong it. With a timeout of 10 s and such a reply after 4 s, the next wait lasts at
        // most 6 s.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool confirmed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left can turn negative between two replies, so it is raised to 0 and next
            // gets no negative timeout.
            auto pending36 = queue->next(std::max(left, std::chrono::milliseconds(0)));
            auto next = co_await std::move(pending36);
            if (next.outcome != TransferReplyQueue::Outcome::reply) break;
            const auto& value = next.reply->value;
            if (const auto* committed = std::get_if<TransferReply::Committed>(&value)) {
                // A confirmation of another transfer is passed over and the wait goes on, as it
                // does for other replies that are neither a reject nor a disconnect.
                if (committed->transferID != lock.transferID) continue;
                confirmed = true;
                break;
            }
            if (std::holds_alternative<TransferReject>(value) ||
                std::holds_alternative<TransferReply::Disconnected>(value))
                break;
        }
        queue->stop();
        // The worktree, the lock and the package folder are untouched up to here.
        if (!confirmed) co_return false;
        // The worktree can be described only if the session still has its path, branch and base.
        // Otherwise this step is left out and the lock is cleared all the same.
        if (session && project && session->worktreePath && session->branch && session->baseSHA) {
            Worktree worktree{session->id, *session->worktreePath, *session->branch, *session->baseSHA,
                              session->createdAt};
            auto pending37 =
                blockingIgnoringErrors(blockingExecutor, [worktrees, worktree, project = *project] {
                    worktrees->discardAfterTransfer(worktree, project);
                });
            co_await std::move(pending37);
        }
        // The state changes to committed before the lock is cleared, so a lock that outlives the
        // next step no longer looks unfinished.
        auto pending38 = blockingIgnoringErrors(blockingExecutor, [store, id = lock.transferID, now] {
            store->updateTransferState(id, SessionTransferState::committed, now);
        });
        co_await std::move(pending38);
        auto pending39 = blockingIgnoringErrors(blockingExecutor,
                                                [store, id = lock.transferID] { store->clearTransfer(id); });
        co_await std::move(pending39);
        if (packageDir) {
            auto pending40 = blockingIgnoringErrors(blockingExecutor, [dir = *packageDir] {
                std::error_code ignored;
                fs::remove_all(dir, ignored);
            });
            co_await std::move(pending40);
        }
        co_return true;
    }
};

// Makes one strand on the executor and hands it to the reply queue as well. The channel may be
// null here, in which case the queue gets no source of replies.
SessionTransferCoordinator::SessionTransferCoordinator(asio::any_io_executor executor,
                                                       asio::any_io_executor blockingExecutor,
                                                       Arguments arguments)
    : strand_(asio::make_strand(executor)), blocking_(std::move(blockingExecutor)),
      args_(std::move(arguments)), replies_(std::make_shared<TransferReplyQueue>(
                                       strand_, args_.channel ? args_.channel->replies() : nullptr)) {}

SessionTransferCoordinator::~SessionTransferCoordinator() = default;

std::shared_ptr<SessionTransferCoordinator>
SessionTransferCoordinator::create(asio::any_io_executor executor, asio::any_io_executor blockingExecutor,
                                   Arguments arguments) {
    // run and cancel call shared_from_this, which throws unless a shared_ptr owns the object, so a
    // coordinator has to be created this way and not on the stack.
    return std::make_shared<SessionTransferCoordinator>(std::move(executor), std::move(blockingExecutor),
                                                        std::move(arguments));
}

const std::string& SessionTransferCoordinator::transferID() const {
    return args_.package->transferID();
}

asio::awaitable<void> SessionTransferCoordinator::run(Date now) {
    // The shared pointer passed along keeps the coordinator alive until the coroutine has ended,
    // even if the caller drops its own.
    return onStrand(strand_, &Bodies::run, shared_from_this(), now);
}

asio::awaitable<void> SessionTransferCoordinator::cancel() {
    // Goes through the same strand as run, so it gets its turn only where run is suspended at a
    // co_await.
    return onStrand(strand_, &Bodies::cancel, shared_from_this());
}

asio::awaitable<bool> SessionTransferCoordinator::recoverTombstoned(
    asio::any_io_executor executor, asio::any_io_executor blockingExecutor, SessionTransferLock lock,
    std::optional<Session> session, std::optional<Project> project, std::shared_ptr<TransferChannel> channel,
    std::shared_ptr<SessionMetadataStore> store, std::shared_ptr<WorktreeManaging> worktrees, Date now,
    std::chrono::milliseconds timeout, std::optional<fs::path> packageDir) {
    // A recovery gets a strand of its own, which its reply queue shares, because no coordinator
    // exists whose strand it could use.
    auto strand = asio::make_strand(executor);
    return onStrand(strand, &Bodies::recover, asio::any_io_executor(strand), std::move(blockingExecutor),
                    std::move(lock), std::move(session), std::move(project), std::move(channel),
                    std::move(store), std::move(worktrees), now, timeout, std::move(packageDir));
}

} // namespace morvane
