#include "Widgets/PopoverFrame.h"

#include <utility>

namespace morvane {

QFrame* makePopoverFrame(const QString& objectName) {
    auto* popover = new QFrame(nullptr, Qt::Popup);
    popover->setObjectName(objectName);
    // A click on the anchor that dismisses the popover must not reopen it at once.
    popover->setAttribute(Qt::WA_NoMouseReplay);
    popover->setAutoFillBackground(true);
    popover->setFrameShape(QFrame::StyledPanel);
    return popover;
}

void closePopoverFrame(QFrame*& popover, QObject* filter) {
    if (QFrame* open = std::exchange(popover, nullptr)) {
        open->removeEventFilter(filter);
        open->hide();
        open->deleteLater();
    }
}

} // namespace morvane
