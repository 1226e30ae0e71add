#pragma once

// A device this machine is paired with, in either direction: a client that paired with it as
// its host, a host it paired with as a client, or a Mac learned from another computer's roster. The
// paired-device store keeps them, with the tombstones of revoked devices, so that a device
// removed on one machine is not brought back by another's roster.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"

namespace morvane {

// Coded as JSON in "paired-devices.json": the key is 'staticPublicKey' bytes as standard Base64,
// dates as seconds since 2001-01-01. A missing "kind" reads as iphone and missing capabilities
// as none; an absent optional field is left out.
struct PairedDevice {
    std::string deviceID; // the store's key; for a Mac, its host identifier
    std::string label;
    std::vector<std::uint8_t> staticPublicKey; // raw X25519 public key
    DeviceScope scope = DeviceScope::view;
    std::optional<std::string> pushToken;
    Date pairedAt;
    std::optional<Date> lastSeenAt;
    PeerKind kind = PeerKind::iphone();
    PeerCapabilities capabilities;
    std::optional<PeerAddresses> addresses;
    std::optional<std::string> relayMembershipToken; // a secret: never logged
    std::optional<std::string> relayURL;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "kind" || key == "capabilities" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(PairedDevice, (),
                      (deviceID, label, staticPublicKey, scope, pushToken, pairedAt, lastSeenAt, kind,
                       capabilities, addresses, relayMembershipToken, relayURL))

// What this computer keeps of a device removed here beside its tombstone: its label, for the
// texts that name it, and whether the device has been told of its removal, by a refusal it
// answered in a session only its own key opens.
struct RemovedDevice {
    std::string deviceID;
    std::string label;
    bool told = false;
    friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};
BOOST_DESCRIBE_STRUCT(RemovedDevice, (), (deviceID, label, told))

// A computer that told this one it removed it, proving who it was: this one dials it no more
// and decides nothing for the computers it shared projects with, until the two are paired again.
struct RemovedBy {
    std::string deviceID;
    std::string label;
    Date at;
    friend bool operator==(const RemovedBy&, const RemovedBy&) = default;
};
BOOST_DESCRIBE_STRUCT(RemovedBy, (), (deviceID, label, at))

// The paired devices and the tombstones of revoked ones. Every operation is safe from any
// thread; each runs whole before the next (a sequence of several is not atomic). None throws.
class PairedDeviceStore {
public:
    virtual ~PairedDeviceStore() = default;

    virtual std::optional<PairedDevice> device(const std::string& deviceID) = 0;
    virtual std::vector<PairedDevice> all() = 0;
    // Stores the device under its ID, replacing one of that ID. A tombstone of that ID revoked
    // before the device was paired goes; one revoked at or after it stays beside the device.
    virtual void upsert(const PairedDevice& device) = 0;
    // Changes a stored device in place, whole under the store's lock, so that a field another
    // thread wrote between a read and an upsert is not lost. `change` says whether it changed
    // anything; only then is the device written. False when no device has that ID.
    virtual bool update(const std::string& deviceID, const std::function<bool(PairedDevice&)>& change) = 0;
    virtual void remove(const std::string& deviceID) = 0;
    virtual std::vector<MeshTombstone> tombstones() = 0;
    // Applies a revocation: ignored for a device paired again after it; otherwise the device
    // goes, and the tombstone is kept unless an equal or later one is stored already.
    virtual void tombstone(const MeshTombstone& tombstone) = 0;
    virtual void removeTombstone(const std::string& deviceID) = 0;
    virtual bool isTombstoned(const std::string& deviceID) = 0;

    // A device removed here (by this computer's user or through a roster), while its tombstone
    // stands; nothing otherwise.
    virtual std::optional<RemovedDevice> removedDevice(const std::string& deviceID) = 0;
    // The removed device has been told; nothing for a device not held as removed.
    virtual void noteRemovalTold(const std::string& deviceID) = 0;
    // The computers that told this one it was removed, and the recording of one more. Pairing
    // again with one (a device stored after the time it told) takes it off the list.
    virtual std::vector<RemovedBy> removedBy() = 0;
    virtual void noteRemovedBy(const RemovedBy& removal) = 0;
    // The user paired this computer into the mesh again: every computer that told it of a removal
    // is dialled again, and one that still refuses it says so again.
    virtual void forgetRemovedBy() = 0;
};

} // namespace morvane
