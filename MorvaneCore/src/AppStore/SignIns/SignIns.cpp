/*
 * Construction of the store's sign-in part: it takes the shared state and the parts it works with,
 * and gives its table the main thread's executor. The destructor adds nothing of its own.
 */
#include "MorvaneCore/AppStore/SignIns/SignIns.h"

#include <utility>

#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/MeshCredentialRevocation.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

SignIns::SignIns(AppStoreState& state, OpenChat& openChat, const Runners& runners,
                 const RemoteAccess& remoteAccess, std::shared_ptr<MeshCredentialRevocation> meshRevocation)
    : state_(state), meshCredentialRevocation_(std::move(meshRevocation)), openChat_(openChat),
      runners_(runners), remoteAccess_(remoteAccess), table_(state.mainExecutor()) {}

SignIns::~SignIns() = default;

} // namespace morvane
