/*
 * Builds the main window's contents (toolbar, sidebar, and a detail column that shows one page at
 * a time) and keeps them in step with the store. Control flows one way: buttons, menus and dialogs
 * write to the store or to the window's own state, and readers registered through track() run
 * again to switch the page, retitle the window or open and close dialogs. Most dialogs write their
 * state back when they close, so state and screen agree again. The chat and project pages are made
 * when first needed and then kept. Order matters at both ends: widgets are built before the
 * readers that use them, and the readers go first on destruction.
 */
#include "RootView/RootView.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerStoreActions.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerSheet.h"
#include "Dashboard/HomeView.h"
#include "Dashboard/UsageCards.h"
#include "Editor/PanelEnvironment.h"
#include "Fleet/ActivityFeedBell.h"
#include "Fleet/SpanfieldProvisioningView.h"
#include "Foundation/QtText.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/EditorModel.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/TerminalCommandBus.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "Panels/AutoVMMonitor.h"
#include "Panels/PanelLayoutStore.h"
#include "ProjectView/ProjectView.h"
#include "ProjectView/RemoteProjectView.h"
#include "Remote/JoinRequestPrompt.h"
#include "RootView/BuildBanner.h"
#include "RootView/ErrorToast.h"
#include "RootView/SidebarColumn.h"
#include "RootView/SidebarList.h"
#include "RootView/UpdateSidebarBanner.h"
#include "SessionDetailView/PaneledChatView.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SignIn/AgentSignIn.h"
#include "Theme/DetailSurface.h"
#include "Theme/ThemeQt.h"
#include "Theme/WindowSurface.h"
#include "VMViews/VMMonitorGuests.h"
#include "VMViews/VMMonitorPanel.h"
#include "VMViews/VMMonitorPiPController.h"
#include "VMViews/VMMonitorPiPState.h"
#include "Views/AddProjectSheet.h"
#include "Views/ConflictSheet.h"
#include "Views/ConvertToControlSheet.h"
#include "Views/EditTodoSheet.h"
#include "Views/QuickTodoSheet.h"
#include "Widgets/RootViewDialogs.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {

namespace asio = boost::asio;
using RootViewRules::DetailContent;

namespace {

// A store operation started from a button: the button does not wait for it, and a failure the
// store did not report itself goes to the log.
void startStoreTask(const std::shared_ptr<AppStore>& store, asio::awaitable<void> task, const char* what) {
    // The handler keeps `what` as a bare pointer until the task ends, so it has to be a string
    // literal or something that lives as long.
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(task), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::store, what, error);
    });
}

// A chat in another computer's project, asked of that computer through the store.
asio::awaitable<void> startRemoteChatTask(std::weak_ptr<AppStore> weak, ProjectSummary project) {
    // A task that has not begun doesn't keep the store alive, and it ends quietly if the store has
    // gone. Once begun, the strong pointer in the coroutine holds the store until the call is
    // done.
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    co_await store->startRemoteChat(std::move(project), std::string(), std::nullopt, std::nullopt, false);
}

// The row and the name are taken by value because the coroutine runs on after its caller has
// returned; references could be left pointing at nothing.
asio::awaitable<void> renameSessionTask(std::weak_ptr<AppStore> weak, SessionSummary row, std::string name) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->chats().renameSession(std::move(row), std::move(name));
}

// Takes the id rather than the project, so the registry works on the project as it stands when the
// task runs.
asio::awaitable<void> renameProjectTask(std::weak_ptr<AppStore> weak, ProjectID id, std::string name) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->projectRegistry().renameProject(std::move(id), std::move(name));
}

asio::awaitable<void> deleteProjectTask(std::weak_ptr<AppStore> weak, ProjectID id) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->projectRegistry().deleteProject(std::move(id));
}

// Follows the pattern of the tasks above: weak pointer in, strong pointer held across the wait,
// own copy of the row.
asio::awaitable<void> deleteSessionTask(std::weak_ptr<AppStore> weak, SessionSummary row) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->chats().deleteSession(std::move(row));
}

} // namespace

// The braces fill the parts in the order the struct expects them, so the order here has to follow
// it. The same goes for the functions below.
ProjectViewParts projectViewParts(const std::shared_ptr<AppStore>& store) {
    return {store,
            store->openChat(),
            store->chats(),
            store->todoList(),
            store->projectRegistry(),
            store->shipping()};
}

