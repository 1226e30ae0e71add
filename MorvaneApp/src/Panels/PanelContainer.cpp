#include "Panels/PanelContainer.h"

#include <QApplication>
#include <QDrag>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "Foundation/QtText.h"
#include "MorvaneCore/Store/Session.h"
#include "Panels/PanelDragMimeData.h"
#include "Panels/PanelHost.h"
#include "Theme/DetailSurface.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A rectangle filled with one theme colour: the compact header's sidebar fill, the divider.
class FilledArea final : public QWidget {
public:
    FilledArea(const ThemeColour& colour, QWidget* parent) : QWidget(parent), colour_(colour) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), qColor(colour_.resolved(isDarkAppearance())));
    }

private:
    const ThemeColour& colour_;
};

// A header's title in a column narrower than it: cut short with an ellipsis rather than in the
// middle of a letter, and never widening the column.
class ElidingTitleLabel final : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, int(alignment()),
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

QLabel* headerLabel(QWidget* parent) {
    auto* label = new ElidingTitleLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // The header under it takes the press, so a drag may start on the title too.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

constexpr int previewInset = 6;
constexpr int previewSpacing = 4;

} // namespace

PanelContainer::PanelContainer(PanelInstance instance, const Session* session, PanelHeaderStyle headerStyle,
                               std::optional<std::string> headerSubtitle, QWidget* headerAccessory,
                               std::function<void()> onClose, UserDefaults& defaults, QWidget* parent,
                               TerminalCommandBus* terminalCommands, PanelEnvironment* environment)
    : QWidget(parent), instance_(std::move(instance)), headerStyle_(headerStyle),
      onClose_(std::move(onClose)), defaults_(defaults) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    if (headerStyle_ == PanelHeaderStyle::prominent) {
        buildProminentHeader(headerSubtitle, headerAccessory);
    } else {
        // The compact header has no place for an accessory; it is not shown.
        delete headerAccessory;
        buildCompactHeader();
    }
    header_->setToolTip(QString::fromUtf8(panelHeaderHelp));
    header_->setAccessibleName(qs(title(instance_.kind)));
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->installEventFilter(this);
    column->addWidget(header_);

    divider_ = new FilledArea(AppTheme::hairline(), this);
    divider_->setFixedHeight(1);
    column->addWidget(divider_);

    auto* surface = new DetailSurface(DetailSurface::Layer::inner, defaults_, this);
    auto* surfaceLayout = new QVBoxLayout(surface);
    surfaceLayout->setContentsMargins(0, 0, 0, 0);
    host_ = new PanelHost(instance_, session, surface, terminalCommands, environment);
    surfaceLayout->addWidget(host_);
    column->addWidget(surface, 1);

    dragRunner_ = [this](std::unique_ptr<QMimeData> data, const QPixmap& preview) {
        auto* drag = new QDrag(header_);
        drag->setMimeData(data.release());
        drag->setPixmap(preview);
        drag->setHotSpot(QPoint(preview.width(), preview.height()) / 2 / preview.devicePixelRatio());
        drag->exec(Qt::MoveAction);
    };
    restyle();
}

PanelContainer::~PanelContainer() = default;

void PanelContainer::setSession(const Session* session) {
    host_->setSession(session);
}

