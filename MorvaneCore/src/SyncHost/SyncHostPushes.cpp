// Reaching paired phones that are not connected: push tokens, the reconnect nudge after a
// local-network drop, and the Live Activity a phone shows for this host.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

using SyncHostPushAlert = PushRelayClient::LiveActivityAlert;

// Returns a copy, not a reference into the table, so the value survives changes made to the table
// while a relay call is awaited.
std::optional<std::string> syncHostPushesEntry(const std::map<std::string, std::string>& table,
                                               const std::string& deviceID) {
    if (const auto found = table.find(deviceID); found != table.end()) return found->second;
    return std::nullopt;
}

// A relay call that nobody waits for: the relay client reports nothing, and a failure here must
// not end the host's strand work.
asio::awaitable<void> syncHostPushesDetached(asio::awaitable<void> call) {
    try {
        co_await std::move(call);
    } catch (const std::exception& error) {
        logError(LogCategory::mesh, std::string("push relay call failed: ") + error.what());
    }
}

// Returns without waiting for the call. The awaitable is moved into the spawned coroutine, which
// owns it until it ends, so the caller's own frame may be gone by then.
void syncHostPushesSpawn(const asio::any_io_executor& executor, asio::awaitable<void> call) {
    asio::co_spawn(executor, syncHostPushesDetached(std::move(call)), asio::detached);
}

// Alerts only when a count rises, and an approval outranks other input. From 1 approval and 2
// waiting, a change to 2 and 3 gives approval, to 1 and 3 gives input, and to 0 and 2 gives none.
// Without a previous snapshot both counts start at 0, so anything already pending raises an alert.
std::optional<SyncHostPushAlert> syncHostPushesAlert(const std::optional<LiveActivitySnapshot>& previous,
                                                     const LiveActivitySnapshot& current, bool connected) {
    // A phone in the user's hand needs no alert: it shows the change already.
    if (connected) return std::nullopt;
    const std::int64_t approvalsBefore = previous ? previous->approvalCount : 0;
    const std::int64_t waitingBefore = previous ? previous->needsYouCount : 0;
    if (current.approvalCount > approvalsBefore) return SyncHostPushAlert::approval;
    if (current.needsYouCount > waitingBefore) return SyncHostPushAlert::input;
    return std::nullopt;
}

} // namespace

// The strand-side halves of the public push calls, plus the two background coroutines. Bodies tied
// to a caller hold the host by shared_ptr, while nudgeAfterGrace and drain start from a weak_ptr
// so that waiting or queued work does not keep the host alive.
struct SyncHostPushBodies {
    static asio::awaitable<void> setTopic(std::shared_ptr<SyncHost> self, std::string deviceID,
                                          std::optional<std::string> topic) {
        // A missing or empty topic leaves the one learned earlier in place.
        if (topic && !topic->empty()) self->deviceTopics_[deviceID] = std::move(*topic);
        co_return;
    }

    static asio::awaitable<void> pushToken(std::shared_ptr<SyncHost> self, std::string deviceID,
                                           std::string token) {
        // Without a relay client there is nobody to tell, and an empty id or token could address
        // no phone. The token is only passed on here; the reconnect nudge reads its own from the
        // device store.
        if (!self->pushRelay_ || deviceID.empty() || token.empty()) co_return;
        auto topic = syncHostPushesEntry(self->deviceTopics_, deviceID);
        syncHostPushesSpawn(self->strand_, self->pushRelay_->registerToken(
                                               std::move(deviceID), std::move(token), std::move(topic)));
    }

    static asio::awaitable<void> liveActivity(std::shared_ptr<SyncHost> self, std::string deviceID,
                                              std::string token) {
        if (!self->pushRelay_ || deviceID.empty() || token.empty()) co_return;
        // Replaces any token the device had, so later updates go to the newest activity.
        self->liveActivityTokens_[deviceID] = std::move(token);
        // A new activity shows nothing yet: the next run pushes the current state to it at once.
        self->pushStarted_.erase(deviceID);
        self->heldDoneGlance_.erase(deviceID);
        // With no last snapshot the next run sees no previous state, so neither the equality test
        // nor the spacing can hold its push back. That is why lastLiveActivityPushAt_ can stay as
        // it is.
        self->lastLiveActivity_.erase(deviceID);
        self->scheduleLiveActivityPush();
    }

