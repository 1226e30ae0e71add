// One-line summaries of the open chat's tool-call groups.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::regenerateToolGroupSummaries() {}

boost::asio::awaitable<void> AppStore::hydrateToolSummaries(SessionID) {
    co_return;
}

void AppStore::seedHistoricalToolGroupLines(const std::vector<SharedAgentEvent>&,
                                            std::optional<std::string>) {}

} // namespace morvane
