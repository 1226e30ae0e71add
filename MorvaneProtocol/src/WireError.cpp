/*
 * Turns an exception into a WireError; one that already is a WireError keeps its own code and
 * ignores sessionID.
 */
#include "MorvaneProtocol/WireError.h"

namespace morvane {

WireError wireErrorForFailure(const std::exception& failure, std::optional<SessionID> sessionID) {
    if (const auto* wire = dynamic_cast<const WireError*>(&failure)) return *wire;
    return WireError(WireError::Code::backpressure, failure.what(), std::move(sessionID));
}

} // namespace morvane
