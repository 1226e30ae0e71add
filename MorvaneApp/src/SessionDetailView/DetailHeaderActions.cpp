#include "SessionDetailView/DetailHeaderActions.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/DetailHeaderRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "RootView/RootViewDialogs.h"
#include "Theme/AppPalette.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// The tasks hold the store weakly: a window closing meanwhile does not keep it.
asio::awaitable<void> renameOpenChat(std::weak_ptr<AppStore> weak, std::string title) {
    if (const auto store = weak.lock()) co_await store->renameOpenSession(std::move(title));
}

asio::awaitable<void> refreshOpenChat(std::weak_ptr<AppStore> weak) {
    if (const auto store = weak.lock()) co_await store->refreshOpenStatus();
}

asio::awaitable<void> switchOpenAutoShip(std::weak_ptr<AppStore> weak, bool enabled) {
    if (const auto store = weak.lock()) co_await store->setOpenSessionAutoShip(enabled);
}

asio::awaitable<void> chooseOpenShipBranch(std::weak_ptr<AppStore> weak, std::optional<std::string> branch) {
    if (const auto store = weak.lock()) co_await store->setOpenSessionShipBranch(std::move(branch));
}

asio::awaitable<std::optional<std::string>> revertOpenChat(std::weak_ptr<AppStore> weak, std::uint64_t seq) {
    if (const auto store = weak.lock()) co_return co_await store->revertOpenSession(seq);
    co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> projectBranches(std::weak_ptr<AppStore> weak, Project project) {
    if (const auto store = weak.lock()) co_return co_await store->branches(std::move(project));
    co_return std::vector<std::string>{};
}

void logFailedHeaderAction(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A chat header action raised", error);
}

QToolButton* headerButton(QWidget* parent, const QString& name) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setAccessibleName(name);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

void setButtonIcon(QToolButton& button, std::string_view symbol, const QColor& colour) {
    const int side = button.fontMetrics().height();
    button.setIcon(QIcon(SymbolIcons::tinted(symbol, side, colour, button.devicePixelRatioF())));
}

} // namespace

DetailHeaderActions::DetailHeaderActions(std::shared_ptr<AppStore> store,
                                         std::function<SessionDetail::ViewState&()> state,
                                         std::function<void(const std::string&)> putBackDraft,
                                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(std::move(state)),
      putBackDraft_(std::move(putBackDraft)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);

    ship_ = headerButton(this, qs(DetailHeader::shipTitle));
    ship_->setText(qs(DetailHeader::shipTitle));
    row->addWidget(ship_);
    // A disabled button shows no help of its own; this clear cover over it does.
    shipOverlay_ = new QWidget(this);
    shipOverlay_->setAccessibleName(QStringLiteral("Ship unavailable"));
    shipOverlay_->setToolTip(qs(DetailHeader::shipUnavailableHelp));
    shipOverlay_->hide();
    ship_->installEventFilter(this);
    destination_ = headerButton(this, QStringLiteral("Ship destination"));
    destination_->setToolTip(qs(DetailHeader::shipDestinationHelp));
    destination_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(destination_);
    destination_->setMenu(menu_);
    row->addWidget(destination_);
    refresh_ = headerButton(this, qs(DetailHeader::refreshTitle));
    refresh_->setText(qs(DetailHeader::refreshTitle));
    row->addWidget(refresh_);
    rename_ = headerButton(this, qs(DetailHeader::renameHelp));
    rename_->setToolTip(qs(DetailHeader::renameHelp));
    rename_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    row->addWidget(rename_);

    const std::weak_ptr<AppStore> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    connect(rename_, &QToolButton::clicked, this, [this] { startRename(); });
    connect(refresh_, &QToolButton::clicked, this,
            [weak, executor] { asio::co_spawn(executor, refreshOpenChat(weak), logFailedHeaderAction); });
    connect(ship_, &QToolButton::clicked, this, [this, weak, executor] {
        // The switch flips what the button showed when it was clicked.
        const std::optional<Session>& session = store_->openSession();
        const bool autoShip = session && session->autoShip;
        asio::co_spawn(executor, switchOpenAutoShip(weak, !autoShip), logFailedHeaderAction);
    });
    connect(menu_, &QMenu::aboutToShow, this, [this] { fillDestinationMenu(); });

    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

DetailHeaderActions::~DetailHeaderActions() {
    reader_.reset();
}

void DetailHeaderActions::render() {
    const std::optional<Session>& session = store_->openSession();
    const std::optional<Project> project = session ? store_->project(session->projectID) : std::nullopt;
    const bool controlled = project && ProjectCloner::isControlled(project->rootPath);
    const bool autoShip = session && session->autoShip;
    const DetailHeader::ShipTarget target =
        DetailHeader::shipTarget(project, session ? session->shipBranch : std::nullopt);
    const DetailHeader::ShipToggle toggle = DetailHeader::shipToggle(autoShip, controlled, target.current);

    const QColor secondary = TextColours::secondary(*this);
    // The composer's accent outside orchestration: the palette's, violet for a Control project.
    const QColor accent =
        TextColours::resolved(AppPalette::make(ColorVisionMode::standard, controlled).accent);
    refresh_->setEnabled(session.has_value());
    setButtonIcon(*rename_, "pencil", secondary);
    setButtonIcon(*refresh_, "arrow.clockwise", secondary);
    ship_->setEnabled(toggle.enabled);
    ship_->setToolTip(qs(toggle.help));
    setButtonIcon(*ship_, toggle.symbol, autoShip ? accent : secondary);
    QPalette shipColours = ship_->palette();
    shipColours.setColor(QPalette::ButtonText, autoShip ? accent : secondary);
    ship_->setPalette(shipColours);
    placeShipOverlay();
    shipOverlay_->setVisible(!toggle.enabled);
    destination_->setVisible(autoShip && !SessionDetail::skerrowActive(project, controlled));
    destination_->setText(qs(target.current));
    setButtonIcon(*destination_, "arrow.triangle.merge", secondary);

    if (!session) {
        branchesFor_.reset();
        state_().shipBranches.clear();
    } else if (branchesFor_ != session->projectID) {
        loadShipBranches(session->projectID);
    }
}

void DetailHeaderActions::loadShipBranches(const ProjectID& id) {
    branchesFor_ = id;
    // The menu keeps the previous list until the new one is in.
    const std::optional<Project> project = store_->project(id);
    if (!project) {
        state_().shipBranches.clear();
        return;
    }
    QPointer<DetailHeaderActions> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), projectBranches(store_, *project),
                   [self, id](std::exception_ptr error, std::vector<std::string> branches) {
                       logFailedHeaderAction(error);
                       if (!self || self->branchesFor_ != id) return;
                       self->state_().shipBranches = std::move(branches);
                   });
}

