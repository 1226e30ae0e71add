#pragma once

// The one Daveva viewer window: the state of the Daveva data layer and this computer's storage
// settings. It lists no Copies while the data layer does not run.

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
    // stands for a build without the data layer. `defaults` must outlive the window.
    void open(const std::shared_ptr<AppStore>& store, UserDefaults& defaults,
              std::shared_ptr<DavevaDataLayer> layer);
    // The window, or null while none is open.
    QWidget* window() const { return window_.data(); }

private:
    QPointer<QWidget> window_;
};

} // namespace morvane
