#include "RootView/SidebarListRows.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int dispatchSpokes = 12;

// The busy wheel's spokes, as the spinner widget draws them, at `step`.
void paintDispatchSpinner(QPainter& painter, const QRectF& box, int step, QColor base) {
    const QPointF centre = box.center();
    const qreal outer = std::min(box.width(), box.height()) / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < dispatchSpokes; ++i) {
        QColor spoke = base;
        const int at = ((i - step) % dispatchSpokes + dispatchSpokes) % dispatchSpokes;
        spoke.setAlphaF(float(base.alphaF() * (0.2 + 0.8 * (at / double(dispatchSpokes - 1)))));
        painter.setPen(QPen(spoke, std::max(1.0, outer * 0.22), Qt::SolidLine, Qt::RoundCap));
        const double angle = i * 2 * M_PI / dispatchSpokes;
        painter.drawLine(centre + QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                         centre + QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
    }
}

} // namespace

int pendingDispatchRowHeight() {
    return 4 + QFontMetrics(TextStyles::font(TextStyle::callout)).height() + 1 +
           QFontMetrics(TextStyles::font(TextStyle::caption2)).height() + 4;
}

int todoResultRowHeight() {
    return 3 + QFontMetrics(TextStyles::font(TextStyle::callout)).height() + 3;
}

void paintPendingDispatchRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                             const AppPalette& palette, int spinnerStep, const QWidget& styleSource) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (row.open) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect), 6, 6);
        painter.fillPath(shape, TextColours::withOpacity(palette.accent, 0.18));
    }
    const QRect inner = rect.adjusted(6, 4, -6, -4);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF lead(inner.left(), inner.center().y() - 3.5, 8, 8);
    if (row.dispatch && row.dispatch->failure) {
        painter.drawPixmap(lead.topLeft(),
                           SymbolIcons::tinted("exclamationmark.triangle.fill", 8,
                                               qColor(palette.attention.resolved(isDarkAppearance())),
                                               ratio));
    } else {
        QColor base = styleSource.palette().color(QPalette::WindowText);
        base.setAlphaF(0.62f);
        paintDispatchSpinner(painter, lead, spinnerStep, base);
    }
    const int left = inner.left() + 8 + 6;
    const QFont callout = TextStyles::font(TextStyle::callout);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    const int titleHeight = QFontMetrics(callout).height();
    const int statusHeight = QFontMetrics(caption2).height();
    const int top = inner.center().y() - (titleHeight + 1 + statusHeight) / 2 + 1;
    const QString title = QString::fromStdString(row.title);
    const int titleRoom = std::max(0, inner.right() - left - 4 - 8);
    // Whole up to the room there is: the rounded-down advance would elide the text at its own width.
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(callout).horizontalAdvance(title)));
    const int titleWidth = std::min(advance, titleRoom);
    painter.setFont(callout);
    painter.setPen(TextColours::primary(styleSource));
    painter.drawText(
        QRect(left, top, titleWidth, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
        advance <= titleRoom ? title : QFontMetrics(callout).elidedText(title, Qt::ElideRight, titleWidth));
    painter.drawPixmap(QPointF(left + titleWidth + 4, top + (titleHeight - 8) / 2.0),
                       SymbolIcons::tinted("globe", 8, TextColours::secondary(styleSource), ratio));
    const QString status = QString::fromStdString(row.statusLine);
    const int statusWidth = std::max(0, inner.right() - left);
    painter.setFont(caption2);
    painter.setPen(TextColours::secondary(styleSource));
    painter.drawText(QRect(left, top + titleHeight + 1, statusWidth, statusHeight),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(caption2).elidedText(status, Qt::ElideRight, statusWidth));
    painter.restore();
}

void paintTodoResultRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                        const QWidget& styleSource) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The open circle, 7 points across, at the leading edge of its 8-point column.
    painter.setPen(QPen(TextColours::tertiary(styleSource), 1));
    const double side = 7;
    painter.drawEllipse(
        QRectF(rect.left() + 0.5, rect.top() + (rect.height() - side) / 2.0, side - 1, side - 1));
    const QFont callout = TextStyles::font(TextStyle::callout);
    const QRect text = rect.adjusted(14, 3, -6, -3);
    painter.setFont(callout);
    painter.setPen(TextColours::primary(styleSource));
    painter.drawText(
        text, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(callout).elidedText(QString::fromStdString(row.title), Qt::ElideRight, text.width()));
    painter.restore();
}

