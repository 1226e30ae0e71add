#pragma once

// The store's own nested value types (AppStore::LockWaitInfo and the rest), declared here so
// that they are complete before the store's members use them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/Continuation.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace morvane::app_store {

MORVANE_ENUM(ChatCueState, done, blocked, quiet, pending)

struct LockWaitHolder {
    SessionID sessionID;
    std::string title;
};
BOOST_DESCRIBE_STRUCT(LockWaitHolder, (), (sessionID, title))

// What a waiting chat waits for.
struct LockWaitInfo {
    using Holder = LockWaitHolder;
    std::vector<std::string> files;
    std::vector<Holder> holders;
    Date since;
};
BOOST_DESCRIBE_STRUCT(LockWaitInfo, (), (files, holders, since))

// On the Mac that is a project's file-lock authority: a chat of another computer that asked it for
// locks. Kept by the chat's id.
struct RemoteLockSession {
    std::string deviceID;    // the Mac that owns the chat and sent the request
    std::string projectUUID; // the project's Daveva identity named in the request (UUID text)
};
BOOST_DESCRIBE_STRUCT(RemoteLockSession, (), (deviceID, projectUUID))

// What a Mac holding a runner credential vault keeps about a device that sent it a credential
// manifest, kept by that device's id. It has no equality: entries are found by their key, and
// a write of the map that holds them always notifies.
struct DeviceCredentialRecord {
    std::optional<std::vector<std::uint8_t>> sealingKey; // the manifest's sealing public key
    std::vector<CredentialRefreshLease> leases;
};

// A Mac a chat can be moved to, as its move menu offers it. Identified by `deviceID`.
struct TransferDestination {
    std::string deviceID; // the destination's host id
    std::string label;
    bool isThisMac = false; // the entry for this computer, offered for a chat that runs on another one
    const std::string& id() const { return deviceID; }
};
BOOST_DESCRIBE_STRUCT(TransferDestination, (), (deviceID, label, isThisMac))

// What one chat adds to the home dashboard: user messages and tokens, in total and by day (a
// day is the local midnight that starts it, in the calendar asked for).
struct ActivityContribution {
    std::int64_t messages = 0;
    std::map<Date, std::int64_t> messagesByDay;
    std::int64_t tokens = 0;
    std::map<Date, std::int64_t> tokensByDay;
};

// A message with its attachments written into the chat's working tree: the text the agent is
// sent (the user's text and the reference block) and the attachments as the message shows them.
struct AugmentedMessage {
    std::string text;
    std::vector<QueuedAttachment> attachments;
};

struct ProvisionFailed {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(ProvisionFailed, (), (message))
struct ProvisionStep {};
BOOST_DESCRIBE_STRUCT(ProvisionStep, (), ())

// Where provisioning a cloud runner stands.
struct RunnerProvisionPhase : TaggedUnion<Case<"failed", ProvisionFailed>, Case<"idle", ProvisionStep>,
                                          Case<"booting", ProvisionStep>, Case<"pairing", ProvisionStep>,
                                          Case<"joined", ProvisionStep>> {
    using TaggedUnion::TaggedUnion;
    static RunnerProvisionPhase failed(std::string message) {
        return Case<"failed", ProvisionFailed>{{std::move(message)}};
    }
    static RunnerProvisionPhase idle() { return Case<"idle", ProvisionStep>{}; }
    static RunnerProvisionPhase booting() { return Case<"booting", ProvisionStep>{}; }
    static RunnerProvisionPhase pairing() { return Case<"pairing", ProvisionStep>{}; }
    static RunnerProvisionPhase joined() { return Case<"joined", ProvisionStep>{}; }
};

// The generic record equality lives in namespace morvane, which argument-dependent lookup
// does not search for types of this namespace.
inline bool operator==(const LockWaitHolder& a, const LockWaitHolder& b) {
    return valueEquals(a, b);
}
inline bool operator==(const LockWaitInfo& a, const LockWaitInfo& b) {
    return valueEquals(a, b);
}
inline bool operator==(const RemoteLockSession& a, const RemoteLockSession& b) {
    return valueEquals(a, b);
}
inline bool operator==(const TransferDestination& a, const TransferDestination& b) {
    return valueEquals(a, b);
}
inline bool operator==(const RunnerProvisionPhase& a, const RunnerProvisionPhase& b) {
    return valueEquals(a, b);
}

// An orchestration worker request that found every slot taken, queued first in, first out.
// No equality: a cancelled request withdraws exactly its own entry, found by `id` (UUID text).
// Whoever removes the entry from the queue resumes its continuation, so it resumes once.
struct OrchestraWorkerWaiter {
    std::string id;
    Continuation<> continuation;
};

// Labelled tuples of the store's maps. They have no value equality (they hold continuations
// or are compared as tuples, which the write rule treats as incomparable), so writes of the
// maps that hold them always notify.
struct MeshMessageWaiter {
    std::optional<std::string> topic;
    Continuation<std::string> continuation;
    // The wait this is, so that an earlier wait's time-out leaves it alone.
    std::uint64_t generation = 0;
};
struct RecentDispatch {
    SessionID sessionID;
    Date at;
};
struct PublishedDevice {
    std::string deviceID;
    std::string deviceName;
};
struct ApprovalMeta {
    std::string title;
    bool isQuestion = false;
};

} // namespace morvane::app_store
