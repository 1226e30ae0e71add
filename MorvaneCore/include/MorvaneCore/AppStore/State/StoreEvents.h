#pragma once

// The events a domain of the store raises for what only a domain above it, or the store itself, can
// do: the domain emits them on the main thread and whoever composes the domains subscribes, so that a
// domain never calls up into the one that owns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One kind of event: each emission reaches the subscribers at once, in the order they subscribed,
// on the main thread. Subscribers are made with the store and live as long as it does.
template <class... Args> class StoreEvent {
public:
    using Handler = std::function<void(Args...)>;
    StoreEvent(const std::shared_ptr<MainExecutor>& main, std::string_view name) : main_(main), name_(name) {}
    StoreEvent(const StoreEvent&) = delete;
    StoreEvent& operator=(const StoreEvent&) = delete;

    void subscribe(Handler handler) { handlers_.push_back(std::move(handler)); }
    // Nothing happens while nobody subscribed.
    void operator()(Args... args) const {
        requireMainThread(*main_, name_);
        for (std::size_t i = 0; i < handlers_.size(); ++i) {
            if (i + 1 == handlers_.size())
                handlers_[i](std::move(args)...);
            else
                handlers_[i](args...);
        }
    }

private:
    // The state's own, which it checks is there before any event is emitted.
    const std::shared_ptr<MainExecutor>& main_;
    std::string_view name_;
    std::vector<Handler> handlers_;
};

// An event whose subscribers the emitter awaits, for work the emitter must see finished (or failed:
// a subscriber's exception reaches the emitter) before it goes on.
template <class... Args> class AwaitedStoreEvent {
public:
    using Handler = std::function<boost::asio::awaitable<void>(Args...)>;
    AwaitedStoreEvent(const std::shared_ptr<MainExecutor>& main, std::string_view name)
        : main_(main), name_(name) {}
    AwaitedStoreEvent(const AwaitedStoreEvent&) = delete;
    AwaitedStoreEvent& operator=(const AwaitedStoreEvent&) = delete;

    void subscribe(Handler handler) { handlers_.push_back(std::move(handler)); }
    boost::asio::awaitable<void> operator()(Args... args) const {
        requireMainThread(*main_, name_);
        for (std::size_t i = 0; i < handlers_.size(); ++i) {
            if (i + 1 == handlers_.size())
                co_await handlers_[i](std::move(args)...);
            else
                co_await handlers_[i](args...);
        }
    }

private:
    // The state's own, which it checks is there before any event is emitted.
    const std::shared_ptr<MainExecutor>& main_;
    std::string_view name_;
    std::vector<Handler> handlers_;
};

// A cast this computer publishes on one of the mesh's channels: the payload under `typeID` and
// `key`, or the key's deletion.
struct CastToPublish {
    std::string channel;
    std::string typeID;
    std::optional<std::string> key;
    std::vector<std::uint8_t> payload;
    bool deleted = false;
};

// One moment of a chat's activity feed: what happened, with its detail, and the other computer
// it happened with when there is one.
struct FeedMoment {
    FeedEvent::Kind kind;
    Session session;
    std::optional<std::string> detail;
    std::optional<std::string> counterpartHostID;
    std::optional<std::string> counterpartHostName;
};

struct StoreEvents {
    explicit StoreEvents(const std::shared_ptr<MainExecutor>& main)
        : chatMade(main, "chatMade"), rowChanged(main, "rowChanged"), broadcast(main, "broadcast"),
          castToPublish(main, "castToPublish"), feedMoment(main, "feedMoment"),
          conflictArbitrationOn(main, "conflictArbitrationOn"),
          unshippedTurnFound(main, "unshippedTurnFound"), agentMerged(main, "agentMerged"),
          sandboxesReleased(main, "sandboxesReleased"), chatToMove(main, "chatToMove"),
          peerLinksReconciled(main, "peerLinksReconciled"), peerClientEnding(main, "peerClientEnding"),
          keyHolderRemoved(main, "keyHolderRemoved") {}

    // A chat was made here, new or brought back, and its controller installed.
    StoreEvent<SessionID> chatMade;
    // A chat's row changed: it goes into `summaries` in place of the old one, and its cue sounds.
    StoreEvent<SessionSummary> rowChanged;

    // Broadcast this to the connected devices.
    StoreEvent<HostBroadcast> broadcast;
    // A cast to publish to the mesh; the emitter goes on once it is published.
    AwaitedStoreEvent<CastToPublish> castToPublish;
    // A moment for the activity feed.
    StoreEvent<FeedMoment> feedMoment;

    // The approval servers' edits and reports reach the store from now on: the merge queue may
    // start; the emitter goes on once it has.
    AwaitedStoreEvent<> conflictArbitrationOn;
    // A chat's turn finished and was not shipped: it is shipped now if it should be.
    AwaitedStoreEvent<SessionID> unshippedTurnFound;
    // A chat's agent merged: the chat may have shipped all it had.
    AwaitedStoreEvent<SessionID> agentMerged;
    // Chats let go of their sandboxes: a shared control container nobody uses any more goes.
    AwaitedStoreEvent<> sandboxesReleased;
    // A local chat is to move to the computer named by its host identifier; the emitter sees the
    // move's failure.
    AwaitedStoreEvent<SessionID, std::string> chatToMove;
    // The paired computers and the links to them were reconciled: work that waited for a peer
    // may find one now.
    AwaitedStoreEvent<> peerLinksReconciled;
    // The peer client is stopping: nothing may pull through it any more.
    StoreEvent<> peerClientEnding;
    // A device that may hold the project keys left the mesh: every project seals with a new key
    // from then on.
    AwaitedStoreEvent<> keyHolderRemoved;
};

} // namespace morvane
