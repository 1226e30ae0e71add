/*
 * Draws a thin rail along one side of a panel slot that adds a panel from a menu or takes a
 * dragged one. A press opens a menu with an entry for each panel kind, which calls onAdd_; a drop
 * carrying panel data calls onDrop_. The mouse and drag handlers only flip hovering_ and
 * targeted_, and paintEvent derives the whole look from these two, the slot and the palette.
 */
#include "Panels/EdgeRail.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <cmath>

#include "MorvaneAppRules/PanelResizeRules.h"
#include "Panels/PanelDragMimeData.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

// The nearest stock icons to the kinds' symbols.
QIcon kindIcon(const QStyle& style, PanelKind kind) {
    switch (kind) {
    case PanelKind::fileExplorer:
        return style.standardIcon(QStyle::SP_DirIcon);
    case PanelKind::editor:
        return style.standardIcon(QStyle::SP_FileIcon);
    case PanelKind::terminal:
        return style.standardIcon(QStyle::SP_ComputerIcon);
    case PanelKind::vmMonitor:
        return style.standardIcon(QStyle::SP_DesktopIcon);
    case PanelKind::subagents:
        return style.standardIcon(QStyle::SP_FileDialogListView);
    case PanelKind::tolmViewer:
        return style.standardIcon(QStyle::SP_MediaVolume);
    }
    // Reached only for a value outside the cases above; the menu entry then has an empty icon.
    return {};
}

} // namespace

EdgeRail::EdgeRail(PanelSlot slot, double thickness, std::function<void(PanelKind)> onAdd,
                   std::function<void(PanelDrag)> onDrop, const AppPalette& palette, QWidget* parent)
    : QToolButton(parent), slot_(slot), onAdd_(std::move(onAdd)), onDrop_(std::move(onDrop)),
      palette_(palette) {
    // Rounded to the nearest whole pixel, so 5.6 becomes 6. The rail is fixed to this size across
    // and expands along its length.
    const int across = static_cast<int>(std::lround(thickness));
    if (railIsVertical(slot_)) {
        setFixedWidth(across);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setFixedHeight(across);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    setToolTip(helpText);
    setAccessibleName(helpText);
    setAutoRaise(true);
    setAcceptDrops(true);
    setAttribute(Qt::WA_Hover);
    // Pressing the rail leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);

    menu_ = new QMenu(this);
    for (PanelKind kind : allCases<PanelKind>()) {
        // The title's length goes along with its bytes, so no terminating null is relied on.
        QAction* action = menu_->addAction(kindIcon(*style(), kind),
                                           QString::fromUtf8(title(kind).data(), title(kind).size()));
        connect(action, &QAction::triggered, this, [this, kind] {
            if (onAdd_) onAdd_(kind);
        });
    }
    setMenu(menu_);
    // The menu opens on the press itself, and the button's own action is not triggered.
    setPopupMode(QToolButton::InstantPopup);
}

EdgeRail::~EdgeRail() = default;

void EdgeRail::paintEvent(QPaintEvent*) {
    // Drawn whole here rather than by the style, so no button bevel or menu arrow shows.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const EdgeRailLook look = edgeRailLook(targeted_, hovering_);
    const bool dark = isDarkAppearance();
    const QColor accent = qColor(palette_.accent.resolved(dark));

    if (look.fillOpacity > 0) {
        QColor fill = accent;
        // Scales the accent's own alpha instead of replacing it: an alpha of 0.5 with a fill
        // opacity of 0.2 gives 0.1.
        fill.setAlphaF(static_cast<float>(fill.alphaF() * look.fillOpacity));
        painter.fillRect(rect(), fill);
    }

    QColor capsule = look.capsuleAccent ? accent : palette().color(QPalette::PlaceholderText);
    capsule.setAlphaF(static_cast<float>(capsule.alphaF() * look.capsuleOpacity));
    const QSizeF capsuleSize = railIsVertical(slot_) ? QSizeF(2, 18) : QSizeF(18, 2);
    QRectF capsuleRect(QPointF(0, 0), capsuleSize);
    // Centred in floating point, because the centre of an integer QRect is rounded. On a rail 8
    // pixels wide the centre is 4 and the capsule covers 3 to 5; the integer centre would be 3.
    capsuleRect.moveCenter(QRectF(rect()).center());
    painter.setPen(Qt::NoPen);
    painter.setBrush(capsule);
    painter.drawRoundedRect(capsuleRect, 1, 1);

    const QColor line = qColor(AppTheme::hairline().resolved(dark));
    // Drawn last, so the hairline stays on top of the fill. It takes the outermost pixel of the
    // edge given for the slot, hence width() - 1 for the trailing one.
    switch (railChatEdge(slot_)) {
    case RailEdge::trailing:
        painter.fillRect(QRect(width() - 1, 0, 1, height()), line);
        break;
    case RailEdge::leading:
        painter.fillRect(QRect(0, 0, 1, height()), line);
        break;
    case RailEdge::top:
        painter.fillRect(QRect(0, 0, width(), 1), line);
        break;
    }
}

void EdgeRail::enterEvent(QEnterEvent* event) {
    setHovering(true);
    // The base class still gets the event, so the button's own hover handling keeps working.
    QToolButton::enterEvent(event);
}

void EdgeRail::leaveEvent(QEvent* event) {
    setHovering(false);
    QToolButton::leaveEvent(event);
}

void EdgeRail::dragEnterEvent(QDragEnterEvent* event) {
    // A drag without panel data is refused before setTargeted, so the rail never lights up for
    // something it would not take.
    if (!carriesPanelDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    setTargeted(true);
    event->acceptProposedAction();
}

void EdgeRail::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesPanelDrag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void EdgeRail::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    event->accept();
}

void EdgeRail::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the highlight has to be cleared here too.
    setTargeted(false);
    const std::vector<PanelDrag> drags = droppedPanels(event->mimeData());
    // The data can pass the check on entry and still yield no panel; the drop is then refused and
    // onDrop_ is not called.
    if (drags.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Only the first item of a drop of several counts.
    if (onDrop_) onDrop_(drags.front());
}

void EdgeRail::setTargeted(bool targeted) {
    // Repaints only on a real change, so repeated events with the same state cost nothing.
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
}

void EdgeRail::setHovering(bool hovering) {
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    update();
}

} // namespace morvane
