#include "Views/DavevaViewerWindowController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr std::string_view viewerStorageModeKey = "morvane.daveva.storageMode";
constexpr std::string_view viewerDiskCapKey = "morvane.daveva.diskCapGiB";

class DavevaViewerWindow : public QWidget {
public:
    DavevaViewerWindow(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                       std::shared_ptr<DavevaDataLayer> layer)
        : store_(std::move(store)), defaults_(defaults),
          layer_(layer ? std::move(layer) : DavevaDataLayer::absent()) {
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("DavevaViewerWindow"));
        setWindowTitle(QStringLiteral("Daveva Viewer"));
        resize(680, 620);
        setMinimumSize(520, 440);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->setSpacing(10);
        auto* title = new QLabel(QStringLiteral("Daveva data layer"), this);
        title->setFont(TextStyles::font(TextStyle::headline));
        layout->addWidget(title);
        auto* state = new QLabel(QString::fromStdString(layer_->stateLine()), this);
        state->setTextFormat(Qt::PlainText);
        state->setWordWrap(true);
        layout->addWidget(state);
        storage_ = new QLabel(this);
        storage_->setTextFormat(Qt::PlainText);
        TextColours::setTextColour(*storage_, TextColours::secondary());
        layout->addWidget(storage_);
        auto* copies = new QLabel(
            layer_->running() ? QString() : QStringLiteral("No Daveva Copies on this computer."), this);
        copies->setAlignment(Qt::AlignCenter);
        copies->setEnabled(false);
        layout->addWidget(copies, 1);
        renderStorage();
        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            if (key == QString::fromUtf8(viewerStorageModeKey.data()) ||
                key == QString::fromUtf8(viewerDiskCapKey.data()))
                renderStorage();
        });
    }

private:
    void renderStorage() {
        const SettingsStore& settings = defaults_.store();
        const bool all = settings.stringValue(viewerStorageModeKey) == std::optional<std::string>("all");
        const std::int64_t cap = settings.integerValue(viewerDiskCapKey).value_or(2);
        storage_->setText(
            all ? QStringLiteral("This computer keeps all Daveva Copies.")
                : QStringLiteral("This computer keeps the Copies it is assigned, within %1 GB.").arg(cap));
    }

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    std::shared_ptr<DavevaDataLayer> layer_;
    QLabel* storage_ = nullptr;
};

} // namespace

DavevaViewerWindowController& DavevaViewerWindowController::shared() {
    static DavevaViewerWindowController controller;
    return controller;
}

void DavevaViewerWindowController::open(const std::shared_ptr<AppStore>& store, UserDefaults& defaults,
                                        std::shared_ptr<DavevaDataLayer> layer) {
    if (!window_) {
        window_ = new DavevaViewerWindow(store, defaults, std::move(layer));
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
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