PendingDispatchRow::PendingDispatchRow(const SidebarRow& row, const AppPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(6);
    failureMark_ = new QLabel(this);
    failureMark_->setFixedSize(8, 8);
    spinner_ = new BusySpinner(8, {}, this);
    spinner_->setFixedSize(8, 8);
    layout->addWidget(failureMark_, 0, Qt::AlignVCenter);
    layout->addWidget(spinner_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(4);
    title_ = new ElidedLineLabel(Qt::ElideRight, this);
    title_->setFont(TextStyles::font(TextStyle::callout));
    // As wide as its text, so that the globe follows it; narrower only when the row is.
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    globe_ = new QLabel(this);
    globe_->setFixedSize(8, 8);
    titleLine->addWidget(title_, 0, Qt::AlignVCenter);
    titleLine->addWidget(globe_, 0, Qt::AlignVCenter);
    titleLine->addStretch(1);
    lines->addLayout(titleLine);
    status_ = new ElidedLineLabel(Qt::ElideRight, this);
    status_->setFont(TextStyles::font(TextStyle::caption2));
    lines->addWidget(status_);
    layout->addLayout(lines, 1);
    setRow(row, palette);
}

void PendingDispatchRow::setRow(const SidebarRow& row, const AppPalette& palette) {
    palette_ = palette;
    open_ = row.open;
    const bool failed = row.dispatch && row.dispatch->failure;
    failureMark_->setVisible(failed);
    spinner_->setVisible(!failed);
    failureMark_->setPixmap(SymbolIcons::tinted("exclamationmark.triangle.fill", 8,
                                                qColor(palette_.attention.resolved(isDarkAppearance())),
                                                devicePixelRatioF()));
    globe_->setPixmap(SymbolIcons::tinted("globe", 8, TextColours::secondary(*this), devicePixelRatioF()));
    title_->setText(QString::fromStdString(row.title));
    title_->updateGeometry();
    status_->setText(QString::fromStdString(row.statusLine));
    status_->setColour(TextColours::secondary(*this));
    setAccessibleName(QString::fromStdString(row.title));
    update();
}

bool PendingDispatchRow::showsFailure() const {
    return !failureMark_->isHidden();
}
QString PendingDispatchRow::titleText() const {
    return title_->text();
}
QString PendingDispatchRow::statusText() const {
    return status_->text();
}

void PendingDispatchRow::paintEvent(QPaintEvent*) {
    if (!open_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, TextColours::withOpacity(palette_.accent, 0.18));
}

void PendingDispatchRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

void PendingDispatchRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* cancel = menu.addAction(SymbolIcons::icon("xmark.circle.fill"), QStringLiteral("Cancel"));
    if (menu.exec(event->globalPos()) == cancel) Q_EMIT cancelRequested();
}

TodoResultRow::TodoResultRow(const SidebarRow& row, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 3, 6, 3);
    layout->setSpacing(6);
    title_ = new ElidedLineLabel(Qt::ElideRight, this);
    title_->setFont(TextStyles::font(TextStyle::callout));
    layout->addWidget(title_, 1);
    setToolTip(QStringLiteral("Open this to-do"));
    setCursor(Qt::PointingHandCursor);
    setRow(row);
}

void TodoResultRow::setRow(const SidebarRow& row) {
    title_->setText(QString::fromStdString(row.title));
    setAccessibleName(QString::fromStdString(row.title));
}

QString TodoResultRow::titleText() const {
    return title_->text();
}

void TodoResultRow::paintEvent(QPaintEvent*) {
    // The open circle, 7 points across, at the leading edge of its 8-point column.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(TextColours::tertiary(*this), 1));
    const double side = 7;
    painter.drawEllipse(QRectF(0.5, (height() - side) / 2.0, side - 1, side - 1));
}

void TodoResultRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

} // namespace morvane
