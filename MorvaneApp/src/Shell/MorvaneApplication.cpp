#include "Shell/MorvaneApplication.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "Composer/KnownProviders.h"
#include "Cues/ChatAlarm.h"
#include "Cues/DockBounce.h"
#include "Diagnostics/MainThreadHangReporter.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MacVM/MacVMComputerSurface.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/AppStoreMacVMBaseService.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Platform/AllocatorThresholds.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SessionLockMonitor.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"
#include "MorvaneCore/Session/StartupSignposts.h"
#include "Panels/AutoVMMonitor.h"
#include "Power/SleepBlocker.h"
#include "RootView/RootView.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "Settings/SettingsView.h"
#include "Shell/EngineGraph.h"
#include "Shell/MainWindow.h"
#include "Shell/MeshWakeWatch.h"
#include "Shell/PairingLockWatch.h"
#include "Shell/ProviderAvailability.h"
#include "Shell/SheetCloseKey.h"
#include "Shell/StartupEnvironment.h"
#include "Shell/StartupTask.h"
#include "Theme/FocusRing.h"
#include "Theme/ThemeQt.h"
#include "Updates/AppUpdater.h"
#include "Updates/FeedUpdateDriver.h"
#include "VMViews/MacVMOperatorAssist.h"
#include "Views/DavevaViewerWindowController.h"
#include "Views/EphemeralChatWindowController.h"
#include "Views/SpanfieldMeshViewerWindowController.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How long quitting waits for the chats' agents to stop.
constexpr int chatShutdownBoundMs = 10'000;

asio::awaitable<void> stopChats(EngineGraph* engine) {
    co_await engine->shutDownChats();
}

// SIGTERM and SIGINT end the application as closing its last window does; the handler only
// writes a byte, which the event loop reads.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// From the start: a signal that comes while the store opens is read once the loop runs.
void catchTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void watchTerminationSignals(MorvaneApplication& application) {
    if (signalPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [&application] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[0], &byte, 1);
        application.quitAfterStoppingChats();
    });
}

// The start-up task hands the store the window surface that shows guests' screens.
class StoreGuestSurfaceInstaller final : public GuestSurfaceInstaller {
public:
    StoreGuestSurfaceInstaller(std::weak_ptr<AppStore> store, std::shared_ptr<MacVMComputerSurface> surface)
        : store_(std::move(store)), surface_(std::move(surface)) {}
    boost::asio::awaitable<void> installSurfaceHost() override {
        const std::shared_ptr<AppStore> store = store_.lock();
        if (!store) co_return;
        co_await store->guests().setMacVMSurfaceHost(surface_);
    }

private:
    std::weak_ptr<AppStore> store_;
    std::shared_ptr<MacVMComputerSurface> surface_;
};

bool drawsOnScreen() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

} // namespace

MorvaneApplication::MorvaneApplication(Options options) {
    auto executor = makeQtMainExecutor(this);
    engine_ = EngineGraph::build(executor, {options.supportDirectory, options.settings});
    // A feed named in the settings makes the application update itself; once a new version is
    // in place it quits as it would on its own, and the program starts again from there.
    updater_ = std::make_unique<AppUpdater>(FeedUpdateDriver::fromSettings(
        engine_->defaults().store(), [this](const std::filesystem::path& program) {
            relaunchProgram_ = program;
            quitAfterStoppingChats();
        }));
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        auto theme = std::make_unique<ThemeController>(engine_->defaults(), *app);
        theme->apply();
        theme_ = std::move(theme);
        new FocusRing(*app, this);
        new SheetCloseKey(*app, this);
    }
    EphemeralChatWindowController::shared().setDefaults(&engine_->defaults());

    MainWindow::Services services;
    services.sleepBlocker = &SleepBlocker::shared();
    // Every probe's statuses are kept for the composers and their model menus, and the default
    // model follows them, so that a tool installed while the application runs counts at once.
    knownProviders_ = std::make_shared<KnownProviders>(engine_->providerAvailability());
    knownProviders_->setOnChange(
        [store = std::weak_ptr<AppStore>(engine_->store()),
         &defaults = engine_->defaults()](const std::vector<ProviderStatus>& statuses) {
            if (std::shared_ptr<AppStore> strong = store.lock())
                settleDefaultModel(*strong, defaults, statuses);
        });
    services.knownProviders = knownProviders_;
    services.startup.providers = services.knownProviders;
    services.startup.setSleepPrevention = [](bool on) { SleepBlocker::shared().setEnabled(on); };
    services.startup.clock = engine_->clock();
    // Made on the main thread, where it lives and is destroyed, after the engine that calls it.
    guestSurface_ = std::make_shared<MacVMComputerSurface>(engine_->store()->mainExecutor());
    services.startup.guestSurface =
        std::make_shared<StoreGuestSurfaceInstaller>(engine_->store(), guestSurface_);
    AppStore& appStore = *engine_->store();
    operatorStore_ = makeMacVMOperatorStore(engine_->store(), appStore.guests(), appStore.remoteCommands(),
                                            [weak = std::weak_ptr<AppStore>(engine_->store())] {
                                                const std::shared_ptr<AppStore> alive = weak.lock();
                                                return alive ? alive->localResponderID() : std::string();
                                            });
    installSharedMacVMOperatorAssist(std::make_shared<MacVMOperatorAssist>(operatorStore_));
    services.modelQueues = engine_->modelRequestQueues();
    services.startup.shipJournals = EngineGraph::shipJournalDirectory(engine_->supportDirectory());
    services.startup.reportHeartbeat = [engine = engine_.get()] { return engine->reportHeartbeatIfDue(); };
    services.openWindow = [this](MenuAction action) {
        switch (action) {
        case MenuAction::settings:
            openSettings();
            break;
        case MenuAction::meshViewer: {
            AppStore& store = *engine_->store();
            SpanfieldMeshViewerWindowController::shared().open(
                {engine_->store(), store.remoteAccess(), store.runners(), store.meshDiagnosticsReport()});
            break;
        }
        case MenuAction::quit:
            quitAfterStoppingChats();
            break;
        default:
            break;
        }
    };
    mainWindow_ = std::make_unique<MainWindow>(engine_->store(), engine_->defaults(), updater_.get(),
                                               std::move(services));
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &MorvaneApplication::quitAfterStoppingChats);
    const std::shared_ptr<AppStore>& store = engine_->store();
    meshWake_ = watchWakeForMesh(store, storeOwned(store, store->remoteAccess()));
    pairingLock_ = watchLockForPairing(store, storeOwned(store, store->remoteAccess()));
}

