/*
 * Builds the row of chat buttons and turns each click into a coroutine on the store's main
 * executor. Stop, refresh, discard and the lock release run as free coroutines that hold the store
 * through a weak reference and touch nothing of the widget. Export, promotion and integration are
 * member coroutines started through spawn(), so they look at a QPointer to the toolbar again after
 * they have been suspended. render() sets icons, visibility and enabled states and is driven by
 * the TrackedReader, while the Git menu is filled afresh as it opens. The promoting and
 * integrating flags live in the column's view state, reached through state_(), and not in this
 * widget.
 */
#include "SessionDetailView/DetailToolbar.h"

#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QSaveFile>
#include <QToolButton>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/QtText.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Trunk/SkerrowPromotion.h"
#include "ProjectView/DetectedBuildRunCommands.h"
#include "SessionDetailView/WorkspaceOpener.h"
#include "Theme/AppPalette.h"
#include "Widgets/BuildRunControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// Completion handler for the tasks spawned here. A null pointer means the task ended normally, so
// there is nothing to log.
void logFailedToolbarAction(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A chat toolbar action raised", error);
}

// Each task reaches its domain only while the state, and so the store, can be held.
asio::awaitable<void> stopOpenChat(std::weak_ptr<AppStoreState> weak, OpenChat& openChat) {
    // The locked pointer lives until the end of the if statement, so the state is held across the
    // whole suspended call and not just at its start.
    if (const auto store = weak.lock()) co_await openChat.interruptOpenSession();
}

asio::awaitable<void> refreshOpenChatStatus(std::weak_ptr<AppStoreState> weak, OpenChat& openChat) {
    if (const auto store = weak.lock()) co_await openChat.refreshOpenStatus();
}

asio::awaitable<void> discardOpenChat(std::weak_ptr<AppStoreState> weak, OpenChat& openChat) {
    if (const auto store = weak.lock()) co_await openChat.discardOpenSession();
}

// The note follows the release: if releasing raises, no note claims that the locks are gone and
// the exception reaches the log instead.
asio::awaitable<void> releaseOpenChatLocks(std::weak_ptr<AppStoreState> weak, FileLocks& fileLocks,
                                           OpenChat& openChat) {
    const auto store = weak.lock();
    if (!store) co_return;
    co_await fileLocks.releaseOpenSessionLocks();
    co_await openChat.noteToOpenSession(std::string(DetailActions::releasedLocksNote), "lock.open");
}

// Text and icon are taken by value because the coroutine can outlive the call of note() that
// started it.
asio::awaitable<void> noteOpenChat(std::weak_ptr<AppStoreState> weak, OpenChat& openChat, std::string text,
                                   std::string icon) {
    if (const auto store = weak.lock()) co_await openChat.noteToOpenSession(std::move(text), std::move(icon));
}

// The toolbar may be gone by the time a task starts; the task then does nothing.
asio::awaitable<void> onToolbar(QPointer<DetailToolbar> self,
                                std::function<asio::awaitable<void>(DetailToolbar&)> operation) {
    // This tests the toolbar once, before the operation starts. An operation that suspends must
    // test its own QPointer after each wait before it touches a member again.
    if (self) co_await operation(*self);
}

// The button gets its words here but no icon: icons are tinted from the current palette, so
// render() sets them and sets them again when the appearance changes.
QToolButton* toolbarButton(QWidget* parent, std::string_view title) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setText(qs(title));
    button->setAccessibleName(qs(title));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

// The symbol is as tall as the button's font, so it follows the text size, and it is drawn at the
// screen's pixel ratio to stay sharp.
void setToolbarIcon(QToolButton& button, std::string_view symbol, const QColor& colour) {
    const int side = button.fontMetrics().height();
    button.setIcon(QIcon(SymbolIcons::tinted(symbol, side, colour, button.devicePixelRatioF())));
}

} // namespace