void PanelContainer::buildCompactHeader() {
    header_ = new FilledArea(AppTheme::sidebar(), this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    symbol_ = headerLabel(header_);
    const int side = TextStyles::pixels(TextStyle::caption);
    symbol_->setFixedSize(side, side);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    title_ = headerLabel(header_);
    title_->setFont(TextStyles::font(11, QFont::DemiBold));
    title_->setText(qs(title(instance_.kind)).toUpper());
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    closeButton_ = makeCloseButton(header_, TextStyles::font(9, QFont::DemiBold));
    row->addWidget(closeButton_, 0, Qt::AlignVCenter);
}

void PanelContainer::buildProminentHeader(const std::optional<std::string>& subtitle, QWidget* accessory) {
    header_ = new DetailSurface(DetailSurface::Layer::inner, defaults_, this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(12, 12, 12, 12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = headerLabel(header_);
    title_->setFont(TextStyles::font(TextStyle::headline));
    title_->setText(qs(title(instance_.kind)));
    titles->addWidget(title_);
    subtitle_ = new ElidedLineLabel(Qt::ElideRight, header_);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setFont(TextStyles::font(TextStyle::caption));
    subtitle_->setText(qs(PanelContent::subtitleLine(subtitle)));
    // A long subtitle is cut, never widening the column.
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(subtitle_);
    row->addLayout(titles, 1);
    row->addSpacing(12);
    if (accessory) {
        accessory->setParent(header_);
        accessory_ = accessory;
        row->addWidget(accessory, 0, Qt::AlignTop);
    }
    closeButton_ = makeCloseButton(header_, TextStyles::font(TextStyle::body));
    row->addWidget(closeButton_, 0, Qt::AlignTop);
}

QAbstractButton* PanelContainer::makeCloseButton(QWidget* parent, const QFont& font) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFont(font);
    button->setToolTip(QString::fromUtf8(removePanelHelp));
    button->setAccessibleName(QString::fromUtf8(removePanelHelp));
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::ArrowCursor);
    const int side = QFontMetrics(font).height();
    button->setIconSize(QSize(side, side));
    connect(button, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    return button;
}

void PanelContainer::restyle() {
    restyling_ = true;
    const QColor secondary = TextColours::secondary(*this);
    const qreal ratio = devicePixelRatioF();
    if (symbol_)
        symbol_->setPixmap(
            SymbolIcons::tinted(systemImage(instance_.kind), symbol_->width(), secondary, ratio));
    if (headerStyle_ == PanelHeaderStyle::compact)
        TextColours::setTextColour(*title_, secondary);
    else
        TextColours::setTextColour(*title_, TextColours::primary(*this));
    if (subtitle_) subtitle_->setColour(secondary);
    const int side = closeButton_->iconSize().width();
    closeButton_->setIcon(QIcon(SymbolIcons::tinted("xmark", side, secondary, ratio)));
    header_->update();
    divider_->update();
    restyling_ = false;
}

void PanelContainer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_ || !closeButton_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        restyle();
}

std::unique_ptr<QMimeData> PanelContainer::dragData() const {
    return panelDragMimeData(PanelDrag::of(instance_));
}

QPixmap PanelContainer::dragPreview() const {
    const QFont font = TextStyles::font(TextStyle::caption);
    const QFontMetrics metrics(font);
    const QString text = qs(title(instance_.kind));
    const int side = metrics.height();
    const QSize size(previewInset * 2 + side + previewSpacing + metrics.horizontalAdvance(text),
                     previewInset * 2 + side);
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);

    const bool dark = isDarkAppearance();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 6, 6);
    painter.fillPath(shape, qColor(AppTheme::surface().resolved(dark)));
    const QColor ink = TextColours::primary(*this);
    painter.drawPixmap(previewInset, previewInset,
                       SymbolIcons::tinted(systemImage(instance_.kind), side, ink, ratio));
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(
        QRect(previewInset + side + previewSpacing, previewInset, metrics.horizontalAdvance(text), side),
        Qt::AlignLeft | Qt::AlignVCenter, text);
    return pixmap;
}

void PanelContainer::startDrag() {
    std::unique_ptr<QMimeData> data = dragData();
    // A drag without its data would drop nothing; there is nothing to start.
    if (!data || !dragRunner_) return;
    dragRunner_(std::move(data), dragPreview());
}

bool PanelContainer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != header_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) pressedAt_ = mouse->position().toPoint();
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!pressedAt_ || !(mouse->buttons() & Qt::LeftButton)) break;
        if ((mouse->position().toPoint() - *pressedAt_).manhattanLength() < QApplication::startDragDistance())
            break;
        pressedAt_.reset();
        startDrag();
        return true;
    }
    case QEvent::MouseButtonRelease:
        pressedAt_.reset();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace morvane
