#include "Shell/MainWindow.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QWindow>
#include <algorithm>
#include <exception>
#include <map>

#include <boost/asio/co_spawn.hpp>

#include "AFMQueueView/AFMActivityMonitor.h"
#include "Composer/KnownProviders.h"
#include "Foundation/QtText.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Power/SleepBlocker.h"
#include "RootView/RootView.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SignIn/AgentSignIn.h"
#include "Theme/WindowSurface.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> releaseHeldTotals(std::shared_ptr<AppStore> store) {
    co_await store->dashboards().releaseStartupTotals(std::nullopt);
}

void logTotalsFailure(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "Loading the dashboard's totals failed", error);
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
                       Services services, QWidget* parent)
    : QMainWindow(parent), store_(std::move(store)), defaults_(defaults), services_(std::move(services)) {
    setWindowTitle(QStringLiteral("Morvane"));
    setMinimumSize(minimumWindowSize);
    // See-through only where a compositor blends windows; before the native window is made.
    configureWindowTranslucency(*this);
    root_ =
        new RootView(store_, defaults_, updater, this,
                     AgentSignIn::overStore(storeOwned(store_, store_->signIns()), store_->mainExecutor()));
    if (services_.knownProviders) root_->setKnownProviders(services_.knownProviders);
    if (services_.modelQueues.shared) {
        // A child of the root view made after its sidebar, so it outlives the views that read it.
        auto* activity = new AFMActivityMonitor(store_->mainExecutor(), services_.modelQueues, {}, root_);
        root_->state().setActivityMonitor(activity);
        activity->start();
    }
    // The home page shows before the start-up task reads the stored chats: their totals come
    // from that read.
    store_->dashboards().holdTotalsForStartupLoad();
    setCentralWidget(root_);
    buildMenus();
    // The frame is not known before the window manager has framed the window: the window fits
    // the screen without it now, and with it once it is first shown.
    resize(defaultWindowSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(fittedGeometry(screen->availableGeometry(), size(), minimumSize(), QMargins()));

    if (SleepBlocker* blocker = services_.sleepBlocker) {
        // The first run of the reader hands over the initial count.
        turnsInFlight_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this, blocker] {
            blocker->updateLocalTurnCount(store_->localTurnInFlightCount());
        });
    }
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::onApplicationStateChanged);
}

MainWindow::~MainWindow() {
    turnsInFlight_.reset();
}

QAction* MainWindow::action(std::string_view title) const {
    for (QAction* a : findChildren<QAction*>())
        if (a->text() == qs(title)) return a;
    return nullptr;
}

void MainWindow::buildMenus() {
    std::map<std::string_view, QMenu*> menus;
    for (const MenuCommand& command : menuCommands()) {
        QMenu*& menu = menus[command.menu];
        if (!menu) menu = menuBar()->addMenu(qs(command.menu));
        if (command.separatorBefore) menu->addSeparator();
        QAction* a = menu->addAction(qs(command.title));
        a->setShortcut(QKeySequence(qs(command.shortcut)));
        a->setShortcutContext(Qt::ApplicationShortcut);
        const MenuAction what = command.action;
        connect(a, &QAction::triggered, this, [this, what] {
            if (performStoreCommand(what, *store_)) return;
            if (services_.openWindow) services_.openWindow(what);
        });
    }
}

QRect MainWindow::fittedGeometry(const QRect& available, QSize wanted, QSize minimum, const QMargins& frame) {
    const QSize frameExtra(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize size = wanted.boundedTo(available.size() - frameExtra).expandedTo(minimum);
    const QRect framed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size + frameExtra, available);
    // A screen smaller than the smallest window keeps the title bar and the leading edge on it.
    const QPoint corner(std::max(framed.left(), available.left()), std::max(framed.top(), available.top()));
    return QRect(corner + QPoint(frame.left(), frame.top()), size);
}

void MainWindow::fitToScreen(const QMargins& frame) {
    const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shownOn) return;
    const QRect available = shownOn->availableGeometry();
    const QRect fitted = fittedGeometry(available, size(), minimumSize(), frame);
    if (fitted.size() == size() && available.contains(geometry().marginsAdded(frame))) return;
    setGeometry(fitted);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The native window exists from here on; it is mapped after this.
    if (frameFitPending_ && windowHandle()) windowHandle()->installEventFilter(this);
    if (!startupStarted_) startStartupTask();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (frameFitPending_ && watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        // A window manager frames the window before it maps it: by its first exposure the frame
        // is known, and a screen with no room for the default size and a frame around it gets
        // the window and its title bar whole.
        frameFitPending_ = false;
        windowHandle()->removeEventFilter(this);
        fitToScreen(windowHandle()->frameMargins());
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startStartupTask() {
    startupStarted_ = true;
    root_->state().setStartupLoading(true);
    QPointer<MainWindow> self(this);
    StartupServices startup = services_.startup;
    startup.firstScreenLoaded = [self] {
        if (self) self->firstScreenLoaded_ = true;
    };
    asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                   runStartupTask(store_, defaults_, std::move(startup)), [self](std::exception_ptr error) {
                       if (error) logDroppedError(LogCategory::startup, "The start-up task failed", error);
                       if (!self) return;
                       // A task that failed before its read of the chats leaves the totals to
                       // a read of their own.
                       if (self->store_->dashboards().totalsHeldForStartupLoad())
                           asio::co_spawn(self->store_->mainExecutor()->asioExecutor(),
                                          releaseHeldTotals(self->store_), logTotalsFailure);
                       self->root_->state().setStartupLoading(false);
                       self->firstScreenLoaded_ = true;
                       self->startupFinished_ = true;
                       Q_EMIT self->startupTaskDone();
                   });
}

void MainWindow::onApplicationStateChanged(Qt::ApplicationState state) {
    SleepBlocker* blocker = services_.sleepBlocker;
    if (state != Qt::ApplicationActive || !blocker) return;
    if (blocker->desiredFullWake() && !blocker->appliedFullWake()) blocker->reconcileHelperLease();
}

} // namespace morvane
