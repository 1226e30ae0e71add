#pragma once

// The Virtual Machines pane: the macOS and Linux guest services, computer use in guests, the two
// base images (state, build stages, rebuild, re-enrol, cancel, delete), the apps and common
// packages for macOS guests, the macOS release of the base, each guest's resources and the
// guests running now. While it is on screen it asks the guest service for the bases' state
// every two seconds; without a guest runtime that service answers that nothing is built or
// running and every action says the service isn't wired in this build.

#include <QFrame>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "Settings/BaseImageState.h"
#include "Settings/RestoreImageChoice.h"

class QCheckBox;
class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QFormLayout;

namespace morvane {

// Which chats the Linux guest is offered to, under the pane's Linux section.
inline constexpr const char* linuxGuestReachCaption =
    "Chats get the Linux VM only when they run in a sandbox container: turn on \u201cEnable container "
    "service\u201d in Settings \u203a Sandbox, then \u201cRun sessions in a sandbox container\u201d in the "
    "project's settings, with an image there that has the agent's command-line tool.";

class BoundCheckBox;
class BoundComboBox;
class BoundSpinBox;
class MacVMBaseService;
class MainExecutor;
class PictureInPicture;
class SettingsSection;
class StatusCaption;
class UserDefaults;

// The included-apps box: takes drops of files and hands their paths on; the answer says whether
// the drop is accepted.
class AppDropBox : public QFrame {
public:
    explicit AppDropBox(QWidget* parent = nullptr);
    std::function<bool(const std::vector<std::string>& paths)> onDrop;
    bool dropTargeted() const { return targeted_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setTargeted(bool targeted);
    bool targeted_ = false;
};

class MacVMSettingsTab : public QWidget {
    Q_OBJECT
public:
    using IPSWChoice = morvane::IPSWChoice;
    static const std::vector<IPSWChoice>& ipswCatalog() { return RestoreImageChoice::catalog(); }
    static std::optional<IPSWChoice> ipswChoice(std::string_view id) {
        return RestoreImageChoice::choice(id);
    }

    MacVMSettingsTab(std::shared_ptr<MainExecutor> mainExecutor, UserDefaults& defaults,
                     std::shared_ptr<MacVMBaseService> vmBases, PictureInPicture* pictureInPicture,
                     QWidget* parent = nullptr);
    ~MacVMSettingsTab() override;

    // How long the pane waits between two polls; two seconds unless a test shortens it.
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
    bool polling() const { return pollRunning_; }
    const MacVMPaneState& state() const { return state_; }

    // Included apps: what a chooser or a drop adds (true when the list changed), and removal.
    bool addApps(const std::vector<std::string>& paths);
    void removeApp(const std::string& path);
    // Writes the included apps; whether the store kept them.
    bool keepBundledApps(const std::vector<std::string>& paths);
    void chooseApps();
    void setPackageSelected(QWidget& control, const std::string& id, bool selected);

    // The actions of the base image sections.
    void runBaseBuild();
    void runMDMRevalidation();
    void forceCancelBaseWork();
    void deleteBaseImage(bool includingRestoreImages);
    void runLinuxBaseBuild();
    void deleteLinuxBaseImage();
    void toggleBaseScreen();
    // A window showing a guest's screen closed; when it was the provisioning guest's, the
    // screen button goes back to offering it.
    void observerWindowClosed(const QString& surfaceName);
    static constexpr std::string_view baseProvisionSurfaceName = "base-provision";
    // What the network isolation switch of Linux guests does, under it.
    static constexpr std::string_view linuxIsolationCaption =
        "An isolated Linux guest reaches no network and resolves no names; otherwise it reaches the "
        "network and resolves names through this computer, but never reaches this computer's own local "
        "services.";
    void addAppsToBase();
    void pushAppsToRunningVMs();
    void addPackagesToBase();
    void pushPackagesToRunningVMs();

