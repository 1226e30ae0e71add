#pragma once

// The base work's view of the real guest engine: its storage folder, the application's
// settings, keychain and resources, machines made by the engine's own factory, the engine's
// display surfaces, and the engine as the place where base work is shown (its boots refuse to
// clone while a base is worked on, and it holds the background activity meanwhile).
//
// Standing alone it keeps the state it is given (progress, maintenance guest, held guests) and
// shows it on the engine; under `MacVMBaseBuilder` the builder keeps that state and publishes
// it here through `MacVMBaseWorkSink`.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMEngineBaseWorkContext final : public MacVMBaseWorkContext,
                                         public MacVMBaseWorkSink,
                                         public std::enable_shared_from_this<MacVMEngineBaseWorkContext> {
public:
    struct Options {
        // Held weakly: the engine holds the builder, which holds this context.
        std::weak_ptr<MacVMHostEngine> engine;
        // The executor of the base work (the builder's strand); none: a strand of `io`.
        std::optional<boost::asio::any_io_executor> executor;
        // Where machines run and where state is pushed from.
        boost::asio::any_io_executor io;
        std::filesystem::path storageRoot;
        // Kept by the caller for the life of the context.
        SettingsStore* settings = nullptr;
        std::shared_ptr<Keychain> keychain;
        std::filesystem::path resourcesRoot;
        // The engine's own factory, for the base guests.
        MacVMMachineFactory machineFactory;
    };

    static std::shared_ptr<MacVMEngineBaseWorkContext> make(Options options);

    boost::asio::any_io_executor executor() const override;
    const std::filesystem::path& storageRoot() const override;
    SettingsStore& settings() const override;
    Keychain& keychain() const override;
    std::filesystem::path resourcesRoot() const override;
    // Throws what the factory throws, or std::runtime_error when the context has none.
    MacVMMachine makeMachine(const MacVMMachineRequest& request) override;
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override;
    bool baseObserverRequested() const override;

    void setBaseProgress(std::optional<MacVMBaseProgress> progress) override;
    std::optional<MacVMBaseProgress> baseProgress() const override;
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) override;
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) override;
    bool baseWorkCancelled() const override;

    // ---- MacVMBaseWorkSink -------------------------------------------------------------

    // Hands the work to the engine (`setBaseWork`) without waiting for it.
    void publishBaseWork(const MacVMHostEngine::BaseWork& work) override;
    boost::asio::awaitable<void> showBaseObserver(bool visible) override;

private:
    explicit MacVMEngineBaseWorkContext(Options options);

    Options options_;
    boost::asio::any_io_executor executor_;
    // Its own state, used when it stands alone; on `executor_`.
    std::optional<MacVMBaseProgress> progress_;
    std::optional<MacVMMaintenanceInfo> maintenance_;
    std::vector<std::shared_ptr<MacVMInstance>> held_;
};

} // namespace morvane
