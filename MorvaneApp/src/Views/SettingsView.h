#pragma once

// The settings window's content: where the application keeps its secrets, and the Smart Sleep
// switch with the power helper's state.

#include <QWidget>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;

namespace morvane {

class AppStore;
class AppUpdater;
class SleepBlocker;
class UserDefaults;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    // `secretsDescription` is the keychain's own line ("Secrets: …").
    SettingsView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
                 SleepBlocker& sleepBlocker, std::string secretsDescription, QWidget* parent = nullptr);

    QCheckBox* smartSleep() const { return smartSleep_; }
    QLabel* helperState() const { return helperState_; }
    QLabel* helperError() const { return helperError_; }
    QLabel* secrets() const { return secrets_; }

private:
    void renderSetting();
    void renderHelper();

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    SleepBlocker& sleepBlocker_;
    QCheckBox* smartSleep_ = nullptr;
    QLabel* helperState_ = nullptr;
    QLabel* helperError_ = nullptr;
    QLabel* secrets_ = nullptr;
};

} // namespace morvane
