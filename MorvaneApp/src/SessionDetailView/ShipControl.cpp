/*
 * Shows the open chat's ship switch and, beside it, the branch its work ships to, as one pill.
 * render reads the store's open session and project and sets both parts from them, starting a
 * branch load when the project changes. A click or a menu choice goes the other way: it spawns a
 * task on the main executor that calls the chats domain, and the widget itself changes at the next
 * render. The click handler relies on the switch state render stored, while the menu is rebuilt
 * from the store and the loaded branches as it opens.
 */
#include "SessionDetailView/ShipControl.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>

#include <boost/asio/co_spawn.hpp>

#include "Composer/NewChatComposerGlyphs.h"
#include "Foundation/QtText.h"
#include "MorvaneAppRules/DetailHeaderRules.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "SessionDetailView/PillLook.h"
#include "Widgets/SlideFadeReveal.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

constexpr int shipPartIconSide = 12;
constexpr int shipPartSpacing = 4;
constexpr int shipDividerHeight = 16;

// The tasks hold the store weakly: a window closing meanwhile does not keep it. Each reaches its
// domain only while the state, and so the store, can be held.
asio::awaitable<void> switchAutoShip(std::weak_ptr<AppStoreState> weak, Chats& chats, bool enabled) {
    // The locked pointer lives until the if statement ends, so the state stays held across the
    // co_await, not just for the check.
    if (const auto store = weak.lock()) co_await chats.setOpenSessionAutoShip(enabled);
}

// The branch is taken by value because the task can still be running after the menu handler that
// started it has returned.
asio::awaitable<void> chooseShipBranch(std::weak_ptr<AppStoreState> weak, Chats& chats,
                                       std::optional<std::string> branch) {
    if (const auto store = weak.lock()) co_await chats.setOpenSessionShipBranch(std::move(branch));
}

asio::awaitable<std::vector<std::string>> shipDestinationBranches(std::weak_ptr<AppStoreState> weak,
                                                                  OpenChat& openChat, Project project) {
    if (const auto store = weak.lock()) co_return co_await openChat.branches(std::move(project));
    // Reached once the state is gone. A living control holds the state, so by then the control is
    // gone too and the reply handler drops this empty list.
    co_return std::vector<std::string>{};
}

// co_spawn hands its handler a null pointer on success, so this logs only when a task ended in an
// exception.
void logFailedShipChoice(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A ship control's choice raised", error);
}

QIcon shipSymbol(std::string_view symbol, const QColor& colour, qreal ratio) {
    return QIcon(SymbolIcons::tinted(symbol, shipPartIconSide, colour, ratio));
}

} // namespace

// Tab reaches the part, but a click leaves the keyboard focus where it was. The fixed policy keeps
// the part at its sizeHint.
ShipControlPart::ShipControlPart(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The title is kept in a field instead of the button's own text, so the accessible name is set by
// hand. A new title can change the width, hence updateGeometry as well as update.
void ShipControlPart::setContent(const QIcon& leading, const QString& title, const QColor& colour) {
    leading_ = leading;
    title_ = title;
    colour_ = colour;
    setAccessibleName(title);
    updateGeometry();
    update();
}

// Must leave room for what paintEvent draws. With a 40 pixel title, an icon and a menu whose
// caption2 height is 15, the width is 40 + (12 + 4) + (4 + 15) = 75, plus the padding.
QSize ShipControlPart::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(title_);
    if (!leading_.isNull()) width += shipPartIconSide + shipPartSpacing;
    if (menu()) width += shipPartSpacing + QFontMetrics(TextStyles::font(TextStyle::caption2)).height();
    const QMargins pad = PillLook::padding();
    return {width + pad.left() + pad.right(),
            std::max(metrics.height(), shipPartIconSide) + pad.top() + pad.bottom()};
}

