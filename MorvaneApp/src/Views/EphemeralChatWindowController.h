#pragma once

// At most one window per scratch chat. Closing one tells the store, which deletes the chat
// unless it was saved.

#include <map>
#include <memory>

#include "MorvaneProtocol/Identifiers.h"

class QWidget;

namespace morvane {

class AppStoreState;
class EphemeralChatWindow;
class OpenChat;
class ScratchChats;
class SignIns;
class UserDefaults;

// What a scratch chat's window is handed of the store: the state, which the window holds while
// it is open, as it held the store; the open chat's operations it sends, stops, answers and
// follows through; the scratch chats' keep, delete and close; the sign-ins its log-in starts.
struct EphemeralChatParts {
    std::shared_ptr<AppStoreState> state;
    OpenChat& openChat;
    ScratchChats& scratchChats;
    SignIns& signIns;
};

class EphemeralChatWindowController {
public:
    static EphemeralChatWindowController& shared();
    // Brings the chat's window to the front, making it (640 × 560, "Scratch chat", centred and
    // moved 28 points right and down for every scratch window open now) when there is none.
    void open(const SessionID& sessionID, const EphemeralChatParts& parts);
    // Closes the window without telling the store.
    void close(const SessionID& sessionID);
    // The user's defaults the windows read (the submit key); set once by the application.
    void setDefaults(UserDefaults* defaults) { defaults_ = defaults; }
    bool isOpen(const SessionID& sessionID) const;
    // The chat's window, or null.
    QWidget* window(const SessionID& sessionID) const;
    // Deletes every window at once without telling the store: the application is ending.
    void destroyAll();

private:
    friend class EphemeralChatWindow;
    void forget(const SessionID& sessionID, const EphemeralChatWindow* window);

    UserDefaults* defaults_ = nullptr;
    std::map<SessionID, EphemeralChatWindow*> windows_;
};

} // namespace morvane