DetailToolbar::DetailToolbar(std::shared_ptr<AppStoreState> store, OpenChat& openChat, FileLocks& fileLocks,
                             Shipping& shipping, std::function<SessionDetail::ViewState&()> state,
                             std::function<bool()> isBusy, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), openChat_(openChat), fileLocks_(fileLocks),
      state_(std::move(state)), isBusy_(std::move(isBusy)) {
    services_.workspace = std::make_shared<DesktopWorkspaceOpener>();
    // The store's own promotions, unless the column is given another trunk service.
    services_.promotion = shipping.skerrowPromotion();
    // One shared set of detected commands serves the toolbars, so it is given its services from
    // this store before the controls can use it.
    const std::shared_ptr<DetectedBuildRunCommands> buildRun = DetectedBuildRunCommands::shared();
    buildRun->setServices(DetectedBuildRunCommands::servicesOf(store_));
    services_.buildRun = buildRun;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);

    stop_ = toolbarButton(this, DetailActions::stopTitle);
    stop_->setToolTip(qs(DetailActions::stopHelp));
    row->addWidget(stop_);
    refresh_ = toolbarButton(this, DetailActions::refreshTitle);
    row->addWidget(refresh_);
    git_ = toolbarButton(this, DetailActions::gitTitle);
    git_->setToolTip(qs(DetailActions::gitHelp));
    git_->setPopupMode(QToolButton::InstantPopup);
    // The button is the menu's parent because QToolButton::setMenu does not take ownership.
    menu_ = new QMenu(git_);
    // The lock entry explains itself, and a disabled skerrow entry says why.
    menu_->setToolTipsVisible(true);
    git_->setMenu(menu_);
    row->addWidget(git_);
    export_ = toolbarButton(this, DetailActions::exportTitle);
    export_->setToolTip(qs(DetailActions::exportHelp));
    row->addWidget(export_);
    discard_ = toolbarButton(this, DetailActions::discardTitle);
    row->addWidget(discard_);

    // A weak reference goes into the click handlers, so a stop, refresh or discard that is still
    // queued does not prolong the life of the state.
    const std::weak_ptr<AppStoreState> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    // Capturing this reference by reference binds to the OpenChat itself, not to the local name or
    // the member, so the handlers stay valid after the constructor returns and their tasks do not
    // need the toolbar.
    OpenChat& chat = openChat_;
    connect(stop_, &QToolButton::clicked, this, [weak, &chat, executor] {
        asio::co_spawn(executor, stopOpenChat(weak, chat), logFailedToolbarAction);
    });
    connect(refresh_, &QToolButton::clicked, this, [weak, &chat, executor] {
        asio::co_spawn(executor, refreshOpenChatStatus(weak, chat), logFailedToolbarAction);
    });
    connect(discard_, &QToolButton::clicked, this, [weak, &chat, executor] {
        asio::co_spawn(executor, discardOpenChat(weak, chat), logFailedToolbarAction);
    });
    connect(export_, &QToolButton::clicked, this,
            [this] { spawn([](DetailToolbar& toolbar) { return toolbar.exportSession(); }); });
    // Filling at opening time means that render() need not follow the many values the entries
    // depend on.
    connect(menu_, &QMenu::aboutToShow, this, [this] { fillGitMenu(); });

    watchBuildRun();
    // The reader comes last because render() uses the buttons, the layout and the services set up
    // above. Until it exists, changeEvent() ignores palette changes.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// Called by the constructor and again by setServices(), since the signal belongs to the particular
// commands object. Commands of another type, or none, give a null cast and are not watched.
void DetailToolbar::watchBuildRun() {
    auto* detected = dynamic_cast<DetectedBuildRunCommands*>(services_.buildRun.get());
    if (!detected) return;
    // Queued: a command may start or end inside the click of the button that draws it.
    connect(
        detected, &DetectedBuildRunCommands::changed, this,
        [this] {
            if (buildRun_) buildRun_->render();
        },
        Qt::QueuedConnection);
}

// Dropping the reader before anything else ends the redraws while the buttons and services that
// render() uses still exist.
DetailToolbar::~DetailToolbar() {
    reader_.reset();
}

// The QPointer becomes null by itself when the dialog is deleted on closing, so no code has to
// reset it.
QFileDialog* DetailToolbar::exportPanel() const {
    return exportPanel_;
}

// A missing workspace is replaced by the desktop's, so the actions can call it without a test. A
// missing promotion or buildRun stays null and is handled where it is used.
void DetailToolbar::setServices(Services services) {
    if (!services.workspace) services.workspace = std::make_shared<DesktopWorkspaceOpener>();
    services_ = std::move(services);
    watchBuildRun();
    // The controls were made with the previous commands, and renderBuildRun() would keep them
    // because project and worktree are unchanged. Deleting them makes the render() below build new
    // ones.
    delete buildRun_;
    buildRun_ = nullptr;
    render();
}

