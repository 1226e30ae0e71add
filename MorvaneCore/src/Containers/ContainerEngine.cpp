#include "MorvaneCore/Containers/ContainerEngine.h"

#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

namespace asio = boost::asio;

namespace {
constexpr const char* notBuilt = "this build has no container service";
}

// Out of line so that the interface's type information lives in one object.
ContainerEngine::~ContainerEngine() = default;

asio::awaitable<ContainerEngine::Started> ContainerEngine::ensureRunning(ContainerSpec) {
    throw ContainerError::unavailable(notBuilt);
    co_return Started{};
}

asio::awaitable<std::shared_ptr<ProcessHandle>>
ContainerEngine::exec(std::string name, std::string, std::map<std::string, std::string>,
                      std::vector<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                      std::optional<std::uint64_t>) {
    throw ContainerError::notRunning(std::move(name));
    co_return nullptr;
}

asio::awaitable<std::optional<ContainerEngine::Captured>>
ContainerEngine::runCapturing(std::string, std::vector<std::string>, std::map<std::string, std::string>,
                              std::int64_t, std::int64_t) {
    co_return std::nullopt;
}

asio::awaitable<void> ContainerEngine::stop(std::string) {
    co_return;
}
asio::awaitable<bool> ContainerEngine::restart(std::string) {
    co_return false;
}
asio::awaitable<bool> ContainerEngine::remove(std::string) {
    co_return true;
}
asio::awaitable<bool> ContainerEngine::isRunning(std::string) {
    co_return false;
}
asio::awaitable<bool> ContainerEngine::containerExists(std::string) {
    co_return false;
}
asio::awaitable<std::vector<std::string>> ContainerEngine::list() {
    co_return std::vector<std::string>{};
}

asio::awaitable<std::optional<ContainerResourceSample>> ContainerEngine::sampleResourceUsage(std::string) {
    co_return std::nullopt;
}

asio::awaitable<ControlPlaneProbe> ContainerEngine::probeControlPlane(std::string) {
    co_return ControlPlaneProbe{ControlPlaneProbeFailed{"container isn't running"}};
}

asio::awaitable<ContainerKillDiagnosis> ContainerEngine::diagnoseKill(std::string) {
    co_return ContainerKillDiagnosis{};
}

asio::awaitable<void> ContainerEngine::reconcileDisk(std::set<std::string>) {
    co_return;
}
asio::awaitable<void> ContainerEngine::removeDefaultRootfs() {
    co_return;
}
asio::awaitable<void> ContainerEngine::reclaimMemoryNow() {
    co_return;
}

asio::awaitable<std::optional<ContainerDownloadProgress>> ContainerEngine::currentDownloadProgress() {
    co_return std::nullopt;
}

} // namespace morvane
