#include "Fleet/SpanfieldProvisioningView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "Dashboard/DashboardCard.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ActivityFeedRules.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {

namespace WaitRules = SpanfieldProvisioningRules;

constexpr int waitingSpinnerDiameter = 32;
constexpr int waitingWarningPoints = 30;

// The message as typed, on a faint rounded box.
class WaitingPreviewBox final : public QWidget {
public:
    explicit WaitingPreviewBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
    }
};

QLabel* waitingLabel(TextStyle style, QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    return label;
}

void setTextIfChanged(QLabel& label, const QString& text) {
    if (label.text() != text) label.setText(text);
}

} // namespace

SpanfieldProvisioningView::SpanfieldProvisioningView(std::shared_ptr<AppStoreState> store, OpenChat& openChat,
                                                     UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), openChat_(openChat), defaults_(defaults) {
    setObjectName(QStringLiteral("SpanfieldProvisioningView"));
    setAccessibleName(QStringLiteral("Waiting chat"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLines = new QVBoxLayout(header);
    headerLines->setContentsMargins(20, 14, 20, 14);
    headerLines->setSpacing(6);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    globe_ = new QLabel(header);
    globe_->setObjectName(QStringLiteral("waitingGlobe"));
    titleLine->addWidget(globe_, 0, Qt::AlignVCenter);
    title_ = new ElidedLineLabel(Qt::ElideRight, header, true);
    title_->setObjectName(QStringLiteral("waitingTitle"));
    title_->setFont(TextStyles::font(22, QFont::DemiBold));
    titleLine->addWidget(title_, 1, Qt::AlignVCenter);
    headerLines->addLayout(titleLine);
    project_ = waitingLabel(TextStyle::caption, header, "waitingProject");
    headerLines->addWidget(project_);
    outer->addWidget(header);
    outer->addWidget(new HairlineDivider(Qt::Horizontal, this));

    // The card in the middle of the height left under the header.
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->addStretch(1);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    auto* card = new DashboardCard(16, this);
    card->setObjectName(QStringLiteral("waitingStatusCard"));
    card->setMaximumWidth(cardMaxWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centred->addWidget(card, 100);
    centred->addStretch(1);
    body->addLayout(centred);
    body->addStretch(1);
    outer->addLayout(body, 1);

    auto* items = new QVBoxLayout(card);
    items->setContentsMargins(28, 28, 28, 28);
    items->setSpacing(16);
    spinner_ = new BusySpinner(waitingSpinnerDiameter, QColor(), card);
    spinner_->setObjectName(QStringLiteral("waitingSpinner"));
    items->addWidget(spinner_, 0, Qt::AlignHCenter);
    warning_ = new QLabel(card);
    warning_->setObjectName(QStringLiteral("waitingWarning"));
    warning_->setAlignment(Qt::AlignCenter);
    items->addWidget(warning_, 0, Qt::AlignHCenter);
    status_ = waitingLabel(TextStyle::headline, card, "waitingStatus");
    status_->setAlignment(Qt::AlignHCenter);
    status_->setWordWrap(true);
    items->addWidget(status_);
    note_ = waitingLabel(TextStyle::caption, card, "coldStartNote");
    note_->setText(qs(WaitRules::coldStartNote));
    note_->setAlignment(Qt::AlignHCenter);
    note_->setWordWrap(true);
    note_->setMaximumWidth(noteMaxWidth);
    // Centred at its widest, rather than at the narrow width a wrapping label asks for.
    auto* noteLine = new QHBoxLayout;
    noteLine->addStretch(1);
    noteLine->addWidget(note_, 100);
    noteLine->addStretch(1);
    items->addLayout(noteLine);
    previewBox_ = new WaitingPreviewBox(card);
    previewBox_->setObjectName(QStringLiteral("messagePreview"));
    previewBox_->setMaximumWidth(previewMaxWidth);
    auto* previewLayout = new QVBoxLayout(previewBox_);
    previewLayout->setContentsMargins(12, 12, 12, 12);
    previewText_ = new WorkCardText::ClampedTextLabel(previewBox_);
    previewText_->setObjectName(QStringLiteral("messagePreviewText"));
    previewText_->setFont(TextStyles::font(TextStyle::callout));
    previewText_->setLineLimit(previewLineLimit);
    previewText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    previewLayout->addWidget(previewText_);
    items->addWidget(previewBox_);
    dismiss_ = new QPushButton(QStringLiteral("Dismiss"), card);
    dismiss_->setObjectName(QStringLiteral("waitingDismiss"));
    items->addWidget(dismiss_, 0, Qt::AlignHCenter);
    connect(dismiss_, &QPushButton::clicked, this, [this] { dismiss(); });

    // The palette's colour-vision form is a setting.
    connect(&defaults_, &UserDefaults::changed, this, [this] { render(); });
    render();
}

SpanfieldProvisioningView::~SpanfieldProvisioningView() {
    reader_.reset();
}

void SpanfieldProvisioningView::setPending(const PendingSpanfieldDispatch& pending) {
    if (pending_ && *pending_ == pending) return;
    pending_ = pending;
    // A new reader records what this record's status and project read.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

void SpanfieldProvisioningView::dismiss() {
    if (!pending_) return;
    // No confirmation: the chat never started, and its message is still in the preview until
    // the card goes.
    const std::string id = pending_->id;
    openChat_.removePendingSpanfield(id);
}

void SpanfieldProvisioningView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours are set on the labels, so another appearance reaches them only through here.
    if (title_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        render();
}

void SpanfieldProvisioningView::render() {
    // Recolouring sets palettes on children, which must not come back here.
    if (rendering_) return;
    rendering_ = true;
    const QColor secondary = TextColours::secondary(*this);
    globe_->setPixmap(
        SymbolIcons::tinted("globe", TextStyles::pixels(TextStyle::title3), secondary, devicePixelRatioF()));
    TextColours::setTextColour(*project_, secondary);
    TextColours::setTextColour(*note_, secondary);
    TextColours::setTextColour(*previewText_, secondary);
    const QColor attention = TextColours::resolved(storedPalette(defaults_, false).attention);
    const int warningSide = int(TextStyles::font(waitingWarningPoints).pixelSize());
    warning_->setPixmap(
        SymbolIcons::tinted("exclamationmark.triangle.fill", warningSide, attention, devicePixelRatioF()));

    if (pending_) {
        const WaitRules::Card shown = WaitRules::card(*pending_, projectSummary(*store_, pending_->projectID),
                                                      openChat_.pendingSpanfieldStatus(*pending_));
        if (title_->text() != qs(shown.title)) title_->setText(qs(shown.title));
        setTextIfChanged(*project_, qs(shown.projectLine));
        setTextIfChanged(*status_, qs(shown.status));
        TextColours::setTextColour(*status_, shown.failed ? attention : TextColours::primary(*this));
        spinner_->setVisible(!shown.failed);
        warning_->setVisible(shown.failed);
        note_->setVisible(!shown.failed);
        dismiss_->setVisible(shown.failed);
        previewBox_->setVisible(shown.preview.has_value());
        if (shown.preview && previewText_->fullText() != qs(*shown.preview))
            previewText_->setFullText(qs(*shown.preview));
    }
    rendering_ = false;
}

} // namespace morvane
