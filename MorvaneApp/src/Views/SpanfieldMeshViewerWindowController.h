#pragma once

// The one mesh viewer window. It shows nothing yet: the mesh does not run in this build.

#include <QPointer>
#include <memory>

class QWidget;

namespace morvane {

class AppStore;

class SpanfieldMeshViewerWindowController {
public:
    static SpanfieldMeshViewerWindowController& shared();
    // Brings the window to the front, making it around `store` when there is none.
    void open(const std::shared_ptr<AppStore>& store);
    // The window, or null while none is open.
    QWidget* window() const { return window_.data(); }

private:
    QPointer<QWidget> window_;
};

} // namespace morvane
