#include "Widgets/SheetScrollArea.h"

#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <algorithm>

#include "Widgets/PaneWheelGuard.h"

namespace morvane {

namespace {

// What a window manager's title bar and frame take around a sheet not yet framed.
constexpr int unframedAllowance = 48;
// The body never shrinks below a few rows, however small the screen.
constexpr int leastBodyHeight = 120;

} // namespace

SheetScrollArea::SheetScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The sheet's own background shows through: the body is not a panel of its own.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    setWidget(content);
    // A row of the content shown, hidden or grown asks the content's layout again, not ours.
    content->installEventFilter(this);
    // Scrolling the body never turns the steppers and choices the pointer passes over.
    PaneWheelGuard::install(*this);
}

int SheetScrollArea::contentHeight() const {
    const QWidget* content = widget();
    if (!content) return 0;
    const int hint = content->sizeHint().height();
    return std::max(hint, content->minimumSizeHint().height());
}

int SheetScrollArea::heightAllowed() const {
    const QWidget* sheet = window();
    const QScreen* screen = sheet->screen();
    if (!screen || !sheet->layout()) return QWIDGETSIZE_MAX;
    const int available = screen->availableGeometry().height();
    const int frame = sheet->isVisible() && sheet->frameGeometry().height() > sheet->height()
                          ? sheet->frameGeometry().height() - sheet->height()
                          : unframedAllowance;
    // The rest of the sheet: its layout's height less what the body gives it now.
    const int body = std::min(contentHeight(), maximumHeight());
    const int rest = std::max(0, sheet->layout()->sizeHint().height() - body);
    return std::max(leastBodyHeight, available - frame - rest);
}

QSize SheetScrollArea::sizeHint() const {
    const int width = widget() ? widget()->sizeHint().width() : QScrollArea::sizeHint().width();
    return {width, contentHeight()};
}

QSize SheetScrollArea::minimumSizeHint() const {
    const int width = widget() ? widget()->minimumSizeHint().width() : 0;
    return {width, std::min(contentHeight(), leastBodyHeight)};
}

void SheetScrollArea::refit() {
    if (refitting_) return;
    refitting_ = true;
    const int allowed = heightAllowed();
    if (allowed != maximumHeight()) setMaximumHeight(allowed);
    // A body cut short makes room on its right for the scroll bar rather than hiding text under it.
    const bool scrolls = contentHeight() > allowed;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    updateGeometry();
    refitting_ = false;
}

void SheetScrollArea::keepOnScreen() {
    QWidget* sheet = window();
    const QScreen* screen = sheet->screen();
    if (!screen || !sheet->isVisible()) return;
    // The body is never taller than leaves the sheet on the screen; placed by a window manager
    // while it was short, the sheet may still hang below it once it grows.
    const QRect available = screen->availableGeometry();
    const QRect frame = sheet->frameGeometry();
    if (frame.bottom() <= available.bottom()) return;
    // A window's position is its frame's.
    sheet->move(frame.left(), std::max(available.top(), available.bottom() + 1 - frame.height()));
}

void SheetScrollArea::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // The sheet's own size changes, not only the body's, say when it grows.
    window()->removeEventFilter(this);
    window()->installEventFilter(this);
    refit();
}

bool SheetScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) refit();
    if (watched == window() && watched != this && event->type() == QEvent::Resize) keepOnScreen();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace morvane
