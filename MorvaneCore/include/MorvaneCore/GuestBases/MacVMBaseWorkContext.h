#pragma once

// What every piece of base-image work (a build, a provisioning pass, an installation into the
// base) needs of the guest engine: its folder and settings, machines made as it makes its
// guests, the application's display windows, and the base-work state the settings pane and
// the guest list show. One base work runs at a time, on `executor()`; every member is called
// there only, and none blocks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Guests/MacVMBaseProgress.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class Keychain;
class SettingsStore;

class MacVMBaseWorkContext {
public:
    virtual ~MacVMBaseWorkContext();

    virtual boost::asio::any_io_executor executor() const = 0;
    // The engine's storage folder: "base/", "base.building/", "restore/", "linux-base/",
    // "linux-base.building/", "linux-artifacts/", "Diagnostics/" lie under it.
    virtual const std::filesystem::path& storageRoot() const = 0;
    virtual SettingsStore& settings() const = 0;
    // Where the guest secrets live (the agent account's password).
    virtual Keychain& keychain() const = 0;
    // The folder of the files shipped beside the application for guests: "macvm/" (the guest
    // agent bundle, the agent shell, the provisioner script) and "LinuxAssets/".
    virtual std::filesystem::path resourcesRoot() const = 0;

    // A machine for a base guest, made as the engine makes its guests, not started. Throws
    // (any exception) when none can be made, as for macOS on this host without a stand-in.
    virtual MacVMMachine makeMachine(const MacVMMachineRequest& request) = 0;
    // None in a headless context.
    virtual std::shared_ptr<MacVMSurfaceHost> surfaceHost() const = 0;
    virtual bool baseObserverRequested() const = 0;

    // The state shown while base work runs.
    virtual void setBaseProgress(std::optional<MacVMBaseProgress> progress) = 0;
    virtual std::optional<MacVMBaseProgress> baseProgress() const = 0;
    virtual void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) = 0;
    // A base guest kept running for inspection after a failed pass, when the settings ask.
    virtual void holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) = 0;
    // Set by a force-cancel: a pass that sees it records no status.
    virtual bool baseWorkCancelled() const = 0;

    // Replaces the bundle's "bundle.json" unless the work was cancelled; a failed write is
    // ignored (the next pass writes it again).
    void writeStatus(const MacVMBundle& bundle, const MacVMBaseStatus& status);
};

} // namespace morvane
