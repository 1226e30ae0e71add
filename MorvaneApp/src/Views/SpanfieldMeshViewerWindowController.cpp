/*
 * Keeps a single viewer window behind a guarded pointer: open builds and centres it when there is
 * none, and in either case shows, raises and activates it.
 */
#include "Views/SpanfieldMeshViewerWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "MeshViewer/SpanfieldMeshViewerView.h"

namespace morvane {

namespace {

// Has no parent, so it is a top-level window, and nothing but its own closing deletes it.
class MeshViewerWindow final : public QWidget {
public:
    explicit MeshViewerWindow(const SpanfieldMeshViewerParts& store) {
        // Closing deletes the window with its view, which ends the refresh loop; the
        // controller's guarded pointer clears itself with it.
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("SpanfieldMeshViewerWindow"));
        setWindowTitle(QStringLiteral("Spanfield Mesh Viewer"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SpanfieldMeshViewerView(store, this));
        setMinimumSize(560, 480);
        resize(760, 700);
    }
};

} // namespace

// Built on the first call and kept until the program exits.
SpanfieldMeshViewerWindowController& SpanfieldMeshViewerWindowController::shared() {
    static SpanfieldMeshViewerWindowController controller;
    return controller;
}

void SpanfieldMeshViewerWindowController::open(const SpanfieldMeshViewerParts& store) {
    // `store` is used only when a window is made; an open window keeps the parts it was built
    // with.
    if (!window_) {
        window_ = new MeshViewerWindow(store);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // Positioned once, when made, so a window the user has moved stays put on later opens.
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

} // namespace morvane
