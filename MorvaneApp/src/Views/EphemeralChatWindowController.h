#pragma once

// At most one window per scratch chat. Closing one tells the store, which deletes the chat
// unless it was saved.

#include <memory>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStore;
class UserDefaults;

class EphemeralChatWindowController {
public:
    static EphemeralChatWindowController& shared();
    // Brings the chat's window to the front, making it (640 × 560, "Scratch chat", cascaded
    // 28 points from the previous one) when there is none.
    void open(const SessionID& sessionID, const std::shared_ptr<AppStore>& store);
    // Closes the window without telling the store.
    void close(const SessionID& sessionID);
    // The user's defaults the windows read (the submit key); set once by the application.
    void setDefaults(UserDefaults* defaults) { defaults_ = defaults; }
    bool isOpen(const SessionID& sessionID) const;

private:
    UserDefaults* defaults_ = nullptr;
};

} // namespace morvane