    // Keeps the token with which the relay can start an activity while the app is not running one.
    // The comparison with the known token must come before the store, or each token would look
    // unchanged.
    static asio::awaitable<void> pushToStart(std::shared_ptr<SyncHost> self, std::string deviceID,
                                             std::string token) {
        if (!self->pushRelay_ || deviceID.empty() || token.empty()) co_return;
        const auto known = self->pushToStartTokens_.find(deviceID);
        // A new token may start a new activity; the same one again must not start a second.
        if (known == self->pushToStartTokens_.end() || known->second != token)
            self->pushStarted_.erase(deviceID);
        self->pushToStartTokens_[deviceID] = std::move(token);
        self->scheduleLiveActivityPush();
    }

    static asio::awaitable<void> foreground(std::shared_ptr<SyncHost> self, std::string deviceID, bool flag) {
        if (deviceID.empty()) co_return;
        // Kept even while the device is disconnected, but a push run heeds it only for connected
        // devices.
        self->deviceForeground_[deviceID] = flag;
        // The user looked: the held done glance has served its purpose.
        if (flag && self->heldDoneGlance_.contains(deviceID)) self->endLiveActivityOnStrand(deviceID);
        self->scheduleLiveActivityPush();
    }

    static asio::awaitable<void> end(std::shared_ptr<SyncHost> self, std::string deviceID) {
        self->endLiveActivityOnStrand(deviceID);
        co_return;
    }

    static asio::awaitable<void> stillGone(std::shared_ptr<SyncHost> self, std::string deviceID,
                                           std::shared_ptr<PushRelayClient> pushRelay) {
        auto check = self->sendReconnectNudgeIfStillGone(std::move(deviceID), std::move(pushRelay));
        co_await std::move(check);
    }

    // Waits outside the strand and holds only a weak_ptr, so the host can be destroyed during the
    // grace period. The strand and the relay client are passed in for that reason. Afterwards it
    // hops onto the strand, because the check reads the host's tables.
    static asio::awaitable<void> nudgeAfterGrace(std::weak_ptr<SyncHost> weak,
                                                 SyncHost::Clock::duration grace, std::string deviceID,
                                                 std::shared_ptr<PushRelayClient> pushRelay,
                                                 asio::any_io_executor strand) {
        asio::steady_timer timer(co_await asio::this_coro::executor, grace);
        // An interrupted sleep counts as the time having passed.
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        auto self = weak.lock();
        if (!self) co_return;
        auto check = onStrand(strand, &SyncHostPushBodies::stillGone, std::move(self), std::move(deviceID),
                              std::move(pushRelay));
        co_await std::move(check);
    }

    // Runs on the host's strand while requests are pending; at most one at a time.
    static asio::awaitable<void> drain(std::weak_ptr<SyncHost> weak) {
        for (;;) {
            // Locked anew for each round: a host released between runs ends the loop, and one
            // found alive stays alive through the run.
            auto self = weak.lock();
            if (!self) co_return;
            // The test and the reset of the running flag have no wait between them. A request
            // therefore either is seen by this loop or finds the flag down and starts a new one;
            // none is lost.
            if (!self->liveActivityPushPending_) {
                self->liveActivityPushRunning_ = false;
                co_return;
            }
            // Cleared before the run, not after it, so a request made during one of the run's
            // waits leads to another run. Three requests during one run set the same flag and cost
            // one more run, not three.
            self->liveActivityPushPending_ = false;
            try {
                co_await self->performLiveActivityPush();
            } catch (const std::exception& error) {
                // One failed run (a bridge that threw) must not stop later ones.
                logError(LogCategory::mesh, std::string("live activity push run failed: ") + error.what());
            }
        }
    }
};

asio::awaitable<void> SyncHost::setPushTopic(std::string deviceID, std::optional<std::string> topic) {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPushBodies::setTopic, self, std::move(deviceID), std::move(topic));
    co_await std::move(work);
}

asio::awaitable<void> SyncHost::didReceivePushToken(std::string deviceID, std::string token) {
    auto self = shared_from_this();
    auto work =
        onStrand(strand_, &SyncHostPushBodies::pushToken, self, std::move(deviceID), std::move(token));
    co_await std::move(work);
}

asio::awaitable<void> SyncHost::registerLiveActivity(std::string deviceID, std::string token) {
    auto self = shared_from_this();
    auto work =
        onStrand(strand_, &SyncHostPushBodies::liveActivity, self, std::move(deviceID), std::move(token));
    co_await std::move(work);
}

asio::awaitable<void> SyncHost::registerPushToStartToken(std::string deviceID, std::string token) {
    auto self = shared_from_this();
    auto work =
        onStrand(strand_, &SyncHostPushBodies::pushToStart, self, std::move(deviceID), std::move(token));
    co_await std::move(work);
}

asio::awaitable<void> SyncHost::setDeviceForeground(std::string deviceID, bool foreground) {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPushBodies::foreground, self, std::move(deviceID), foreground);
    co_await std::move(work);
}