SessionRowParts sessionRowParts(const std::shared_ptr<AppStore>& store) {
    return {store,
            store->openChat(),
            store->chats(),
            store->transfers(),
            store->chatRestore(),
            store->remoteAccess(),
            store->fileLocks()};
}

// Built on the row's parts, so that a domain added for chat rows reaches the sidebar's top
// section, and through it the list, without a change here.
SidebarTopSectionParts sidebarTopSectionParts(const std::shared_ptr<AppStore>& store) {
    return {sessionRowParts(store), store->controlPanel(), store->guests(), store->projectRegistry()};
}

// The last part is a function that asks for the projects anew on each call. It holds a raw pointer
// and so doesn't keep the store alive: it may be called only while the store exists.
SidebarListParts sidebarListParts(const std::shared_ptr<AppStore>& store) {
    return {sidebarTopSectionParts(store), store->shipping(), store->todoList(),
            [raw = store.get()] { return raw->sidebarProjects(); }};
}

// The returned function holds the store weakly, so a page can keep it without prolonging the
// store's life. The check that the store still exists is made when the task runs, not when it is
// created.
std::function<asio::awaitable<void>(ProjectSummary)>
remoteChatStarter(const std::shared_ptr<AppStore>& store) {
    return [weak = std::weak_ptr<AppStore>(store)](ProjectSummary project) {
        return startRemoteChatTask(weak, std::move(project));
    };
}