void DetailToolbar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbols are tinted for the appearance in force when they are drawn: another appearance
    // draws them again, through a new reader as the store's changes do.
    if (!reader_) return;
    // The redraw can run later than this event, so the reader is tested again inside the callback.
    // redrawQueued_ lets several palette events in one turn share a redraw.
    TextColours::renderAgainAfterPaletteChange(*this, *event, redrawQueued_, [this] {
        if (reader_) reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    });
}

void DetailToolbar::render() {
    const std::optional<Session>& session = store_->openSession();
    const QColor secondary = TextColours::secondary(*this);
    stop_->setVisible(isBusy_());
    setToolbarIcon(*stop_, "stop.circle", secondary);
    setToolbarIcon(*refresh_, "arrow.clockwise", secondary);
    // A white symbol vanishes on the light header; it takes the text colour of the others.
    setToolbarIcon(*git_, "arrow.triangle.branch", secondary);
    // The menu button stays enabled without an open chat; the entries are then decided by
    // gitMenu(). A running integration is what disables the button as a whole.
    git_->setEnabled(!state_().integrating);
    setToolbarIcon(*export_, "square.and.arrow.up", secondary);
    setToolbarIcon(*discard_, "trash",
                   TextColours::resolved(AppPalette::make(ColorVisionMode::standard, false).danger));
    // These three act on the open chat and have nothing to work on without one.
    refresh_->setEnabled(session.has_value());
    export_->setEnabled(session.has_value());
    discard_->setEnabled(session.has_value());
    renderBuildRun();
}

void DetailToolbar::renderBuildRun() {
    const std::optional<Session>& session = store_->openSession();
    const std::optional<Project> project =
        session ? resolvedProject(*store_, session->projectID) : std::nullopt;
    // A project is looked up only through a session, so past this point the session holds a value
    // too and may be dereferenced.
    if (!project) {
        delete buildRun_;
        buildRun_ = nullptr;
        return;
    }
    // Its own state starts empty for every chat and project it is made for.
    if (buildRun_ && buildRun_->project().id == project->id &&
        buildRun_->workingDirectory() == session->worktreePath)
        return;
    delete buildRun_;
    buildRun_ = new BuildRunControls(services_.buildRun, *project, session->worktreePath, true, this);
    // The controls take the menu button's place and push it right. With stop at 0, refresh at 1
    // and Git at 2, they land at 2 and Git moves to 3. The cast relies on the QHBoxLayout made in
    // the constructor.
    static_cast<QHBoxLayout*>(layout())->insertWidget(layout()->indexOf(git_), buildRun_);
}

std::vector<DetailActions::GitSection> DetailToolbar::gitSections() const {
    const std::optional<Session>& session = store_->openSession();
    const std::optional<Project> project =
        session ? resolvedProject(*store_, session->projectID) : std::nullopt;
    DetailActions::GitMenuInput input;
    input.chatOpen = session.has_value();
    input.busy = isBusy_();
    input.promoting = state_().promoting;
    // The check on the project's root path is evaluated only when there is a project, since the &&
    // stops before dereferencing an empty one.
    input.skerrowActive =
        SessionDetail::skerrowActive(project, project && ProjectCloner::isControlled(project->rootPath));
    input.skerrowAvailable = services_.promotion != nullptr;
    // This looks at the whole project, so a turn running in another of its chats counts as well,
    // unlike busy, which is about the open chat.
    input.projectRunning = session && openChat_.isAnySessionRunning(session->projectID);
    input.promoteTarget = SessionDetail::skerrowPromoteTarget(project);
    input.targetBranch = DetailActions::targetBranch(session ? &*session : nullptr, project);
    return DetailActions::gitMenu(input);
}

void DetailToolbar::fillGitMenu() {
    // Clearing deletes the actions the menu owns, and their connections to choose() go with them,
    // so repeated openings do not pile up handlers.
    menu_->clear();
    const QColor secondary = TextColours::secondary(*menu_);
    const int side = menu_->fontMetrics().height();
    for (const DetailActions::GitSection& section : gitSections()) {
        if (section.heading.empty())
            menu_->addSeparator();
        else
            menu_->addSection(qs(section.heading));
        for (const DetailActions::GitEntry& entry : section.entries) {
            // An "&" of a title is its own, not a mnemonic.
            QAction* action = menu_->addAction(qs(entry.title).replace(u'&', QStringLiteral("&&")));
            if (!entry.symbol.empty())
                action->setIcon(
                    QIcon(SymbolIcons::tinted(entry.symbol, side, secondary, devicePixelRatioF())));
            action->setEnabled(entry.enabled);
            action->setToolTip(qs(entry.help));
            // The action is copied into the handler because the entry belongs to a temporary list
            // that is gone once the loop ends.
            connect(action, &QAction::triggered, this, [this, chosen = entry.action] { choose(chosen); });
        }
    }
}

