#pragma once

// What the Control pane asks of the store: the two values it follows (the image check's state
// and whether a Codex sign-in runs), the new-chat defaults it pushes, and the long container
// operations it starts. Each operation runs to its end on the main thread even when the pane
// has gone; `done` then runs there, and the pane ignores it once it was closed.

#include <functional>
#include <memory>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"

namespace morvane {

class AppStoreState;
class Guests;
class SignIns;

class ControlSettingsActions {
public:
    using Done = std::function<void()>;

    virtual ~ControlSettingsActions() = default;

    virtual ImageUpdateStatus imageUpdateStatus() const = 0;
    virtual bool codexLoginInProgress() const = 0;
    // Called on the main thread after either value above changed; one handler at a time.
    virtual void onStateChanged(std::function<void()> changed) = 0;

    // The store's own copies of the new-chat defaults.
    virtual void setNewChatDefaults(bool autoMode, bool autoShip) = 0;
    virtual void startImageUpdateChecksIfNeeded() = 0;
    // Whether deleting a credential reaches other devices of the mesh.
    virtual bool meshHasPeers() const = 0;

    virtual void loginCodex() = 0;
    virtual void checkForImageUpdate(bool userInitiated, Done done) = 0;
    virtual void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) = 0;
    virtual void applyImageUpdate(Done done) = 0;
    virtual void reclaimControlMemory(Done done) = 0;
    virtual void restartControlSandbox(Done done) = 0;
    virtual void recreateControlSandbox(Done done) = 0;
    virtual void revokeCredentialMeshWide(CredentialKind kind, Done done) = 0;
    virtual void deleteLocalCredential(CredentialKind kind, Done done) = 0;

    // The operations of the store whose state and domains these are; each task holds the state,
    // and so the store, until it ends.
    static std::shared_ptr<ControlSettingsActions> overStore(std::shared_ptr<AppStoreState> state,
                                                             Guests& guests, SignIns& signIns);
    // For a pane given no store: does nothing and reports nothing running.
    static std::shared_ptr<ControlSettingsActions> none();
};

} // namespace morvane
