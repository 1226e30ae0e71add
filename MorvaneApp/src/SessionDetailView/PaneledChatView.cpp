/*
 * Lays the open chat out between panel regions at its left, right and bottom and keeps them in
 * step with the panel store. User actions such as a rail press, a drop, a dragged handle or a menu
 * entry change the store, and the tracked readers then run render, renderMenu or followOpenChat
 * again. render fills the regions, drops the containers whose panel is gone, refreshes the headers
 * and ends in renderSizes, which a resize of the workspace also calls directly. Containers are
 * kept by panel id, so a panel that moves to another region keeps its widget.
 */
#include "SessionDetailView/PaneledChatView.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>

#include "Editor/EditorPanels.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "Panels/EdgeRail.h"
#include "Panels/ManageLayoutsSheet.h"
#include "Panels/PanelContainer.h"
#include "Panels/PanelDragMimeData.h"
#include "Panels/PanelHost.h"
#include "Panels/ResizeHandle.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Theme/AppPalette.h"
#include "Theme/DetailSurface.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

// A layout's name as the user typed it, on one line, elided to a menu's width, and with its
// ampersands shown rather than taken for shortcut marks; the default mark stays whole.
QString layoutEntryText(const PaneledChat::LayoutMenuLabel& label, const QFontMetrics& metrics) {
    std::string_view name = label.text;
    std::string_view mark;
    // The symbol has to agree as well: a name that merely ends like the mark is elided as a whole.
    if (label.systemImage == "house" && name.ends_with(PaneledChat::defaultLayoutMark)) {
        mark = PaneledChat::defaultLayoutMark;
        name.remove_suffix(mark.size());
    }
    // The 320 pixels limit the name alone; the mark is added afterwards, so an entry can be wider
    // than that.
    QString text =
        metrics.elidedText(qs(RecentWorkEntryContent::oneLine(name)), Qt::ElideRight, 320) + qs(mark);
    // Comes after the eliding, so that doubled ampersands neither count towards the width nor get
    // cut in half: "R&D" becomes "R&&D", which the menu shows as "R&D".
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

// The theme's symbols are one-colour masks: drawn in the text colour, they show in either
// appearance.
QIcon symbolIcon(std::string_view symbol, const QWidget& widget) {
    // The colour is fixed in the pixmap, so an icon made here has to be made again when the
    // appearance changes; changeEvent sees to that.
    return QIcon(SymbolIcons::tinted(symbol, 16, TextColours::primary(widget), widget.devicePixelRatioF()));
}

// Rounds to the nearest whole pixel instead of cutting off: 240.6 gives 241, not 240.
int points(double size) {
    return static_cast<int>(std::lround(size));
}

// A filled region's panels on the inner surface. It takes a dropped panel for its region (the
// first of several; only our own format) and shows no highlight while one is dragged over.
class PanelStackArea final : public DetailSurface {
public:
    PanelStackArea(std::function<void(PanelDrag)> onDrop, UserDefaults& defaults, QWidget* parent)
        : DetailSurface(DetailSurface::Layer::inner, defaults, parent), onDrop_(std::move(onDrop)) {
        setAcceptDrops(true);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override { take(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { take(event); }
    void dropEvent(QDropEvent* event) override {
        const std::vector<PanelDrag> drags = droppedPanels(event->mimeData());
        // A drag can carry our format and still yield no panel; it is then refused, and front() is
        // never called on an empty list.
        if (drags.empty()) return event->ignore();
        event->acceptProposedAction();
        onDrop_(drags.front());
    }

private:
    // Enter and move only look for the format; the panels themselves are read on the drop.
    void take(QDropEvent* event) {
        if (carriesPanelDrag(event->mimeData()))
            event->acceptProposedAction();
        else
            event->ignore();
    }

    std::function<void(PanelDrag)> onDrop_;
};

} // namespace

// One region's widgets and what they show now. The frame is the parent of rail, handle and stack;
// `filled` decides whether the rail shows or the handle with the stack. `shown` holds the panel
// ids in the order last laid out, and layOutRegion compares against it to leave an unchanged
// region alone. The dividers lie between neighbours, so three panels have two.
struct PaneledChatView::Region {
    PanelSlot slot = PanelSlot::left;
    QWidget* frame = nullptr;
    EdgeRail* rail = nullptr;
    ResizeHandle* handle = nullptr;
    QWidget* stack = nullptr;
    QBoxLayout* stackLayout = nullptr;
    bool filled = false;
    std::vector<PanelInstanceID> shown;
    std::vector<QWidget*> dividers;
};

// The order of construction matters. The members copy what they need out of `store.column` before
// it is moved into the chat's view, after which it must not be read here. The regions come next,
// and the readers last, because their callbacks use the menu, the regions and the chat's view.
PaneledChatView::PaneledChatView(PaneledChatParts store, PanelLayoutStore& panels, UserDefaults& defaults,
                                 FileSelectionStore& fileSelection, std::shared_ptr<AgentSignIn> signIn,
                                 QWidget* parent, TerminalCommandBus* terminalCommands,
                                 PanelEnvironment* panelEnvironment)
    : QWidget(parent), store_(store.column.state), projects_(store.projects),
      openChat_(store.column.openChat), panels_(panels), defaults_(defaults), fileSelection_(fileSelection),
      terminalCommands_(terminalCommands), panelEnvironment_(panelEnvironment) {
    setAccessibleName(QStringLiteral("Chat workspace"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 2, 8, 2);
    barLayout->addStretch(1);
    panelsButton_ = new QToolButton(bar);
    panelsButton_->setText(qs(PaneledChat::panelsMenuTitle));
    panelsButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    panelsButton_->setToolTip(qs(PaneledChat::panelsMenuHelp));
    panelsButton_->setAccessibleName(qs(PaneledChat::panelsMenuTitle));
    panelsButton_->setAutoRaise(true);
    panelsButton_->setPopupMode(QToolButton::InstantPopup);
    // Stays empty here; renderMenu fills it and gives the button its icon.
    panelsMenu_ = new QMenu(panelsButton_);
    panelsButton_->setMenu(panelsMenu_);
    barLayout->addWidget(panelsButton_);
    outer->addWidget(bar);

    workspace_ = new QWidget(this);
    // The regions' limits are taken from the workspace's size, so what it holds must not make it
    // grow: at their widest the columns leave the chat no room, and the rest is cut off.
    workspace_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The regions' sizes depend on the workspace's, so eventFilter watches for its resizes.
    workspace_->installEventFilter(this);
    outer->addWidget(workspace_, 1);
    auto* row = new QHBoxLayout(workspace_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // The open chat's column reveals the VM Monitor through the window's store, which outlives
    // this view: it is lent, not shared.
    std::shared_ptr<PanelLayoutStore> lent(std::shared_ptr<PanelLayoutStore>{}, &panels_);
    // The centre stacks the chat above the bottom region, which is therefore only as wide as the
    // chat, while the side regions run the workspace's full height.
    auto* centre = new QWidget(workspace_);
    auto* centreColumn = new QVBoxLayout(centre);
    centreColumn->setContentsMargins(0, 0, 0, 0);
    centreColumn->setSpacing(0);
    detail_ =
        new SessionDetailView(std::move(store.column), defaults_, std::move(signIn), std::move(lent), centre);
    // The chat takes whatever the regions leave, nothing at all when both columns are at their
    // widest; its own minimum must not push the regions off their sizes.
    detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    centreColumn->addWidget(detail_, 1);

    for (PanelSlot slot : allCases<PanelSlot>()) {
        auto region = std::make_unique<Region>();
        region->slot = slot;
        // The side regions set rail, handle and stack side by side and pile their panels from top
        // to bottom; the bottom region does both the other way round.
        const bool column = slot != PanelSlot::bottom;
        QWidget* parentWidget = column ? workspace_ : centre;
        region->frame = new QWidget(parentWidget);
        // Fixed along the direction the handle moves: the frame takes just what its visible
        // contents need there, and the chat gets the remainder.
        region->frame->setSizePolicy(column ? QSizePolicy::Fixed : QSizePolicy::Preferred,
                                     column ? QSizePolicy::Preferred : QSizePolicy::Fixed);
        QBoxLayout* frameLayout = column ? static_cast<QBoxLayout*>(new QHBoxLayout(region->frame))
                                         : static_cast<QBoxLayout*>(new QVBoxLayout(region->frame));
        frameLayout->setContentsMargins(0, 0, 0, 0);
        frameLayout->setSpacing(0);

        region->rail = makeRail(slot, region->frame);
        const RegionHandle handle = regionHandle(slot);
        // The handle starts with a default range, which renderSizes replaces once the workspace's
        // size is known. Setting a size and persisting it are separate callbacks: the first
        // changes the working layout, the second stores that layout as it then stands.
        region->handle = new ResizeHandle(
            handle.axis, handle.sign, PaneledChat::storedSize(panels_.working(), slot), ResizeRange{},
            [this, slot](double size) { panels_.setWorkingSize(slot, size); },
            [this] { panels_.persistWorking(); }, region->frame);
        // A drop on the stack names the region but no place within it, as does one on the rail.
        region->stack = new PanelStackArea(
            [this, slot](PanelDrag drag) { panels_.drop(std::move(drag), slot, std::nullopt); }, defaults_,
            region->frame);
        region->stack->setAccessibleName(qs(PaneledChat::slotLabel(slot)));
        region->handle->setAccessibleName(QStringLiteral("Resize ") +
                                          qs(PaneledChat::slotLabel(slot)).toLower());
        region->stackLayout = column ? static_cast<QBoxLayout*>(new QVBoxLayout(region->stack))
                                     : static_cast<QBoxLayout*>(new QHBoxLayout(region->stack));
        region->stackLayout->setContentsMargins(0, 0, 0, 0);
        region->stackLayout->setSpacing(0);

        // All three widgets stay in the frame for good; layOutRegion switches between them by
        // visibility alone.
        frameLayout->addWidget(region->rail);
        // The handle lies between the region and the chat.
        if (slot == PanelSlot::left) {
            frameLayout->addWidget(region->stack);
            frameLayout->addWidget(region->handle);
        } else {
            frameLayout->addWidget(region->handle);
            frameLayout->addWidget(region->stack);
        }
        if (slot == PanelSlot::bottom) centreColumn->addWidget(region->frame);
        regions_.push_back(std::move(region));
    }
    // The bottom frame already sits in the centre column. Only the centre has a stretch here, so
    // it takes whatever width the two side frames leave.
    row->addWidget(region(PanelSlot::left).frame);
    row->addWidget(centre, 1);
    row->addWidget(region(PanelSlot::right).frame);

    // The rails draw in the colour-vision palette: a change of the setting gives them new ones.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key.toStdString() != ThemeKeys::colorVision) return;
        for (const auto& r : regions_) {
            EdgeRail* fresh = makeRail(r->slot, r->frame);
            // replaceWidget hands back the old layout item, which is the caller's to delete. The
            // old rail is not deleted with it and is freed separately.
            delete r->frame->layout()->replaceWidget(r->rail, fresh);
            delete r->rail;
            r->rail = fresh;
            // The new rail has to be told the region's state, or it would not match a filled
            // region until the next render.
            r->rail->setVisible(!r->filled);
        }
    });

    const auto executor = store_->mainExecutor();
    // The three jobs are read separately: the panels with their headers and sizes, the menu, and
    // the change of chat.
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { render(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderMenu(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { followOpenChat(); }));
}

// Serves the constructor and the change of the colour-vision setting alike. The palette is read
// from the defaults at this moment and does not change within a rail. A press adds a panel of the
// pressed kind to this slot; a dropped panel moves here.
EdgeRail* PaneledChatView::makeRail(PanelSlot slot, QWidget* parent) {
    auto* rail = new EdgeRail(
        slot, PaneledChat::railThickness, [this, slot](PanelKind kind) { panels_.add(kind, slot); },
        [this, slot](PanelDrag drag) { panels_.drop(std::move(drag), slot, std::nullopt); },
        AppPalette::make(storedColorVisionMode(defaults_.store()), false), parent);
    // One of the rail and the stack shows at a time: both take the region's name, so that
    // assistive tools tell the three regions apart.
    rail->setAccessibleName(qs(PaneledChat::slotLabel(slot)));
    rail->setAccessibleDescription(QString::fromUtf8(EdgeRail::helpText));
    return rail;
}

PaneledChatView::~PaneledChatView() {
    // The readers call into the widgets: they go first.
    readers_.clear();
}

// A reference has to be returned in any case, so an unknown slot falls back to the first region.
// The constructor makes one region for each slot, so regions_ must be filled before the first
// call.
PaneledChatView::Region& PaneledChatView::region(PanelSlot slot) const {
    for (const auto& region : regions_)
        if (region->slot == slot) return *region;
    return *regions_.front();
}

// Null while the region is filled: rail, handle and panelStack answer only for the widgets in use,
// though the hidden ones still exist.
EdgeRail* PaneledChatView::rail(PanelSlot slot) const {
    const Region& r = region(slot);
    return !r.filled ? r.rail : nullptr;
}

ResizeHandle* PaneledChatView::handle(PanelSlot slot) const {
    const Region& r = region(slot);
    return r.filled ? r.handle : nullptr;
}

QWidget* PaneledChatView::panelStack(PanelSlot slot) const {
    const Region& r = region(slot);
    return r.filled ? r.stack : nullptr;
}

// In the order shown; an id that has no container is left out.
std::vector<PanelContainer*> PaneledChatView::containers(PanelSlot slot) const {
    std::vector<PanelContainer*> out;
    for (const PanelInstanceID& id : region(slot).shown)
        if (auto found = containers_.find(id); found != containers_.end()) out.push_back(found->second);
    return out;
}

int PaneledChatView::dividerCount(PanelSlot slot) const {
    return static_cast<int>(region(slot).dividers.size());
}

// Only looks on: the event is not consumed, so the workspace handles its own resize as usual.
bool PaneledChatView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == workspace_ && event->type() == QEvent::Resize) renderSizes();
    return QWidget::eventFilter(watched, event);
}

// The regions are laid out before any container is dropped. A panel moved from left to bottom is
// therefore still in containers_ when the bottom region asks for it, and it is given a new parent
// instead of being built again. Only a panel found in no region loses its container.
void PaneledChatView::render() {
    const PanelLayout& working = panels_.working();
    std::set<PanelInstanceID> placed;
    for (const auto& r : regions_) {
        const std::vector<PanelInstance>& list = working.column(r->slot);
        layOutRegion(*r, list);
        for (const PanelInstance& panel : list)
            placed.insert(panel.id);
    }
    for (auto it = containers_.begin(); it != containers_.end();) {
        if (placed.count(it->first)) {
            ++it;
            continue;
        }
        // Later, not now: the container may be the one whose close button is being handled.
        it->second->hide();
        it->second->deleteLater();
        // Leaves the map at once, so that a render before the actual deletion cannot hand out or
        // update a container that is on its way out.
        it = containers_.erase(it);
    }
    // The headers come after the removal, so that only containers still placed are updated; the
    // sizes need the filled regions settled above.
    updateHeaders();
    renderSizes();
}

void PaneledChatView::layOutRegion(Region& r, const std::vector<PanelInstance>& list) {
    const bool filled = !list.empty();
    r.filled = filled;
    r.rail->setVisible(!filled);
    r.handle->setVisible(filled);
    r.stack->setVisible(filled);

    std::vector<PanelInstanceID> ids;
    for (const PanelInstance& panel : list)
        ids.push_back(panel.id);
    // The same panels in the same order keep their widgets untouched; a new order counts as a
    // change. The visibility is set before this test because an empty region has nothing in either
    // list on its first pass, and still has to show its rail and hide the rest.
    if (ids == r.shown) return;

    // Deletes only the layout's items. The containers live on as children of the stack, to be
    // added again below, taken by another region or dropped by render.
    while (QLayoutItem* item = r.stackLayout->takeAt(0))
        delete item;
    for (QWidget* divider : r.dividers)
        delete divider;
    r.dividers.clear();
    const bool column = r.slot != PanelSlot::bottom;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Dividers go only between panels: three panels give panel, line, panel, line, panel. The
        // line runs across the stacking direction, so it is horizontal in a side column.
        if (i > 0) {
            auto* divider = new HairlineDivider(column ? Qt::Horizontal : Qt::Vertical, r.stack);
            r.dividers.push_back(divider);
            r.stackLayout->addWidget(divider);
        }
        PanelContainer* container = containerFor(list[i], r.stack);
        // Equal stretch lets the panels of a region share its length.
        r.stackLayout->addWidget(container, 1);
        // A change of parent hides a widget, so a container brought over from another region has
        // to be shown again.
        container->show();
    }
    r.shown = std::move(ids);
}

// Looks the panel up by id first, so that whatever its widget holds survives a move; a new
// container is built only for an id not seen before.
PanelContainer* PaneledChatView::containerFor(const PanelInstance& panel, QWidget* parent) {
    if (auto found = containers_.find(panel.id); found != containers_.end()) {
        if (found->second->parentWidget() != parent) found->second->setParent(parent);
        return found->second;
    }
    const std::optional<Session>& open = store_->openSession();
    // Copied for the close handler: `panel` lies in the layout's own list, which may be gone or
    // changed by the time the button is pressed.
    const PanelInstanceID id = panel.id;
    // Only the editor has header buttons: the preview toggle, the unsaved dot, revert and save.
    auto* container = new PanelContainer(
        panel, open ? &*open : nullptr, PanelHeaderStyle::prominent, std::nullopt,
        EditorPanels::makeHeaderAccessory(panel, panelEnvironment_, parent),
        [this, id] { panels_.remove(id); }, defaults_, parent, terminalCommands_, panelEnvironment_);
    // The subagents and agent-shell panels read the store.
    if (PanelHost* host = container->host()) host->setStore(store_, projects_, openChat_);
    containers_.emplace(panel.id, container);
    return container;
}

// The inputs are gathered once and then used for each container. Without an open chat the subagent
// and emission counts keep their defaults, and without an event log the emissions do.
void PaneledChatView::updateHeaders() {
    const std::optional<Session>& open = store_->openSession();
    PaneledChat::PanelSubtitleInputs inputs;
    inputs.openSession = open ? &*open : nullptr;
    inputs.selectedFile = fileSelection_.selected();
    const std::vector<SessionSummary>& summaries = store_->summaries();
    if (open) {
        inputs.subagents = PaneledChat::subagentCount(summaries, open->id);
        if (const std::shared_ptr<TolmEventLog>& log = store_->tolmEvents())
            inputs.emissions = log->total(open->id);
    }
    for (const auto& [id, container] : containers_) {
        // A kept container was built with the chat open at that time, so it is given the current
        // one on each pass.
        container->setSession(inputs.openSession);
        if (ElidedLineLabel* line = container->subtitleLabel())
            line->setText(
                qs(PanelContent::subtitleLine(PaneledChat::subtitle(container->instance().kind, inputs))));
    }
}

// Fits the regions to the workspace as it is now. Called at the end of render and on each resize,
// it leaves the panels' widgets in place and changes only their regions' sizes and the handles'
// limits.
void PaneledChatView::renderSizes() {
    const PanelLayout& working = panels_.working();
    const double width = workspace_->width();
    const double height = workspace_->height();
    // The chat's column needs the room its toolbar and composer take: narrower, they cut their
    // labels short.
    const double chatMinimum = detail_->minimumSizeHint().width();
    for (const auto& r : regions_) {
        const PaneledChat::RegionGeometry geometry =
            PaneledChat::regionGeometry(working, r->slot, width, height, chatMinimum);
        r->handle->setRange(geometry.handleRange);
        r->handle->setValue(geometry.handleValue);
        // An empty region shows its rail, so its hidden stack needs no size; its handle has been
        // given a range and value all the same.
        if (!geometry.filled) continue;
        // Only the direction the handle moves is fixed. The stack takes the size worked out for
        // the present workspace, which need not be the one stored.
        if (r->slot == PanelSlot::bottom)
            r->stack->setFixedHeight(points(geometry.drawnSize));
        else
            r->stack->setFixedWidth(points(geometry.drawnSize));
    }
}

void PaneledChatView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Another appearance: the symbols are drawn again in its text colour.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
        !restyling_) {
        // A palette change that arrives while the menu is being redrawn is passed over, so that
        // the redraw cannot set itself off again.
        restyling_ = true;
        renderMenu();
        restyling_ = false;
    }
}

