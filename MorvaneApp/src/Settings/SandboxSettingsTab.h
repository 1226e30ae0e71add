#pragma once

// The Sandbox pane: the Linux-container service, whether new projects are sandboxed, the
// host_exec escape hatch and the (not yet usable) resources of per-chat sandboxes. Every control
// writes only its own key; the engine reads them through ContainerServiceSettings. The service
// switch cannot be turned off while a Control project needs the service (the store's
// `containerServiceLockedOn`).

#include <QWidget>
#include <memory>

namespace morvane {

class AppStoreState;
class Guests;
class BoundCheckBox;
class BoundSpinBox;
class SettingsSection;
class TrackedReader;
class UserDefaults;

class SandboxSettingsTab : public QWidget {
    Q_OBJECT
public:
    SandboxSettingsTab(std::shared_ptr<AppStoreState> store, std::shared_ptr<const Guests> guests,
                       UserDefaults& defaults, QWidget* parent = nullptr);
    ~SandboxSettingsTab() override;

    BoundCheckBox* serviceSwitch() const { return service_; }
    BoundCheckBox* sandboxByDefaultSwitch() const { return sandboxByDefault_; }
    BoundCheckBox* hostExecSwitch() const { return hostExec_; }
    BoundSpinBox* sessionCPUs() const { return cpus_; }
    BoundSpinBox* sessionMemory() const { return memory_; }
    // The explanation shown while a Control project keeps the service on.
    QWidget* lockRow() const { return lockRow_; }
    SettingsSection* perSessionSection() const { return perSession_; }

private:
    void render();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<const Guests> guests_;
    UserDefaults& defaults_;
    BoundCheckBox* service_ = nullptr;
    BoundCheckBox* sandboxByDefault_ = nullptr;
    BoundCheckBox* hostExec_ = nullptr;
    BoundSpinBox* cpus_ = nullptr;
    BoundSpinBox* memory_ = nullptr;
    QWidget* lockRow_ = nullptr;
    SettingsSection* perSession_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
