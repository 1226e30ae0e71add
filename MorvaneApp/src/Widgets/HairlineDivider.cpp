/*
 * Fixes the rule at one pixel across its orientation, lets it expand along its length, and fills
 * the whole widget with the hairline colour, looked up again at each paint.
 */
#include "Widgets/HairlineDivider.h"

#include <QPainter>

#include "Theme/AppPalette.h"
#include "Widgets/TextColours.h"

namespace morvane {

HairlineDivider::HairlineDivider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Vertical) {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

void HairlineDivider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), TextColours::resolved(AppTheme::hairline()));
}

} // namespace morvane
