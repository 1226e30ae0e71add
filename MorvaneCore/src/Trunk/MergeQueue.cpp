/*
 * Lines up ship requests by project and target and hands each line to a replaceable integrator one
 * request at a time, while lines for different targets advance side by side. The public coroutines
 * hop to the queue's strand and run their OnStrand counterpart there, which is what guards the
 * shared state instead of a mutex. An accepted request starts a drain coroutine for its line
 * unless one is already running. The drain reports each step through emit, which passes it to the
 * subscribers present at that moment.
 */
#include "MorvaneCore/Trunk/MergeQueue.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

template class EventChannel<ShipUpdate>;

namespace asio = boost::asio;

std::size_t TargetKey::hash() const {
    const std::size_t project = std::hash<ProjectID>{}(projectID);
    // The shifts and the added constant keep the mix lopsided; a plain XOR would give 0 whenever
    // both hashes are equal.
    return project ^ (target.hash() + 0x9e3779b97f4a7c15ULL + (project << 6) + (project >> 2));
}

// The integrator may be empty: requests are still accepted then, and the drain reports them as
// failed.
MergeQueue::MergeQueue(asio::any_io_executor executor, Integrator integrator) {
    if (!executor) throw std::invalid_argument("MergeQueue needs an executor");
    strand_ = asio::make_strand(executor);
    state_.integrator = std::move(integrator);
}

MergeQueue::~MergeQueue() = default;

// Coroutines reach the state through this check rather than through state_ directly. A reference
// taken from it is good only while the code stays on the strand.
MergeQueue::StrandState& MergeQueue::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return state_;
}

asio::awaitable<void> MergeQueue::setIntegrator(Integrator integrator) {
    // The queue must be owned by a shared_ptr. The reference passed along keeps it alive until the
    // work on the strand is done.
    co_await onStrand(strand_, &setIntegratorOnStrand, shared_from_this(), std::move(integrator));
}

asio::awaitable<void> MergeQueue::setIntegratorOnStrand(std::shared_ptr<MergeQueue> self,
                                                        Integrator integrator) {
    self->state().integrator = std::move(integrator);
    co_return;
}

asio::awaitable<std::unique_ptr<MergeQueue::UpdateStream>> MergeQueue::updates() {
    co_return co_await onStrand(strand_, &updatesOnStrand, shared_from_this());
}

asio::awaitable<std::unique_ptr<MergeQueue::UpdateStream>>
MergeQueue::updatesOnStrand(std::shared_ptr<MergeQueue> self) {
    auto channel = std::make_shared<EventChannel<ShipUpdate>>();
    const std::string id = makeUUIDString();
    self->state().subscribers.emplace(id, channel);
    std::unique_ptr<UpdateStream> reader = EventChannel<ShipUpdate>::reader(channel);
    // The reader may be dropped on any thread, also after the queue is gone.
    channel->onReaderGone([strand = self->strand_, weak = std::weak_ptr<MergeQueue>(self), id] {
        // Erasing needs the strand, so the callback only posts. The weak pointer keeps a forgotten
        // reader from prolonging the queue's life.
        asio::post(strand, [weak, id] {
            if (std::shared_ptr<MergeQueue> queue = weak.lock()) queue->state().subscribers.erase(id);
        });
    });
    co_return reader;
}

asio::awaitable<bool> MergeQueue::enqueue(ShipRequest request) {
    co_return co_await onStrand(strand_, &enqueueOnStrand, shared_from_this(), std::move(request));
}

asio::awaitable<bool> MergeQueue::enqueueOnStrand(std::shared_ptr<MergeQueue> self, ShipRequest request) {
    StrandState& st = self->state();
    // A session counts once across all targets: while it waits or merges, a second request is
    // refused without an update, even for another target.
    if (st.liveSessions.contains(request.sessionID)) co_return false;
    st.liveSessions.insert(request.sessionID);
    TargetKey key{request.projectID, request.target};
    std::deque<ShipRequest>& line = st.pending[key];
    line.push_back(request);
    // The position is the number of requests ahead, including the one being merged, which stays at
    // the front of its line. The first request gets 0, the next one 1.
    self->emit(request.sessionID, ShipStatus::queued(static_cast<std::int64_t>(line.size()) - 1));
    if (!st.draining.contains(key)) {
        // Marked before the spawn and with no suspension since the check, so a line cannot get two
        // drains that would both take its front request.
        st.draining.insert(key);
        asio::co_spawn(self->strand_, drain(self, std::move(key)), asio::detached);
    }
    co_return true;
}

asio::awaitable<bool> MergeQueue::isLive(SessionID session) {
    co_return co_await onStrand(strand_, &isLiveOnStrand, shared_from_this(), std::move(session));
}

asio::awaitable<bool> MergeQueue::isLiveOnStrand(std::shared_ptr<MergeQueue> self, SessionID session) {
    co_return self->state().liveSessions.contains(session);
}

asio::awaitable<void> MergeQueue::drain(std::shared_ptr<MergeQueue> self, TargetKey key) {
    for (;;) {
        StrandState& st = self->state();
        auto line = st.pending.find(key);
        if (line == st.pending.end() || line->second.empty()) break;
        // A copy, because the session is still needed after pop_front has destroyed the original.
        const ShipRequest request = line->second.front();
        self->emit(request.sessionID, ShipStatus::merging());

        // Read afresh for every request, so that a new integrator serves the next one.
        Integrator integrator = st.integrator;
        ShipStatus status = ShipStatus::failed(std::string(noIntegratorMessage));
        if (integrator) {
            auto integration = integrate(std::move(integrator), request);
            status = co_await std::move(integration);
        }

        // From here to the update nothing suspends: a subscriber that enqueues the chat again
        // on its final update finds it no longer live.
        StrandState& after = self->state();
        // Looked up again, because enqueue calls may have changed the map during the wait.
        auto current = after.pending.find(key);
        if (current != after.pending.end()) {
            current->second.pop_front();
            if (current->second.empty()) after.pending.erase(current);
        }
        after.liveSessions.erase(request.sessionID);
        self->emit(request.sessionID, status);
    }
    // Nothing suspends between finding the line empty and this erase. A later enqueue therefore
    // finds no mark and starts a new drain, instead of relying on one that is about to end.
    self->state().draining.erase(key);
}

// Turns whatever the integrator throws into a failed status. An exception escaping into drain
// would leave the session live and the line marked as draining for good.
asio::awaitable<ShipStatus> MergeQueue::integrate(Integrator integrator, ShipRequest request) {
    // Taken before the request is moved away, since the log line below needs it.
    const SessionID session = request.sessionID;
    try {
        auto shipping = integrator(std::move(request));
        ShipStatus status = co_await std::move(shipping);
        co_return status;
    } catch (...) {
        const std::string message = describe(std::current_exception());
        logError(LogCategory::locks, "LOCKTRACE mergequeue integrator-raised session=" + session.rawValue() +
                                         " error=" + message);
        co_return ShipStatus::failed(message);
    }
}

void MergeQueue::emit(const SessionID& session, const ShipStatus& status) {
    for (const auto& [id, channel] : state().subscribers)
        channel->yield(ShipUpdate{session, status});
}

} // namespace morvane
