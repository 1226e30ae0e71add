/*
 * Carries messages between chats across the mesh: a send becomes a cast on the messages channel,
 * and a received cast either answers a chat that is waiting or starts a user turn in it. Agents
 * come in through three handlers, which hop to the main executor and hold the store weakly.
 * Subscriptions and waits sit in state tables keyed by session, with at most one wait per session.
 * A matching message, a time-out or a newer wait ends a wait, and all three go through one step
 * that removes the entry before resuming it.
 */
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainHop.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The plain wording answers a send or a subscribe; the JSON twin answers a wait, whose other
// results are JSON objects too.
constexpr std::string_view meshMessagingStoreGone = "Morvane is no longer available.";
constexpr std::string_view meshMessagingStoreGoneJSON = "{\"error\": \"Morvane is no longer available.\"}";
constexpr std::string_view meshMessagingDisabled = "Mesh messaging is disabled in Settings.";
constexpr std::string_view meshMessagingDisabledJSON =
    R"({"error": "Mesh messaging is disabled in Settings."})";
constexpr std::int64_t meshMessagingDefaultWaitSeconds = 300;
constexpr std::int64_t meshMessagingMaxWaitSeconds = 3600;
// A prefix of a host identifier shorter than this is too likely to fit a host by chance.
constexpr std::size_t meshMessagingMinHostPrefix = 8;

bool meshMessagingStartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

} // namespace

struct MeshMessengerBodies {
    // The store's state while it lives, and the messenger it owns, which lives as long.
    struct Weak {
        std::weak_ptr<AppStoreState> state;
        MeshMessenger* self;
    };

    // The inner coroutine takes everything by value, `gone` as a string of its own, so nothing it
    // uses after the hop to the executor refers back to the handler's call.
    template <class Operation>
    static asio::awaitable<std::string> onMessenger(MainHop hop, Weak weak, std::string_view gone,
                                                    Operation operation) {
        co_return co_await runOn(hop.executor,
                                 onMessengerMain(std::move(weak), std::string(gone), std::move(operation)));
    }
    template <class Operation>
    static asio::awaitable<std::string> onMessengerMain(Weak weak, std::string gone, Operation operation) {
        // The lock must come before any use of `self`, a bare pointer that is valid only while the
        // state lives. `state` and `operation` then stay in this frame until the operation has
        // finished.
        auto state = weak.state.lock();
        if (!state) co_return gone;
        co_return co_await operation(*weak.self);
    }

    // The computers of the mesh an agent can address, in the order the user paired them; phones
    // run no chats.
    static std::vector<const PairedDevice*> sessionHosts(const RemoteAccess& remoteAccess) {
        // The pointers refer to entries in the list of paired devices, so use them at once; don't
        // keep them across a suspension or a change to the pairings.
        std::vector<const PairedDevice*> hosts;
        for (const PairedDevice& device : remoteAccess.pairedDevices())
            if (device.kind.canOwnSessions()) hosts.push_back(&device);
        return hosts;
    }

    static void subscribe(MeshMessagingState& table, const SessionID& session, const std::string& topic) {
        // Looks before it writes, so subscribing twice to the same topic leaves the table
        // unmodified.
        const auto& all = table.meshTopicSubscriptions();
        if (const auto found = all.find(session); found != all.end() && found->second.contains(topic)) return;
        table.modifyMeshTopicSubscriptions(
            [&](auto& subscriptions) { subscriptions[session].insert(topic); });
    }

    // Whoever takes the entry out of the table resumes it, so no wait is resumed twice.
    static void endWait(AppStoreState& store, const SessionID& session, std::string text) {
        const auto found = store.meshMessageWaiters().find(session);
        if (found == store.meshMessageWaiters().end()) return;
        // The continuation is copied out first because the erase invalidates `found`. Resuming
        // comes last, so whatever runs next already sees the session without a wait and can
        // register a new one.
        Continuation<std::string> continuation = found->second.continuation;
        store.modifyMeshMessageWaiters([&](auto& waiters) { waiters.erase(session); });
        continuation.resume(std::move(text));
    }

    // Ends the wait `generation` once its time is up, unless it ended otherwise first: a later
    // wait of the same chat has a time-out of its own.
    static asio::awaitable<void> expireWait(std::weak_ptr<AppStoreState> weak,
                                            std::shared_ptr<MonotonicClock> clock, std::uint64_t nanos,
                                            SessionID session, std::uint64_t generation) {
        co_await sleepFor(*clock, nanos);
        // Only a weak reference is held during the sleep, so a pending time-out, which can last an
        // hour, doesn't keep the store alive.
        auto store = weak.lock();
        if (!store) co_return;
        // Example: wait 4 is answered and the chat starts wait 5. When the timer of wait 4 fires
        // it finds generation 5 in the table and leaves it alone.
        const auto found = store->meshMessageWaiters().find(session);
        if (found == store->meshMessageWaiters().end() || found->second.generation != generation) co_return;
        endWait(*store, session, R"({"timedOut": true})");
    }

