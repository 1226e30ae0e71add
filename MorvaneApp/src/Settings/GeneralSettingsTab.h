#pragma once

// The General pane: where secrets are kept, the home streak, Smart Sleep with the power
// helper's state, the to-do labels' tone, the move log, the usage heartbeat, the prompt suffix,
// the software update controls (only where updates are configured) and the version footer.
// Every switch writes its key the moment it is flipped; Smart Sleep also tells the sleep blocker
// at once.

#include <QPointer>
#include <string_view>

#include "Widgets/SettingsControls.h"

class QLabel;
class QPushButton;

namespace morvane {

class BusySpinner;
class WorkspaceOpener;
struct SettingsContext;

class GeneralSettingsTab : public SettingsPaneBody {
    Q_OBJECT
public:
    static constexpr std::string_view encouragingLabelsKey = "morvane.triageEncouragingLabels";

    GeneralSettingsTab(SettingsContext& context, QWidget* parent = nullptr);

    QLabel* secrets() const { return secrets_; }
    BoundCheckBox* smartSleep() const { return smartSleep_; }
    QLabel* helperState() const { return helperState_; }
    // How to start the helper, while Smart Sleep is on and the helper cannot be used.
    QLabel* helperSetup() const { return helperSetup_; }
    QLabel* helperError() const { return helperError_; }
    QPushButton* revealLog() const { return revealLog_; }
    // None when updates are not configured.
    SettingsSection* updatesSection() const { return updates_; }
    QPushButton* updateButton() const { return updateButton_; }
    QLabel* updateStatus() const { return updateStatus_; }
    BusySpinner* updateSpinner() const { return updateSpinner_; }
    QLabel* versionFooter() const { return footer_; }

private:
    void renderHelper();
    void renderUpdates();
    void revealMoveLog();

    SettingsContext& context_;
    QLabel* secrets_ = nullptr;
    BoundCheckBox* smartSleep_ = nullptr;
    QLabel* helperState_ = nullptr;
    QLabel* helperSetup_ = nullptr;
    QLabel* helperError_ = nullptr;
    QPushButton* revealLog_ = nullptr;
    SettingsSection* updates_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    BusySpinner* updateSpinner_ = nullptr;
    QLabel* footer_ = nullptr;
};

} // namespace morvane