MorvaneApplication::~MorvaneApplication() {
    meshWake_.reset();
    pairingLock_.reset();
    // The windows read the store: they go before the engine.
    settingsWindow_.reset();
    mainWindow_.reset();
    knownProviders_.reset();
    if (QWidget* mesh = SpanfieldMeshViewerWindowController::shared().window()) delete mesh;
    if (QWidget* daveva = DavevaViewerWindowController::shared().window()) delete daveva;
    EphemeralChatWindowController::shared().destroyAll();
    installSharedMacVMOperatorAssist(nullptr);
    operatorStore_.reset();
    engine_.reset();
    guestSurface_.reset();
}

QWidget* MorvaneApplication::settingsWindow() const {
    return settingsWindow_.get();
}

void MorvaneApplication::showMainWindow() {
    mainWindow_->show();
}

void MorvaneApplication::openSettings() {
    if (!settingsWindow_) {
        SettingsContext context{.store = engine_->store(), .defaults = engine_->defaults()};
        context.updater = updater_.get();
        context.sleepBlocker = &SleepBlocker::shared();
        context.secretsDescription = engine_->secretsDescription();
        context.providerAvailability = engine_->providerAvailability();
        context.knownProviders = knownProviders_;
        context.languageModels = engine_->languageModels();
        context.daveva = engine_->store()->davevaHub().davevaDataLayer();
        context.guestSurface = guestSurface_.get();
        if (engine_->store()->macVMManager())
            context.vmBases = std::make_shared<AppStoreMacVMBaseService>(engine_->store());
        context.chatAlarm = &ChatAlarm::shared();
        context.dockBounce = &DockBounce::shared();
        // The Virtual Machines pane closes the floating guest screen when the user turns it off.
        if (RootView* root = mainWindow_ ? mainWindow_->rootView() : nullptr)
            context.pictureInPicture = &root->pictureInPicture();
        // The view is the window: the configurator sets its title, level and size limits. The
        // level is given before the first show too, so that the window does not flicker when the
        // configurator finds it already floating.
        settingsWindow_ = std::make_unique<SettingsView>(std::move(context));
        settingsWindow_->setWindowFlags(settingsWindow_->windowFlags() | Qt::Tool | Qt::WindowStaysOnTopHint);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void MorvaneApplication::quitAfterStoppingChats() {
    if (quitting_) return;
    quitting_ = true;
    // An agent that does not stop in time is left to the end of the process.
    QTimer::singleShot(chatShutdownBoundMs, qApp, [] { QCoreApplication::quit(); });
    asio::co_spawn(engine_->store()->mainExecutor()->asioExecutor(), stopChats(engine_.get()),
                   [](std::exception_ptr error) {
                       if (error) logDroppedError(LogCategory::startup, "Stopping the chats failed", error);
                       QCoreApplication::quit();
                   });
}

int runMorvane(int argc, char** argv) {
    // Nothing opens, the store included, before it is clear there is somewhere to draw.
    if (!graphicalDisplayAvailable(DisplayEnvironment::current())) {
        std::fprintf(stderr, "%s\n", noDisplayMessage.data());
        return 1;
    }
    StartupSignposts::begin(StartupSignposts::Phase::launchToFirstFrame);
    settleAllocatorThresholds();
    catchTerminationSignals();
    removeBlankVendorKeyVariables();
    keepSessionBusFromBeingLaunched();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setDesktopFileName(QStringLiteral("morvane"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setQuitOnLastWindowClosed(false);
    MainThreadHangReporter::shared().start();

    std::unique_ptr<MorvaneApplication> application;
    try {
        application =
            std::make_unique<MorvaneApplication>(MorvaneApplication::Options{applicationSupportDirectory()});
    } catch (const StoreOpenError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        if (drawsOnScreen())
            QMessageBox::critical(nullptr, QStringLiteral("Morvane"), QString::fromUtf8(error.what()));
        return 1;
    }
    watchTerminationSignals(*application);
    application->showMainWindow();
    const int status = QApplication::exec();
    const std::optional<std::filesystem::path> relaunch = application->relaunchProgram();
    application.reset();
    if (relaunch) {
        ::execv(relaunch->c_str(), argv);
        std::fprintf(stderr, "Morvane could not start again from %s: %s\n", relaunch->c_str(),
                     std::strerror(errno));
    }
    return status;
}

} // namespace morvane
