/*
 * Turns a pairing failure into an exception whose what() is a sentence fit to show the user.
 */
#include "MorvaneProtocol/MeshPairing.h"

#include <utility>

namespace morvane {

namespace {

std::string pairErrorSentence(PeerPairError::Kind kind, const std::string& message) {
    switch (kind) {
    case PeerPairError::Kind::declined:
        // The text comes from the caller here; the cases below ignore message.
        return message;
    case PeerPairError::Kind::invalidCode:
        return "That isn't a Morvane pairing code.";
    case PeerPairError::Kind::unsupportedTransport:
        return "This pairing code needs a connection method this build doesn't support yet.";
    case PeerPairError::Kind::noEndpoints:
        return "This pairing code has no connection details. Make sure remote access is on for the other "
               "computer.";
    case PeerPairError::Kind::unreachable:
        return "Couldn't reach the other computer. Check it's reachable and its pairing window is still "
               "open.";
    case PeerPairError::Kind::selfPairing:
        return "That's this computer's own pairing code \u2014 paste it on the other computer instead.";
    case PeerPairError::Kind::meshOffline:
        return "Turn on remote access first.";
    }
    // Reached only for a kind outside the cases above.
    return message;
}

} // namespace

// The base class is initialised before the members, so the sentence is built while message still
// holds its text; only then is it moved into message_.
PeerPairError::PeerPairError(Kind kind, std::string message)
    : std::runtime_error(pairErrorSentence(kind, message)), kind_(kind), message_(std::move(message)) {}

PeerPairError PeerPairError::declined(std::string message) {
    return PeerPairError(Kind::declined, std::move(message));
}

} // namespace morvane