    // The host a message came from as this computer knows it: the cast's origin, which the mesh
    // vouches for, rather than the name the sender wrote into the message.
    static std::string originLabel(const MeshMessenger& messenger, const std::string& origin) {
        // This computer can appear under two identifiers, its mesh host ID and its local cast
        // origin. Either may be empty, and the checks keep an empty origin from being taken for
        // this computer.
        const std::string self = messenger.runners_.localMeshHostID();
        const std::string localOrigin = messenger.localCastOrigin_;
        if ((!self.empty() && origin == self) || (!localOrigin.empty() && origin == localOrigin))
            return messenger.remoteAccess_.syncHostName();
        return messenger.remoteAccess_.meshHostLabel(origin);
    }

    // Gives "Build fix on studio" for a titled chat, or just "studio" when the message carries no
    // title.
    static std::string sender(const MeshMessage& message, const std::string& fromHost) {
        return message.fromSessionTitle ? *message.fromSessionTitle + " on " + fromHost : fromHost;
    }

    // Picks the local sessions a message is meant for. A message to a host goes to its one named
    // session, and only if that host is this computer; a message on a topic goes to each
    // subscribed session; one with neither goes nowhere. The named session isn't checked for
    // existence here, as the caller looks it up itself.
    static std::vector<SessionID> targets(MeshMessenger& messenger, const MeshMessage& message) {
        AppStoreState& store = messenger.state_;
        if (message.toHostID) {
            const std::string self = messenger.runners_.localMeshHostID();
            if (self.empty() || *message.toHostID != self || !message.toSessionID) return {};
            return {*message.toSessionID};
        }
        if (!message.topic) return {};
        // Chats that are gone here keep no subscriptions.
        MeshMessagingState& table = messenger.table_;
        const auto& subscriptions = table.meshTopicSubscriptions();
        // The scan runs first so that the table is modified only when there is something to drop.
        // Pruning happens as topic messages arrive, so an entry for a closed chat can linger until
        // the next one.
        const bool stale = std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& entry) {
            return !store.controllers().contains(entry.first);
        });
        if (stale)
            table.modifyMeshTopicSubscriptions([&](auto& all) {
                std::erase_if(all,
                              [&](const auto& entry) { return !store.controllers().contains(entry.first); });
            });
        std::vector<SessionID> out;
        // The table is read afresh here, after the pruning above may have changed it.
        for (const auto& [session, topics] : table.meshTopicSubscriptions())
            if (topics.contains(*message.topic)) out.push_back(session);
        return out;
    }

    // Runs as a task of its own, with no caller to receive an error, so a failure is logged here
    // and goes no further. The controller is held by shared pointer until the input has been
    // handed over.
    static asio::awaitable<void> sendTurn(std::shared_ptr<SessionController> controller, std::string text) {
        try {
            co_await controller->sendInput(AgentInput::ofText(std::move(text)), std::nullopt, true);
        } catch (...) {
            logDroppedError(LogCategory::mesh, "A mesh message could not reach its chat",
                            std::current_exception());
        }
    }
};

using MeshMessagingBodies = MeshMessengerBodies;

// The subscription table and the asio executor are both taken from the state's main executor, so
// the handlers hop to the same place the table belongs to.
MeshMessenger::MeshMessenger(AppStoreState& state, RemoteAccess& remoteAccess, Runners& runners)
    : state_(state), remoteAccess_(remoteAccess), runners_(runners), table_(state.mainExecutor()),
      mainAsio_(state.mainExecutor()->asioExecutor()) {}

