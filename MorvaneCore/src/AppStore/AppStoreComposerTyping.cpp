// The draft being typed in a chat's composer, live on the user's other devices: this computer's
// own draft and those its connected devices report go out as state casts keyed by the chat, at
// most one per chat every quarter second and always with the newest text; the drafts other
// devices publish are shown while they keep coming. Every timer here is a task on the main
// thread that holds the store weakly and does nothing once it was cancelled.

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

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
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

std::uint64_t composerNanos(double seconds) {
    return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * 1e9);
}

std::optional<std::vector<std::uint8_t>> encodedTyping(const ComposerTypingState& state) {
    try {
        return CBOREncoder().encode(state);
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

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

struct AppStoreComposerTypingBodies {
    using Weak = std::weak_ptr<AppStore>;

    // A task begins on a later turn of the main loop: started from the main thread it would
    // otherwise run up to its first wait inside the call that starts it, before that call has
    // kept its handle, and a change and its end in one turn would publish the change.
    static asio::awaitable<void> nextTurn() {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }

    static asio::awaitable<void> publishAfter(Weak weak, std::shared_ptr<MonotonicClock> clock,
                                              std::uint64_t delayNanos, SessionID id, TaskHandle task) {
        co_await nextTurn();
        if (delayNanos > 0) co_await sleepFor(*clock, delayNanos);
        if (task.isCancelled()) co_return;
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->flushComposerDraft(std::move(id));
    }

    static asio::awaitable<void> publishEnd(Weak weak, SessionID id, std::vector<std::uint8_t> payload) {
        co_await nextTurn();
        auto store = weak.lock();
        if (!store) co_return;
        co_await publish(*store, id, std::move(payload), true);
    }

    static asio::awaitable<void> idleStop(Weak weak, std::shared_ptr<MonotonicClock> clock, SessionID id,
                                          std::string deviceID, TaskHandle task) {
        co_await nextTurn();
        co_await sleepFor(*clock, composerNanos(ComposerTypingState::idleTimeout));
        if (task.isCancelled()) co_return;
        auto store = weak.lock();
        if (!store) co_return;
        store->endComposerTyping(id, deviceID);
    }

    static asio::awaitable<void> remoteExpiry(Weak weak, std::shared_ptr<MonotonicClock> clock,
                                              std::uint64_t delayNanos, SessionID id, TaskHandle task) {
        co_await nextTurn();
        if (delayNanos > 0) co_await sleepFor(*clock, delayNanos);
        if (task.isCancelled()) co_return;
        auto store = weak.lock();
        if (!store) co_return;
        const auto entry = store->composerTypingBySession().find(id);
        if (entry == store->composerTypingBySession().end()) co_return;
        // A newer update moved the entry's time on: it stays.
        if (entry->second.isFresh(store->now()())) co_return;
        store->modifyComposerTypingBySession([&](auto& all) { all.erase(id); });
        store->modifyComposerRemoteExpiryTasks([&](auto& all) { all.erase(id); });
    }

    static asio::awaitable<void> publish(AppStore& store, const SessionID& id,
                                         std::vector<std::uint8_t> payload, bool deleted) {
        std::string channel(MeshCastChannel::composerTyping);
        std::string typeID(ComposerTypingState::typeID);
        std::optional<std::string> key = id.rawValue();
        co_await store.publishCast(std::move(channel), std::move(typeID), std::move(key), std::move(payload),
                                   deleted);
    }
};

using ComposerBodies = AppStoreComposerTypingBodies;

// ---------------------------------------------------------------------------------------------
// This computer's composer and its connected devices' reports

void AppStore::composerDraftChanged(const SessionID& id, const std::string& text) {
    requireMainThread(*mainExecutor(), "composerDraftChanged");
    const std::string self = runners_->localMeshHostID();
    if (text.empty()) {
        endComposerTyping(id, self);
        return;
    }
    streamComposerText(id, text, self, syncHostName());
}

void AppStore::composerDraftEnded(const SessionID& id) {
    requireMainThread(*mainExecutor(), "composerDraftEnded");
    endComposerTyping(id, runners_->localMeshHostID());
}

asio::awaitable<void> AppStore::receiveComposerTyping(WireComposerTyping typing, std::string from) {
    requireMainThread(*mainExecutor(), "receiveComposerTyping");
    if (!typing.active || typing.text.empty()) {
        endComposerTyping(typing.sessionID, from);
        co_return;
    }
    std::string name = unnamedTypingDevice;
    for (const PairedDevice& device : pairedDevices())
        if (device.deviceID == from && !device.label.empty()) {
            name = device.label;
            break;
        }
    streamComposerText(typing.sessionID, typing.text, from, std::move(name));
}

// ---------------------------------------------------------------------------------------------
// Publishing a draft

void AppStore::streamComposerText(const SessionID& id, std::string text, std::string deviceID,
                                  std::string deviceName) {
    // Another device takes the chat's run over: what it had not sent yet never goes out.
    if (const auto published = composerPublishedDevice().find(id);
        published != composerPublishedDevice().end() && published->second.deviceID != deviceID) {
        if (const auto pending = composerPublishTasks().find(id); pending != composerPublishTasks().end()) {
            pending->second.cancel();
            modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
        }
        modifyComposerPendingText([&](auto& all) { all.erase(id); });
    }
    modifyComposerPublishedDevice([&](auto& all) {
        all[id] = PublishedDevice{deviceID, std::move(deviceName)};
    });
    modifyComposerPendingText([&](auto& all) { all[id] = std::move(text); });
    scheduleComposerIdleStop(id, deviceID);

    // The scheduled publication takes the newest text when it runs.
    if (composerPublishTasks().contains(id)) return;
    double delay = ComposerTypingState::minPublishInterval;
    if (const auto last = composerLastPublishAt().find(id); last != composerLastPublishAt().end())
        delay -= now()().secondsSince(last->second);
    else
        delay = 0;
    auto body = [weak = weak_from_this(), clock = monotonicClock_, nanos = composerNanos(delay),
                 id](TaskHandle task) {
        return ComposerBodies::publishAfter(weak, clock, nanos, id, std::move(task));
    };
    TaskHandle task = startMainTask(std::move(body));
    modifyComposerPublishTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

asio::awaitable<void> AppStore::flushComposerDraft(SessionID id) {
    auto self = shared_from_this();
    modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
    const auto pending = composerPendingText().find(id);
    if (pending == composerPendingText().end()) co_return;
    const std::string text = pending->second;
    modifyComposerPendingText([&](auto& all) { all.erase(id); });
    const auto published = composerPublishedDevice().find(id);
    if (published == composerPublishedDevice().end()) co_return;
    const Date at = now()();
    modifyComposerLastPublishAt([&](auto& all) { all[id] = at; });
    // The state's constructor keeps the draft within the length every device shows.
    const ComposerTypingState state(id, published->second.deviceID, published->second.deviceName, text, at);
    std::optional<std::vector<std::uint8_t>> payload = encodedTyping(state);
    if (!payload) co_return;
    co_await ComposerBodies::publish(*this, id, std::move(*payload), false);
}

void AppStore::endComposerTyping(const SessionID& id, const std::string& deviceID) {
    const auto published = composerPublishedDevice().find(id);
    // A device ends only its own run.
    if (published == composerPublishedDevice().end() || published->second.deviceID != deviceID) return;
    const PublishedDevice device = published->second;
    if (const auto pending = composerPublishTasks().find(id); pending != composerPublishTasks().end()) {
        pending->second.cancel();
        modifyComposerPublishTasks([&](auto& all) { all.erase(id); });
    }
    modifyComposerPendingText([&](auto& all) { all.erase(id); });
    if (const auto idle = composerIdleTasks().find(id); idle != composerIdleTasks().end()) {
        idle->second.cancel();
        modifyComposerIdleTasks([&](auto& all) { all.erase(id); });
    }
    modifyComposerPublishedDevice([&](auto& all) { all.erase(id); });
    const bool wentOut = composerLastPublishAt().contains(id);
    modifyComposerLastPublishAt([&](auto& all) { all.erase(id); });
    // Nothing of this run reached anybody: there is nothing to end there.
    if (!wentOut) return;

    const ComposerTypingState end(id, device.deviceID, device.deviceName, "", now()());
    std::optional<std::vector<std::uint8_t>> payload = encodedTyping(end);
    if (!payload) return;
    startMainTask([weak = weak_from_this(), id, payload = std::move(*payload)](TaskHandle) {
        return ComposerBodies::publishEnd(weak, id, payload);
    });
}

void AppStore::scheduleComposerIdleStop(const SessionID& id, const std::string& deviceID) {
    if (const auto running = composerIdleTasks().find(id); running != composerIdleTasks().end())
        running->second.cancel();
    auto body = [weak = weak_from_this(), clock = monotonicClock_, id, deviceID](TaskHandle task) {
        return ComposerBodies::idleStop(weak, clock, id, deviceID, std::move(task));
    };
    TaskHandle task = startMainTask(std::move(body));
    modifyComposerIdleTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

// ---------------------------------------------------------------------------------------------
// Other devices' drafts

void AppStore::updateComposerTyping(const std::vector<WireCast>& casts) {
    std::optional<std::string> self;
    for (const WireCast& cast : casts) {
        if (cast.channel != MeshCastChannel::composerTyping || cast.typeID != ComposerTypingState::typeID)
            continue;
        std::optional<ComposerTypingState> state = decodedTyping(cast);
        if (!state) continue;
        const SessionID id = state->sessionID;
        if (cast.deleted) {
            const auto shown = composerTypingBySession().find(id);
            // An end from another device leaves the one shown alone.
            if (shown == composerTypingBySession().end() || shown->second.deviceID != state->deviceID)
                continue;
            modifyComposerTypingBySession([&](auto& all) { all.erase(id); });
            if (const auto expiry = composerRemoteExpiryTasks().find(id);
                expiry != composerRemoteExpiryTasks().end()) {
                expiry->second.cancel();
                modifyComposerRemoteExpiryTasks([&](auto& all) { all.erase(id); });
            }
            continue;
        }
        // This computer's own drafts come back through its own publication.
        if (!self) self = runners_->localMeshHostID();
        if (state->deviceID == *self) continue;
        if (!state->isFresh(now()())) continue;
        const Date at = state->at;
        modifyComposerTypingBySession([&](auto& all) { all.insert_or_assign(id, std::move(*state)); });
        scheduleComposerRemoteExpiry(id, at);
    }
}

void AppStore::scheduleComposerRemoteExpiry(const SessionID& id, Date publishedAt) {
    if (const auto running = composerRemoteExpiryTasks().find(id);
        running != composerRemoteExpiryTasks().end())
        running->second.cancel();
    const double delay = ComposerTypingState::staleTimeout - now()().secondsSince(publishedAt);
    auto body = [weak = weak_from_this(), clock = monotonicClock_, nanos = composerNanos(delay),
                 id](TaskHandle task) {
        return ComposerBodies::remoteExpiry(weak, clock, nanos, id, std::move(task));
    };
    TaskHandle task = startMainTask(std::move(body));
    modifyComposerRemoteExpiryTasks([&](auto& all) { all.insert_or_assign(id, std::move(task)); });
}

} // namespace morvane
