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

class AppStore;
class DavevaDataLayer;
class UserDefaults;

class DavevaViewerWindowController {
public:
    static DavevaViewerWindowController& shared();
    // Brings the window to the front, making it around `store` when there is none; `layer` null
    // stands for a build without the data layer. `defaults` must outlive the window, and the
    // window must go before `store`'s main executor.
    void open(const std::shared_ptr<AppStore>& store, UserDefaults& defaults,
              std::shared_ptr<DavevaDataLayer> layer);
    // The window, or null while none is open.
    QWidget* window() const { return window_.data(); }

private:
    QPointer<QWidget> window_;
};

} // namespace morvane