bool DetailHeaderActions::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ship_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeShipOverlay();
    return QWidget::eventFilter(watched, event);
}

void DetailHeaderActions::placeShipOverlay() {
    shipOverlay_->setGeometry(ship_->geometry());
    shipOverlay_->raise();
}

void DetailHeaderActions::fillDestinationMenu() {
    menu_->clear();
    const std::optional<Session>& session = store_->openSession();
    if (!session) return;
    const DetailHeader::ShipTarget target =
        DetailHeader::shipTarget(store_->project(session->projectID), session->shipBranch);
    const std::vector<DetailHeader::ShipDestination> rows =
        DetailHeader::shipDestinations(target, state_().shipBranches);
    const std::weak_ptr<AppStore> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 1) menu_->addSeparator();
        QAction* action = menu_->addAction(qs(rows[i].title));
        // Only the chosen row carries a mark; the others read as plain text.
        action->setCheckable(rows[i].checked);
        action->setChecked(rows[i].checked);
        connect(action, &QAction::triggered, this, [weak, executor, branch = rows[i].branch] {
            asio::co_spawn(executor, chooseOpenShipBranch(weak, branch), logFailedHeaderAction);
        });
    }
}

void DetailHeaderActions::startRename() {
    const std::optional<Session>& session = store_->openSession();
    if (renameAlert_) return;
    SessionDetail::ViewState& state = state_();
    state.renameDraft = session ? session->title : std::string();
    state.renaming = true;
    auto* alert = new RenameAlert(qs(DetailHeader::renameTitle), qs(state.renameDraft), window());
    alert->setAttribute(Qt::WA_DeleteOnClose);
    renameAlert_ = alert;
    connect(alert, &RenameAlert::draftEdited, this,
            [this](const QString& draft) { state_().renameDraft = draft.toStdString(); });
    connect(alert, &RenameAlert::renameRequested, this, [this] {
        // The title goes as typed; the store trims it for a chat of this Mac.
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), renameOpenChat(store_, state_().renameDraft),
                       logFailedHeaderAction);
    });
    connect(alert, &QDialog::finished, this, [this] { state_().renaming = false; });
    alert->open();
}

void DetailHeaderActions::askToRevert(std::uint64_t seq) {
    if (revertConfirmation_) return;
    state_().revertSeq = seq;
    // The button's "&" is its own, not a mnemonic.
    auto* dialog =
        new ConfirmationDialog(qs(DetailHeader::revertTitle), qs(DetailHeader::revertMessage),
                               qs(DetailHeader::revertConfirm).replace(u'&', QStringLiteral("&&")), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    revertConfirmation_ = dialog;
    connect(dialog, &ConfirmationDialog::confirmed, this, [this, seq] {
        state_().revertSeq.reset();
        QPointer<DetailHeaderActions> self(this);
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), revertOpenChat(store_, seq),
                       [self](std::exception_ptr error, std::optional<std::string> message) {
                           logFailedHeaderAction(error);
                           if (self && message) self->putBackDraft_(*message);
                       });
    });
    connect(dialog, &QDialog::rejected, this, [this] { state_().revertSeq.reset(); });
    dialog->open();
}

} // namespace morvane
