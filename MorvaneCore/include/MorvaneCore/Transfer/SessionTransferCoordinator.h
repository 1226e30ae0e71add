#pragma once

// The sending side of one move of a chat to another computer: offer the staged package, learn
// from the acceptance what is still needed, stream the items in chunks under a window, wait for
// the receiver to be ready, mark the chat moved here, commit, and retire the local worktree.
// Every step is recorded as the chat's transfer lock, so a restart can tell how far it got.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transfer/TransferChannel.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class SessionMetadataStore;
class WorktreeManaging;
class TransferReplyQueue;

// One per move, never reused. Its state lives on its own strand; the metadata store, the
// worktree manager and the package's files are reached on the blocking-work executor.
class SessionTransferCoordinator : public std::enable_shared_from_this<SessionTransferCoordinator> {
public:
    struct Config {
        // Chunks that may be sent and not yet acknowledged; below 1 counts as 1.
        int window = 4;
        // The longest wait for each reply of the receiver: the acceptance, each acknowledgement,
        // readiness (the receiver builds the worktree before it answers the last chunk) and the
        // confirmation of the commit. A receiver that stays connected and silent for longer
        // ends the move as `disconnected` with `silentReceiverReason` (before the commit: the
        // chat stays here), or as `committedButUnconfirmed` after it.
        std::chrono::milliseconds acceptTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds chunkAckTimeout{std::chrono::seconds(180)};
        std::chrono::milliseconds readyTimeout{std::chrono::seconds(180)};
        std::chrono::milliseconds commitTimeout{std::chrono::seconds(60)};
    };

    // The reason of a move given up because the receiver stopped answering.
    static constexpr const char* silentReceiverReason = "the other computer stopped responding";
    // The reason when the reply stream ended without a word.
    static constexpr const char* closedReason = "closed";

    struct Arguments {
        Session session;
        Project project;
        Worktree worktree;
        std::string destinationDeviceID;
        std::shared_ptr<SessionDavevaCopy> package;
        std::shared_ptr<TransferChannel> channel;
        std::shared_ptr<SessionMetadataStore> store;
        std::shared_ptr<WorktreeManaging> worktrees;
        Config config;
    };

    // Nothing is sent until `run`. `executor` hosts the coordinator's strand and its timers.
    static std::shared_ptr<SessionTransferCoordinator> create(boost::asio::any_io_executor executor,
                                                              boost::asio::any_io_executor blockingExecutor,
                                                              Arguments arguments);

    // The whole move; `now` stamps every record it writes. Returns only when the receiver
    // confirmed the commit and it was recorded. Raises SessionTransferError (alreadyTransferring
    // before anything was sent; rejected, disconnected, unexpectedReply before the commit;
    // committedButUnconfirmed after it) or the store's, the worktree manager's or the file
    // system's error. On every failure before the commit the lock is cleared, the package
    // deleted and a cancel sent, so the receiver drops what it staged and a retry can start
    // afresh; after the commit the lock stays tombstoned and the package stays, for recovery.
    boost::asio::awaitable<void> run(Date now);

    // Gives the move up from the sending side: sends the cancel, clears the lock and deletes
    // the package. Does not stop a running `run`. Never raises.
    boost::asio::awaitable<void> cancel();

    const std::string& transferID() const;

    // Finishes a move whose lock is tombstoned: sends the commit again over `channel` (a fresh
    // channel to the lock's peer) and waits up to `timeout` for the receiver's confirmation of
    // that transfer (a confirmation of another transfer and other replies are skipped; a
    // reject, a disconnect or the end of the stream is a no). On a yes it discards the chat's
    // worktree (when the session and project are given and the session has its worktree path,
    // branch and base commit), marks the lock committed and clears it, ignoring failures of
    // these steps, and deletes the move's package folder `packageDir` when one is given (the
    // store passes "<staging root>/<transfer id>"); on a no nothing changes. Never raises.
    static boost::asio::awaitable<bool>
    recoverTombstoned(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor,
                      SessionTransferLock lock, std::optional<Session> session,
                      std::optional<Project> project, std::shared_ptr<TransferChannel> channel,
                      std::shared_ptr<SessionMetadataStore> store,
                      std::shared_ptr<WorktreeManaging> worktrees, Date now,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::optional<std::filesystem::path> packageDir = std::nullopt);

    SessionTransferCoordinator(boost::asio::any_io_executor executor,
                               boost::asio::any_io_executor blockingExecutor, Arguments arguments);
    ~SessionTransferCoordinator();

private:
    struct Bodies;
    boost::asio::any_io_executor strand_;
    boost::asio::any_io_executor blocking_;
    Arguments args_;
    std::shared_ptr<TransferReplyQueue> replies_;
};

} // namespace morvane
