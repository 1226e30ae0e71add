#pragma once

// What the two sides of a pairing share: the constants both rely on, and the ways a pairing
// attempt fails on the joining side, each with the sentence shown to the user.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

namespace MeshPairing {
// The error text with which a host ends a pairing its user declined; the joining side reports a
// host error carrying exactly this text as `PeerPairError::declined`.
inline constexpr std::string_view declinedMessage = "pairing declined on the host";
// The limit named for the pairing handshake.
inline constexpr std::chrono::seconds handshakeTimeout{10};
// How long the joining side allows one pairing attempt, on the monotonic clock.
inline constexpr std::chrono::seconds pairTimeout{130};
} // namespace MeshPairing

class PeerPairError : public std::runtime_error {
public:
    enum class Kind {
        declined,
        invalidCode,
        unsupportedTransport,
        noEndpoints,
        unreachable,
        selfPairing,
        meshOffline
    };

    // The host refused the pairing; `message` is the host's text, shown unchanged.
    static PeerPairError declined(std::string message);
    static PeerPairError invalidCode() { return PeerPairError(Kind::invalidCode, {}); }
    static PeerPairError unsupportedTransport() { return PeerPairError(Kind::unsupportedTransport, {}); }
    static PeerPairError noEndpoints() { return PeerPairError(Kind::noEndpoints, {}); }
    static PeerPairError unreachable() { return PeerPairError(Kind::unreachable, {}); }
    static PeerPairError selfPairing() { return PeerPairError(Kind::selfPairing, {}); }
    static PeerPairError meshOffline() { return PeerPairError(Kind::meshOffline, {}); }

    Kind kind() const { return kind_; }
    // The declined case's message; empty for the others.
    const std::string& message() const { return message_; }
    // The sentence shown to the user; also `what()`.
    std::string errorDescription() const { return what(); }

    // Equal cases, and for `declined` equal messages.
    bool operator==(const PeerPairError& other) const {
        return kind_ == other.kind_ && message_ == other.message_;
    }

private:
    PeerPairError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

} // namespace morvane
