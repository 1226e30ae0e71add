#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"

namespace morvane {

MacVMBaseWorkContext::~MacVMBaseWorkContext() = default;

void MacVMBaseWorkContext::writeStatus(const MacVMBundle& bundle, const MacVMBaseStatus& status) {
    if (baseWorkCancelled()) return;
    try {
        status.write(bundle.root);
    } catch (...) {
        // The next pass writes the status again; a base without one reads as unprovisioned.
    }
}

} // namespace morvane