// No value means the chat gets no messaging handlers at all. The handlers capture copies of the
// hop, the weak state and the session, so they can outlive the store and then answer with the "no
// longer available" text.
std::optional<MeshMessagingHandlers> MeshMessenger::meshMessagingHandlers(const SessionID& session) {
    // A value of the wrong type reads as the default, off.
    if (!MeshMessagingSettings::enabled(state_.userDefaults())) return std::nullopt;
    MainHop hop{state_.mainExecutor(), mainAsio_};
    MeshMessagingBodies::Weak weak{state_.weakState(), this};
    MeshMessagingHandlers handlers;
    handlers.send = [hop, weak, session](MeshSendRequest request) {
        auto operation = [session, request = std::move(request)](MeshMessenger& messenger) {
            return messenger.sendMeshMessage(session, request);
        };
        return MeshMessagingBodies::onMessenger(hop, weak, meshMessagingStoreGone, std::move(operation));
    };
    handlers.subscribe = [hop, weak, session](std::string topic) {
        auto operation = [session, topic = std::move(topic)](MeshMessenger& messenger) {
            return messenger.subscribeMeshTopic(session, topic);
        };
        return MeshMessagingBodies::onMessenger(hop, weak, meshMessagingStoreGone, std::move(operation));
    };
    handlers.waitForMessage = [hop, weak, session](std::optional<std::string> topic,
                                                   std::optional<std::int64_t> timeoutSeconds) {
        auto operation = [session, topic = std::move(topic), timeoutSeconds](MeshMessenger& messenger) {
            return messenger.waitForMeshMessage(session, topic, timeoutSeconds);
        };
        return MeshMessagingBodies::onMessenger(hop, weak, meshMessagingStoreGoneJSON, std::move(operation));
    };
    return handlers;
}

asio::awaitable<std::string> MeshMessenger::sendMeshMessage(SessionID from, MeshSendRequest request) {
    // Holds the state for the whole coroutine: this messenger belongs to it, and members are used
    // again after the suspensions below.
    auto keep = state_.sharedState();
    // Asked again although the handlers are only given out while the setting is on, since it can
    // be switched off during a chat's life.
    if (!MeshMessagingSettings::enabled(state_.userDefaults())) co_return std::string(meshMessagingDisabled);

    std::string body = text::trimmed(request.body);
    if (body.empty()) co_return std::string("Nothing to send: `body` is empty.");
    // The limit counts bytes of the trimmed body, not characters, so surrounding blanks don't
    // count but a letter outside ASCII counts for more than one.
    if (body.size() > MeshMessage::maxBodyBytes)
        co_return "Message too large (" + std::to_string(body.size()) + " bytes; max " +
            std::to_string(MeshMessage::maxBodyBytes) + "). " +
            "Send a summary and offer details on request.";

    // A blank topic or host counts as not given, so `topic` "build" with `to` " " is a plain
    // broadcast and doesn't trip the check for two destinations.
    std::optional<std::string> topic;
    if (request.topic) {
        std::string trimmed = text::trimmed(*request.topic);
        if (!trimmed.empty()) topic = std::move(trimmed);
    }
    std::optional<std::string> hostID;
    if (request.to) {
        const std::string name = text::trimmed(*request.to);
        if (!name.empty()) {
            hostID = resolveMeshHost(name);
            if (!hostID) {
                // The refusal lists this computer first and then the paired hosts, by the same
                // labels `resolveMeshHost` accepts, so the agent can retry with one of them.
                std::vector<std::string> known{remoteAccess_.syncHostName()};
                for (const PairedDevice* host : MeshMessagingBodies::sessionHosts(remoteAccess_))
                    known.push_back(host->label);
                co_return "No mesh host matches \"" + name + "\". Known hosts: " + text::joined(known, ", ") +
                    ".";
            }
        }
    }
    if (topic && hostID)
        co_return std::string("Pass exactly one destination: `topic` OR `to`/`session`, not both.");
    if (!topic && !hostID)
        co_return std::string("Pass a destination: `topic`, or `to` (a host) with optional `session`.");
    // A host alone would reach none of its chats, so the agent is told instead of "Sent.".
    if (hostID && (!request.sessionID || text::trimmed(*request.sessionID).empty()))
        co_return std::string("Pass `session` too: a message to a host reaches only the session you name.");

    // The title is read from a snapshot, which suspends; the local shared pointer keeps the
    // controller alive even if the chat leaves the table meanwhile. Without a controller the title
    // stays empty and receivers name only the host.
    std::optional<std::string> title;
    if (const auto found = state_.controllers().find(from); found != state_.controllers().end()) {
        std::shared_ptr<SessionController> controller = found->second;
        auto reading = controller->snapshot();
        SessionController::Snapshot snapshot = co_await std::move(reading);
        title = snapshot.session.title;
    }
    MeshMessage message{.id = makeUUIDString(),
                        .fromSessionID = from,
                        .fromSessionTitle = std::move(title),
                        .fromHostName = remoteAccess_.syncHostName(),
                        .topic = topic,
                        .toHostID = hostID,
                        .toSessionID = hostID ? std::optional<SessionID>(SessionID(*request.sessionID))
                                              : std::optional<SessionID>(),
                        .body = std::move(body),
                        .at = state_.now()()};
    std::vector<std::uint8_t> payload;
    try {
        payload = CBOREncoder().encode(message);
    } catch (...) {
        co_return std::string("Couldn't encode the message.");
    }
    // The checks above leave exactly one of `topic` and `hostID` set, which is what makes the
    // dereference of `hostID` valid. A broadcast on build gets the key "topic:build".
    const std::string key = topic ? "topic:" + *topic : "host:" + *hostID;
    CastToPublish cast{std::string(MeshCastChannel::messages), std::string(MeshMessage::typeID), key,
                       std::move(payload), false};
    // Only the publishing is awaited, not any delivery, so the replies below promise no more than
    // that.
    auto publishing = state_.events().castToPublish(std::move(cast));
    co_await std::move(publishing);
    if (topic)
        co_return "Broadcast on topic \"" + *topic +
            "\". Subscribed sessions across the mesh receive it as a user turn.";
    co_return std::string(
        "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).");
}

