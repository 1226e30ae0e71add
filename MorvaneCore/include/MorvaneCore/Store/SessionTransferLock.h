#pragma once

// The durable record of one move of a chat between two Macs. Both Macs keep one while the move
// is under way, and it doubles as the session's lock: a session has at most one active record,
// in either direction.

#include <stdexcept>
#include <string>

#include "MorvaneCore/Store/StoreError.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// outbound: the lock of the Mac that sends the session; inbound: of the Mac that receives it.
MORVANE_ENUM(TransferDirection, outbound, inbound)

// The sender passes through offering, streaming, awaitingReady and tombstoned to committed;
// the receiver through staging and ready to activated. Which state follows which is the
// transfer services' business: the store accepts any state in any order.
MORVANE_ENUM(SessionTransferState, offering, streaming, awaitingReady, tombstoned, committed, staging, ready,
             activated)

// False only for the two finished states, committed and activated; the unique index on
// session_transfer names the same two, so the lock and the database agree on what is active.
constexpr bool isActive(SessionTransferState state) {
    return state != SessionTransferState::committed && state != SessionTransferState::activated;
}

struct SessionTransferLock {
    std::string transferID; // shared by both Macs
    SessionID sessionID;
    TransferDirection direction = TransferDirection::outbound;
    std::string peerDeviceID; // the destination of an outbound lock, the source of an inbound one
    SessionTransferState state = SessionTransferState::offering;
    Date createdAt;
    Date updatedAt; // when the state last changed

    bool isActive() const { return morvane::isActive(state); }
};
BOOST_DESCRIBE_STRUCT(SessionTransferLock, (),
                      (transferID, sessionID, direction, peerDeviceID, state, createdAt, updatedAt))

// beginTransfer refused the lock because the session already has an active one. It carries the
// session of the refused lock and nothing else; the sender turns it into its own failure.
class SessionTransferConflict : public std::exception {
public:
    explicit SessionTransferConflict(SessionID sessionID) : sessionID_(std::move(sessionID)) {}

    const SessionID& sessionID() const { return sessionID_; }
    const char* what() const noexcept override;

    friend bool operator==(const SessionTransferConflict& a, const SessionTransferConflict& b) {
        return a.sessionID_ == b.sessionID_;
    }

private:
    SessionID sessionID_;
};

// beginTransfer refused the lock because its transfer identifier is stored already, in any
// state. That is a caller re-using an identifier, not a second move of the session, so it is
// kept apart from SessionTransferConflict: retrying after the other move ends would not help.
class SessionTransferIDInUse : public StoreError {
public:
    explicit SessionTransferIDInUse(std::string transferID);

    const std::string& transferID() const { return transferID_; }

private:
    std::string transferID_;
};

} // namespace morvane
