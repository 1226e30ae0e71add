/*
 * Shows a command behind a clickable row that opens and closes a box, with a chevron that turns
 * between 0 and 90 degrees. Clicks reach the row through an event filter and end in setExpanded(),
 * which switches the title and the box at once and leaves only the chevron to the timer. Each
 * timer frame updates the angle and redraws the chevron's pixmap. Colours are applied again on a
 * new command or palette change, and the box's background is painted by this widget, behind the
 * label.
 */
#include "WorkCards/CommandDisclosure.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <chrono>

#include "MorvaneAppRules/CommandCardContent.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {
constexpr auto turnDuration = std::chrono::milliseconds(150);
// At 15 ms a frame, a full turn of 150 ms takes ten frames.
constexpr auto frameInterval = std::chrono::milliseconds(15);
constexpr int boxInset = 8;
constexpr double boxRadius = 6;
constexpr double boxOpacity = 0.05;
} // namespace

CommandDisclosure::CommandDisclosure(QWidget* parent)
    : QWidget(parent), accent_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    toggleRow_ = new QWidget(this);
    toggleRow_->setCursor(Qt::PointingHandCursor);
    // The labels ignore mouse events, so a click on the chevron or title also arrives at the row
    // and passes this filter.
    toggleRow_->installEventFilter(this);
    auto* row = new QHBoxLayout(toggleRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    chevron_ = new QLabel(toggleRow_);
    title_ = new QLabel(toggleRow_);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium));
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    layout->addWidget(toggleRow_);

    box_ = new QWidget(this);
    auto* boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(boxInset, boxInset, boxInset, boxInset);
    commandLabel_ = new WorkCardText::WrappingLabel(box_, true);
    commandLabel_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    boxLayout->addWidget(commandLabel_);
    box_->setVisible(false);
    layout->addWidget(box_);

    setCursor(Qt::ArrowCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    applyColours();
}

CommandDisclosure::~CommandDisclosure() = default;

void CommandDisclosure::setCommand(const QString& command, const ThemeColour& accent) {
    // The same command keeps the box as the user left it; a different one starts closed. The turn
    // is dropped before the angle goes back to 0, so that no late frame moves the chevron again.
    // The title and chevron are brought up to date by applyColours() below.
    if (command != command_) {
        command_ = command;
        commandLabel_->setText(command);
        turning_.reset();
        expanded_ = false;
        angle_ = 0;
        box_->setVisible(false);
    }
    accent_ = accent;
    applyColours();
    updateGeometry();
}

QString CommandDisclosure::toggleTitle() const {
    return QString::fromUtf8(CommandDisclosureText::toggleTitle(expanded_).data());
}

void CommandDisclosure::toggle() {
    setExpanded(!expanded_);
}

void CommandDisclosure::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    title_->setText(toggleTitle());
    box_->setVisible(expanded_);
    updateGeometry();
    const double target = expanded_ ? 90 : 0;
    if (AnimationTimer::reducesMotion()) {
        angle_ = target;
        drawChevron();
        return;
    }
    // Starts from the present angle, so a toggle in the middle of a turn goes back from where the
    // chevron stands, without a jump.
    const double start = angle_;
    // Held by pointer because the callback's own captures are const, and the count must carry over
    // from frame to frame.
    auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
    turning_ = AnimationTimer::shared().every(frameInterval, [this, start, target, elapsed] {
        // Frames that fire between the last step and the queued reset do nothing.
        if (*elapsed >= turnDuration) return;
        *elapsed += frameInterval;
        const double t = std::min(1.0, double(elapsed->count()) / double(turnDuration.count()));
        // Speeds up in the first half and slows down in the second. Opening from 0, 45 ms gives t
        // = 0.3, eased 2 * 0.09 = 0.18 and an angle of 16.2 degrees; 75 ms gives exactly half, 45
        // degrees.
        const double eased = t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
        angle_ = start + (target - start) * eased;
        drawChevron();
        // Dropped after this frame returns: a timer is not taken down from inside its own call.
        if (t >= 1)
            QMetaObject::invokeMethod(
                this, [this] { turning_.reset(); }, Qt::QueuedConnection);
    });
}

bool CommandDisclosure::hasHeightForWidth() const {
    return layout()->hasHeightForWidth();
}

// A hidden box takes no part in the layout, so a closed disclosure is as high as its row alone.
int CommandDisclosure::heightForWidth(int width) const {
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                         : layout()->totalSizeHint().height();
}

bool CommandDisclosure::eventFilter(QObject* watched, QEvent* event) {
    // The whole row is the button, the space beside its text included. It takes the press, so
    // that the release comes back to it.
    if (watched == toggleRow_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        return true;
    // The release has to fall inside the row, so a press can be abandoned by dragging away before
    // letting go.
    if (watched == toggleRow_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        toggleRow_->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CommandDisclosure::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours are set on the labels and not on this widget, so applying them does not bring
    // the event back here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}

void CommandDisclosure::applyColours() {
    const QColor accent = TextColours::resolved(accent_);
    TextColours::setTextColour(*title_, accent);
    TextColours::setTextColour(*commandLabel_, TextColours::secondary(*this));
    title_->setText(toggleTitle());
    drawChevron();
    update();
}

void CommandDisclosure::drawChevron() {
    const int side = QFontMetrics(TextStyles::font(TextStyles::points(TextStyle::caption2))).height();
    const qreal ratio = devicePixelRatioF();
    QPixmap source = SymbolIcons::icon("chevron.right").pixmap(QSize(side, side), ratio);
    QPixmap turned(source.size());
    // With the ratio copied, the painter below works in logical pixels: a side of 14 at ratio 2 is
    // a 28-pixel image drawn in a 14 by 14 space.
    turned.setDevicePixelRatio(source.devicePixelRatio());
    turned.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is given to the label.
        QPainter painter(&turned);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Moves the origin to the centre for the rotation and back again, so the chevron turns in
        // place and not about its top left corner.
        painter.translate(side / 2.0, side / 2.0);
        painter.rotate(angle_);
        painter.translate(-side / 2.0, -side / 2.0);
        painter.drawPixmap(0, 0, source);
        // The fill must cover the upright square; still rotated, it would miss the corners.
        // SourceIn then keeps the chevron's alpha and replaces its colour with the accent.
        painter.resetTransform();
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(turned.rect(), TextColours::resolved(accent_));
    }
    chevron_->setPixmap(turned);
}

void CommandDisclosure::paintEvent(QPaintEvent*) {
    if (!box_->isVisible()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The box's geometry is already in this widget's coordinates. A parent paints before its
    // children, so the command text lands on top of the fill.
    path.addRoundedRect(QRectF(box_->geometry()), boxRadius, boxRadius);
    painter.fillPath(path, TextColours::withOpacity(TextColours::resolved(accent_), boxOpacity));
}

} // namespace morvane
