#pragma once

// Keeps the mirrors of other machines' transcripts in step with the chats their owners list.
// Each pass decides per chat: nothing, fetch the missing tail, heal (drop the mirror and fetch it
// again in full after the owner reverted the chat), or drop the mirror of an archived chat.
// Fetches and heals run in the background, a few at a time and one per chat; each asks the
// peers that may hold the transcript one after another, the owner first, and writes into the
// mirror store only once a peer has delivered a complete answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class TranscriptMirrorStore;

// An actor: its operations hop onto its strand, and the tasks it starts hold it until they end.
// Mirror-store calls (blocking, file work) run on the executor beside the strand, so a task
// writing a long transcript never holds up a pass or `isFetching`.
class TranscriptSyncCoordinator : public std::enable_shared_from_this<TranscriptSyncCoordinator> {
public:
    // A chat as one connected peer lists it.
    struct SessionRef {
        SessionID sessionID;
        std::uint64_t lastSeq = 0;                // the chat's last event at its owner
        std::optional<std::uint64_t> revertEpoch; // absent when the owner reports none
        bool archived = false;
        std::string ownerDeviceID; // the peer that owns and lists the chat
    };

    using TranscriptFetchStreamPtr = std::unique_ptr<PeerClient::TranscriptFetchStream>;
    // Asks the peer `holderDeviceID` for the session's events after `afterSeq`. A null stream
    // counts as one that ended at once.
    using Fetch = std::function<boost::asio::awaitable<TranscriptFetchStreamPtr>(
        SessionID sessionID, std::uint64_t afterSeq, std::string holderDeviceID)>;

    static std::shared_ptr<TranscriptSyncCoordinator>
    create(boost::asio::any_io_executor executor, std::shared_ptr<TranscriptMirrorStore> mirrorStore,
           int maxConcurrent, Fetch fetch);

    TranscriptSyncCoordinator(const TranscriptSyncCoordinator&) = delete;
    TranscriptSyncCoordinator& operator=(const TranscriptSyncCoordinator&) = delete;

    // Decides for every session, in the given order (earlier ones get free slots first), and
    // starts the tasks it needs; returns without waiting for them. `candidates` are the peers
    // that may be asked for a transcript, in the order to ask them after the owner.
    boost::asio::awaitable<void> sync(std::vector<SessionRef> sessions, std::vector<std::string> candidates);

    // Whether a fetch or heal task for the session is running.
    boost::asio::awaitable<bool> isFetching(SessionID sessionID);

private:
    TranscriptSyncCoordinator(boost::asio::any_io_executor executor,
                              std::shared_ptr<TranscriptMirrorStore> mirrorStore, int maxConcurrent,
                              Fetch fetch);

    enum class Action { none, fetch, heal };

    static boost::asio::awaitable<void> syncOnStrand(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                     std::vector<SessionRef> sessions,
                                                     std::vector<std::string> candidates);
    static boost::asio::awaitable<bool> isFetchingOnStrand(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                           SessionID sessionID);
    static boost::asio::awaitable<void> runFetch(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                 SessionRef ref, std::uint64_t held,
                                                 std::vector<std::string> holders);
    static boost::asio::awaitable<void> runHeal(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                SessionRef ref, std::vector<std::string> holders);
    static boost::asio::awaitable<bool> attempt(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                const SessionRef& ref, std::uint64_t held,
                                                std::string holder);
    static std::vector<std::string> orderedCandidates(const SessionRef& ref,
                                                      const std::vector<std::string>& candidates);

    // On the strand: takes a slot and marks the session, unless a slot or the session was
    // taken while the pass waited for the mirror store.
    bool claim(const SessionID& sessionID);
    void release(const SessionID& sessionID);

    boost::asio::any_io_executor executor_; // where mirror-store calls block
    boost::asio::any_io_executor strand_;

    const std::shared_ptr<TranscriptMirrorStore> mirrorStore_;
    const Fetch fetch_;
    const int maxConcurrent_;

    // Touched only on the strand, through `state()`, which checks it.
    struct StrandState {
        std::unordered_set<SessionID> inFlight;
        int activeCount = 0;
        // The owner's epoch at the last heal started for a reference that carried one.
        std::unordered_map<SessionID, std::uint64_t> attemptedHealEpochs;
    };
    StrandState& state();
    StrandState state_;
};

} // namespace morvane
