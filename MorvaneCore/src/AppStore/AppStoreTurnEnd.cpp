// What the end of a local chat's run leads to: its disposition and the completion actions.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::classifyDisposition(SessionID, std::shared_ptr<SessionController>, RunFinished::Outcome) {}

} // namespace morvane
