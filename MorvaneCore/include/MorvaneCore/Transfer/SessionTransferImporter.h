#pragma once

// The receiving end of chats moved here from another computer: it checks the offer, stages the
// incoming items in a private folder per transfer, verifies each item's digest, turns them into
// a worktree, a placed transcript and a prepared session, and on the commit hands the session
// to the metadata store and the application. After a restart it discards what was still
// arriving and lists what arrived completely, for the user to open or discard.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/TransferMessages.h"

namespace morvane {

class SessionMetadataStore;
class WorktreeManaging;
class TransferImportEnvironment;

// Its state lives on its own strand, made on the blocking-work executor: file, git and metadata
// store work runs inline there, so operations never run at once and interleave only where they
// wait for the environment (the application's closures). `executor` is kept for the idle
// deadlines' owner and may be the same executor.
class SessionTransferImporter : public std::enable_shared_from_this<SessionTransferImporter> {
public:
    struct Config {
        // The most data one chunk may carry; a larger chunk ends the transfer.
        std::int64_t maxChunkBytes = TransferItemDescriptor::chunkBytes;
        // The most bytes one transfer may stage, over all its items (announced or arriving).
        std::uint64_t maxStagedBytes = std::uint64_t(16) << 30;
        // Space that must stay free on the staging volume after a chunk is written.
        std::uint64_t minFreeBytes = std::uint64_t(256) << 20;
        // A transfer still receiving that hears nothing from its sender for this long is
        // abandoned (its folder, lock and anything staging made are removed).
        std::chrono::milliseconds stagingIdleTimeout{std::chrono::minutes(5)};
        // Free space of the volume holding a path; none: std::filesystem::space. For tests.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace;
        // When set, each chunk is written in two halves and this is called between them with the
        // item and the chunk's index, the first half flushed to the file. For tests that end the
        // process with a chunk half written.
        std::function<void(TransferItemKind, std::int64_t)> betweenChunkHalves;
    };

    // A transfer that arrived completely before a restart and waits for the user.
    struct RecoverableInboundTransfer {
        std::string transferID;
        Session session;
        std::string sourceDeviceID;
        friend bool operator==(const RecoverableInboundTransfer&,
                               const RecoverableInboundTransfer&) = default;
    };

    struct Arguments {
        std::shared_ptr<SessionMetadataStore> store;
        std::shared_ptr<WorktreeManaging> worktrees;
        std::shared_ptr<TransferImportEnvironment> environment;
        std::filesystem::path stagingRoot; // transferStagingRoot of the transcripts folder
        std::function<Date()> now;         // safe from any thread
        Config config;
    };

    static constexpr const char* stagedSessionFileName = "staged-session.json";

    static std::shared_ptr<SessionTransferImporter> create(boost::asio::any_io_executor executor,
                                                           boost::asio::any_io_executor blockingExecutor,
                                                           Arguments arguments);

    // Each answers the host messages to send back to the source, in order. A staging is bound
    // to the device whose offer created it: a chunk or commit from any other device is refused
    // without touching the staging, a cancel from it is ignored.
    //
    // One transferAccept, or one transferReject.
    boost::asio::awaitable<std::vector<HostMsg>> receiveOffer(TransferOffer offer, std::string fromDeviceID);
    // The acknowledgement, followed by transferReady when it completed the last item; or a
    // single transferReject; or the acknowledgement and a reject when staging failed.
    boost::asio::awaitable<std::vector<HostMsg>> receiveChunk(TransferChunk chunk, std::string fromDeviceID);
    // One transferCommitted (also for a commit repeated after activation) or one transferReject.
    boost::asio::awaitable<std::vector<HostMsg>> receiveCommit(std::string transferID,
                                                               std::string fromDeviceID);
    // Drops the transfer's staging, the worktree, branch and transcripts it made, and its lock.
    boost::asio::awaitable<void> receiveCancel(std::string transferID, std::string fromDeviceID);

    // After a restart: removes every inbound transfer still receiving (lock `staging`) with its
    // folder and whatever its staging had made, and staging folders of transfers activated
    // before a crash let them be removed. Never fails.
    boost::asio::awaitable<void> discardStaleInboundTransfers();
    // The inbound transfers staged completely (lock `ready`) with their prepared sessions, in
    // the store's lock order; a `ready` transfer whose session cannot be read is removed. Also
    // removes folders left by activated transfers. Never fails.
    boost::asio::awaitable<std::vector<RecoverableInboundTransfer>> recoverableInboundTransfers();
    // Activates a listed transfer (the session row stored, the lock `activated`, the
    // application told, the folder removed) and answers its session; none when nothing is
    // staged under that id. Raises the store's error, having changed nothing.
    boost::asio::awaitable<std::optional<Session>> activateRecoveredTransfer(std::string transferID);
    // Removes a transfer's staging folder and lock (the store removes its worktree and
    // transcript first). Never fails.
    boost::asio::awaitable<void> clearInboundStaging(std::string transferID);

    // The one rule for an identifier that becomes part of a path: 1 to 255 characters of
    // [A-Za-z0-9._-], not starting with "." or "-", without "..".
    static bool isSafePathComponent(std::string_view text);

    SessionTransferImporter(boost::asio::any_io_executor executor,
                            boost::asio::any_io_executor blockingExecutor, Arguments arguments);
    ~SessionTransferImporter();

private:
    friend struct AppStoreTransfersTestAccess;
    struct Staging;
    struct Bodies;
    boost::asio::any_io_executor strand_;
    boost::asio::any_io_executor blocking_;
    Arguments args_;
    std::map<std::string, std::shared_ptr<Staging>> staging_;
};

} // namespace morvane
