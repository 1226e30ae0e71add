#pragma once

// The application: the engine graph, the main and settings windows, and the end of the process
// once the last window closes (after every chat's agent has stopped).

#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>

class QWidget;

namespace morvane {

class MacVMComputerSurface;
class MacVMOperatorStore;

class AppUpdater;
class EngineGraph;
class KnownProviders;
class MainWindow;
class SettingsStore;
class SessionLockMonitor;
class SleepWakeMonitor;

class MorvaneApplication : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::filesystem::path supportDirectory;
        // The user's defaults; the settings file when absent. Must outlive the application.
        SettingsStore* settings = nullptr;
    };

    // With the QApplication made, on its thread. Raises StoreOpenError when the metadata store
    // cannot be opened.
    explicit MorvaneApplication(Options options);
    ~MorvaneApplication() override;

    EngineGraph& engine() const { return *engine_; }
    MainWindow* mainWindow() const { return mainWindow_.get(); }
    QWidget* settingsWindow() const;
    void showMainWindow();
    void openSettings();
    // Stops every chat's agent (at most a few seconds), then quits the event loop.
    void quitAfterStoppingChats();
    // The program to start in place of this one once the event loop has ended: a new version
    // the updater put in place.
    const std::optional<std::filesystem::path>& relaunchProgram() const { return relaunchProgram_; }

private:
    std::unique_ptr<EngineGraph> engine_;
    std::shared_ptr<MacVMComputerSurface> guestSurface_;
    // What the approval bars' hand-overs of a guest to the user answer through.
    std::shared_ptr<MacVMOperatorStore> operatorStore_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<QObject> theme_;
    // The agent tools' statuses as the last probe found them, shared by the window and the settings.
    std::shared_ptr<KnownProviders> knownProviders_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<QWidget> settingsWindow_;
    // The mesh's refresh after a wake; it posts to the store's main thread, so it goes first.
    std::unique_ptr<SleepWakeMonitor> meshWake_;
    std::unique_ptr<SessionLockMonitor> pairingLock_;
    bool quitting_ = false;
    std::optional<std::filesystem::path> relaunchProgram_;
};

// The program: the display check, the engine graph, the windows and the event loop. Answers
// the process's exit status.
int runMorvane(int argc, char** argv);

} // namespace morvane