asio::awaitable<void> SyncHost::endLiveActivity(std::string deviceID) {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPushBodies::end, self, std::move(deviceID));
    co_await std::move(work);
}

// Forgets the device's activity and then tells the relay to end it without waiting for the answer.
// The id must not refer to a key inside liveActivityTokens_, as it is still used after that entry
// is erased.
void SyncHost::endLiveActivityOnStrand(const std::string& deviceID) {
    MORVANE_CHECK_ON_STRAND(strand_);
    // These marks go even when no token is known, so an activity that was started but never
    // reported its token no longer blocks a new start.
    pushStarted_.erase(deviceID);
    heldDoneGlance_.erase(deviceID);
    const auto found = liveActivityTokens_.find(deviceID);
    if (found == liveActivityTokens_.end()) return;
    std::string token = std::move(found->second);
    liveActivityTokens_.erase(found);
    lastLiveActivity_.erase(deviceID);
    lastLiveActivityPushAt_.erase(deviceID);
    // The tables are already clean here, whether or not a relay can be told.
    if (!pushRelay_) return;
    auto topic = syncHostPushesEntry(deviceTopics_, deviceID);
    syncHostPushesSpawn(
        strand_, pushRelay_->endLiveActivity(deviceID, std::move(token), std::move(topic), std::nullopt));
}

// Starts the delayed check for a phone that lost its local connection. Whether it is really gone
// is decided after the grace period, so a quick reconnect causes no push.
void SyncHost::nudgeReconnectAfterLANDrop(const std::string& deviceID) {
    MORVANE_CHECK_ON_STRAND(strand_);
    if (!pushRelay_ || deviceID.empty()) return;
    // Not kept and never cancelled: it lives for the grace period and one check.
    asio::co_spawn(strand_.get_inner_executor(),
                   SyncHostPushBodies::nudgeAfterGrace(weak_from_this(), durations_.reconnectNudgeGrace,
                                                       deviceID, pushRelay_, strand_),
                   asio::detached);
}

asio::awaitable<void> SyncHost::sendReconnectNudgeIfStillGone(std::string deviceID,
                                                              std::shared_ptr<PushRelayClient> pushRelay) {
    MORVANE_CHECK_ON_STRAND(strand_);
    // Back over any transport: nothing to nudge.
    if (handlersByDevice_.contains(deviceID)) co_return;
    // A push token in the stored record shows that the phone can be reached by push; a device that
    // was removed or never gave one is left alone.
    const auto record = store_->device(deviceID);
    if (!record || !record->pushToken || record->pushToken->empty()) co_return;
    auto call = pushRelay->reconnect(std::move(deviceID));
    co_await std::move(call);
}

// Asks for a push run and returns at once. The running flag keeps runs from overlapping, which
// matters because a run waits many times between reading and writing the tables.
void SyncHost::scheduleLiveActivityPush() {
    MORVANE_CHECK_ON_STRAND(strand_);
    liveActivityPushPending_ = true;
    if (liveActivityPushRunning_) return;
    liveActivityPushRunning_ = true;
    asio::co_spawn(strand_, SyncHostPushBodies::drain(weak_from_this()), asio::detached);
}

