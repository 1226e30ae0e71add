#pragma once

// The one mesh viewer window: the mesh's health, its hosts, the chats other devices issued here,
// the parked dispatches, the transfers in flight and the mesh event log. Made on the first
// open, brought forward on later ones, and forgotten when it closes, so the next open builds it
// afresh with empty lists that its first refresh fills at once.

#include <QPointer>
#include <memory>

#include "MeshViewer/SpanfieldMeshViewerView.h"

class QWidget;

namespace morvane {

class SpanfieldMeshViewerWindowController {
public:
    static SpanfieldMeshViewerWindowController& shared();
    // Brings the window to the front, making it around `store` when there is none. The window
    // must go before the store's main executor.
    void open(const SpanfieldMeshViewerParts& store);
    // The window, or null while none is open.
    QWidget* window() const { return window_.data(); }

private:
    QPointer<QWidget> window_;
};

} // namespace morvane
