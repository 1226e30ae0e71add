#pragma once

// The settings window's content. For now the Smart Sleep switch with the power helper's state.

#include <QWidget>
#include <memory>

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
    SettingsView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
                 SleepBlocker& sleepBlocker, QWidget* parent = nullptr);

    QCheckBox* smartSleep() const { return smartSleep_; }
    QLabel* helperState() const { return helperState_; }
    QLabel* helperError() const { return helperError_; }

private:
    void renderSetting();
    void renderHelper();

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    SleepBlocker& sleepBlocker_;
    QCheckBox* smartSleep_ = nullptr;
    QLabel* helperState_ = nullptr;
    QLabel* helperError_ = nullptr;
};

} // namespace morvane
