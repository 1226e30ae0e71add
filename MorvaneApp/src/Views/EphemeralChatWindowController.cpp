// Placeholder bodies until the scratch window lands.
#include "Views/EphemeralChatWindowController.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {
EphemeralChatWindowController& EphemeralChatWindowController::shared() {
    static EphemeralChatWindowController controller;
    return controller;
}
void EphemeralChatWindowController::open(const SessionID&, const std::shared_ptr<AppStore>&) {}
void EphemeralChatWindowController::close(const SessionID&) {}
bool EphemeralChatWindowController::isOpen(const SessionID&) const {
    return false;
}
} // namespace morvane
