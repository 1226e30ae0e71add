#include "RootView/SidebarListRows.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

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
