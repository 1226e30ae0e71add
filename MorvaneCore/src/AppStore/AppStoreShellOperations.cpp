// What the application shell asks of the store: the composer's presentation, the composer's routes
// to other Macs and the mesh, and the start-up task's services. The mesh, the to-do list, the
// polling and conflict arbitration are not here yet; until they are, their operations do what each
// does with its service off.

#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Session/PeerClient.h"

namespace morvane {

void AppStore::presentNewChatComposer(bool background, bool ephemeral) {
    // The setters store without notifying when the value is unchanged.
    setNewChatComposerStartsInBackground(background);
    setNewChatComposerStartsEphemeral(ephemeral);
    setNewChatComposerPresented(true);
}

void AppStore::presentQuickTodo() {
    setQuickTodoProjectID(openChat_->contextProjectID());
    setQuickTodoPresented(true);
}

void AppStore::setSyncModelCatalog(WireModelCatalog catalog) {
    setInjectedModelCatalog(std::move(catalog));
}

} // namespace morvane
