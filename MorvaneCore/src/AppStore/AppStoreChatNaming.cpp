// The second title a chat is offered after a later turn.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::maybeRenameSession(const SessionID&, std::shared_ptr<SessionController>) {}

} // namespace morvane
