#pragma once

// The live chats of a test's state ended before the state and its loop go: a controller's strand
// must go before the loop it was made on, and its shutdown may wait on a blocking pool, so each
// shutdown runs to its end rather than until the loop is idle.

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../Process/ProcessTestSupport.h"
#include "MainLoopSteps.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane::testing {

// Shuts down every controller `state` holds, on its loop `context`; the state keeps its map.
inline void shutDownControllers(boost::asio::io_context& context, const AppStoreState& state) {
    const std::vector<std::shared_ptr<SessionController>> running = valueOnLoop(context, [&] {
        std::vector<std::shared_ptr<SessionController>> all;
        for (const auto& [id, controller] : state.controllers())
            all.push_back(controller);
        return all;
    });
    for (const auto& controller : running)
        runBounded(context, controller->shutdown());
}

} // namespace morvane::testing