    // The controls, for tests and accessibility.
    BoundCheckBox* macOSSwitch() const { return macOS_; }
    BoundCheckBox* linuxSwitch() const { return linux_; }
    QCheckBox* kernelUseSwitch() const { return kernelUse_; }
    QCheckBox* semanticSwitch() const { return semantic_; }
    BoundComboBox* defaultTypePicker() const { return defaultType_; }
    BoundComboBox* acceleratorPicker() const { return accelerator_; }
    QLabel* acceleratorCaption() const { return acceleratorCaption_; }
    BoundCheckBox* agentContainersSwitch() const { return agentContainers_; }
    BoundCheckBox* autoOpenSwitch() const { return autoOpen_; }
    BoundCheckBox* pipSwitch() const { return pip_; }
    BoundCheckBox* linuxIsolationSwitch() const { return linuxIsolation_; }
    BoundComboBox* restoreImagePicker() const { return restorePicker_; }
    BoundSpinBox* cpuStepper() const { return cpus_; }
    BoundSpinBox* memoryStepper() const { return memory_; }
    BoundSpinBox* concurrencyStepper() const { return maxConcurrent_; }
    SettingsSection* macOSSection() const { return macSection_; }
    SettingsSection* linuxSection() const { return linuxSection_; }
    SettingsSection* resourcesSection() const { return resourcesSection_; }
    QPushButton* buildButton() const { return buildButton_; }
    QPushButton* linuxBuildButton() const { return linuxBuildButton_; }
    QPushButton* screenButton() const { return screenButton_; }
    QPushButton* importAppsButton() const { return importApps_; }
    QPushButton* copyAppsButton() const { return copyApps_; }
    QPushButton* importPackagesButton() const { return importPackages_; }
    QPushButton* installPackagesButton() const { return installPackages_; }
    QMenu* macOSBaseMenu() const { return macMenu_; }
    QMenu* linuxBaseMenu() const { return linuxMenu_; }
    StatusCaption* buildErrorLine() const { return buildError_; }
    StatusCaption* linuxBuildErrorLine() const { return linuxBuildError_; }
    const std::vector<QCheckBox*>& packageSwitches() const { return packageSwitches_; }
    // The texts of what the sections show now, top to bottom, for tests.
    QStringList runningNowLines() const;
    QStringList stageLines() const;
    QString macOSStatusText() const;
    QString linuxStatusText() const;
    QLabel* appCountLabel() const { return appCount_; }
    QLabel* appAddStatusLine() const { return baseAddStatus_; }
    QLabel* appPushStatusLine() const { return appPushStatus_; }
    QLabel* packageAddStatusLine() const { return packageAddStatus_; }
    QLabel* packagePushStatusLine() const { return packagePushStatus_; }
    AppDropBox* appBox() const { return appBox_; }
    // The Linux packages sheet, built when first asked for.
    QDialog* linuxPackagesSheet();

    // Hooks for tests, in place of the dialogs: a confirmation answers with the index of the
    // button pressed (-1 cancels); none shows the real dialog.
    std::function<int(const QString& title, const QStringList& buttons)> confirmForTests;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend struct MacVMPaneTasks;

    void buildEngineSection(QWidget* body);
    void buildComputerUseSection(QWidget* body);
    void buildMacOSSection(QWidget* body);
    void buildLinuxSection(QWidget* body);
    void buildResourcesSection(QWidget* body);
    void buildRunningSection(QWidget* body);
    void appeared();
    void runPollPass(int generation);
    void render();
    void renderAccelerator();
    void renderStages(QVBoxLayout* list, GuestOS os, std::vector<MacVMPaneState::StageRow>& shown);
    void renderApps();
    void renderRunning();
    void setKernelUse(bool on);
    void setSemantic(bool on);
    void confirmBaseDelete();
    void confirmLinuxDelete();
    int confirm(const QString& title, const QString& message, const QStringList& buttons);
    bool serviceOn() const;
    bool linuxServiceOn() const;
    bool eitherServiceOn() const { return serviceOn() || linuxServiceOn(); }

    std::shared_ptr<MainExecutor> main_;
    UserDefaults& defaults_;
    std::shared_ptr<MacVMBaseService> vms_;
    PictureInPicture* pictureInPicture_;
    MacVMPaneState state_;
    std::chrono::milliseconds pollInterval_{std::chrono::seconds(2)};
    int pollGeneration_ = 0;
    bool pollRunning_ = false;

