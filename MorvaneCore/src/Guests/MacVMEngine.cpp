/*
 * Supplies the answers of an engine with no guest runtime: queries report false, draining yields
 * no events, and running a command fails with an unavailable error.
 */
#include "MorvaneCore/Guests/MacVMEngine.h"

#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {

MacVMEngine::~MacVMEngine() = default;

boost::asio::awaitable<bool> MacVMEngine::isLive(std::string) {
    co_return false;
}

boost::asio::awaitable<bool> MacVMEngine::isPaused(std::string) {
    co_return false;
}

boost::asio::awaitable<bool> MacVMEngine::vmExists(std::string) {
    co_return false;
}

boost::asio::awaitable<MacVMRunResult> MacVMEngine::run(std::string, std::string, std::optional<std::string>,
                                                        std::map<std::string, std::string>, bool,
                                                        std::optional<std::uint64_t>) {
    // The co_return below makes this a coroutine, so the error reaches the caller on awaiting, not
    // at the call.
    throw MacVMError(MacVMError::Kind::unavailable, "no guest runtime is built on this platform");
    co_return MacVMRunResult{};
}

boost::asio::awaitable<std::vector<JSONValue>> MacVMEngine::drainShellEvents(std::string) {
    co_return std::vector<JSONValue>{};
}

} // namespace morvane
