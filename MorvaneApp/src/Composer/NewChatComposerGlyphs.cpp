/*
 * Draws small one-colour icons with QPainter and hands them out from a cache. A request is looked
 * up by glyph and colour; on a miss a transparent pixmap is set up with a round-ended pen, one
 * branch of a switch draws the shape, and the resulting icon is kept. Shapes are either strokes on
 * a 16 by 16 grid or a single font character centred on it. The drawing helpers rely on the pen,
 * scale and empty brush that the painter already has when they are called.
 */
#include "Composer/NewChatComposerGlyphs.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <map>
#include <utility>

namespace morvane {

namespace {

constexpr int side = 16;
constexpr qreal ratio = 2.0;

// The character takes the painter's current pen colour. Its size is in grid units, so 13 covers 26
// device pixels at ratio 2, and being a pixel size it does not follow the screen's DPI as a point
// size would.
void drawCharacter(QPainter& p, QChar c, int pixelSize) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    p.setFont(font);
    p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, QString(c));
}

void drawFolder(QPainter& p, bool plus) {
    QPainterPath path;
    path.moveTo(1.5, 4);
    path.lineTo(6, 4);
    path.lineTo(7.5, 5.5);
    path.lineTo(14.5, 5.5);
    path.lineTo(14.5, 13);
    path.lineTo(1.5, 13);
    path.closeSubpath();
    p.drawPath(path);
    if (!plus) return;
    // The two strokes cross at (8, 9.5) and are each 4 units long.
    p.drawLine(QPointF(8, 7.5), QPointF(8, 11.5));
    p.drawLine(QPointF(6, 9.5), QPointF(10, 9.5));
}

void drawGlobe(QPainter& p) {
    p.drawEllipse(QRectF(2, 2, 12, 12));
    p.drawEllipse(QRectF(5, 2, 6, 12));
    p.drawLine(QPointF(2, 8), QPointF(14, 8));
}

void drawBranch(QPainter& p) {
    p.drawLine(QPointF(5, 3.5), QPointF(5, 12.5));
    QPainterPath fork;
    // The fork begins on the lower edge of the right-hand circle: centre 4 plus radius 1.5 gives
    // 5.5.
    fork.moveTo(11, 5.5);
    fork.cubicTo(11, 9, 5, 8, 5, 11);
    p.drawPath(fork);
    p.drawEllipse(QPointF(5, 13), 1.5, 1.5);
    p.drawEllipse(QPointF(5, 3), 1.5, 1.5);
    p.drawEllipse(QPointF(11, 4), 1.5, 1.5);
}

void drawBox(QPainter& p, const QColor& colour, bool filled) {
    QRectF body(2.5, 4.5, 11, 9);
    if (filled) p.setBrush(colour);
    p.drawRect(body);
    // The brush goes back to none once the body is painted, so a fill never carries over into
    // later shapes.
    p.setBrush(Qt::NoBrush);
    QPen seam = p.pen();
    // On a filled body, lines in the glyph's own colour would vanish, so the seams turn
    // translucent white. This replaces the painter's pen, so anything drawn afterwards would be
    // white too.
    if (filled) seam.setColor(QColor(255, 255, 255, 200));
    p.setPen(seam);
    p.drawLine(QPointF(2.5, 7.5), QPointF(13.5, 7.5));
    p.drawLine(QPointF(8, 4.5), QPointF(8, 7.5));
}

void drawMachine(QPainter& p, bool laptop) {
    if (laptop) {
        p.drawRect(QRectF(3.5, 3.5, 9, 7));
        p.drawLine(QPointF(1.5, 12.5), QPointF(14.5, 12.5));
        return;
    }
    p.drawRect(QRectF(2.5, 2.5, 11, 8));
    p.drawLine(QPointF(8, 10.5), QPointF(8, 13));
    p.drawLine(QPointF(5, 13.5), QPointF(11, 13.5));
}

QIcon paintedGlyph(ComposerGlyph glyph, const QColor& colour) {
    QPixmap pixmap(int(side * ratio), int(side * ratio));
    // 16 units at ratio 2 make a 32 by 32 pixel map. The ratio is set before the painter opens,
    // which lets the helpers keep drawing in 0 to 16 coordinates.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.3);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // There is no default branch: an enumerator added without a case here yields a fully
    // transparent icon.
    switch (glyph) {
    case ComposerGlyph::folder:
    case ComposerGlyph::folderPlus:
        drawFolder(p, glyph == ComposerGlyph::folderPlus);
        break;
    case ComposerGlyph::globe:
        drawGlobe(p);
        break;
    case ComposerGlyph::branch:
        drawBranch(p);
        break;
    case ComposerGlyph::chevronDown:
        p.drawPolyline(QPolygonF({QPointF(4.5, 6.5), QPointF(8, 10), QPointF(11.5, 6.5)}));
        break;
    case ComposerGlyph::bolt:
    case ComposerGlyph::boltSlash:
        drawCharacter(p, QChar(0x26A1), 13);
        if (glyph == ComposerGlyph::boltSlash) p.drawLine(QPointF(2.5, 2.5), QPointF(13.5, 13.5));
        break;
    case ComposerGlyph::box:
    case ComposerGlyph::boxFill:
        drawBox(p, colour, glyph == ComposerGlyph::boxFill);
        break;
    case ComposerGlyph::sparkles:
        drawCharacter(p, QChar(0x2726), 12);
        break;
    case ComposerGlyph::checkmark:
        drawCharacter(p, QChar(0x2713), 13);
        break;
    case ComposerGlyph::house:
        drawCharacter(p, QChar(0x2302), 13);
        break;
    case ComposerGlyph::mesh:
        drawCharacter(p, QChar(0x25CE), 13);
        break;
    case ComposerGlyph::laptop:
    case ComposerGlyph::desktop:
        drawMachine(p, glyph == ComposerGlyph::laptop);
        break;
    }
    // Painting has to be finished before the pixmap is handed to the icon.
    p.end();
    return QIcon(pixmap);
}

} // namespace

QIcon composerGlyph(ComposerGlyph glyph, const QColor& colour) {
    // The composer asks for its few glyphs again at every change it shows, and painting one
    // costs a font lookup and a text layout; an icon is shared, so the painted one is handed out
    // again. Pixmaps belong to the main thread, and so does this cache; it is never destroyed,
    // as pixmaps must not outlive the application object that a static's destruction follows.
    static auto* painted = new std::map<std::pair<ComposerGlyph, QRgb>, QIcon>;
    // The key holds alpha as well as red, green and blue, at 8 bits each, so the same glyph at two
    // opacities is painted and kept twice.
    const auto key = std::make_pair(glyph, colour.rgba());
    auto found = painted->find(key);
    if (found == painted->end()) found = painted->emplace(key, paintedGlyph(glyph, colour)).first;
    return found->second;
}

// The match is exact and case-sensitive: "macbook" gives the laptop, while "MacBook" or an empty
// name gives the desktop.
ComposerGlyph machineGlyph(std::string_view symbolName) {
    return symbolName == "macbook" ? ComposerGlyph::laptop : ComposerGlyph::desktop;
}

} // namespace morvane
