#include "MorvaneCore/Backends/UnavailableBackend.h"

#include <exception>
#include <string>

#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/BackendError.h"

namespace morvane {

UnavailableBackend::UnavailableBackend(BackendID id)
    : id_(id), capabilities_(false, {}, false, false, false, false, false, {}, false) {}

std::unique_ptr<AgentEventStream> UnavailableBackend::failedRun() const {
    auto channel = std::make_shared<AgentEventChannel>();
    std::string message(rawValue(id_));
    message += ": this agent cannot run in this build yet";
    channel->finish(std::make_exception_ptr(BackendError::spawnFailed(std::move(message))));
    return AgentEventChannel::reader(std::move(channel));
}

std::unique_ptr<AgentEventStream> UnavailableBackend::start(RunSpec) {
    return failedRun();
}

std::unique_ptr<AgentEventStream> UnavailableBackend::resume(ResumeSpec) {
    return failedRun();
}

boost::asio::awaitable<void> UnavailableBackend::send(AgentInput) {
    throw BackendError::notRunning();
    co_return;
}

boost::asio::awaitable<void> UnavailableBackend::respond(ApprovalID, Decision, std::string) {
    throw BackendError::notRunning();
    co_return;
}

boost::asio::awaitable<void> UnavailableBackend::interrupt() {
    co_return;
}

boost::asio::awaitable<void> UnavailableBackend::shutdown() {
    co_return;
}

} // namespace morvane