// Replaces QToolButton's painting altogether, so icon, title, chevron and focus ring appear only
// because they are drawn here, left to right from x.
void ShipControlPart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect content = rect().marginsRemoved(PillLook::padding());
    const QFontMetrics metrics(font());
    const int middle = content.center().y();
    int x = content.left();
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    if (!leading_.isNull()) {
        leading_.paint(&painter, QRect(x, middle - shipPartIconSide / 2, shipPartIconSide, shipPartIconSide),
                       Qt::AlignCenter, mode);
        x += shipPartIconSide + shipPartSpacing;
    }
    // A disabled part greys its title whatever colour it was given.
    painter.setPen(colour_.isValid() && isEnabled() ? colour_ : TextColours::tertiary(*this));
    // drawText takes the baseline. With ascent 12 and descent 4 it lies 4 below the middle, so the
    // text spans 8 pixels on either side of it.
    painter.drawText(x, middle + (metrics.ascent() - metrics.descent()) / 2, title_);
    x += metrics.horizontalAdvance(title_);
    if (menu()) {
        // The chevron takes two thirds of the height sizeHint reserved: 10 of 15 pixels.
        const int side = QFontMetrics(TextStyles::font(TextStyle::caption2)).height() * 2 / 3;
        composerGlyph(ComposerGlyph::chevronDown, TextColours::secondary(*this))
            .paint(&painter, QRect(x + shipPartSpacing, middle - side / 2, side, side));
    }
    // The ring is inset by 1 so that its 1.5 pixel pen, reaching 0.75 outwards, is not clipped at
    // the widget's edge.
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), PillLook::cornerRadius,
                                PillLook::cornerRadius);
    }
}

// Both domains are kept by reference and must outlive the control. The parts have no title until
// the first render.
ShipControl::ShipControl(std::shared_ptr<AppStoreState> store, Chats& chats, OpenChat& openChat,
                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), chats_(chats), openChat_(openChat) {
    setObjectName(QStringLiteral("shipControl"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    toggle_ = new ShipControlPart(this);
    toggle_->setObjectName(QStringLiteral("shipToggle"));
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    // A disabled button shows no help of its own; this clear cover over it does.
    overlay_ = new QWidget(this);
    overlay_->setObjectName(QStringLiteral("shipUnavailable"));
    overlay_->setAccessibleName(QStringLiteral("Ship unavailable"));
    overlay_->setToolTip(qs(DetailHeader::shipUnavailableHelp));
    overlay_->hide();
    // The cover is in no layout, so it follows the switch through this filter.
    toggle_->installEventFilter(this);

    // The divider and the destination come and go together, sliding in from the switch.
    auto* tail = new QWidget;
    tail->setObjectName(QStringLiteral("shipDestinationPart"));
    auto* tailRow = new QHBoxLayout(tail);
    tailRow->setContentsMargins(0, 0, 0, 0);
    tailRow->setSpacing(0);
    divider_ = new QWidget(tail);
    divider_->setFixedSize(1, shipDividerHeight);
    // The divider is a bare widget filled with its palette's Window colour, which render sets.
    divider_->setAutoFillBackground(true);
    tailRow->addWidget(divider_, 0, Qt::AlignVCenter);

    destination_ = new ShipControlPart(tail);
    destination_->setObjectName(QStringLiteral("shipDestination"));
    destination_->setPopupMode(QToolButton::InstantPopup);
    destination_->setToolTip(qs(DetailHeader::shipDestinationHelp));
    menu_ = new QMenu(destination_);
    // Having a menu is also what makes the part reserve room for a chevron and draw it; the switch
    // has none.
    destination_->setMenu(menu_);
    tailRow->addWidget(destination_, 0, Qt::AlignVCenter);
    destinationReveal_ = new SlideFadeReveal(tail, this);
    row->addWidget(destinationReveal_, 0, Qt::AlignVCenter);

    // Sends the opposite of the last rendered state and leaves autoShip_ alone, so two clicks
    // before the next render ask for the same value.
    connect(toggle_, &QToolButton::clicked, this, [this] {
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), switchAutoShip(store_, chats_, !autoShip_),
                       logFailedShipChoice);
    });
    connect(menu_, &QMenu::aboutToShow, this, [this] { fillDestinationMenu(); });
}

ShipControl::~ShipControl() = default;

