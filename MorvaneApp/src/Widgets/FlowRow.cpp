/*
 * Lays controls out left to right and breaks to a new line when the next one would not fit. One
 * routine, `arrange`, does both the measuring for `heightForWidth` and the placing for
 * `setGeometry`, so the height promised for a width matches the layout made at it. The size hints
 * are worked out apart from it and leave stretches out. The layout owns its items, and changes to
 * the list invalidate what Qt has cached.
 */
#include "Widgets/FlowRow.h"

#include <QSpacerItem>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace morvane {

namespace {

bool isFlowRowStretch(QLayoutItem* item) {
    QSpacerItem* spacer = item->spacerItem();
    return spacer && (spacer->expandingDirections() & Qt::Horizontal);
}

// Hidden widgets take no room.
bool flowRowItemTakesRoom(QLayoutItem* item) {
    // A spacer item always reports itself empty, so stretches have to be let through before that
    // test.
    return isFlowRowStretch(item) || !item->isEmpty();
}

} // namespace

FlowRow::FlowRow(QWidget* parent) : QLayout(parent) {}

FlowRow::~FlowRow() {
    // QLayout leaves its items to the subclass to delete. The widgets they refer to belong to
    // their parent widget and are not deleted here.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowRow::addStretch() {
    addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void FlowRow::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

int FlowRow::count() const {
    return int(items_.size());
}

QLayoutItem* FlowRow::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index) {
    // Qt walks a layout by calling this until it gets null, so an index out of range is an
    // ordinary end and not an error.
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowRow::expandingDirections() const {
    return {};
}

bool FlowRow::hasHeightForWidth() const {
    return true;
}

int FlowRow::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowRow::sizeHint() const {
    // Everything on one line.
    int width = 0, height = 0, shown = 0;
    for (QLayoutItem* item : items_) {
        if (!flowRowItemTakesRoom(item) || isFlowRowStretch(item)) continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    // Spacing can be negative when no style or parent supplies one, hence the clamp. Three
    // controls take two gaps, and none take no gap.
    width += std::max(0, shown - 1) * std::max(0, spacing());
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

QSize FlowRow::minimumSize() const {
    // As narrow as its widest control; as short as one line.
    int width = 0, height = 0;
    for (QLayoutItem* item : items_) {
        if (!flowRowItemTakesRoom(item) || isFlowRowStretch(item)) continue;
        width = std::max(width, item->minimumSize().width());
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool place) const {
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    const int gap = std::max(0, spacing());
    const int available = std::max(1, area.width());

    // `width` counts the controls and the gaps between them but not the stretches, so what is left
    // of the available width is exactly what the stretches may share.
    struct Line {
        std::vector<QLayoutItem*> items;
        int width = 0;
        int height = 0;
        int stretches = 0;
    };
    std::vector<Line> lines(1);
    for (QLayoutItem* item : items_) {
        if (!flowRowItemTakesRoom(item)) continue;
        Line* line = &lines.back();
        if (isFlowRowStretch(item)) {
            line->items.push_back(item);
            ++line->stretches;
            continue;
        }
        const int width = std::min(item->sizeHint().width(), available);
        const int needed = line->width + (line->width > 0 ? gap : 0) + width;
        // With 100 available and a gap of 6, controls of 60 and 40 need 106 and so wrap. The first
        // control of a line never wraps, which keeps an over-wide one from leaving an empty line
        // above it.
        if (line->width > 0 && needed > available) {
            lines.emplace_back();
            // Growing the vector may move its lines, so the pointer is taken again.
            line = &lines.back();
        }
        line->width += (line->width > 0 ? gap : 0) + width;
        line->height = std::max(line->height, item->sizeHint().height());
        line->items.push_back(item);
    }

    int y = area.top();
    bool first = true;
    for (const Line& line : lines) {
        if (line.width == 0 && line.stretches == 0) continue;
        if (!first) y += gap;
        first = false;
        if (place) {
            // What the line leaves over goes to its stretches, in equal parts.
            const int spare = std::max(0, available - line.width);
            int x = area.left();
            bool leading = true;
            int stretchesLeft = line.stretches;
            int spareLeft = spare;
            for (QLayoutItem* item : line.items) {
                if (isFlowRowStretch(item)) {
                    // Dividing what remains by the stretches that remain loses no pixel to
                    // rounding: 10 over three stretches gives 3, 3 and 4.
                    const int share = stretchesLeft > 0 ? spareLeft / stretchesLeft : 0;
                    --stretchesLeft;
                    spareLeft -= share;
                    item->setGeometry(QRect(x, y, share, line.height));
                    x += share;
                    continue;
                }
                // Gaps go between controls only, even across a stretch, to agree with the width
                // measured above.
                if (!leading) x += gap;
                leading = false;
                const QSize hint = item->sizeHint();
                const int width = std::min(hint.width(), available);
                const int height = std::min(hint.height(), line.height);
                item->setGeometry(QRect(x, y + (line.height - height) / 2, width, height));
                x += width;
            }
        }
        y += line.height;
    }
    // Taking the top off again makes the result independent of where the rectangle lies, so
    // measuring from 0,0 is enough.
    return y - area.top() + margins.top() + margins.bottom();
}

} // namespace morvane
