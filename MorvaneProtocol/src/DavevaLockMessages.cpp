/*
 * Normalises the project UUID of decoded lock requests and decisions, failing the decode when it
 * does not parse.
 */
#include "MorvaneProtocol/DavevaLockMessages.h"

namespace morvane {

void DavevaLockRequest::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

void DavevaLockDecisionMsg::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

} // namespace morvane
