/*
 * Gives the error texts for a session already being transferred and for a transfer identifier that
 * is already stored.
 */
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

const char* SessionTransferConflict::what() const noexcept {
    return "The session already has a transfer under way.";
}

SessionTransferIDInUse::SessionTransferIDInUse(std::string transferID)
    : StoreError("A transfer with this identifier is stored already."), transferID_(std::move(transferID)) {}

} // namespace morvane
