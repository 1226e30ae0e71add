#pragma once

// The store's own nested value types (AppStore::LockWaitInfo and the rest), declared here so
// that they are complete before the store's members use them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/Continuation.h"
#include "MorvaneCore/AppStore/StoreValueTypes.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"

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

// The Mac whose lock authority holds a chat's locks.
struct RemoteLockSession {
    std::string deviceID;
    std::string projectUUID;
};
BOOST_DESCRIBE_STRUCT(RemoteLockSession, (), (deviceID, projectUUID))

// A credential sealing key and leases one device announced.
struct DeviceCredentialRecord {
    std::optional<std::vector<std::uint8_t>> sealingKey;
    std::vector<CredentialRefreshLease> leases;
};
BOOST_DESCRIBE_STRUCT(DeviceCredentialRecord, (), (sealingKey, leases))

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
inline bool operator==(const DeviceCredentialRecord& a, const DeviceCredentialRecord& b) {
    return valueEquals(a, b);
}
inline bool operator==(const RunnerProvisionPhase& a, const RunnerProvisionPhase& b) {
    return valueEquals(a, b);
}

// An orchestration worker waiting for a free slot; resumed when one frees.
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
