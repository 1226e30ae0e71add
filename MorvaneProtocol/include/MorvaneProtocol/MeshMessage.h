#pragma once

// The records that ride on the mesh's own cast channels: a message between agents across the
// mesh ("messages"), what a host offers for running chats ("runner.presence"), the draft being
// typed in a chat's composer ("composer.typing"); and what a phone tells its host about its own
// composer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {

// What a date that another writer left out reads as: 0001-01-01 00:00:00 UTC (Julian).
inline constexpr Date meshDistantPast = Date::fromReferenceSeconds(-63114076800.0);

// A short text an agent in one chat sends across the mesh: to a topic, or to one host and
// optionally one chat there. `id`, `body` and `at` are required; a missing host name reads empty.
struct MeshMessage {
    static constexpr std::string_view typeID = "morvane.msg.v1";
    static constexpr std::size_t maxBodyBytes = 16384; // UTF-8 bytes a sender accepts

    std::string id; // a UUID, upper-case 36-character text
    std::optional<SessionID> fromSessionID;
    std::optional<std::string> fromSessionTitle;
    std::string fromHostName;
    std::optional<std::string> topic;
    std::optional<std::string> toHostID;
    std::optional<SessionID> toSessionID;
    std::string body;
    Date at;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "fromHostName" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
    void didDecode(); // raises for an "id" that is no UUID
};
BOOST_DESCRIBE_STRUCT(MeshMessage, (),
                      (id, fromSessionID, fromSessionTitle, fromHostName, topic, toHostID, toSessionID, body,
                       at))

// Backends as a presence lists them: a name this build does not know is skipped on reading, so
// a presence from a device that knows more backends still reads.
class KnownBackendList : public std::vector<BackendID> {
public:
    using std::vector<BackendID>::vector;
};

template <> struct CustomCoding<KnownBackendList> {
    template <class V> static V encode(const Encoder<V>& encoder, const KnownBackendList& list) {
        return encoder.encode(static_cast<const std::vector<BackendID>&>(list));
    }
    template <class V> static KnownBackendList decode(const Decoder<V>& decoder, const V& value) {
        const auto names = decoder.template decode<std::vector<std::string>>(value);
        KnownBackendList out;
        for (const std::string& name : names)
            if (auto backend = enumFromRaw<BackendID>(name)) out.push_back(*backend);
        return out;
    }
};

// What a host offers for running chats, published as its one current value on the state
// channel. Every key may be missing and reads as the default below; only a wrong type fails.
struct RunnerPresence {
    static constexpr std::string_view typeID = "morvane.runner.presence.v1";

    std::string hostName;
    PeerKind kind = PeerKind::mac();
    bool canRunAgents = false;
    bool acceptsMeshDispatch = false; // takes chats dispatched from other devices
    std::int64_t activeSessionCount = 0;
    std::optional<std::int64_t> maxConcurrent; // absent: no stated limit
    KnownBackendList backends;                 // empty: no restriction
    std::vector<ProjectDescriptor> projects;
    bool canCreateProjects = false; // can clone a project it lacks for a dispatched chat
    Date updatedAt = meshDistantPast;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "maxConcurrent" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(RunnerPresence, (),
                      (hostName, kind, canRunAgents, acceptsMeshDispatch, activeSessionCount, maxConcurrent,
                       backends, projects, canCreateProjects, updatedAt))

// The draft somebody is typing in a chat's composer on some device, keyed by the chat.
struct ComposerTypingState {
    static constexpr std::string_view typeID = "morvane.composer.typing.v1";
    static constexpr double idleTimeout = 5;           // s unchanged before a local draft ends typing
    static constexpr double staleTimeout = 8;          // s after which a state is no longer shown
    static constexpr double minPublishInterval = 0.25; // s between two typing casts of one chat
    static constexpr std::size_t maxTextChars = 2000;  // user-perceived characters

    SessionID sessionID;
    std::string deviceID;   // a Mac's host identifier, or a client's device identifier
    std::string deviceName; // may be empty
    std::string text;
    Date at = meshDistantPast; // when the draft was taken

    ComposerTypingState() = default;
    // Keeps the first `maxTextChars` characters of `text`, never splitting one. A state read
    // from a peer keeps its text as sent.
    ComposerTypingState(SessionID sessionID, std::string deviceID, std::string deviceName,
                        std::string_view text, Date at);

    // Younger than `staleTimeout` at `now`; a state dated ahead of `now` is fresh.
    bool isFresh(Date now) const { return now.secondsSince(at) < staleTimeout; }

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "sessionID" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(ComposerTypingState, (), (sessionID, deviceID, deviceName, text, at))

// What a client tells its host about its composer; an inactive or empty one ends its typing.
struct WireComposerTyping {
    SessionID sessionID;
    std::string text;
    bool active = false;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "sessionID" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(WireComposerTyping, (), (sessionID, text, active))

} // namespace morvane
