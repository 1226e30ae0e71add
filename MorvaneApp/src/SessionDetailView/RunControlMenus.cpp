/*
 * Turns one render's inputs into three pills and their menus, and turns clicks into store
 * operations. render computes the accent and then passes the rules' results to one helper for each
 * control; the two menus are rebuilt only when their rows or the icon colour changed. A click
 * calls RunControlActions, whose store version spawns a coroutine on the main executor that locks
 * the weak Chats and awaits the operation. No control changes its own state on a click.
 * EffortMenuPill swaps its painted title for a child label while orchestrated, and its size hint
 * and painting follow that label.
 */
#include "SessionDetailView/RunControlMenus.h"

#include <QAction>
#include <QMenu>
#include <QPainter>

#include <boost/asio/co_spawn.hpp>

#include "Composer/NewChatComposerGlyphs.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/QtText.h"
#include "Indicators/OrchestraGlow.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Platform/Log.h"
#include "SessionDetailView/PillLook.h"
#include "Theme/AppPalette.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace menuRules = RunControlMenuRules;

// A menu item's text takes "&" for a mnemonic; names show it as it is.
QString menuActionText(std::string_view text) {
    // "R&D" becomes "R&&D", which the menu draws as "R&D".
    return qs(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon choiceIcon(menuRules::ChoiceIcon icon, const QColor& colour) {
    switch (icon) {
    case menuRules::ChoiceIcon::none:
        return {};
    case menuRules::ChoiceIcon::checkmark:
        return composerGlyph(ComposerGlyph::checkmark, colour);
    case menuRules::ChoiceIcon::house:
        return composerGlyph(ComposerGlyph::house, colour);
    case menuRules::ChoiceIcon::sparkles:
        return composerGlyph(ComposerGlyph::sparkles, colour);
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new enumerator is not handled.
    return {};
}

// The menu owns the returned action, so clearing the menu deletes it together with its
// connections. The icon takes the menu's own primary text colour at this moment and does not
// follow later palette changes.
QAction* addChoice(QMenu& menu, const menuRules::ChoiceLabel& label, bool enabled) {
    QAction* action =
        menu.addAction(choiceIcon(label.icon, TextColours::primary(menu)), menuActionText(label.title));
    action->setEnabled(enabled);
    return action;
}

// The parameters are taken by value because the coroutine's frame outlives the call that made it.
// The locked pointer lives until the end of the if statement, so Chats stays alive across the
// await; the two coroutines below work the same way.
boost::asio::awaitable<void> setModel(std::weak_ptr<Chats> weak, std::string model) {
    if (const auto chats = weak.lock()) co_await chats->setOpenSessionModel(std::move(model));
}

boost::asio::awaitable<void> setEffort(std::weak_ptr<Chats> weak, std::string effort) {
    if (const auto chats = weak.lock()) co_await chats->setOpenSessionEffort(std::move(effort));
}

boost::asio::awaitable<void> setAuto(std::weak_ptr<Chats> weak, bool enabled) {
    if (const auto chats = weak.lock()) co_await chats->setOpenSessionAuto(enabled);
}

// Runs when a spawned task ends; the pointer is null after a normal finish.
void logFailedChoice(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A run control's choice raised", error);
}

template <class Task>
void startOnMain(const std::weak_ptr<Chats>& weak, MainExecutor& mainExecutor, Task task) {
    // The task has been created by now but not started, so returning here discards it unrun. The
    // store can still go between this check and the task's start, which is why the task locks the
    // pointer again.
    if (weak.expired()) return;
    boost::asio::co_spawn(mainExecutor.asioExecutor(), std::move(task), logFailedChoice);
}

// The chevron of a menu pill, as PillButton draws it.
constexpr int effortChevronSide = 8;
// sizeHint reserves this gap and the chevron's side, and paintEvent draws with the same two
// values: 4 + 8 adds 12 pixels to the label's width.
constexpr int effortChevronSpacing = 4;

} // namespace

EffortMenuPill::EffortMenuPill(QWidget* parent) : PillButton(parent) {}

void EffortMenuPill::setOrchestrated(bool orchestrated) {
    // The label's existence is the state itself, so a repeated value neither restarts the
    // animation nor makes a second label.
    if (orchestrated == (orchestraLabel_ != nullptr)) return;
    if (orchestrated) {
        orchestraLabel_ = new OrchestraEffortLabel(this);
        // Clicks on the label must reach the button beneath it, or they would not open the menu.
        orchestraLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Placed by hand because no layout holds the label, and a resize event need not follow if
        // the pill keeps its size.
        placeOrchestraLabel();
        // A child added to a parent that is already visible stays hidden until shown.
        orchestraLabel_->show();
    } else {
        delete orchestraLabel_;
        orchestraLabel_ = nullptr;
    }
    // sizeHint now answers from the other branch, so the surrounding layout has to ask again.
    updateGeometry();
    update();
}

// A label 60 wide with a menu attached gives 60 + 4 + 8 = 72, plus the padding. The height is at
// least one line of the pill's font, so a low label does not shrink the pill.
QSize EffortMenuPill::sizeHint() const {
    if (!orchestraLabel_) return PillButton::sizeHint();
    const QSize label = orchestraLabel_->sizeHint();
    const QMargins pad = PillLook::padding();
    int width = label.width();
    if (menu()) width += effortChevronSpacing + effortChevronSide;
    const int height = std::max(label.height(), QFontMetrics(font()).height());
    return {width + pad.left() + pad.right(), height + pad.top() + pad.bottom()};
}

void EffortMenuPill::paintEvent(QPaintEvent* event) {
    if (!orchestraLabel_) {
        PillButton::paintEvent(event);
        return;
    }
    // Only the pill's body and the chevron are painted here; the label is a child widget and
    // paints itself on top.
    QPainter painter(this);
    PillLook::paint(painter, QRectF(rect()), *this, borderColour());
    if (!menu()) return;
    const QRect content = rect().marginsRemoved(PillLook::padding());
    const int middle = content.center().y();
    const int x = content.left() + orchestraLabel_->sizeHint().width() + effortChevronSpacing;
    composerGlyph(ComposerGlyph::chevronDown, TextColours::secondary(*this))
        .paint(&painter, QRect(x, middle - effortChevronSide / 2, effortChevronSide, effortChevronSide));
}

void EffortMenuPill::resizeEvent(QResizeEvent* event) {
    PillButton::resizeEvent(event);
    placeOrchestraLabel();
}

void EffortMenuPill::placeOrchestraLabel() {
    if (!orchestraLabel_) return;
    const QRect content = rect().marginsRemoved(PillLook::padding());
    const QSize label = orchestraLabel_->sizeHint();
    // The centre of an even height rounds up the screen, which the + 1 makes good: content rows 6
    // to 21 have their centre at 13, and a label 16 high starts at 13 - 8 + 1 = 6.
    orchestraLabel_->setGeometry(content.left(), content.center().y() - label.height() / 2 + 1, label.width(),
                                 label.height());
}

// The weak pointer keeps these actions from holding Chats alive. The executor must not be null, as
// it is dereferenced on each call even when Chats is gone.
StoreRunControlActions::StoreRunControlActions(std::weak_ptr<Chats> chats,
                                               std::shared_ptr<MainExecutor> mainExecutor)
    : chats_(std::move(chats)), mainExecutor_(std::move(mainExecutor)) {}

void StoreRunControlActions::setOpenSessionModel(std::string model) {
    startOnMain(chats_, *mainExecutor_, setModel(chats_, std::move(model)));
}

void StoreRunControlActions::setOpenSessionEffort(std::string effort) {
    startOnMain(chats_, *mainExecutor_, setEffort(chats_, std::move(effort)));
}

void StoreRunControlActions::setOpenSessionAuto(bool enabled) {
    startOnMain(chats_, *mainExecutor_, setAuto(chats_, enabled));
}

// The pills are declared before the menus in the class, so they exist when the menus take them as
// parents.
RunControlMenus::RunControlMenus(std::shared_ptr<RunControlActions> actions, QWidget* parent)
    : QObject(parent), actions_(std::move(actions)), model_(new PillButton(parent)),
      effort_(new EffortMenuPill(parent)), auto_(new PillButton(parent)), modelItems_(new QMenu(model_)),
      effortItems_(new QMenu(effort_)) {
    model_->setObjectName(QStringLiteral("modelMenu"));
    effort_->setObjectName(QStringLiteral("effortMenu"));
    auto_->setObjectName(QStringLiteral("autoToggle"));
    // A QMenu shows no tool tips on its items by default; the orchestration item carries one.
    effortItems_->setToolTipsVisible(true);
    model_->setMenu(modelItems_);
    effort_->setMenu(effortItems_);
    // autoOn_ is read at the click and not flipped, so a second click before the next render asks
    // for the same value again.
    connect(auto_, &QToolButton::clicked, this, [this] { actions_->setOpenSessionAuto(!autoOn_); });
}

RunControlMenus::~RunControlMenus() = default;

void RunControlMenus::render(const menuRules::RunControlInputs& in, const AppPalette& palette) {
    const QColor orchestra = TextColours::resolved(AppTheme::orchestra());
    accent_ = menuRules::composerAccent(in) == menuRules::ControlColour::orchestra
                  ? orchestra
                  : TextColours::resolved(palette.accent);
    showsGlow_ = menuRules::showsOrchestraGlow(in);
    const QColor iconColour = TextColours::primary(*modelItems_);
    // The rows compare equal after a change of appearance although their icons have the old
    // colour. Forgetting them first makes both menu helpers below rebuild.
    if (iconColour != shownIconColour_) {
        shownIconColour_ = iconColour;
        shownModelRows_.reset();
        shownEffortRows_.reset();
    }
    renderModelMenu(menuRules::modelMenu(in));
    renderEffortMenu(menuRules::effortMenu(in), orchestra);
    renderAutoToggle(menuRules::autoToggle(in), accent_);
}

void RunControlMenus::renderModelMenu(const menuRules::ModelMenu& menu) {
    model_->setContent({}, qs(menu.labelTitle),
                       menu.labelBadge ? std::optional<QString>(qs(*menu.labelBadge)) : std::nullopt);
    model_->setToolTip(qs(menu.help));
    // The title, badge and help above are set on each render; only the items are spared. An empty
    // optional equals no list, so the first render builds the menu even from zero rows.
    if (shownModelRows_ == menu.rows) return;
    shownModelRows_ = menu.rows;
    modelItems_->clear();
    for (const auto& row : menu.rows) {
        QAction* action = addChoice(*modelItems_, row.label, row.enabled);
        // The value is copied into the handler because the row belongs to a temporary that ends
        // with the render.
        connect(action, &QAction::triggered, this,
                [this, model = row.value] { actions_->setOpenSessionModel(model); });
    }
}

void RunControlMenus::renderEffortMenu(const menuRules::EffortMenu& menu, const QColor& orchestra) {
    effort_->setContent({}, qs(menu.labelText), std::nullopt);
    effort_->setOrchestrated(menu.orchestraActive);
    effort_->setBorderColour(menu.orchestraActive ? TextColours::withOpacity(orchestra, 0.6) : QColor());
    effort_->setToolTip(qs(menu.help));
    // The orchestration item is compared along with the rows, since a change in it alone must also
    // rebuild the menu.
    auto shown = std::make_pair(menu.rows, menu.orchestra);
    if (shownEffortRows_ == shown) return;
    shownEffortRows_ = std::move(shown);
    effortItems_->clear();
    for (const auto& row : menu.rows) {
        QAction* action = addChoice(*effortItems_, row.label, row.enabled);
        connect(action, &QAction::triggered, this,
                [this, effort = row.value] { actions_->setOpenSessionEffort(effort); });
    }
    effortItems_->addSeparator();
    QAction* item = addChoice(*effortItems_, menu.orchestra.label, menu.orchestra.enabled);
    item->setToolTip(qs(menu.orchestra.help));
    // Orchestration is chosen through the same effort operation as the rows, with the catalogue's
    // own effort value.
    connect(item, &QAction::triggered, this,
            [this] { actions_->setOpenSessionEffort(std::string(ModelCatalog::orchestraEffort)); });
}

void RunControlMenus::renderAutoToggle(const menuRules::AutoToggle& toggle, const QColor& on) {
    autoOn_ = toggle.on;
    // Every colour other than secondary takes the accent passed in; the glyph and the title share
    // the result.
    const QColor colour =
        toggle.colour == menuRules::ControlColour::secondary ? TextColours::secondary(*auto_) : on;
    auto_->setContent(composerGlyph(toggle.on ? ComposerGlyph::bolt : ComposerGlyph::boltSlash, colour),
                      qs(menuRules::autoTitle), std::nullopt, colour);
    // A disabled control still shows its help in Qt, so the toggle carries it itself.
    auto_->setEnabled(toggle.enabled);
    auto_->setCursor(toggle.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    auto_->setToolTip(qs(toggle.help));
}

} // namespace morvane
