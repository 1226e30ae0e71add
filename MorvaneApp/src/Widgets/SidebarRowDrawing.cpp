/*
 * Turns the row model's symbols, colour roles, marks and menu entries into Qt pixmaps, colours,
 * labels and actions. A symbol is looked up in the desktop theme first and drawn here by
 * paintGlyph() only when the theme has no name for it; labels and menus both get their pictures
 * through rowSymbol(). Menus ask hasRowSymbol() beforehand, so an entry with no known picture
 * shows text alone. startStoreTask() stands apart: it runs store work on the store's main executor
 * and logs a failure.
 */
#include "Widgets/SidebarRowDrawing.h"

#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// Ten corners 36 degrees apart, alternating between the outer and the inner radius. The first is
// at -90 degrees, which is straight up because y grows downwards. In a box 10 wide the radii are 5
// and 2.25. Only the width is used, so the box is expected to be square.
QPainterPath starPath(const QRectF& box) {
    QPainterPath path;
    const QPointF centre = box.center();
    const double outer = box.width() / 2, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const double angle = -M_PI / 2 + i * M_PI / 5;
        const double r = i % 2 ? inner : outer;
        const QPointF p(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// Draws the glyphs the desktop theme has no picture for; false for any other symbol.
bool paintGlyph(QPainter& p, std::string_view symbol, double s, const QColor& colour) {
    // The stroke is a ninth of the side and at least 1, and the box is inset by a whole stroke so
    // that round caps and joins stay inside the pixmap. A side of 18 gives a stroke of 2 and a box
    // from 2 to 16.
    const double w = std::max(1.0, s / 9);
    QPen pen(colour, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF box(w, w, s - 2 * w, s - 2 * w);
    if (symbol == "star.fill") {
        // Without a pen the filled star ends at its path, half a stroke inside the outer edge of
        // the outlined one.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(starPath(box));
    } else if (symbol == "star" || symbol == "star.slash") {
        p.drawPath(starPath(box));
        if (symbol == "star.slash") p.drawLine(box.topLeft(), box.bottomRight());
    } else if (symbol == "arrow.down.forward" || symbol == "arrow.up.forward") {
        const bool down = symbol == "arrow.down.forward";
        const QPointF from = down ? box.topLeft() : box.bottomLeft();
        const QPointF to = down ? box.bottomRight() : box.topRight();
        p.drawLine(from, to);
        // The head is two strokes running back from the tip along the axes: one to the left, the
        // other up for the downward arrow and down for the upward one.
        const double h = box.width() * 0.55;
        p.drawLine(to, QPointF(to.x() - h, to.y()));
        p.drawLine(to, QPointF(to.x(), down ? to.y() - h : to.y() + h));
    } else if (symbol == "music.note.list") {
        p.setBrush(colour);
        p.drawEllipse(QRectF(box.left(), box.bottom() - s * 0.3, s * 0.35, s * 0.28));
        p.drawLine(QPointF(box.left() + s * 0.35, box.bottom() - s * 0.15),
                   QPointF(box.left() + s * 0.35, box.top()));
        p.drawLine(QPointF(box.left() + s * 0.35, box.top()),
                   QPointF(box.left() + s * 0.6, box.top() + s * 0.15));
        for (int i = 0; i < 3; ++i) {
            // The three list lines stand 0.22 of the side apart: for a side of 18 at about 8.3,
            // 12.3 and 16.2.
            const double y = box.top() + s * (0.35 + i * 0.22);
            p.drawLine(QPointF(box.left() + s * 0.6, y), QPointF(box.right(), y));
        }
    } else if (symbol == "atom") {
        p.setBrush(colour);
        p.drawEllipse(box.center(), s * 0.1, s * 0.1);
        p.setBrush(Qt::NoBrush);
        for (int angle : {0, 60, 120}) {
            // Saved and restored around each orbit, so that the turns are 0, 60 and 120 degrees
            // from upright and do not add up.
            p.save();
            p.translate(box.center());
            p.rotate(angle);
            p.drawEllipse(QPointF(0, 0), box.width() / 2, box.width() / 5.5);
            p.restore();
        }
    } else if (symbol == "shield.lefthalf.filled") {
        QPainterPath shield;
        shield.moveTo(box.center().x(), box.top());
        shield.lineTo(box.right(), box.top() + box.height() * 0.2);
        shield.cubicTo(box.right(), box.top() + box.height() * 0.7, box.center().x() + box.width() * 0.2,
                       box.bottom() - box.height() * 0.1, box.center().x(), box.bottom());
        shield.cubicTo(box.center().x() - box.width() * 0.2, box.bottom() - box.height() * 0.1, box.left(),
                       box.top() + box.height() * 0.7, box.left(), box.top() + box.height() * 0.2);
        shield.closeSubpath();
        p.drawPath(shield);
        // The filled half is the shield cut with a rectangle that ends at the box's centre line.
        // The rectangle reaches one stroke past the other three sides, so only the centre line
        // cuts the shape.
        QPainterPath left = shield.intersected([&] {
            QPainterPath half;
            half.addRect(QRectF(box.left() - w, box.top() - w, box.width() / 2 + w, box.height() + 2 * w));
            return half;
        }());
        p.fillPath(left, colour);
    } else if (symbol == "infinity") {
        QPainterPath path;
        const double cy = box.center().y(), cx = box.center().x(), rx = box.width() / 4,
                     ry = box.height() / 4;
        // Four curves from the centre and back: the right loop over its top and under, then the
        // left loop the same way. With rx a quarter of the width, the loops' far ends at cx + 2 rx
        // and cx - 2 rx touch the box's sides.
        path.moveTo(cx, cy);
        path.cubicTo(cx + rx, cy - 2 * ry, cx + 2 * rx, cy - ry, cx + 2 * rx, cy);
        path.cubicTo(cx + 2 * rx, cy + ry, cx + rx, cy + 2 * ry, cx, cy);
        path.cubicTo(cx - rx, cy - 2 * ry, cx - 2 * rx, cy - ry, cx - 2 * rx, cy);
        path.cubicTo(cx - 2 * rx, cy + ry, cx - rx, cy + 2 * ry, cx, cy);
        p.drawPath(path);
    } else if (symbol == "xmark.circle" || symbol == "checkmark.circle") {
        p.drawEllipse(box);
        // An inset of 30 percent on each side leaves the mark the middle 40 percent of the circle:
        // 5.6 wide in a box of 14.
        const QRectF in =
            box.adjusted(box.width() * 0.3, box.height() * 0.3, -box.width() * 0.3, -box.height() * 0.3);
        if (symbol == "xmark.circle") {
            p.drawLine(in.topLeft(), in.bottomRight());
            p.drawLine(in.topRight(), in.bottomLeft());
        } else {
            p.drawPolyline(QPolygonF({QPointF(in.left(), in.center().y()),
                                      QPointF(in.center().x() - in.width() * 0.1, in.bottom()),
                                      QPointF(in.right(), in.top())}));
        }
    } else if (symbol == "arrow.up.to.line") {
        p.drawLine(box.topLeft(), box.topRight());
        // The tip stops a quarter of the box below the bar so that the two stay apart: in a box
        // from 2 to 16 the bar is at 2 and the tip at 5.5.
        const double x = box.center().x(), top = box.top() + box.height() * 0.25;
        p.drawLine(QPointF(x, box.bottom()), QPointF(x, top));
        p.drawLine(QPointF(x, top), QPointF(x - box.width() * 0.3, top + box.height() * 0.3));
        p.drawLine(QPointF(x, top), QPointF(x + box.width() * 0.3, top + box.height() * 0.3));
    } else {
        // Nothing has been drawn by now, only the pen and brush set, so the caller can still
        // choose another picture.
        return false;
    }
    return true;
}

// Has to name the same symbols as the branches of paintGlyph(). A symbol drawn there but absent
// here loses its menu icon, because hasRowSymbol() denies it; one listed here without a branch
// falls back to SymbolIcons in rowSymbol().
constexpr std::string_view paintedGlyphs[] = {"star.fill",
                                              "star",
                                              "star.slash",
                                              "arrow.down.forward",
                                              "arrow.up.forward",
                                              "music.note.list",
                                              "atom",
                                              "shield.lefthalf.filled",
                                              "infinity",
                                              "xmark.circle",
                                              "checkmark.circle",
                                              "arrow.up.to.line"};

} // namespace

bool hasRowSymbol(std::string_view symbol) {
    return !SymbolIcons::themeName(symbol).empty() ||
           std::find(std::begin(paintedGlyphs), std::end(paintedGlyphs), symbol) != std::end(paintedGlyphs);
}

QColor controlBadgeColour() {
    return QColor::fromRgbF(controlBadgeRed, controlBadgeGreen, controlBadgeBlue);
}

// The text roles depend on `widget`, most of the others on `palette`, while white, yellow and red
// are the same everywhere. `statusOf` is read for the status dot alone, and null gives the neutral
// colour.
QColor rowColour(RowColour role, const AppPalette& palette, const QWidget& widget,
                 const SessionSummary* statusOf) {
    switch (role) {
    case RowColour::primary:
        return TextColours::primary(widget);
    case RowColour::secondary:
        return TextColours::secondary(widget);
    case RowColour::tertiary:
        return TextColours::tertiary(widget);
    case RowColour::white:
        return Qt::white;
    case RowColour::accent:
        return TextColours::resolved(palette.accent);
    case RowColour::attention:
        return TextColours::resolved(palette.attention);
    case RowColour::success:
        return TextColours::resolved(palette.success);
    case RowColour::yellow:
        return QColor(255, 204, 0);
    case RowColour::red:
        return QColor(255, 59, 48);
    case RowColour::orchestra:
        return TextColours::resolved(AppTheme::orchestra());
    case RowColour::controlBadge:
        return controlBadgeColour();
    case RowColour::statusDot:
        return statusOf ? TextColours::resolved(palette.status(statusOf->status, statusOf->disposition))
                        : TextColours::resolved(palette.neutral);
    }
    // Reached only by a value outside the cases above; the switch has no default.
    return TextColours::secondary(widget);
}

QPixmap rowSymbol(std::string_view symbol, int side, const QColor& colour, qreal devicePixelRatio) {
    if (!SymbolIcons::themeName(symbol).empty())
        return SymbolIcons::tinted(symbol, side, colour, devicePixelRatio);
    // Allocated in device pixels but painted in logical ones: a side of 16 at a ratio of 2 makes a
    // 32 by 32 pixmap, while paintGlyph() still works from 0 to 16. The transparent fill is needed
    // because a new pixmap's pixels are undefined.
    QPixmap out(QSize(side, side) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    // A symbol known to neither the theme nor paintGlyph() still goes to SymbolIcons, so its
    // answer for unknown names is what the caller gets.
    if (!paintGlyph(painter, symbol, side, colour)) {
        painter.end();
        return SymbolIcons::tinted(symbol, side, colour, devicePixelRatio);
    }
    return out;
}

QString plainToolTip(const std::string& text) {
    // Escaped before the line breaks go in, or the breaks would be escaped too and show as text.
    // The paragraph keeps runs of spaces and does not wrap, so the tip shows the lines as they
    // were given.
    QString escaped = QString::fromStdString(text).toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<p style='white-space:pre'>") + escaped + QStringLiteral("</p>");
}

QLabel* makeMarkLabel(const RowMark& mark, int side, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The picture is made once for the parent's pixel ratio, or for 1.0 without a parent, and is
    // not redrawn if the ratio changes later.
    label->setPixmap(rowSymbol(mark.symbol, side, colour, parent ? parent->devicePixelRatioF() : 1.0));
    label->setFixedSize(side, side);
    if (!mark.tooltip.empty()) label->setToolTip(plainToolTip(mark.tooltip));
    if (!mark.accessibleLabel.empty()) label->setAccessibleName(QString::fromStdString(mark.accessibleLabel));
    // The symbol serves as the object name, so a mark can be found among a row's children by what
    // it shows.
    label->setObjectName(QString::fromStdString(mark.symbol));
    return label;
}

// Adds to whatever the menu already holds and calls itself for submenus, handing the same
// `perform` down, so an action at any depth ends in one callback.
void fillRowMenu(QMenu& menu, const std::vector<RowMenuEntry>& entries,
                 const std::function<void(const RowAction&)>& perform) {
    for (const RowMenuEntry& entry : entries) {
        switch (entry.kind) {
        case RowMenuEntry::Kind::divider:
            menu.addSeparator();
            break;
        case RowMenuEntry::Kind::submenu: {
            QMenu* sub = menu.addMenu(QString::fromStdString(entry.text));
            if (hasRowSymbol(entry.symbol))
                sub->setIcon(
                    QIcon(rowSymbol(entry.symbol, 16, TextColours::primary(menu), menu.devicePixelRatioF())));
            fillRowMenu(*sub, entry.children, perform);
            break;
        }
        case RowMenuEntry::Kind::action: {
            QAction* action = menu.addAction(QString::fromStdString(entry.text));
            if (hasRowSymbol(entry.symbol))
                action->setIcon(
                    QIcon(rowSymbol(entry.symbol, 16, TextColours::primary(menu), menu.devicePixelRatioF())));
            action->setEnabled(entry.enabled);
            // Set only when true: on other actions the property is absent and reads as an invalid
            // variant, which converts to false.
            if (entry.destructive) action->setProperty("destructive", true);
            // Copied because the click comes after this function has returned, when `entries` may
            // be gone; the lambda holds its own copy of `perform` too. With the menu as context,
            // the connection ends when that menu is destroyed.
            const RowAction what = entry.action;
            QObject::connect(action, &QAction::triggered, &menu, [perform, what] { perform(what); });
            break;
        }
        }
    }
}

// Returns without waiting, and the caller learns nothing of the outcome. `work` is moved into the
// spawned coroutine, but `what` is kept as a bare pointer until the work ends, so it has to live
// that long, as a string literal does.
void startStoreTask(AppStoreState& store, boost::asio::awaitable<void> work, const char* what) {
    boost::asio::co_spawn(store.mainExecutor()->asioExecutor(), std::move(work),
                          [what](std::exception_ptr e) {
                              // The exception is null when the work succeeded, so only failures
                              // are logged.
                              if (e) logDroppedError(LogCategory::store, what, e);
                          });
}

} // namespace morvane
