#pragma once

// What the sign-ins alone write, observed as the store's state is: whether a Claude or Codex
// browser sign-in runs, the credential manifests of the devices that link to this computer, and
// the digests of the credentials last mirrored. Its readers ask `SignIns`.

#include <map>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneProtocol/CredentialManifest.h"

namespace morvane {

class SignInsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS SignInsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/SignIns/SignInsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