// Rebuilds the entries from a fresh model instead of patching them, so that checks, layouts and
// the clear entry agree with the store. The icons are drawn again on the same occasion, which is
// why changeEvent calls this too.
void PaneledChatView::renderMenu() {
    const PaneledChat::PanelsMenuModel model = PaneledChat::panelsMenuModel(panels_);
    panelsButton_->setIcon(symbolIcon(PaneledChat::panelsMenuImage, *this));
    panelsMenu_->clear();
    panelsMenu_->addSection(qs(PaneledChat::addPanelSection));
    for (const PaneledChat::PanelsMenuModel::KindMenu& kind : model.addPanel) {
        QMenu* submenu = panelsMenu_->addMenu(symbolIcon(kind.systemImage, *this), qs(kind.title));
        for (const PaneledChat::PanelsMenuModel::SlotItem& slot : kind.slots) {
            QAction* action = submenu->addAction(symbolIcon(slot.systemImage, *this), qs(slot.label));
            // Kind and slot are copied, since the model ends with this call while the entry stays
            // in the menu.
            connect(action, &QAction::triggered, this,
                    [this, k = kind.kind, s = slot.slot] { panels_.add(k, s); });
        }
    }
    if (!model.layouts.empty()) {
        panelsMenu_->addSection(qs(PaneledChat::layoutsSection));
        for (const PaneledChat::PanelsMenuModel::LayoutItem& item : model.layouts) {
            QAction* action = panelsMenu_->addAction(layoutEntryText(item.label, panelsMenu_->fontMetrics()));
            // The check mark takes the icon's place: a checked layout shows no symbol, and one
            // with neither shows plain text.
            if (item.checked) {
                action->setCheckable(true);
                action->setChecked(true);
            } else if (item.label.systemImage) {
                action->setIcon(symbolIcon(*item.label.systemImage, *this));
            }
            // The entry keeps only the id and looks the layout up when pressed, so it applies the
            // layout as saved by then; if it has been deleted, the press does nothing.
            connect(action, &QAction::triggered, this, [this, id = item.id] {
                for (const PanelLayout& layout : panels_.saved())
                    if (layout.id == id) {
                        // A copy, because apply changes the store that `layout` refers into. The
                        // return right after it keeps the loop from going on over a list that may
                        // have changed.
                        const PanelLayout chosen = layout;
                        panels_.apply(chosen);
                        return;
                    }
            });
        }
    }
    panelsMenu_->addSeparator();
    QAction* save = panelsMenu_->addAction(symbolIcon(PaneledChat::saveLayoutImage, *this),
                                           qs(PaneledChat::saveLayoutItem));
    connect(save, &QAction::triggered, this, &PaneledChatView::openSaveLayoutAlert);
    QAction* manage = panelsMenu_->addAction(symbolIcon(PaneledChat::manageLayoutsImage, *this),
                                             qs(PaneledChat::manageLayoutsItem));
    connect(manage, &QAction::triggered, this, &PaneledChatView::openManageLayouts);
    // The model decides whether there is anything to clear; otherwise the entry is left out, not
    // greyed.
    if (model.offersClear) {
        QAction* clear = panelsMenu_->addAction(symbolIcon(PaneledChat::clearPanelsImage, *this),
                                                qs(PaneledChat::clearPanelsItem));
        connect(clear, &QAction::triggered, this, [this] { panels_.clearPanels(); });
    }
}

