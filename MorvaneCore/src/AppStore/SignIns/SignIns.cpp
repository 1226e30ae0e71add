#include "MorvaneCore/AppStore/SignIns/SignIns.h"

#include <utility>

#include "MorvaneCore/AppStore/SignIns/MeshCredentialRevocation.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

SignIns::SignIns(AppStoreState& state, std::shared_ptr<MeshCredentialRevocation> meshRevocation,
                 NoteToOpenChat noteToOpenChat)
    : state_(state), meshCredentialRevocation_(std::move(meshRevocation)),
      noteToOpenChat_(std::move(noteToOpenChat)) {}

SignIns::~SignIns() = default;

} // namespace morvane
