// The draft being typed in a chat's composer, live on the user's other devices: this computer's
// own draft and those its connected devices report go out as state casts keyed by the chat, at
// most one per chat every quarter second and always with the newest text; the drafts other
// devices publish are shown while they keep coming. Every timer here is a task on the main
// thread that holds the service weakly and does nothing once it was cancelled.

#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../State/ServiceHold.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The name a connected device's draft carries when its pairing gave it none.
constexpr const char* unnamedTypingDevice = "another device";

// Converts seconds to whole nanoseconds: 0.25 becomes 250000000. Zero and negative values give 0,
// which callers rely on when a deadline has already passed; casting a negative double to an
// unsigned type would be undefined.
std::uint64_t composerNanos(double seconds) {
    return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * 1e9);
}

// An encoding failure becomes an empty result, so the callers drop that one publication instead of
// letting an exception leave a main-thread task.
std::optional<std::vector<std::uint8_t>> encodedTyping(const ComposerTypingState& state) {
    try {
        return CBOREncoder().encode(state);
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

// Both kinds of decoding error give an empty result, so one unreadable cast is skipped and the
// rest of its batch is still handled.
std::optional<ComposerTypingState> decodedTyping(const WireCast& cast) {
    try {
        return CBORDecoder().decode<ComposerTypingState>(cast.payload);
    } catch (const CBORParseError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

} // namespace

// The coroutines behind the timers. They take their arguments by value because they outlive the
// call that starts them, and they lock the weak hold only after waiting, so a pending timer does
// not keep the service alive.
struct ComposerTypingBodies {
    // The service as its timers hold it (see ServiceHold.h).
    using Weak = ServiceWeak<ComposerTyping>;

    // A task begins on a later turn of the main loop: started from the main thread it would
    // otherwise run up to its first wait inside the call that starts it, before that call has
    // kept its handle, and a change and its end in one turn would publish the change.
    static asio::awaitable<void> nextTurn() {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }

    // The clock is passed on its own so the wait needs no hold on the service. The handle is the
    // task's own; the code that replaces or ends a run cancels through the copy kept in the table.
    static asio::awaitable<void> publishAfter(Weak weak, std::shared_ptr<MonotonicClock> clock,
                                              std::uint64_t delayNanos, SessionID id, TaskHandle task) {
        co_await nextTurn();
        if (delayNanos > 0) co_await sleepFor(*clock, delayNanos);
        // Checked after the sleep, since the sleep is not given the handle and a cancel during it
        // is noticed here.
        if (task.isCancelled()) co_return;
        auto typing = weak.lock();
        if (!typing) co_return;
        co_await typing->flushComposerDraft(std::move(id));
    }

    // Takes no task handle: once a run has ended, its end is sent even if a new run starts before
    // this turn comes.
    static asio::awaitable<void> publishEnd(Weak weak, SessionID id, std::vector<std::uint8_t> payload) {
        co_await nextTurn();
        auto typing = weak.lock();
        if (!typing) co_return;
        co_await publish(*typing, id, std::move(payload), true);
    }

    // Ends the run when no newer text has replaced this timer within the idle timeout. The device
    // id goes along so that `endComposerTyping` ignores the call if the chat's run belongs to
    // another device by then.
    static asio::awaitable<void> idleStop(Weak weak, std::shared_ptr<MonotonicClock> clock, SessionID id,
                                          std::string deviceID, TaskHandle task) {
        co_await nextTurn();
        co_await sleepFor(*clock, composerNanos(ComposerTypingState::idleTimeout));
        if (task.isCancelled()) co_return;
        auto typing = weak.lock();
        if (!typing) co_return;
        typing->endComposerTyping(id, deviceID);
    }

    static asio::awaitable<void> remoteExpiry(Weak weak, std::shared_ptr<MonotonicClock> clock,
                                              std::uint64_t delayNanos, SessionID id, TaskHandle task) {
        co_await nextTurn();
        if (delayNanos > 0) co_await sleepFor(*clock, delayNanos);
        if (task.isCancelled()) co_return;
        auto typing = weak.lock();
        if (!typing) co_return;
        AppStoreState& state = typing->state_;
        // The entry is looked up afresh after the wait, because an end cast may have removed it
        // meanwhile.
        const auto entry = state.composerTypingBySession().find(id);
        if (entry == state.composerTypingBySession().end()) co_return;
        // A newer update moved the entry's time on: it stays.
        if (entry->second.isFresh(state.now()())) co_return;
        // The shown draft and this timer's own handle go together, so no handle remains for a chat
        // that shows nothing.
        state.modifyComposerTypingBySession([&](auto& all) { all.erase(id); });
        typing->table_.modifyComposerRemoteExpiryTasks([&](auto& all) { all.erase(id); });
    }

    // Sends one cast for the chat. An end carries a full payload as well as the `deleted` mark,
    // because `updateComposerTyping` reads the device id from it to decide whether the end
    // concerns the draft it shows.
    static asio::awaitable<void> publish(ComposerTyping& typing, const SessionID& id,
                                         std::vector<std::uint8_t> payload, bool deleted) {
        std::string channel(MeshCastChannel::composerTyping);
        std::string typeID(ComposerTypingState::typeID);
        std::optional<std::string> key = id.rawValue();
        CastToPublish cast{std::move(channel), std::move(typeID), std::move(key), std::move(payload),
                           deleted};
        co_await typing.state_.events().castToPublish(std::move(cast));
    }
};

using ComposerBodies = ComposerTypingBodies;

ComposerTyping::ComposerTyping(AppStoreState& state, Runners& runners, const RemoteAccess& remoteAccess)
    : state_(state), runners_(runners), remoteAccess_(remoteAccess), table_(state.mainExecutor()) {}

// ---------------------------------------------------------------------------------------------
// This computer's composer and its connected devices' reports

void ComposerTyping::composerDraftChanged(const SessionID& id, const std::string& text) {
    requireMainThread(*state_.mainExecutor(), "composerDraftChanged");
    const std::string self = runners_.localMeshHostID();
    // An emptied composer counts as the end of the run, so no draft with empty text is streamed.
    if (text.empty()) {
        endComposerTyping(id, self);
        return;
    }
    streamComposerText(id, text, self, remoteAccess_.syncHostName());
}

// Uses the same device id as `composerDraftChanged`; with any other, `endComposerTyping` would
// take the run for somebody else's and leave it.
void ComposerTyping::composerDraftEnded(const SessionID& id) {
    requireMainThread(*state_.mainExecutor(), "composerDraftEnded");
    endComposerTyping(id, runners_.localMeshHostID());
}

// Treats a connected device's report like local typing, with `from` as the author. An inactive
// report or an empty text ends that device's run, and has no effect when another device holds the
// chat.
asio::awaitable<void> ComposerTyping::receiveComposerTyping(WireComposerTyping typing, std::string from) {
    requireMainThread(*state_.mainExecutor(), "receiveComposerTyping");
    if (!typing.active || typing.text.empty()) {
        endComposerTyping(typing.sessionID, from);
        co_return;
    }
    std::string name = unnamedTypingDevice;
    // The first paired device with this id and a non-empty label gives the name; without one the
    // placeholder stays.
    for (const PairedDevice& device : remoteAccess_.pairedDevices())
        if (device.deviceID == from && !device.label.empty()) {
            name = device.label;
            break;
        }
    streamComposerText(typing.sessionID, typing.text, from, std::move(name));
}

// ---------------------------------------------------------------------------------------------
// Publishing a draft

void ComposerTyping::streamComposerText(const SessionID& id, std::string text, std::string deviceID,
                                        std::string deviceName) {
    // Another device takes the chat's run over: what it had not sent yet never goes out.
    if (const auto published = table_.composerPublishedDevice().find(id);
        published != table_.composerPublishedDevice().end() && published->second.deviceID != deviceID) {
        // The handle must be erased as well as cancelled: the `contains` check further down would
        // otherwise find it and schedule nothing for the new device. The last publish time is left
        // alone, so the new device still waits out the chat's interval.
        if (const auto pending = table_.composerPublishTasks().find(id);
            pending != table_.composerPublishTasks().end()) {
            pending->second.cancel();
            table_.modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
        }
        table_.modifyComposerPendingText([&](auto& all) { all.erase(id); });
    }
    // Rewritten on every change, because the flush reads the author and name from here at the
    // moment it sends.
    table_.modifyComposerPublishedDevice([&](auto& all) {
        all[id] = AppStoreState::PublishedDevice{deviceID, std::move(deviceName)};
    });
    // Replaces any text still waiting, so several changes within one interval go out as a single
    // cast with the last of them.
    table_.modifyComposerPendingText([&](auto& all) { all[id] = std::move(text); });
    // Must come before the early return below: typing has to postpone the idle end even while a
    // publication is already scheduled.
    scheduleComposerIdleStop(id, deviceID);

    // The scheduled publication takes the newest text when it runs.
    if (table_.composerPublishTasks().contains(id)) return;
    // What remains of the interval since the last publication. With 0.25 seconds between casts and
    // the last one 0.1 seconds ago, 0.15 is left; after 0.4 seconds the result is negative and
    // `composerNanos` makes it 0. A chat with no earlier publication in this run waits for nothing
    // but the next turn.
    double delay = ComposerTypingState::minPublishInterval;
    if (const auto last = table_.composerLastPublishAt().find(id);
        last != table_.composerLastPublishAt().end())
        delay -= state_.now()().secondsSince(last->second);
    else
        delay = 0;
    auto body = [weak = ComposerBodies::Weak{state_.weakState(), this}, clock = state_.sharedMonotonicClock(),
                 nanos = composerNanos(delay), id](TaskHandle task) {
        return ComposerBodies::publishAfter(weak, clock, nanos, id, std::move(task));
    };
    TaskHandle task = state_.startMainTask(std::move(body));
    // Stored after the start, which works because the body first yields a turn. Had the flush run
    // already, its erase would come before this insert, and the leftover handle would block
    // further publications for the chat.
    table_.modifyComposerPublishTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

// Sends the newest pending text of a chat. The task's handle is removed first, so text that
// arrives while the cast is being sent can schedule the next publication.
asio::awaitable<void> ComposerTyping::flushComposerDraft(SessionID id) {
    auto hold = state_.sharedState();
    table_.modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
    const auto pending = table_.composerPendingText().find(id);
    if (pending == table_.composerPendingText().end()) co_return;
    // Copied out because the next line erases the entry that `pending` points to.
    const std::string text = pending->second;
    table_.modifyComposerPendingText([&](auto& all) { all.erase(id); });
    const auto published = table_.composerPublishedDevice().find(id);
    if (published == table_.composerPublishedDevice().end()) co_return;
    // One reading of the clock serves as both the draft's own time and the start of the next
    // interval.
    const Date at = state_.now()();
    // Recorded before the wait: text arriving during the send is spaced from this moment, and an
    // end arriving then sees that something went out and publishes its own cast.
    table_.modifyComposerLastPublishAt([&](auto& all) { all[id] = at; });
    // The state's constructor keeps the draft within the length every device shows.
    const ComposerTypingState state(id, published->second.deviceID, published->second.deviceName, text, at);
    std::optional<std::vector<std::uint8_t>> payload = encodedTyping(state);
    if (!payload) co_return;
    co_await ComposerBodies::publish(*this, id, std::move(*payload), false);
}

// Clears the run from all five publishing tables, then tells the other devices if they could have
// seen it. A second call for the same run stops at the first check, because the device record is
// gone.
void ComposerTyping::endComposerTyping(const SessionID& id, const std::string& deviceID) {
    const auto published = table_.composerPublishedDevice().find(id);
    // A device ends only its own run.
    if (published == table_.composerPublishedDevice().end() || published->second.deviceID != deviceID) return;
    // A copy, since the record is erased below while the end cast still needs the device's id and
    // name.
    const AppStoreState::PublishedDevice device = published->second;
    if (const auto pending = table_.composerPublishTasks().find(id);
        pending != table_.composerPublishTasks().end()) {
        pending->second.cancel();
        table_.modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
    }
    table_.modifyComposerPendingText([&](auto& all) { all.erase(id); });
    // When the call comes from `idleStop` this cancels the very task that is running, which is
    // harmless because it has already passed its cancellation check.
    if (const auto idle = table_.composerIdleTasks().find(id); idle != table_.composerIdleTasks().end()) {
        idle->second.cancel();
        table_.modifyComposerIdleTasks([&](auto& all) { all.erase(id); });
    }
    table_.modifyComposerPublishedDevice([&](auto& all) { all.erase(id); });
    // Has to be read before the next line erases it. Erasing it lets the chat's next run publish
    // without waiting.
    const bool wentOut = table_.composerLastPublishAt().contains(id);
    table_.modifyComposerLastPublishAt([&](auto& all) { all.erase(id); });
    // Nothing of this run reached anybody: there is nothing to end there.
    if (!wentOut) return;

    // The empty text leaves no draft in the end cast, while the device id tells receivers whose
    // run is over.
    const ComposerTypingState end(id, device.deviceID, device.deviceName, "", state_.now()());
    std::optional<std::vector<std::uint8_t>> payload = encodedTyping(end);
    if (!payload) return;
    // The handle is not kept, so later changes to the chat cannot cancel the end.
    state_.startMainTask([weak = ComposerBodies::Weak{state_.weakState(), this}, id,
                          payload = std::move(*payload)](TaskHandle) {
        return ComposerBodies::publishEnd(weak, id, payload);
    });
}

// Restarts the idle timeout, which therefore counts from the latest text. A replaced timer still
// sleeps out its time and then returns at its cancellation check.
void ComposerTyping::scheduleComposerIdleStop(const SessionID& id, const std::string& deviceID) {
    if (const auto running = table_.composerIdleTasks().find(id); running != table_.composerIdleTasks().end())
        running->second.cancel();
    auto body = [weak = ComposerBodies::Weak{state_.weakState(), this}, clock = state_.sharedMonotonicClock(),
                 id, deviceID](TaskHandle task) {
        return ComposerBodies::idleStop(weak, clock, id, deviceID, std::move(task));
    };
    TaskHandle task = state_.startMainTask(std::move(body));
    table_.modifyComposerIdleTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

// ---------------------------------------------------------------------------------------------
// Other devices' drafts

void ComposerTyping::updateComposerTyping(const std::vector<WireCast>& casts) {
    // Looked up at most once per batch, and only when a live draft needs the comparison.
    std::optional<std::string> self;
    for (const WireCast& cast : casts) {
        // Both the channel and the type must match before the payload is decoded as a typing
        // state.
        if (cast.channel != MeshCastChannel::composerTyping || cast.typeID != ComposerTypingState::typeID)
            continue;
        std::optional<ComposerTypingState> state = decodedTyping(cast);
        if (!state) continue;
        const SessionID id = state->sessionID;
        // Ends are handled before the freshness test, so one that arrives late still removes the
        // draft it belongs to.
        if (cast.deleted) {
            const auto shown = state_.composerTypingBySession().find(id);
            // An end from another device leaves the one shown alone.
            if (shown == state_.composerTypingBySession().end() || shown->second.deviceID != state->deviceID)
                continue;
            state_.modifyComposerTypingBySession([&](auto& all) { all.erase(id); });
            // Without this the old timer would stay behind and wake for a draft that is no longer
            // shown.
            if (const auto expiry = table_.composerRemoteExpiryTasks().find(id);
                expiry != table_.composerRemoteExpiryTasks().end()) {
                expiry->second.cancel();
                table_.modifyComposerRemoteExpiryTasks([&](auto& all) { all.erase(id); });
            }
            continue;
        }
        // This computer's own drafts come back through its own publication.
        if (!self) self = runners_.localMeshHostID();
        if (state->deviceID == *self) continue;
        // A draft that is already stale on arrival is not shown, and it leaves what is shown
        // untouched.
        if (!state->isFresh(state_.now()())) continue;
        // Taken before `*state` is moved into the table on the next line.
        const Date at = state->at;
        state_.modifyComposerTypingBySession([&](auto& all) { all.insert_or_assign(id, std::move(*state)); });
        scheduleComposerRemoteExpiry(id, at);
    }
}

// Counts from the time the draft was published, not from its arrival: a cast that took 2 seconds
// to arrive is shown for 2 seconds less than the stale timeout. Each newer draft cancels the
// previous timer, so a chat has one live expiry.
void ComposerTyping::scheduleComposerRemoteExpiry(const SessionID& id, Date publishedAt) {
    if (const auto running = table_.composerRemoteExpiryTasks().find(id);
        running != table_.composerRemoteExpiryTasks().end())
        running->second.cancel();
    const double delay = ComposerTypingState::staleTimeout - state_.now()().secondsSince(publishedAt);
    auto body = [weak = ComposerBodies::Weak{state_.weakState(), this}, clock = state_.sharedMonotonicClock(),
                 nanos = composerNanos(delay), id](TaskHandle task) {
        return ComposerBodies::remoteExpiry(weak, clock, nanos, id, std::move(task));
    };
    TaskHandle task = state_.startMainTask(std::move(body));
    table_.modifyComposerRemoteExpiryTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

} // namespace morvane
