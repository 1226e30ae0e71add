#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"
#include "MorvaneCore/Records/OrchestraReplyRequest.h"
#include "MorvaneCore/Records/OrchestraReplyResult.h"
#include "MorvaneCore/Records/OrchestraSubagentRequest.h"
#include "MorvaneCore/Records/OrchestraSubagentResult.h"
#include "MorvaneCore/Records/OrchestraSuperviseResult.h"

namespace morvane {

// The callbacks a run carries into its agent's tools. Each may be awaited from any task and runs
// its body on the main thread, since it calls into the application store. An empty function
// means the run offers no such tool, and the backend registers no handler for it.
using OrchestraSubagentSpawner =
    std::function<boost::asio::awaitable<OrchestraSubagentResult>(OrchestraSubagentRequest)>;
using OrchestraSuperviseHandler = std::function<boost::asio::awaitable<OrchestraSuperviseResult>()>;
using OrchestraReplyToWorkerHandler =
    std::function<boost::asio::awaitable<OrchestraReplyResult>(OrchestraReplyRequest)>;
// Takes the worker's question.
using OrchestraAskSupervisorHandler =
    std::function<boost::asio::awaitable<OrchestraAskSupervisorResult>(std::string)>;
// Takes a monitor's label and one event text of it.
using MonitorEventSink = std::function<boost::asio::awaitable<void>(std::string, std::string)>;

} // namespace morvane