void DetailToolbar::choose(DetailActions::GitAction action) {
    using DetailActions::GitAction;
    const auto executor = store_->mainExecutor()->asioExecutor();
    const std::optional<Session>& session = store_->openSession();
    switch (action) {
    case GitAction::integrateChat:
        spawn([](DetailToolbar& toolbar) { return toolbar.promote(false); });
        return;
    case GitAction::integrateTrunk:
        spawn([](DetailToolbar& toolbar) { return toolbar.promote(true); });
        return;
    case GitAction::squash:
    case GitAction::merge:
    case GitAction::rebase: {
        // The three cases share one body, so the strategy is worked out from the action again:
        // merge fails the first test, passes the second and gives IntegrationStrategy::merge,
        // while rebase is what remains.
        const IntegrationStrategy strategy = action == GitAction::squash  ? IntegrationStrategy::squash
                                             : action == GitAction::merge ? IntegrationStrategy::merge
                                                                          : IntegrationStrategy::rebase;
        spawn([strategy](DetailToolbar& toolbar) { return toolbar.integrate(strategy); });
        return;
    }
    case GitAction::openInTerminal:
        openInTerminal();
        return;
    case GitAction::revealInFileManager:
        revealInFileManager();
        return;
    case GitAction::copyBranch: {
        const std::optional<std::string> branch = session ? session->branch : std::nullopt;
        // Without a branch the note text would be the bare prefix, but copyToClipboard() returns
        // on the missing value before using it.
        copyToClipboard(branch, std::string(DetailActions::copiedBranchPrefix) + branch.value_or(""));
        return;
    }
    case GitAction::copyWorktree:
        copyToClipboard(session ? session->worktreePath : std::nullopt,
                        std::string(DetailActions::copiedWorktreeNote));
        return;
    case GitAction::releaseLocks:
        // This task needs the store's domains and not the widget, so it bypasses spawn() and still
        // finishes if the toolbar is destroyed meanwhile.
        asio::co_spawn(executor, releaseOpenChatLocks(store_, fileLocks_, openChat_), logFailedToolbarAction);
        return;
    }
}

// The raw pointer becomes a QPointer in the coroutine's frame, which also owns the operation, so a
// lambda passed here may be a temporary.
void DetailToolbar::spawn(std::function<boost::asio::awaitable<void>(DetailToolbar&)> operation) {
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), onToolbar(this, std::move(operation)),
                   logFailedToolbarAction);
}

void DetailToolbar::note(std::string text, std::string icon) {
    asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                   noteOpenChat(store_, openChat_, std::move(text), std::move(icon)), logFailedToolbarAction);
}

asio::awaitable<void> DetailToolbar::promote(bool wholeTrunk) {
    // A copy, not a reference: another chat may be opened during the waits below, and the
    // promotion must stay with the one open at the start.
    const std::optional<Session> session = store_->openSession();
    const std::optional<Project> project =
        session ? resolvedProject(*store_, session->projectID) : std::nullopt;
    // Leaving here comes before the flag is set, so there is nothing to undo.
    if (!session || !project || !services_.promotion) co_return;
    const QPointer<DetailToolbar> self(this);
    // Held to the end, with the open chat it is the store's, whatever becomes of the toolbar.
    const std::shared_ptr<AppStoreState> store = store_;
    OpenChat& openChat = openChat_;
    // setServices() may replace services_ while the promotion is awaited; this copy keeps the
    // service in use alive.
    const std::shared_ptr<SkerrowPromotion> promotion = services_.promotion;
    // No button depends on this flag, so no render() is needed. gitSections() reads it the next
    // time the menu opens.
    state_().promoting = true;
    const std::string base = project->defaultBranch.value;
    bool promoted = false;
    try {
        promoted = wholeTrunk ? co_await promotion->promoteSkerrowTrunk(project->id, true)
                              : co_await promotion->promoteSkerrowSession(session->id);
    } catch (...) {
        logDroppedError(LogCategory::session,
                        wholeTrunk ? "Integrating a trunk raised" : "Integrating a chat raised",
                        std::current_exception());
    }
    // If the promotion raised, promoted is still false, so the note reports a failure, with the
    // store's last error to explain it.
    const DetailActions::Note outcome =
        DetailActions::promotionNote(wholeTrunk, promoted, base, store->lastError());
    co_await openChat.noteToOpenSession(outcome.text, outcome.icon);
    // state_ is a member, so it can be called only while the toolbar exists. The flag falls after
    // the note has been written.
    if (self) state_().promoting = false;
}

