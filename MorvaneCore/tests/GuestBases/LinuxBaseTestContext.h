/*
 * Stands in for the engine when a test calls the Linux base's functions directly. It answers the
 * queries from its own members, records the progress reported to it, ignores maintenance and
 * diagnostic calls, and throws if asked for a machine. Tests steer it through its settings and the
 * public `cancelled` flag.
 */
#pragma once

// A base-work context for the Linux base's functions: a storage root in a folder of the test,
// settings in memory, no surface host, and the engine's executor given by the test.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {

class LinuxBaseTestContext final : public MacVMBaseWorkContext {
public:
    // The keychain's path is built from the member `storage_`, since the parameter has been moved
    // from by then. `storage_` must therefore stay declared before `keychain_`.
    LinuxBaseTestContext(boost::asio::any_io_executor executor, std::filesystem::path storage,
                         std::filesystem::path resources = {})
        : executor_(std::move(executor)), storage_(std::move(storage)), resources_(std::move(resources)),
          keychain_(storage_ / "keychain") {
        std::filesystem::create_directories(storage_);
    }

    boost::asio::any_io_executor executor() const override { return executor_; }
    const std::filesystem::path& storageRoot() const override { return storage_; }
    SettingsStore& settings() const override { return settings_; }
    Keychain& keychain() const override { return keychain_; }
    std::filesystem::path resourcesRoot() const override { return resources_; }
    MacVMMachine makeMachine(const MacVMMachineRequest&) override {
        throw std::runtime_error("the Linux base makes its own machines");
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return nullptr; }
    bool baseObserverRequested() const override { return false; }
    // An empty value clears the current progress but leaves the history alone. The copy for
    // `progressSeen` has to be taken before the value is moved.
    void setBaseProgress(std::optional<MacVMBaseProgress> progress) override {
        if (progress) progressSeen.push_back(*progress);
        progress_ = std::move(progress);
    }
    std::optional<MacVMBaseProgress> baseProgress() const override { return progress_; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo>) override {}
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance>) override {}
    bool baseWorkCancelled() const override { return cancelled; }

    // Read afresh by each baseWorkCancelled() call, so a test can set it before or between steps.
    bool cancelled = false;
    std::vector<MacVMBaseProgress> progressSeen;

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path storage_;
    std::filesystem::path resources_;
    // The getters are const but hand out references that can be written through, hence mutable
    // here and for the keychain.
    mutable InMemorySettingsStore settings_;
    mutable FileKeychain keychain_;
    std::optional<MacVMBaseProgress> progress_;
};

} // namespace morvane::testing
