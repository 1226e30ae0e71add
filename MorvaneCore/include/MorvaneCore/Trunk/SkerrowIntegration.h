#pragma once

// What the versioning component learns from a local chat's events, as the store's event fold
// hands it on: the chat's file changes and run ends update its view of the chat's work, and a
// project's delayed automatic trunk integration is looked at again after each batch. The
// store's own trunk road does this when none is given; one given takes its place.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SessionController;

class SkerrowIntegration {
public:
    virtual ~SkerrowIntegration();
    // Every event of a batch, in order; anything but a file change or a run end is ignored.
    // Main thread; never raises.
    virtual boost::asio::awaitable<void>
    handleEvent(SessionID session, std::shared_ptr<SessionController> controller, AgentEvent event) = 0;
    // Main thread; returns at once.
    virtual void reconsiderAutoIntegration(ProjectID project) = 0;
};

} // namespace morvane
