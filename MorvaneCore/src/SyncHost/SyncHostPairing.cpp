// The pairing window: one secret at a time, for one device, for a few minutes at most.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"

namespace morvane {

namespace {

// In time independent of where the first difference lies: the secret is the pairing's proof.
bool syncHostPairingSameSecret(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    // Each unequal byte leaves its differing bits set in the accumulator, and no later byte can
    // clear them: 0x41 against 0x43 leaves 0x02, so the result is non-zero however the rest
    // compares.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

// The parts of the pairing calls that touch the host's fields. The public methods send them
// through onStrand, so window state is read and changed on one strand without a lock. Each takes
// the host as a shared_ptr and its arguments by value, so both live as long as the coroutine does.
struct SyncHostPairingBodies {
    static boost::asio::awaitable<std::vector<std::uint8_t>> open(std::shared_ptr<SyncHost> self,
                                                                  DeviceScope scope) {
        // In force at once: a handshake that starts while the host name is fetched already needs
        // the new code, and an overlapping open replaces this one.
        std::vector<std::uint8_t> secret = PairingPayload::freshSecret();
        // Secret, opening time and scope change with no wait between them, so other strand work
        // cannot meet a new code with an old scope or age.
        self->pairingSecret_ = secret;
        self->pairingOpenedAt_ = SyncHost::Clock::now();
        self->pairingScope_ = scope;
        co_return secret;
    }

    static boost::asio::awaitable<void> cancel(std::shared_ptr<SyncHost> self) {
        self->closePairingWindow();
        co_return;
    }

    static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    active(std::shared_ptr<SyncHost> self) {
        // An expired window counts as none, and this check also clears it.
        if (!self->pairingWindowIsOpen()) co_return std::nullopt;
        co_return self->pairingSecret_;
    }

    static boost::asio::awaitable<std::optional<DeviceScope>> scope(std::shared_ptr<SyncHost> self,
                                                                    std::vector<std::uint8_t> secret) {
        // The open check has to come first: it guarantees that pairingSecret_ holds a value before
        // it is dereferenced.
        if (!self->pairingWindowIsOpen() || !syncHostPairingSameSecret(*self->pairingSecret_, secret))
            co_return std::nullopt;
        // The scope is readable only while the window is open. Once consume has closed it, the
        // same secret gives nullopt, so a handshake must ask for its scope before it reports the
        // pairing.
        co_return self->pairingScope_;
    }

    // Compare-and-clear: of two handshakes that both read one code, only the first to get here
    // pairs; a window reopened meanwhile with another code stays open.
    static boost::asio::awaitable<bool> consume(std::shared_ptr<SyncHost> self,
                                                std::vector<std::uint8_t> usedSecret) {
        // No wait separates the comparison from the close, so a second strand task cannot slip in
        // between and use the same code.
        if (!self->pairingWindowIsOpen() || !syncHostPairingSameSecret(*self->pairingSecret_, usedSecret))
            co_return false;
        self->closePairingWindow();
        co_return true;
    }

    static boost::asio::awaitable<std::vector<PairedDevice>> devices(std::shared_ptr<SyncHost> self) {
        co_return self->store_->all();
    }
};

// Resets all three fields together, with the scope back at approve so that nothing of a former
// window's scope remains. Closing an already closed window changes nothing.
void SyncHost::closePairingWindow() {
    MORVANE_CHECK_ON_STRAND(strand_);
    pairingSecret_.reset();
    pairingOpenedAt_.reset();
    pairingScope_ = DeviceScope::approve;
}

// More than a query: expiry has no timer here, so the first check at or after the lifetime closes
// the window. An age equal to the lifetime already counts as expired.
bool SyncHost::pairingWindowIsOpen() {
    MORVANE_CHECK_ON_STRAND(strand_);
    if (!pairingSecret_) return false;
    if (pairingOpenedAt_ && Clock::now() - *pairingOpenedAt_ >= durations_.pairingWindowLifetime) {
        closePairingWindow();
        return false;
    }
    return true;
}

// Opens the window on the strand first and gathers the rest of the payload afterwards. The payload
// carries the secret returned by open, not the field read again, because another call may have
// replaced the field during the wait for the host info. Of overlapping calls, the one that opened
// last holds the code in force.
boost::asio::awaitable<PairingPayload>
SyncHost::beginPairing(std::optional<std::string> lanHost, std::optional<std::uint16_t> lanPort,
                       std::optional<SyncTransportHint> transport, std::optional<std::string> tailnetHost,
                       std::optional<std::uint16_t> tailnetPort, std::optional<WireRelayMembership> relay,
                       DeviceScope scope) {
    auto self = shared_from_this();
    auto opening = onStrand(strand_, &SyncHostPairingBodies::open, self, scope);
    std::vector<std::uint8_t> secret = co_await std::move(opening);
    const HostInfo host = co_await bridge_->hostInfo();

    PairingPayload payload;
    payload.protocolVersion = PairingPayload::currentVersion;
    payload.hostName = host.hostName;
    payload.hostStaticKey = identity_.staticPublicKey();
    payload.pairingSecret = std::move(secret);
    payload.lanHost = std::move(lanHost);
    payload.lanPort = lanPort;
    if (transport) payload.transport = std::string(rawValue(*transport));
    payload.tailnetHost = std::move(tailnetHost);
    payload.tailnetPort = tailnetPort;
    // The three relay fields are filled together or not at all.
    if (relay) {
        payload.relayRoomID = std::move(relay->roomID);
        payload.relayMembershipToken = std::move(relay->token);
        payload.relayURL = std::move(relay->url);
    }
    co_return payload;
}

boost::asio::awaitable<void> SyncHost::cancelPairing() {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::cancel, self);
    co_await std::move(work);
}

// Locking the session ends an open window in the same way as cancelPairing.
boost::asio::awaitable<void> SyncHost::sessionLocked() {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::cancel, self);
    co_await std::move(work);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> SyncHost::activePairingSecret() {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::active, self);
    co_return co_await std::move(work);
}

boost::asio::awaitable<std::optional<DeviceScope>>
SyncHost::pairingWindowScope(std::vector<std::uint8_t> secret) {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::scope, self, std::move(secret));
    co_return co_await std::move(work);
}

// Yields true only for the call that closed the window with its own code. A code that has expired,
// was cancelled or was replaced by a newer one yields false.
boost::asio::awaitable<bool> SyncHost::didPair(std::vector<std::uint8_t> usedSecret) {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::consume, self, std::move(usedSecret));
    co_return co_await std::move(work);
}

boost::asio::awaitable<std::vector<PairedDevice>> SyncHost::pairedDevices() {
    auto self = shared_from_this();
    auto work = onStrand(strand_, &SyncHostPairingBodies::devices, self);
    co_return co_await std::move(work);
}

} // namespace morvane