// One run in three steps: update or end the activities whose tokens are known, start activities on
// phones that allow it, then wake phones whose started activity has not reported a token. It must
// run on the strand, but other strand work can change the tables at each co_await.
asio::awaitable<void> SyncHost::performLiveActivityPush() {
    MORVANE_CHECK_ON_STRAND(strand_);
    if (!pushRelay_ || (liveActivityTokens_.empty() && pushToStartTokens_.empty())) co_return;
    // The relay client is kept for the whole run, as the tables may change at every wait.
    const std::shared_ptr<PushRelayClient> relay = pushRelay_;

    const std::vector<wire::SessionSummary> summaries = co_await bridge_->sessionSummaries();
    const std::optional<LiveActivitySnapshot> current = LiveActivitySnapshot::build(summaries);
    // At most one of current and done is set: the finished state is looked for only when there is
    // no current one to show.
    const std::optional<LiveActivitySnapshot> done =
        current ? std::nullopt : LiveActivitySnapshot::done(summaries);
    const std::set<std::string> connected = co_await connectedDeviceIDs();

    // A foreground flag left over from an earlier connection does not count once the device is
    // gone.
    const auto inForeground = [this, &connected](const std::string& deviceID) {
        if (!connected.contains(deviceID)) return false;
        // A connected device that never said otherwise is taken to be in use.
        const auto found = deviceForeground_.find(deviceID);
        return found == deviceForeground_.end() || found->second;
    };

    // A copy, because a token may be added or removed while a relay call is awaited, which could
    // invalidate an iterator into the live map.
    const std::map<std::string, std::string> activities = liveActivityTokens_;
    for (const auto& [deviceID, token] : activities) {
        auto topic = syncHostPushesEntry(deviceTopics_, deviceID);
        const auto now = std::chrono::system_clock::now();
        if (current) {
            // New activity replaces a held done glance, so the next finish can be shown again.
            heldDoneGlance_.erase(deviceID);
            std::optional<LiveActivitySnapshot> previous;
            if (const auto found = lastLiveActivity_.find(deviceID); found != lastLiveActivity_.end())
                previous = found->second;
            const bool sameAttention =
                previous && previous->attentionSignature() == current->attentionSignature();
            const auto pushedAt = lastLiveActivityPushAt_.find(deviceID);
            const bool spaced = pushedAt == lastLiveActivityPushAt_.end() ||
                                now - pushedAt->second >= durations_.liveActivitySpacing;
            // A changed attention signature, or no previous snapshot, goes out at once. With the
            // same signature an equal snapshot is never resent, and a changed one is skipped while
            // the last push is younger than the spacing. A skip leaves lastLiveActivity_ alone, so
            // a later run still compares with what was last pushed.
            if (sameAttention && (*previous == *current || !spaced)) continue;

            // Recorded before the wait: if the phone registers a new activity meanwhile, its
            // clearing of this entry stands and is not overwritten afterwards.
            lastLiveActivity_[deviceID] = *current;
            lastLiveActivityPushAt_[deviceID] = now;
            const auto alert = syncHostPushesAlert(previous, *current, connected.contains(deviceID));
            auto call = relay->updateLiveActivity(deviceID, token, std::move(topic), *current, alert);
            co_await std::move(call);
            continue;
        }
        if (done && !inForeground(deviceID)) {
            // The done state is pushed once and without an alert; later runs leave it standing.
            if (heldDoneGlance_.contains(deviceID)) continue;
            // Held until the user looks at the phone app.
            heldDoneGlance_.insert(deviceID);
            lastLiveActivity_[deviceID] = *done;
            lastLiveActivityPushAt_[deviceID] = now;
            auto call = relay->updateLiveActivity(deviceID, token, std::move(topic), *done, std::nullopt);
            co_await std::move(call);
            continue;
        }
        // Reached when there is nothing to show, or when work is done and the phone is in use. A
        // device with no recorded push is skipped, so a freshly registered token is kept for the
        // next piece of work instead of being ended unused.
        if (!lastLiveActivity_.contains(deviceID) && !heldDoneGlance_.contains(deviceID)) continue;
        lastLiveActivity_.erase(deviceID);
        lastLiveActivityPushAt_.erase(deviceID);
        heldDoneGlance_.erase(deviceID);
        liveActivityTokens_.erase(deviceID);
        pushStarted_.erase(deviceID);
        auto call = relay->endLiveActivity(deviceID, token, std::move(topic), std::nullopt);
        co_await std::move(call);
    }

    if (pushToStartTokens_.empty()) co_return;
    if (current) {
        const HostInfo host = co_await bridge_->hostInfo();
        const std::map<std::string, std::string> startTokens = pushToStartTokens_;
        for (const auto& [deviceID, startToken] : startTokens) {
            // Reads the live tables, not the copies, so a token that arrived during an earlier
            // wait prevents a second activity on that phone.
            if (liveActivityTokens_.contains(deviceID) || pushStarted_.contains(deviceID) ||
                inForeground(deviceID))
                continue;
            // Marked before the call so that later runs do not start another. The mark goes when
            // the activity's token arrives, the activity ends or a different start token is
            // registered.
            pushStarted_.insert(deviceID);
            lastLiveActivity_[deviceID] = *current;
            lastLiveActivityPushAt_[deviceID] = std::chrono::system_clock::now();
            auto topic = syncHostPushesEntry(deviceTopics_, deviceID);
            auto call =
                relay->startLiveActivity(deviceID, startToken, std::move(topic), host.hostName, *current);
            co_await std::move(call);
        }
    }

    // A started activity can be updated or ended only once the phone has told its token.
    const std::set<std::string> started = pushStarted_;
    for (const std::string& deviceID : started) {
        // Marks from earlier runs are included, so a phone is woken again on each run until it
        // reports its token or connects.
        if (liveActivityTokens_.contains(deviceID) || connected.contains(deviceID)) continue;
        auto call = relay->wakeForLiveActivityAdopt(deviceID);
        co_await std::move(call);
    }
}

} // namespace morvane