// Without an open session autoShip_ becomes false, which hides the destination; skerrowActive
// hides it even while auto-ship is on.
void ShipControl::render(const QColor& accent, bool skerrowActive, bool slides) {
    const std::optional<Session>& session = store_->openSession();
    const std::optional<Project> project =
        session ? resolvedProject(*store_, session->projectID) : std::nullopt;
    const bool controlled = project && ProjectCloner::isControlled(project->rootPath);
    autoShip_ = session && session->autoShip;
    const DetailHeader::ShipTarget target =
        DetailHeader::shipTarget(project, session ? session->shipBranch : std::nullopt);
    const DetailHeader::ShipToggle toggle = DetailHeader::shipToggle(autoShip_, controlled, target.current);

    const QColor colour = autoShip_ ? accent : TextColours::secondary(*this);
    const qreal ratio = devicePixelRatioF();
    toggle_->setContent(shipSymbol(toggle.symbol, colour, ratio), qs(DetailHeader::shipTitle), colour);
    toggle_->setEnabled(toggle.enabled);
    toggle_->setCursor(toggle.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    toggle_->setToolTip(qs(toggle.help));
    // The cover is the switch's sibling, not its child, so it stays enabled and can show its
    // tooltip while the switch is disabled.
    overlay_->setVisible(!toggle.enabled);
    placeOverlay();

    destinationReveal_->setShown(autoShip_ && !skerrowActive, slides);
    QPalette dividerColours = divider_->palette();
    dividerColours.setColor(QPalette::Window, PillLook::defaultBorder(*this));
    divider_->setPalette(dividerColours);
    destination_->setContent(shipSymbol("arrow.triangle.merge", TextColours::secondary(*this), ratio),
                             qs(target.current), TextColours::primary(*this));

    std::optional<ProjectID> projectID;
    if (session) projectID = session->projectID;
    // Compares projects, not chats: moving between two chats of one project keeps the loaded list.
    if (branchesFor_ != projectID) loadShipBranches(projectID);
}

void ShipControl::loadShipBranches(const std::optional<ProjectID>& id) {
    // Recorded before the task starts, so a render during the load finds the same project and does
    // not start another.
    branchesFor_ = id;
    // The menu keeps the previous list until the new one is in.
    const std::optional<Project> project = id ? resolvedProject(*store_, *id) : std::nullopt;
    // With no project to ask about, the list is emptied at once.
    if (!project) {
        branches_.clear();
        return;
    }
    // The control may be deleted before the reply arrives; the QPointer is then null, and the
    // handler tests it before touching any member.
    QPointer<ShipControl> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                   shipDestinationBranches(store_, openChat_, *project),
                   [self, id](std::exception_ptr error, std::vector<std::string> branches) {
                       // Logged ahead of the checks below, so a failure is recorded even when its
                       // reply is no longer wanted.
                       logFailedShipChoice(error);
                       // Drops a late reply: if project A's branches arrive after a switch to B,
                       // branchesFor_ holds B and B's list is untouched.
                       if (!self || self->branchesFor_ != std::optional<std::optional<ProjectID>>(id)) return;
                       if (!error) self->branches_ = std::move(branches);
                   });
}

void ShipControl::fillDestinationMenu() {
    // Deletes the actions of the previous opening along with their connections; without an open
    // session the menu stays empty.
    menu_->clear();
    const std::optional<Session>& session = store_->openSession();
    if (!session) return;
    const DetailHeader::ShipTarget target =
        DetailHeader::shipTarget(resolvedProject(*store_, session->projectID), session->shipBranch);
    const std::vector<DetailHeader::ShipDestination> rows = DetailHeader::shipDestinations(target, branches_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Sets the first row apart from the rest; a single row gets no separator.
        if (i == 1) menu_->addSeparator();
        // Branch names show "&" as it is, not as a mnemonic.
        QAction* action = menu_->addAction(qs(rows[i].title).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // Only the chosen row carries a mark; the others read as plain text.
        action->setCheckable(rows[i].checked);
        // Comes after setCheckable, since a mark shows only on a checkable action.
        action->setChecked(rows[i].checked);
        // The branch is copied into the handler because rows is gone by the time the user picks.
        // Picking the marked row unticks it in Qt, which the rebuild at the next opening undoes.
        connect(action, &QAction::triggered, this, [this, branch = rows[i].branch] {
            asio::co_spawn(store_->mainExecutor()->asioExecutor(), chooseShipBranch(store_, chats_, branch),
                           logFailedShipChoice);
        });
    }
}

// Paints one pill behind both parts, which draw no background of their own.
void ShipControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PillLook::paint(painter, QRectF(rect()), *this, PillLook::defaultBorder(*this));
}

bool ShipControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toggle_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeOverlay();
    // The event is passed on, not consumed, so the switch still handles its own move or resize.
    return QWidget::eventFilter(watched, event);
}

// Both widgets are children of the control, so the geometry carries over unchanged. Raising keeps
// the cover above the switch, where the pointer meets it first.
void ShipControl::placeOverlay() {
    overlay_->setGeometry(toggle_->geometry());
    overlay_->raise();
}

} // namespace morvane