void PaneledChatView::followOpenChat() {
    const std::optional<SessionID>& open = store_->openSessionID();
    // Read before changed(), which moves the watch on to the new chat. Going from none to A clears
    // the file selection and starts the column afresh; from A to B, or from A to none, only the
    // selection is cleared.
    const bool wasNone = chatWatch_.last() == std::nullopt;
    if (!chatWatch_.changed(open)) return;
    fileSelection_.setSelected(std::nullopt);
    // A chat opened after none starts its column as a new one would.
    if (wasNone) detail_->startAfresh();
}

void PaneledChatView::openSaveLayoutAlert() {
    layoutNameDraft_.clear();
    // At most one dialog is open: a second request blanks its field and brings it to the front.
    if (saveAlert_) {
        nameField_->setText(layoutNameDraft_);
        saveAlert_->raise();
        return;
    }
    QWidget* host = window() ? window() : this;
    saveAlert_ = new QDialog(host);
    saveAlert_->setWindowTitle(qs(PaneledChat::saveAlertTitle));
    saveAlert_->setWindowModality(Qt::WindowModal);
    saveAlert_->setAttribute(Qt::WA_DeleteOnClose);
    saveAlert_->setAccessibleName(qs(PaneledChat::saveAlertTitle));
    auto* column = new QVBoxLayout(saveAlert_);
    column->setContentsMargins(20, 18, 20, 14);
    column->setSpacing(10);
    auto* title = new QLabel(saveAlert_);
    title->setTextFormat(Qt::PlainText);
    title->setText(qs(PaneledChat::saveAlertTitle));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);
    auto* message = new QLabel(saveAlert_);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setText(qs(PaneledChat::saveAlertMessage));
    column->addWidget(message);
    nameField_ = new QLineEdit(saveAlert_);
    nameField_->setPlaceholderText(qs(PaneledChat::saveAlertPlaceholder));
    nameField_->setAccessibleName(qs(PaneledChat::saveAlertPlaceholder));
    nameField_->setText(layoutNameDraft_);
    // The draft follows the field at each keystroke, so the name can be read without the field.
    connect(nameField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { layoutNameDraft_ = text; });
    column->addWidget(nameField_);
    auto* buttons = new QDialogButtonBox(saveAlert_);
    QPushButton* cancel = buttons->addButton(qs(PaneledChat::saveAlertCancel), QDialogButtonBox::RejectRole);
    QPushButton* saveButton =
        buttons->addButton(qs(PaneledChat::saveAlertSave), QDialogButtonBox::AcceptRole);
    // Return saves, even while Cancel has the focus, because Cancel cannot become the default
    // button.
    saveButton->setDefault(true);
    cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, saveAlert_, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, saveAlert_, &QDialog::reject);
    column->addWidget(buttons);
    saveAlert_->setFixedWidth(320);
    // Uses the draft and not the field, so it does not matter whether the handler for `finished`
    // has already cleared nameField_.
    connect(saveAlert_, &QDialog::accepted, this, [this] {
        // As typed: the store trims it and ignores a blank one.
        const QByteArray name = layoutNameDraft_.toUtf8();
        // The view points into `name`, which has to stay alive until the call returns.
        panels_.saveWorking(std::string_view(name.constData(), static_cast<std::size_t>(name.size())));
    });
    // Runs after saving and cancelling alike. The dialog deletes itself and its field on closing,
    // so both pointers are cleared here, and the next request builds a new dialog.
    connect(saveAlert_, &QDialog::finished, this, [this] {
        saveAlert_ = nullptr;
        nameField_ = nullptr;
    });
    // Does not wait for an answer; the handlers connected above do the rest.
    saveAlert_->show();
    nameField_->setFocus(Qt::OtherFocusReason);
}

// Like the save dialog, at most one sheet is open, and its pointer is cleared when it finishes
// because it deletes itself. It works on the same store as this view, so the menu and the regions
// follow its changes through the readers.
void PaneledChatView::openManageLayouts() {
    if (manageSheet_) {
        manageSheet_->raise();
        return;
    }
    QWidget* host = window() ? window() : this;
    manageSheet_ =
        new ManageLayoutsSheet(panels_, store_->mainExecutor(),
                               AppPalette::make(storedColorVisionMode(defaults_.store()), false), host);
    manageSheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(manageSheet_, &QDialog::finished, this, [this] { manageSheet_ = nullptr; });
    manageSheet_->show();
}

} // namespace morvane
