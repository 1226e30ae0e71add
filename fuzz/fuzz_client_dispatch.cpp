// The host's handling of client messages after a valid opening: whatever bytes a paired device
// seals are an authentic frame to the host, decoded as a client message (or refused as
// undecodable) and dispatched at the device's scope. Whatever they are, the connection stays
// open and answers the ping sent behind them, and every message the host sends in between
// decodes on the client.
//
// Input: the first byte picks the sending device (a view-scope phone, an approve-scope phone or
// a control-scope computer); the rest is the plaintext of one sealed frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "../MorvaneCore/tests/Sync/SyncSupport/DispatchRig.h"
#include "FuzzSupport.h"

using namespace morvane;
using morvane::testing::DispatchPeer;
using morvane::testing::DispatchRig;

namespace {

DispatchRig& fuzzDispatchRig(std::uint8_t selector) {
    // Made once and kept across inputs: one opening per device, not one per input.
    static DispatchRig view(DispatchPeer{DeviceScope::view, PeerKind::iphone(), "Phone"});
    static DispatchRig approve(DispatchPeer{DeviceScope::approve, PeerKind::iphone(), "Tablet"});
    static DispatchRig control(DispatchPeer{DeviceScope::control, PeerKind::mac(), "Studio"});
    switch (selector % 3) {
    case 0:
        return view;
    case 1:
        return approve;
    default:
        return control;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    DispatchRig& rig = fuzzDispatchRig(data[0]);
    // What the recording bridge keeps of earlier inputs is of no use here.
    rig.bridge->clearCalls();
    const DispatchRig::Exchange result = rig.exchangeRaw(std::span<const std::uint8_t>(data + 1, size - 1));
    FUZZ_CHECK(result.answered, "the connection answers after any authentic frame");
    FUZZ_CHECK(!rig.ended(), "no authentic frame ends the connection");
    FUZZ_CHECK(!rig.undecodableReply(), "every message of the host decodes on the client");
    return 0;
}