asio::awaitable<void> DetailToolbar::integrate(IntegrationStrategy strategy) {
    const QPointer<DetailToolbar> self(this);
    const std::shared_ptr<AppStoreState> store = store_;
    OpenChat& openChat = openChat_;
    state_().integrating = true;
    // Drawn by hand because the flag is in the view state and not in the store; this disables the
    // Git button at once.
    render();
    // Stays empty when the merge raises, and integrationNote() receives it in that form, so a
    // raised merge still leads to a note.
    std::optional<IntegrationResult> result;
    try {
        result = co_await openChat.integrateOpenSession(strategy);
    } catch (...) {
        logDroppedError(LogCategory::session, "A merge raised", std::current_exception());
    }
    // The branch is read after the merge, as the chat's destination is then.
    if (self) {
        const std::optional<Session>& session = store->openSession();
        const std::string target =
            DetailActions::targetBranch(session ? &*session : nullptr,
                                        session ? resolvedProject(*store, session->projectID) : std::nullopt);
        const DetailActions::Note outcome = DetailActions::integrationNote(strategy, result, target);
        co_await openChat.noteToOpenSession(outcome.text, outcome.icon);
    }
    // Tested a second time because writing the note suspends too, and the toolbar may have gone
    // during that wait.
    if (!self) co_return;
    state_().integrating = false;
    render();
}

void DetailToolbar::openInTerminal() {
    const std::optional<Session>& session = store_->openSession();
    if (!session || !session->worktreePath) return;
    // The note does not wait for the terminal, nor depend on it starting.
    services_.workspace->openTerminal(*session->worktreePath);
    note(std::string(DetailActions::openedTerminalNote), "terminal");
}

void DetailToolbar::revealInFileManager() {
    const std::optional<Session>& session = store_->openSession();
    if (!session || !session->worktreePath) return;
    services_.workspace->reveal(*session->worktreePath);
    note(std::string(DetailActions::revealedNote), "folder");
}

void DetailToolbar::copyToClipboard(const std::optional<std::string>& text, const std::string& noteText) {
    // A missing or empty text leaves the clipboard as it was and writes no note.
    if (!text || text->empty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(*text));
    note(noteText, "doc.on.doc");
}

asio::awaitable<void> DetailToolbar::exportSession() {
    const QPointer<DetailToolbar> self(this);
    const std::shared_ptr<AppStoreState> store = store_;
    // The text is the chat as it was at the click, whatever arrives while the panel is up.
    const std::optional<OpenChat::SessionExport> prepared = co_await openChat_.exportOpenSession();
    // Two quick clicks both prepare a text, but the second task finds the first one's panel here
    // and ends. Nothing suspends between this test and the assignment of exportPanel_, so two
    // panels cannot slip through on the main thread.
    if (!prepared || !self || exportPanel_) co_return;
    // The dialog belongs to the window and may outlive the toolbar. Its handler has the toolbar as
    // context, so Qt disconnects it when the toolbar is destroyed.
    auto* panel = new QFileDialog(window(), qs(DetailActions::exportPanelTitle));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->selectFile(qs(prepared->filename));
    exportPanel_ = panel;
    // The contents are copied into the handler because open() returns at once and the coroutine's
    // frame, with the prepared text, is gone before a path is chosen.
    connect(panel, &QFileDialog::fileSelected, this,
            [this, contents = prepared->contents](const QString& path) {
                if (!path.isEmpty()) writeExport(path, contents);
            });
    panel->open();
}

void DetailToolbar::writeExport(const QString& path, const std::string& contents) {
    // Written beside the target and renamed over it, so a failed write leaves no half file.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    // A short write counts as a failure: of 10 bytes, a result of 4 or -1 clears the flag and
    // commit() is skipped, which leaves an existing file at the path untouched.
    if (written) written = file.write(contents.data(), qint64(contents.size())) == qint64(contents.size());
    if (written) written = file.commit();
    if (!written) {
        // The error goes to the store and the file manager is not opened; only a committed file is
        // revealed.
        store_->setLastError(std::string(DetailActions::exportFailedPrefix) +
                             file.errorString().toStdString());
        return;
    }
    services_.workspace->reveal(path.toStdString());
}

} // namespace morvane
