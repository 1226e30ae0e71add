#pragma once

// The main window: the root view, the application's menus, and, the first time it is shown,
// the start-up task; while it exists it hands the store's turns in flight to the sleep blocker
// and reacts to wake and activation.

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <functional>
#include <memory>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "Shell/MenuCommands.h"
#include "Shell/StartupTask.h"

class QAction;

namespace morvane {

class AppStore;
class AppUpdater;
class KnownProviders;
class RootView;
class SleepBlocker;
class TrackedReader;
class UserDefaults;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The window opens at the default size and the user can narrow it down to the minimum; the
    // root view's pages fit either.
    static constexpr QSize defaultWindowSize{1100, 720};
    static constexpr QSize minimumWindowSize{720, 480};

    // Where a window that asks for `wanted` goes on a screen whose free area is `available`, as
    // the geometry inside its frame: the size asked for where the screen has room for it with
    // its frame, else the room the screen has (never below `minimum`); the frame centred in the
    // free area, and never above or left of it, so that its title bar stays on the screen.
    static QRect fittedGeometry(const QRect& available, QSize wanted, QSize minimum, const QMargins& frame);

    struct Services {
        SleepBlocker* sleepBlocker = nullptr;
        StartupServices startup;
        // The shell's own commands: the settings and mesh viewer windows, quitting.
        std::function<void(MenuAction)> openWindow;
        // The agent tools' statuses as the start-up probe keeps them, for the chat's model menu.
        std::shared_ptr<KnownProviders> knownProviders;
        // The model request queues, for the sidebar's queue pane and its switcher's counts; none:
        // the pane says the window has none.
        ModelRequestQueues modelQueues;
    };

    MainWindow(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
               Services services, QWidget* parent = nullptr);
    ~MainWindow() override;

    RootView* rootView() const { return root_; }
    // The menu item of a command's title, or null.
    QAction* action(std::string_view title) const;
    bool startupTaskFinished() const { return startupFinished_; }
    // The start-up task has loaded what the first screen shows; its probe of the agent tools
    // may still be under way.
    bool firstScreenLoaded() const { return firstScreenLoaded_; }

Q_SIGNALS:
    void startupTaskDone();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void startStartupTask();
    void onApplicationStateChanged(Qt::ApplicationState state);
    // Fits the window and `frame` into the free area of the screen it is on.
    void fitToScreen(const QMargins& frame);

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    Services services_;
    RootView* root_ = nullptr;
    // Until the window is first exposed, when its frame, if the window manager gives it one, is
    // known.
    bool frameFitPending_ = true;
    bool startupStarted_ = false;
    bool startupFinished_ = false;
    bool firstScreenLoaded_ = false;
    std::unique_ptr<TrackedReader> turnsInFlight_;
};

} // namespace morvane