asio::awaitable<std::string> MeshMessenger::subscribeMeshTopic(SessionID session, std::string topic) {
    auto keep = state_.sharedState();
    const std::string trimmed = text::trimmed(topic);
    if (trimmed.empty()) co_return std::string("Pass a non-empty `topic`.");
    // The trimmed form is stored, and sends trim their topic too; the match is otherwise exact, so
    // "Build" and "build" are different topics.
    MeshMessagingBodies::subscribe(table_, session, trimmed);
    co_return "Subscribed to \"" + trimmed + "\" for this session's lifetime.";
}

// Registers a wait for the session and suspends until it is ended with a JSON text: a message,
// `timedOut` or `superseded`. With a topic, only messages on that topic answer it; without one,
// any message that targets the session does.
asio::awaitable<std::string> MeshMessenger::waitForMeshMessage(SessionID session,
                                                               std::optional<std::string> topic,
                                                               std::optional<std::int64_t> timeoutSeconds) {
    auto keep = state_.sharedState();
    if (!MeshMessagingSettings::enabled(state_.userDefaults()))
        co_return std::string(meshMessagingDisabledJSON);

    std::optional<std::string> filter;
    if (topic) {
        std::string trimmed = text::trimmed(*topic);
        if (!trimmed.empty()) {
            // Waiting on a topic has to subscribe to it, because `targets` finds sessions only
            // through their subscriptions. The subscription outlasts the wait, so later messages
            // on the topic arrive as user turns.
            MeshMessagingBodies::subscribe(table_, session, trimmed);
            filter = std::move(trimmed);
        }
    }
    // Must come before the new entry goes in. Overwriting the old one would lose its continuation,
    // and its timer would then see a foreign generation and leave the earlier caller suspended for
    // good.
    MeshMessagingBodies::endWait(state_, session, R"({"superseded": true})");

    // No value gives 300 seconds, 0 or a negative number gives 1, and 7200 is cut to 3600. The cap
    // also keeps the conversion to nanoseconds far from overflowing.
    const std::int64_t seconds = std::clamp<std::int64_t>(
        timeoutSeconds.value_or(meshMessagingDefaultWaitSeconds), 1, meshMessagingMaxWaitSeconds);
    const auto nanos =
        static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::seconds(seconds)).count());
    const std::uint64_t generation = ++meshWaitGeneration_;
    // The text and the event are shared because the continuation is copied into the table and out
    // again, and any copy may be the one resumed. The text is written before the event is set, so
    // the woken coroutine reads a complete answer.
    auto answer = std::make_shared<std::string>();
    auto answered = std::make_shared<OneShotEvent>();
    app_store::MeshMessageWaiter waiter{.topic = std::move(filter),
                                        .continuation =
                                            Continuation<std::string>([answer, answered](std::string text) {
                                                *answer = std::move(text);
                                                answered->set();
                                            }),
                                        .generation = generation};
    // Registered before the timer starts, so the time-out can find the entry by session and
    // generation.
    state_.modifyMeshMessageWaiters(
        [&](auto& waiters) { waiters.insert_or_assign(session, std::move(waiter)); });
    state_.startMainTask([weak = state_.weakState(), clock = state_.sharedMonotonicClock(), nanos, session,
                          generation](TaskHandle) {
        return MeshMessagingBodies::expireWait(weak, clock, nanos, session, generation);
    });
    co_await answered->wait();
    co_return *answer;
}

