#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Trunk/ShipRequest.h"
#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One line of the queue: the requests of one project that go into one branch. Branch names are
// compared as the record equality compares text, so two spellings of one name share a line.
struct TargetKey {
    ProjectID projectID;
    GitRef target;

    std::size_t hash() const;
};
BOOST_DESCRIBE_STRUCT(TargetKey, (), (projectID, target))

// One status change of one chat's request.
struct ShipUpdate {
    SessionID sessionID;
    ShipStatus status;
};
BOOST_DESCRIBE_STRUCT(ShipUpdate, (), (sessionID, status))

// Instantiated once, in MergeQueue.cpp.
extern template class EventChannel<ShipUpdate>;

} // namespace morvane

template <> struct std::hash<morvane::TargetKey> {
    std::size_t operator()(const morvane::TargetKey& key) const noexcept { return key.hash(); }
};

namespace morvane {

// Serialises the integrations of chats' work: one first-in-first-out line per (project, target
// branch), at most one integration running per line while other lines proceed, at most one
// live request per chat, and every status change published to every open update stream.
// Nothing of it outlives the process.
//
// The queue does not integrate anything itself: its integrator does, and reports the outcome
// as a final status (`merged`, `conflicted`, `failed` or `skipped`), which is published as it
// is. An actor: its operations hop onto its strand, where its state lives; the integrator is
// the only thing it waits for. Lives in a shared_ptr (a line's drain keeps it alive until the
// line runs dry).
class MergeQueue : public std::enable_shared_from_this<MergeQueue> {
public:
    // Performs one ship; may be called from any thread.
    using Integrator = std::function<boost::asio::awaitable<ShipStatus>(ShipRequest)>;
    using UpdateStream = EventStream<ShipUpdate>;

    // `executor` is the engine's, the strand is made from it. An empty integrator is none.
    explicit MergeQueue(boost::asio::any_io_executor executor, Integrator integrator = {});
    MergeQueue(const MergeQueue&) = delete;
    MergeQueue& operator=(const MergeQueue&) = delete;
    ~MergeQueue();

    // Serves the next request of every line; a request already handed to the old integrator
    // finishes there.
    boost::asio::awaitable<void> setIntegrator(Integrator integrator);
    // The updates published from now on, unbounded; the queue never ends the stream, and
    // dropping it unsubscribes.
    boost::asio::awaitable<std::unique_ptr<UpdateStream>> updates();
    // Accepts the request at the end of its line (publishing `queued` with the number of
    // requests ahead of it) and starts the line when it was idle. False, with nothing stored or
    // published, when the chat already has a live request, whatever its target.
    boost::asio::awaitable<bool> enqueue(ShipRequest request);
    // Whether the chat has a request queued or being integrated.
    boost::asio::awaitable<bool> isLive(SessionID session);

    static constexpr std::string_view noIntegratorMessage = "merge queue has no integrator attached";

private:
    struct StrandState {
        Integrator integrator;
        // Per line, the requests not yet finished, oldest first; while a line drains, its first
        // request is the one being integrated. A line with no request has no entry.
        std::unordered_map<TargetKey, std::deque<ShipRequest>> pending;
        // Lines with a drain running; every line in `pending` is here.
        std::unordered_set<TargetKey> draining;
        // Chats with a request in some line of `pending`.
        std::set<SessionID> liveSessions;
        // Every open update stream, by a fresh UUID.
        std::map<std::string, std::shared_ptr<EventChannel<ShipUpdate>>> subscribers;
    };

    static boost::asio::awaitable<void> setIntegratorOnStrand(std::shared_ptr<MergeQueue> self,
                                                              Integrator integrator);
    static boost::asio::awaitable<std::unique_ptr<UpdateStream>>
    updatesOnStrand(std::shared_ptr<MergeQueue> self);
    static boost::asio::awaitable<bool> enqueueOnStrand(std::shared_ptr<MergeQueue> self,
                                                        ShipRequest request);
    static boost::asio::awaitable<bool> isLiveOnStrand(std::shared_ptr<MergeQueue> self, SessionID session);
    // One line, request after request, until it runs dry.
    static boost::asio::awaitable<void> drain(std::shared_ptr<MergeQueue> self, TargetKey key);
    // The integrator's status for the request; a failure it raises instead is that request's
    // `failed` status, so that the line moves on.
    static boost::asio::awaitable<ShipStatus> integrate(Integrator integrator, ShipRequest request);

    // On the strand.
    void emit(const SessionID& session, const ShipStatus& status);
    StrandState& state();

    boost::asio::any_io_executor strand_;
    StrandState state_;
};

} // namespace morvane
