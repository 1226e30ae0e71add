#include "MorvaneCore/GuestBases/MacVMEngineBaseWorkContext.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> engineContextPublish(std::weak_ptr<MacVMHostEngine> engine,
                                           MacVMHostEngine::BaseWork work) {
    if (const auto alive = engine.lock()) co_await alive->setBaseWork(std::move(work));
}

} // namespace

MacVMEngineBaseWorkContext::MacVMEngineBaseWorkContext(Options options)
    : options_(std::move(options)),
      executor_(options_.executor ? *options_.executor
                                  : asio::any_io_executor(asio::make_strand(options_.io))) {}

std::shared_ptr<MacVMEngineBaseWorkContext> MacVMEngineBaseWorkContext::make(Options options) {
    if (!options.settings || !options.keychain)
        throw std::invalid_argument("the base work's context needs the settings and the keychain");
    return std::shared_ptr<MacVMEngineBaseWorkContext>(new MacVMEngineBaseWorkContext(std::move(options)));
}

asio::any_io_executor MacVMEngineBaseWorkContext::executor() const {
    return executor_;
}

const std::filesystem::path& MacVMEngineBaseWorkContext::storageRoot() const {
    return options_.storageRoot;
}

SettingsStore& MacVMEngineBaseWorkContext::settings() const {
    return *options_.settings;
}

Keychain& MacVMEngineBaseWorkContext::keychain() const {
    return *options_.keychain;
}

std::filesystem::path MacVMEngineBaseWorkContext::resourcesRoot() const {
    return options_.resourcesRoot;
}

MacVMMachine MacVMEngineBaseWorkContext::makeMachine(const MacVMMachineRequest& request) {
    if (!options_.machineFactory) throw std::runtime_error("no machine factory for base guests");
    return options_.machineFactory(request, options_.io);
}

std::shared_ptr<MacVMSurfaceHost> MacVMEngineBaseWorkContext::surfaceHost() const {
    const auto engine = options_.engine.lock();
    return engine ? engine->currentSurfaceHost() : nullptr;
}

bool MacVMEngineBaseWorkContext::baseObserverRequested() const {
    const auto engine = options_.engine.lock();
    return engine && engine->baseObserverRequested();
}

void MacVMEngineBaseWorkContext::setBaseProgress(std::optional<MacVMBaseProgress> progress) {
    progress_ = std::move(progress);
}

std::optional<MacVMBaseProgress> MacVMEngineBaseWorkContext::baseProgress() const {
    return progress_;
}

void MacVMEngineBaseWorkContext::setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) {
    maintenance_ = std::move(maintenance);
    publishBaseWork(MacVMHostEngine::BaseWork{false, false, held_.size(), maintenance_});
}

void MacVMEngineBaseWorkContext::holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) {
    if (!instance) return;
    held_.push_back(std::move(instance));
    publishBaseWork(MacVMHostEngine::BaseWork{false, false, held_.size(), maintenance_});
}

bool MacVMEngineBaseWorkContext::baseWorkCancelled() const {
    // Standing alone nothing cancels; the builder's own contexts answer for its work.
    return false;
}

void MacVMEngineBaseWorkContext::publishBaseWork(const MacVMHostEngine::BaseWork& work) {
    // Spawned on the base work's strand in the order of the changes, so the engine sees them in
    // that order.
    asio::co_spawn(executor_, engineContextPublish(options_.engine, work), asio::detached);
}

asio::awaitable<void> MacVMEngineBaseWorkContext::showBaseObserver(bool visible) {
    if (const auto engine = options_.engine.lock()) co_await engine->setBaseObserverRequested(visible);
}

} // namespace morvane
