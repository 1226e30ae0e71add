#include "Views/SpanfieldMeshViewerWindowController.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

namespace {

class MeshViewerWindow : public QWidget {
public:
    explicit MeshViewerWindow(std::shared_ptr<AppStore> store) : store_(std::move(store)) {
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("Spanfield Mesh Viewer"));
        resize(720, 480);
        auto* layout = new QVBoxLayout(this);
        auto* empty = new QLabel(QStringLiteral("No mesh hosts or activity yet."), this);
        empty->setAlignment(Qt::AlignCenter);
        empty->setEnabled(false);
        layout->addWidget(empty);
    }

private:
    std::shared_ptr<AppStore> store_;
};

} // namespace

SpanfieldMeshViewerWindowController& SpanfieldMeshViewerWindowController::shared() {
    static SpanfieldMeshViewerWindowController controller;
    return controller;
}

void SpanfieldMeshViewerWindowController::open(const std::shared_ptr<AppStore>& store) {
    if (!window_) window_ = new MeshViewerWindow(store);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

} // namespace morvane
