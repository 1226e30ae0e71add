#pragma once

// The one Daveva viewer window: whether Daveva runs here, this computer's storage settings and
// what it stores, and the devices of the mesh that can hold Copies of this computer's work with
// what each has reported holding, and the chats this computer holds the Copies of and could
// bring back here, each with its restore. It redraws when the data layer, the mesh or the two
// storage settings change, and asks again which chats it could restore when the data layer does.

#include <QPointer>
#include <memory>

class QWidget;

namespace morvane {

class AppStoreState;
class ChatRestore;
class DavevaDataLayer;
class RemoteAccess;
class UserDefaults;

// What the viewer is handed of the store: the state, which the window holds while it is open,
// remote access for the names of the mesh's hosts and the chat restore for the chats it could
// bring back. Without a store (`state` null, and both domains with it) the window shows the
// data layer and the settings alone.
struct DavevaViewerParts {
    std::shared_ptr<AppStoreState> state;
    RemoteAccess* remoteAccess = nullptr;
    ChatRestore* chatRestore = nullptr;
};

class DavevaViewerWindowController {
public:
    static DavevaViewerWindowController& shared();
    // Brings the window to the front, making it around `store` when there is none; `layer` null
    // stands for a build without the data layer. `defaults` must outlive the window, and the
    // window must go before the store's main executor.
    void open(const DavevaViewerParts& store, UserDefaults& defaults, std::shared_ptr<DavevaDataLayer> layer);
    // The window, or null while none is open.
    QWidget* window() const { return window_.data(); }

private:
    QPointer<QWidget> window_;
};

} // namespace morvane
