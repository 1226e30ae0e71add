// What the store does with the git and gh runs and shell events agents report: the project
// registry watches them, and an agent's merge they see is marked shipped by the turn end.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                             std::int64_t exitCode) {
    return projectRegistry_->observeGitOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> AppStore::observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                            std::int64_t exitCode) {
    return projectRegistry_->observeGhOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> AppStore::observeShellEvent(SessionID sessionID,
                                                  MCPReportRecords::ShellReportCall call) {
    return projectRegistry_->observeShellEvent(std::move(sessionID), std::move(call));
}

} // namespace morvane
