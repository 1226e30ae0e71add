#include "MorvaneCore/Containers/ExecAgentClient.h"

#include <stdexcept>

#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

// Placeholder bodies until the agent lands.
std::string ExecAgentClient::binaryPath() {
    return {};
}

std::vector<std::string> ExecAgentClient::initArgv(const std::vector<std::string>& init) {
    return init;
}

boost::asio::awaitable<std::shared_ptr<ProcessHandle>>
ExecAgentClient::spawn(boost::asio::any_io_executor, std::string, RuntimeProcessConfig, PlaceProcess) {
    throw std::runtime_error("the exec agent is not built");
    co_return nullptr;
}

} // namespace morvane