// Handles a batch of received casts in order. For each target a waiting chat comes first, and only
// a message no wait takes becomes a user turn, so a message is never delivered both ways to one
// chat.
void MeshMessenger::deliverMeshMessages(const std::vector<WireCast>& casts) {
    if (!MeshMessagingSettings::enabled(state_.userDefaults())) return;
    for (const WireCast& cast : casts) {
        // Casts of other channels or types are passed over before any decoding; a payload that
        // fails to decode skips that cast alone and the rest of the batch goes on.
        if (cast.channel != MeshCastChannel::messages || cast.typeID != MeshMessage::typeID) continue;
        MeshMessage message;
        try {
            message = CBORDecoder().decode<MeshMessage>(cast.payload);
        } catch (...) {
            continue; // not a message this build reads; nothing to tell anyone
        }
        const std::string fromHost = MeshMessagingBodies::originLabel(*this, cast.originHostID);
        for (const SessionID& target : MeshMessagingBodies::targets(*this, message)) {
            // A chat subscribed to the topic it broadcasts on would otherwise receive its own
            // message as a turn.
            if (message.fromSessionID && target == *message.fromSessionID) continue;
            if (deliverToMeshWaiter(message, fromHost, target)) continue;
            // A target without a controller is skipped silently; the sender was told that delivery
            // is best-effort.
            const auto found = state_.controllers().find(target);
            if (found == state_.controllers().end()) continue;
            const std::string header =
                message.fromSessionTitle
                    ? "[Mesh message from \"" + *message.fromSessionTitle + "\" on " + fromHost + "]"
                    : "[Mesh message from " + fromHost + "]";
            // The task captures the controller and the finished text by value, since it can run
            // after this loop and the decoded message are gone.
            state_.startMainTask([controller = found->second, text = header + "\n" + message.body](
                                     TaskHandle) { return MeshMessagingBodies::sendTurn(controller, text); });
        }
    }
}

// Answers the session's wait with the message and returns true, or returns false with the wait
// untouched so that the caller falls back to a turn.
bool MeshMessenger::deliverToMeshWaiter(const MeshMessage& message, const std::string& fromHost,
                                        const SessionID& session) {
    const auto found = state_.meshMessageWaiters().find(session);
    if (found == state_.meshMessageWaiters().end()) return false;
    // A wait on "build" ignores a message on "deploy", and also one sent straight to the session,
    // which has no topic. Both then arrive as turns while the wait goes on.
    if (found->second.topic && message.topic != found->second.topic) return false;

    JSONObject reply{{"from", JSONValue(MeshMessagingBodies::sender(message, fromHost))},
                     {"body", JSONValue(message.body)}};
    if (message.topic) reply.set("topic", JSONValue(*message.topic));
    std::string text;
    try {
        text = JSONValue(std::move(reply)).encodedData();
    } catch (const JSONError&) {
        // The fallback is built from `message`, as `reply` has been moved from by now. It keeps
        // only the body, so the waiting chat still gets an answer, without sender or topic.
        text = JSONValue::object({{"body", JSONValue(message.body)}}).canonicalString();
    }
    // This removes the wait, so a second message in the same batch finds none and becomes a turn,
    // unless the chat has begun a new wait by then.
    MeshMessagingBodies::endWait(state_, session, std::move(text));
    return true;
}

// Finds a host ID for a name without regard to case, trying this computer first, then exact
// labels, then a prefix of a device ID. An exact label therefore wins over a prefix, and among
// equal labels the host paired first wins.
std::optional<std::string> MeshMessenger::resolveMeshHost(const std::string& name) const {
    const std::string wanted = text::lowercased(name);
    const std::string self = runners_.localMeshHostID();
    // Without a local mesh host ID there is nothing to return for this computer, so its own name
    // isn't recognised here and the search goes on among the paired hosts.
    if (!self.empty() &&
        (wanted == text::lowercased(remoteAccess_.syncHostName()) || wanted == text::lowercased(self)))
        return self;
    const std::vector<const PairedDevice*> hosts = MeshMessagingBodies::sessionHosts(remoteAccess_);
    for (const PairedDevice* host : hosts)
        if (text::lowercased(host->label) == wanted) return host->deviceID;
    // Seven characters of an ID are refused and eight are tried. Labels have been compared by now,
    // so a short host name such as "nas" still resolves.
    if (text::graphemeCount(wanted) < meshMessagingMinHostPrefix) return std::nullopt;
    std::optional<std::string> match;
    for (const PairedDevice* host : hosts) {
        if (!meshMessagingStartsWith(text::lowercased(host->deviceID), wanted)) continue;
        if (match) return std::nullopt; // two hosts fit: the agent must say which
        match = host->deviceID;
    }
    return match;
}

} // namespace morvane