    BoundCheckBox* macOS_ = nullptr;
    BoundCheckBox* linux_ = nullptr;
    QCheckBox* kernelUse_ = nullptr;
    QCheckBox* semantic_ = nullptr;
    QWidget* semanticLink_ = nullptr;
    BoundComboBox* defaultType_ = nullptr;
    BoundComboBox* accelerator_ = nullptr;
    QLabel* acceleratorCaption_ = nullptr;
    // Whether /dev/kvm opened when the pane was made: read once, not at every poll.
    bool kvmUsable_ = false;
    // A guest start remembers its verdict from an engine thread, past the pane's own writes.
    ObservedSettingsStore::Subscription probeWatch_;
    BoundCheckBox* agentContainers_ = nullptr;
    BoundCheckBox* autoOpen_ = nullptr;
    BoundCheckBox* pip_ = nullptr;
    BoundCheckBox* linuxIsolation_ = nullptr;
    std::vector<QWidget*> computerUseDependents_;

    SettingsSection* macSection_ = nullptr;
    QLabel* macBaseRow_ = nullptr;
    QWidget* startingRow_ = nullptr;
    QWidget* macStages_ = nullptr;
    QVBoxLayout* macStageList_ = nullptr;
    QPushButton* screenButton_ = nullptr;
    QWidget* macInstalledRow_ = nullptr;
    QLabel* macStatus_ = nullptr;
    QToolButton* macMenuButton_ = nullptr;
    QMenu* macMenu_ = nullptr;
    QWidget* macBuildRow_ = nullptr;
    QPushButton* buildButton_ = nullptr;
    StatusCaption* buildError_ = nullptr;
    BoundComboBox* restorePicker_ = nullptr;
    // The release the stored download address belongs to.
    std::string keptRestoreChoice_;
    AppDropBox* appBox_ = nullptr;
    QVBoxLayout* appRows_ = nullptr;
    QPushButton* addApp_ = nullptr;
    QPushButton* importApps_ = nullptr;
    QLabel* appCount_ = nullptr;
    QLabel* baseAddStatus_ = nullptr;
    QPushButton* copyApps_ = nullptr;
    QLabel* appPushStatus_ = nullptr;
    std::vector<QCheckBox*> packageSwitches_;
    QPushButton* importPackages_ = nullptr;
    QLabel* packageCount_ = nullptr;
    QLabel* packageAddStatus_ = nullptr;
    QPushButton* installPackages_ = nullptr;
    QLabel* packagePushStatus_ = nullptr;

    SettingsSection* linuxSection_ = nullptr;
    QWidget* linuxBaseRow_ = nullptr;
    QLabel* linuxBaseTitle_ = nullptr;
    QWidget* linuxStages_ = nullptr;
    QVBoxLayout* linuxStageList_ = nullptr;
    QWidget* linuxInstalledRow_ = nullptr;
    QLabel* linuxStatus_ = nullptr;
    QToolButton* linuxMenuButton_ = nullptr;
    QMenu* linuxMenu_ = nullptr;
    QPushButton* linuxBuildButton_ = nullptr;
    StatusCaption* linuxBuildError_ = nullptr;
    QDialog* packagesSheet_ = nullptr;

    SettingsSection* resourcesSection_ = nullptr;
    BoundSpinBox* cpus_ = nullptr;
    BoundSpinBox* memory_ = nullptr;
    BoundSpinBox* maxConcurrent_ = nullptr;

    SettingsSection* runningSection_ = nullptr;
    QFormLayout* runningRows_ = nullptr;
    QLabel* noneRunning_ = nullptr;

    // What the rebuilt lists show now: a poll that brings the same rows leaves them alone.
    std::optional<std::vector<std::string>> shownApps_;
    std::optional<std::vector<MacVMEntry>> shownRunning_;
    std::vector<MacVMPaneState::StageRow> shownMacStages_;
    std::vector<MacVMPaneState::StageRow> shownLinuxStages_;
};

} // namespace morvane