// Without a sign-in object the switched-off one is used, so the chat view is not handed a null.
// presented_ gets one slot for each Presented value here and keeps that size, which is why other
// methods may index it by the enum and hold references to its slots.
RootView::RootView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
                   QWidget* parent, std::shared_ptr<AgentSignIn> signIn)
    : QWidget(parent), store_(std::move(store)), defaults_(defaults),
      signIn_(signIn ? std::move(signIn) : AgentSignIn::off()),
      panels_(std::make_shared<PanelLayoutStore>(defaults.store())),
      fileSelection_(std::make_unique<FileSelectionStore>()),
      terminalCommands_(std::make_unique<TerminalCommandBus>()), editor_(std::make_unique<EditorModel>()),
      presented_(std::size_t(Presented::count)) {
    setObjectName(QStringLiteral("rootView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    buildToolbar();
    outer->addWidget(toolbar_);

    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    outer->addLayout(columns, 1);

    sidebar_ = new SidebarColumn(sidebarWidth, state_, this);
    sidebarList_ = new SidebarList(sidebarListParts(store_), state_, defaults_, sidebar_);
    sidebar_->setContent(sidebarList_);
    sidebar_->setBanner(new UpdateSidebarBanner(updater, &defaults_, sidebar_));
    columns->addWidget(sidebar_);

    // Has to come before the readers below: renderDetail() uses the stack, the waiting card and
    // the home page without testing for them.
    buildDetail();
    columns->addWidget(detailColumn_, 1);

    // Each function is its own reader, so a change that concerns, say, the title alone does not
    // switch pages or look at the sheets.
    track([this] { renderDetail(); });
    track([this] { renderTitleAndPalette(); });
    track([this] { renderOpenSessionChange(); });
    track([this] { renderNewChatSheet(); });
    renderSheets();
    joinPrompt_ = new JoinRequestPrompt(store_, storeOwned(store_, store_->remoteAccess()), this);
    // The palette's colour-vision form is a setting, read whenever the interface writes one.
    connect(&defaults_, &UserDefaults::changed, this, [this] { renderTitleAndPalette(); });

    // The floating picture in picture and the monitor follow the store's guests.
    pipSelection_ = std::make_unique<PiPSelection>();
    vmStore_ =
        makeVMMonitorStore(*store_, makeStoreVMMonitorGuests(storeOwned(store_, store_->guests())),
                           [&settings = defaults_.store()] {
                               // A setting that was never written counts as off.
                               return settings.boolValue("morvane.appearance.ultraGlass").value_or(false);
                           });
    pip_ = std::make_unique<VMMonitorPiPPresenter>(VMMonitorPiPController::shared(), vmStore_);
    // Works on the panels, the presenter and the selection by reference, so it is made after them
    // and is let go before them in the destructor.
    autoVMMonitor_ = std::make_unique<AutoVMMonitor>(
        store_, store_->openChat(), defaults_.store(), *panels_,
        std::make_shared<StoreGuestChanges>(store_, store_->guests()), *pip_, *pipSelection_);
    // A steady clock doesn't jump when the computer's time is changed.
    autoVMMonitor_->start(MonotonicClock::steady(store_->engineExecutor()));
    connect(&defaults_, &UserDefaults::changed, this, [this] { autoVMMonitor_->settingsChanged(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this] { autoVMMonitor_->activationChanged(); });
    // The value is thrown away on purpose: reading it is what makes this reader run again when the
    // monitor panel comes or goes.
    track([this] {
        (void)panels_->hasVMMonitor();
        autoVMMonitor_->vmMonitorPresenceChanged();
    });
}

RootView::~RootView() {
    // The readers call into the widgets: they go first.
    readers_.clear();
    // Dropped by hand while the panels, the presenter and the selection it refers to still stand.
    autoVMMonitor_.reset();
    for (QPointer<QDialog>& dialog : presented_)
        if (dialog) {
            // The dialogs are children of the window, not of this view, so they have to be deleted
            // here. They are disconnected first, so that none can call a close handler on a view
            // that is half gone.
            dialog->disconnect(this);
            delete dialog.data();
        }
}

// A reader made here lasts until the destructor, so `render` may capture this view.
void RootView::track(std::function<void()> render) {
    readers_.push_back(std::make_unique<TrackedReader>(store_->mainExecutor(), std::move(render)));
}

void RootView::buildToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("windowToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar_->setIconSize(QSize(16, 16));
    new WindowToolbarSurface(*toolbar_, defaults_);
    // One row of the table below. The title is used three ways: as the button's text, as its
    // accessible name and as the key toolbarButton() searches by, so changing it changes all
    // three.
    struct Item {
        const char* title;
        const char* symbol;
        const char* toolTip;
        std::function<void()> action;
    };
    const Item items[] = {
        {"Toggle Sidebar", "sidebar.leading", "Show or hide the sidebar", [this] { toggleSidebar(); }},
        {"Home", "house", "Back to the dashboard",
         [this] {
             // Both are cleared, the chat as well as the project, because either one left open
             // would still be something to show instead of the dashboard.
             store_->setOpenSessionID(std::nullopt);
             store_->setOpenProjectID(std::nullopt);
         }},
        {"Add Project", "folder.badge.plus", "Add a project", [this] { state_.setShowingAddProject(true); }},
    };
    for (const Item& item : items) {
        auto* button = new QToolButton(toolbar_);
        button->setText(QString::fromUtf8(item.title));
        button->setAccessibleName(QString::fromUtf8(item.title));
        button->setToolTip(QString::fromUtf8(item.toolTip));
        button->setIcon(SymbolIcons::icon(item.symbol));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        // The connection keeps its own copy of the action, so it outlives the table, which is gone
        // when this method returns.
        connect(button, &QToolButton::clicked, this, item.action);
        toolbar_->addWidget(button);
    }
    // The fleet's activity sits at the trailing end, apart from the window's own actions.
    auto* gap = new QWidget(toolbar_);
    gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(gap);
    activityBell_ = new ActivityFeedBell(store_, storeOwned(store_, store_->openChat()), toolbar_);
    toolbar_->addWidget(activityBell_);
}

// Makes the pages that are there from the start. The chat and the two project pages are missing
// here: workspace() and renderDetail() add them to the same stack later.
void RootView::buildDetail() {
    detailColumn_ = new DetailSurface(DetailSurface::Layer::root, defaults_, this);
    detailColumn_->setObjectName(QStringLiteral("detailColumn"));
    auto* layout = new QVBoxLayout(detailColumn_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A build that is not a release says so over whatever the column shows.
    layout->addWidget(new BuildBanner(BuildInfo::current(), detailColumn_));
    stack_ = new QStackedWidget(detailColumn_);
    layout->addWidget(stack_);

    // The window's shared objects, handed to the panels its workspace makes.
    panelEnvironment_ = new PanelEnvironment(*fileSelection_, *editor_, *panels_, defaults_, this);
    // Read when a panel is made: the guests' store is made after the detail column.
    panelEnvironment_->vmMonitor = [this](const Session* session, QWidget* parent) -> QWidget* {
        // The session is copied, so the panel doesn't depend on the pointer it was made from. A
        // null pointer gives a panel without a session.
        return new VMMonitorPanel(session ? std::optional<Session>(*session) : std::nullopt, false, vmStore_,
                                  VMMonitorPiPState::shared(), parent);
    };
    waitingCard_ = new SpanfieldProvisioningView(store_, store_->openChat(), defaults_, stack_);
    // The first widget put into a stack becomes its current one. That is of no account here, since
    // renderDetail() chooses the page as soon as its reader runs.
    stack_->addWidget(waitingCard_);
    // The home page makes its own composer through this function, and composer() finds it again by
    // asking the page. The store is captured by value, so the function doesn't depend on this
    // view.
    const auto makeChatBar = [store = store_, &defaults = defaults_](QWidget* parent) {
        return new NewChatComposer(newChatComposerParts(store), defaults, false, false, false, parent);
    };
    home_ = new HomeView(store_, store_->dashboards(), store_->todoList(), store_->openChat(), makeChatBar,
                         defaults_, stack_);
    stack_->addWidget(home_);

    // Made after the stack, because of two sibling widgets the later one lies on top. The chat's
    // composer and approval bar don't exist yet, so workspace() adds those to what the toast
    // avoids.
    toast_ = new ErrorToast(store_, detailColumn_);
    toast_->keepClearOf(home_->chatBar());
}

// Finds a button by its accessible name, for example "Home". The match is exact, and an unknown
// title gives null.
QToolButton* RootView::toolbarButton(const QString& title) const {
    for (QToolButton* button : toolbar_->findChildren<QToolButton*>())
        if (button->accessibleName() == title) return button;
    return nullptr;
}

QWidget* RootView::shownDetail() const {
    return stack_->currentWidget();
}

// Makes the chat view on the first call and returns the same one afterwards, though the method is
// const. detail(), transcript(), rowActions() and startClaudeLogin() come through here too, so
// calling one of them is enough to create the view. Code that must not create it tests chat_
// instead, as setKnownProviders() does.
PaneledChatView* RootView::workspace() const {
    if (chat_) return chat_;
    chat_ = new PaneledChatView({{store_, store_->openChat(), store_->fileLocks(), store_->shipping(),
                                  store_->chats(), store_->composerTyping(), store_->dashboards()},
                                 store_->projectRegistry()},
                                *panels_, defaults_, *fileSelection_, signIn_, stack_,
                                terminalCommands_.get(), panelEnvironment_);
    // Providers set before the view existed were kept for this moment.
    if (knownProviders_) chat_->detail()->composer()->setKnownProviders(knownProviders_);
    stack_->addWidget(chat_);
    if (toast_) {
        toast_->keepClearOf(chat_->detail()->composer());
        // The bar of a pending request stands over the composer: its answers stay in view too.
        toast_->keepClearOf(chat_->detail()->approvalRegion());
    }
    return chat_;
}

SessionDetailView* RootView::detail() const {
    return workspace()->detail();
}

TranscriptListView* RootView::transcript() const {
    return detail()->transcript();
}

// The home page's composer, not the one in an open chat or in the new chat sheet.
NewChatComposer* RootView::composer() const {
    return home_->chatBar();
}

TranscriptRowActions RootView::rowActions() const {
    return detail()->rowActions();
}

void RootView::startClaudeLogin() const {
    detail()->startClaudeLogin();
}

// Null when the dialog was never opened, has closed or has been deleted; the slot empties itself
// when its dialog goes.
QDialog* RootView::presented(Presented which) const {
    return presented_[std::size_t(which)].data();
}

// Kept as a member as well as handed out: the chat view and the new chat sheet may not exist yet,
// and each fetches the providers from here when it is made.
void RootView::setKnownProviders(std::shared_ptr<KnownProviders> providers) {
    knownProviders_ = std::move(providers);
    if (chat_) chat_->detail()->composer()->setKnownProviders(knownProviders_);
    composer()->setKnownProviders(knownProviders_);
    if (home_) home_->quotaCard()->setKnownProviders(knownProviders_);
    if (sheet_) sheet_->composer().setKnownProviders(knownProviders_);
}

void RootView::selectMode(SidebarMode mode) {
    state_.selectMode(mode);
}

void RootView::toggleSidebar() {
    sidebar_->toggle();
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Just the first showing counts. A window hidden and shown again would otherwise lose the
    // place the user was typing in.
    if (focusedOnce_) return;
    focusedOnce_ = true;
    // Typing goes straight into a new chat's message when the window opens.
    QTimer::singleShot(0, this, [this] {
        NewChatComposer* bar = composer();
        if (!bar) return;
        // The keyboard goes to the editor inside the field, since that is what takes the typing. A
        // composer without such a field gets the focus itself.
        if (auto* field = bar->findChild<ChatInputField*>()) {
            if (field->editor()) field->editor()->setFocus(Qt::ActiveWindowFocusReason);
        } else {
            bar->setFocus(Qt::ActiveWindowFocusReason);
        }
    });
}

void RootView::renderDetail() {
    // Remembered so that a switch can be told from a second run on the same page: dashboard to
    // chat hands the keyboard over here, chat to chat does not.
    const DetailContent before = shown_;
    shown_ = RootViewRules::detailContent(RootViewRules::detailSelection(*store_));
    // The chat the home page's composer started replaces the page: once the page is gone the
    // keyboard is no longer in the composer, so whether it was is asked before the switch (this
    // may run before or after the reader of the opened chat, whichever the store calls first).
    if (shown_ == DetailContent::chat && before != DetailContent::chat) handKeyboardToOpenedChat();
    switch (shown_) {
    case DetailContent::chat:
        // The first chat to be opened is what creates the workspace; later chats use the same one.
        stack_->setCurrentWidget(workspace());
        break;
    case DetailContent::waitingCard:
        // The card gets its dispatch before it comes into view, so it doesn't flash what it showed
        // last time.
        if (const std::optional<PendingSpanfieldDispatch>& pending = store_->openPendingSpanfield())
            waitingCard_->setPending(*pending);
        stack_->setCurrentWidget(waitingCard_);
        break;
    case DetailContent::projectPage: {
        // The dereference relies on detailContent() answering projectPage only while a project is
        // open.
        const ProjectID id = *store_->openProjectID();
        // One page serves every local project in turn. It is told of a new project only when the
        // id differs, so a run of this reader for some other reason leaves the page as the user
        // has it.
        if (!projectPage_) {
            projectPage_ = new ProjectView(projectViewParts(store_), id, defaults_, stack_);
            stack_->addWidget(projectPage_);
        } else if (projectShown_ != id) {
            projectPage_->setProjectID(id);
        }
        projectShown_ = id;
        stack_->setCurrentWidget(projectPage_);
        break;
    }
    case DetailContent::remoteProjectPage: {
        // Works like the local page, except that it needs the whole summary rather than the id. As
        // above, it relies on this page being chosen only for a project that the store has a
        // summary of.
        const std::optional<ProjectSummary> summary = store_->projectSummary(*store_->openProjectID());
        if (!remoteProjectPage_) {
            remoteProjectPage_ =
                new RemoteProjectView(store_, store_->remoteAccess(), store_->openChat(),
                                      remoteChatStarter(store_), *summary, defaults_, stack_);
            stack_->addWidget(remoteProjectPage_);
        } else if (remoteShown_ != summary->id) {
            remoteProjectPage_->setProject(*summary);
        }
        remoteShown_ = summary->id;
        stack_->setCurrentWidget(remoteProjectPage_);
        break;
    }
    case DetailContent::dashboard:
        stack_->setCurrentWidget(home_);
        break;
    }
}

// Runs from its reader and also when a setting is written, as settings are not part of what the
// reader watches.
void RootView::renderTitleAndPalette() {
    window()->setWindowTitle(QString::fromStdString(RootViewRules::windowTitle(*store_)));
    // The window's tint is the palette's accent, in its Control form while a chat or page of a
    // Control project is open.
    const QColor accent = qColor(
        storedPalette(defaults_, RootViewRules::paletteControlled(*store_, store_->openChat())).accent);
    QPalette tinted = palette();
    // Setting a palette sends a palette change down through the child widgets, and project headers
    // draw themselves again on it, so an unchanged accent stops here. The brush is tested too: a
    // highlight merely inherited in the same colour would not stay if the inherited palette
    // changed.
    if (tinted.color(QPalette::Highlight) == accent &&
        tinted.isBrushSet(QPalette::Active, QPalette::Highlight))
        return;
    tinted.setColor(QPalette::Highlight, accent);
    tinted.setColor(QPalette::Link, accent);
    setPalette(tinted);
}

void RootView::renderOpenSessionChange() {
    // A chat started from a new chat composer opens with the keyboard in it: the composer that
    // had it goes (the sheet closes, the home page gives way), and the window would hand it to
    // whatever comes next in its chain, a toolbar button or the search field.
    if (store_->openSessionID().has_value()) handKeyboardToOpenedChat();
    // A closed VM Monitor stays closed only for the chat it was closed in.
    if (openSessionSeen_) panels_->setVMMonitorDismissed(false);
    // The first run comes with the reader's start and not from a change of chat, so it leaves a
    // dismissed monitor dismissed. From the second run on, each one clears the dismissal.
    openSessionSeen_ = true;
    // The first run happens while the constructor is still at work, before the monitor object is
    // made.
    if (autoVMMonitor_) autoVMMonitor_->openSessionChanged();
}

void RootView::handKeyboardToOpenedChat() {
    // The detail reader and the open-chat reader may both ask in the same turn; the flag makes
    // that one hand-over. If the keyboard is elsewhere, for instance in the sidebar, it is left
    // there.
    if (keyboardHandOverQueued_ || !focusInNewChatComposer()) return;
    keyboardHandOverQueued_ = true;
    // The chat's column is laid out on this turn, so the hand-over waits for the next.
    QTimer::singleShot(0, this, [this] {
        keyboardHandOverQueued_ = false;
        // Asked again because another page may have been chosen in the meantime. Without the test
        // the keyboard would go to a chat that is out of sight.
        if (shown_ == DetailContent::chat) detail()->focusChat();
    });
}

bool RootView::focusInNewChatComposer() const {
    // This is the application's focus widget: it may be null while another program is in front, or
    // belong to a different window.
    QWidget* focused = QApplication::focusWidget();
    if (!focused) return false;
    return (sheet_ && sheet_->isAncestorOf(focused)) || (composer() && composer()->isAncestorOf(focused));
}

// Compares what the store wants with what is there and acts on a difference alone, so running
// again with the same answer does nothing.
void RootView::renderNewChatSheet() {
    const bool presented = store_->newChatComposerPresented();
    if (presented && !sheet_) {
        sheet_ = new NewChatComposerSheet(store_, makeComposerStoreActions(store_), defaults_, window());
        if (knownProviders_) sheet_->composer().setKnownProviders(knownProviders_);
        sheet_->setAccessibleName(QStringLiteral("New chat sheet"));
        sheet_->show();
        sheet_->raise();
    } else if (!presented && sheet_) {
        sheet_->hide();
        // Hidden at once but deleted later, because the change may come from a button of the sheet
        // whose handler is still running. Clearing the pointer right away lets the next request
        // make a new sheet.
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
}

// Brings one dialog in line with its state: opens it when wanted and absent, closes it when
// present and no longer wanted. `make` is called only to open, and before this method returns.
// `closed` is kept with the dialog and runs when it finishes, normally to clear the state that
// asked for it.
void RootView::present(Presented which, bool wanted, const std::function<QDialog*()>& make,
                       std::function<void()> closed) {
    QPointer<QDialog>& slot = presented_[std::size_t(which)];
    // Readers run for many reasons, so this is the usual way out: the dialog already is as wanted.
    if (wanted == bool(slot)) return;
    if (wanted) {
        QDialog* dialog = make();
        // Blocks the window it belongs to, not the application's other windows.
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // However it closes, it is no longer presented, even before it is deleted.
        connect(dialog, &QDialog::finished, this, [this, which, closed = std::move(closed)] {
            // Emptied before closed() is called: that call changes the state, which can bring the
            // reader back to present(). With the slot still full it would reject a dialog that is
            // already closing.
            presented_[std::size_t(which)].clear();
            closed();
        });
        slot = dialog;
        dialog->show();
        dialog->raise();
    } else {
        QDialog* dialog = slot.data();
        // Emptied first for the same reason: reject() emits finished before it returns, and the
        // handler above then runs within this call. The pointer was taken beforehand, so the
        // dialog can still be reached.
        slot.clear();
        dialog->reject();
    }
}

void RootView::renameProjectNow() {
    // Project and draft are copied before the state is cleared, since clearing it closes the alert
    // and wipes the project. A second request then finds no project and stops.
    const std::optional<Project> project = state_.renamingProject();
    const std::string draft = state_.renameProjectDraft();
    state_.setRenamingProject(std::nullopt);
    // A blank draft closes the alert and starts nothing, so the project keeps its name.
    if (!project || RootViewRules::nameIsBlank(draft)) return;
    startStoreTask(store_, renameProjectTask(store_, project->id, draft), "Renaming a project failed");
}

void RootView::deleteProjectNow() {
    // The copy comes before the clearing, as in renameProjectNow(): the task needs the id after
    // the state has let go of it.
    const std::optional<Project> project = state_.deletingProject();
    state_.setDeletingProject(std::nullopt);
    if (project) startStoreTask(store_, deleteProjectTask(store_, project->id), "Deleting a project failed");
}

// Ties each dialog to the value that asks for it. A dialog is opened from elsewhere by setting
// that value, as ProjectHeader does for converting, renaming and deleting, and never by a direct
// call.
void RootView::renderSheets() {
    using P = Presented;
    track([this] {
        present(
            P::addProject, state_.showingAddProject(),
            [this] {
                auto* sheet = new AddProjectSheet(store_, store_->projectRegistry(), window());
                sheet->setAccessibleName(QStringLiteral("Add Project"));
                return sheet;
            },
            [this] { state_.setShowingAddProject(false); });
    });
    // This request lives in the store rather than in the window's state, so closing the sheet has
    // to clear it there.
    track([this] {
        present(
            P::quickTodo, store_->quickTodoPresented(),
            [this] { return new QuickTodoSheet(store_, store_->todoList(), window()); },
            [this] { store_->setQuickTodoPresented(false); });
    });
    track([this] {
        // A reference is enough, here and in the readers below: the function that makes the dialog
        // runs before present() returns. The closing handlers live longer and capture just this
        // view.
        const std::optional<TodoID>& editing = store_->editingTodoID();
        // One sheet per idea: another idea asked for while one is open replaces its sheet, and
        // closing the old one must not clear the new request.
        QPointer<QDialog>& slot = presented_[std::size_t(P::editTodo)];
        if (auto* open = qobject_cast<EditTodoSheet*>(slot.data());
            open && editing && open->todoID() != *editing) {
            disconnect(open, &QDialog::finished, this, nullptr);
            slot.clear();
            open->reject();
        }
        // With the sheet of idea A up and B asked for, the slot is empty by now while an idea is
        // still set, so a sheet for B is made. Asked for A again, the slot is still full and
        // nothing happens.
        present(
            P::editTodo, editing.has_value(),
            [this, &editing] { return new EditTodoSheet(store_, store_->todoList(), *editing, window()); },
            [this] { store_->setEditingTodoID(std::nullopt); });
    });
    // The project to convert is both the request and its content: while it is set the sheet is up,
    // and closing the sheet clears it.
    track([this] {
        const std::optional<Project>& project = state_.convertingProject();
        present(
            P::convertToControl, project.has_value(),
            [this, &project] {
                return new ConvertToControlSheet(store_, storeOwned(store_, store_->projectRegistry()),
                                                 defaults_, *project, window());
            },
            [this] { state_.setConvertingProject(std::nullopt); });
    });
    track([this] {
        // The sheet stays until the store clears the prompt: closing it changes nothing.
        const std::optional<ConflictPrompt>& prompt = store_->pendingConflict();
        // The closing handler is empty, unlike those of the other dialogs, because the prompt is
        // the store's to clear.
        present(
            P::conflict, prompt.has_value(),
            [this, &prompt] {
                return new ConflictSheet(store_, storeOwned(store_, store_->fileLocks()), *prompt, window());
            },
            [] {});
        // A prompt replaced while the sheet is up is shown in the same sheet.
        if (auto* sheet = qobject_cast<ConflictSheet*>(presented_[std::size_t(P::conflict)].data());
            sheet && prompt)
            sheet->setPrompt(*prompt);
    });
    track([this] {
        const std::optional<Project>& project = state_.renamingProject();
        present(
            P::renameProject, project.has_value(),
            [this] {
                // The draft is read while the alert is being made, so typing may run this reader
                // again. present() then finds the alert up and leaves it, and what the user has
                // typed is not reset.
                auto* alert = new RenameAlert(qs(RootViewRules::renameProjectTitle),
                                              QString::fromStdString(state_.renameProjectDraft()), window());
                // The store would keep the old name without a word; the user is told here instead.
                alert->refuseBlankNames(
                    QStringLiteral("A project needs a name: type one, or Cancel to keep the one it has."));
                // Each edit goes into the state, which is where renameProjectNow() looks for the
                // name; it doesn't ask the alert.
                connect(alert, &RenameAlert::draftEdited, this,
                        [this](const QString& draft) { state_.setRenameProjectDraft(draft.toStdString()); });
                connect(alert, &RenameAlert::renameRequested, this, [this] { renameProjectNow(); });
                return alert;
            },
            [this] { state_.setRenamingProject(std::nullopt); });
    });
    track([this] {
        const std::optional<SessionSummary>& row = state_.renamingSession();
        present(
            P::renameSession, row.has_value(),
            [this] {
                auto* alert = new RenameAlert(qs(RootViewRules::renameSessionTitle),
                                              QString::fromStdString(state_.renameSessionDraft()), window());
                // The same route as for a project's name: the typed text is kept in the state and
                // read from there when the button is pressed.
                connect(alert, &RenameAlert::draftEdited, this,
                        [this](const QString& draft) { state_.setRenameSessionDraft(draft.toStdString()); });
                connect(alert, &RenameAlert::renameRequested, this, [this] {
                    // The task carries the chat that was set when the button was pressed.
                    const std::optional<SessionSummary> row = state_.renamingSession();
                    const std::string draft = state_.renameSessionDraft();
                    // Clearing the chat is also what closes the alert, so the row and the draft
                    // have to be copied before this line.
                    state_.setRenamingSession(std::nullopt);
                    // This alert is not told to refuse blank names, so a blank one is dropped
                    // here: the alert closes and the chat keeps its title.
                    if (!row || RootViewRules::nameIsBlank(draft)) return;
                    startStoreTask(store_, renameSessionTask(store_, *row, draft), "Renaming a chat failed");
                });
                return alert;
            },
            [this] { state_.setRenamingSession(std::nullopt); });
    });
    // The wording is fixed when the dialog is made, from the project set at that time.
    track([this] {
        const std::optional<Project>& project = state_.deletingProject();
        present(
            P::deleteProject, project.has_value(),
            [this, &project] {
                auto* dialog =
                    new ConfirmationDialog(QString::fromStdString(RootViewRules::deleteTitle(project->name)),
                                           qs(RootViewRules::deleteProjectMessage(project)),
                                           qs(RootViewRules::deleteProjectButton), window());
                // deleteProjectNow() reads the project from the state, so this signal has to come
                // before the dialog finishes, because the finishing handler clears that project.
                connect(dialog, &ConfirmationDialog::confirmed, this, [this] { deleteProjectNow(); });
                return dialog;
            },
            [this] { state_.setDeletingProject(std::nullopt); });
    });
    track([this] {
        const std::optional<SessionSummary>& row = state_.deletingSession();
        present(
            P::deleteSession, row.has_value(),
            [this, &row] {
                auto* dialog =
                    new ConfirmationDialog(QString::fromStdString(RootViewRules::deleteTitle(row->title)),
                                           qs(RootViewRules::deleteSessionMessage),
                                           qs(RootViewRules::deleteSessionButton), window());
                connect(dialog, &ConfirmationDialog::confirmed, this, [this] {
                    // Read from the state at the moment of confirming, and copied, so the task has
                    // a row of its own after the next line has cleared the request.
                    const std::optional<SessionSummary> row = state_.deletingSession();
                    state_.setDeletingSession(std::nullopt);
                    if (row)
                        startStoreTask(store_, deleteSessionTask(store_, *row), "Deleting a chat failed");
                });
                return dialog;
            },
            [this] { state_.setDeletingSession(std::nullopt); });
    });
}

} // namespace morvane
