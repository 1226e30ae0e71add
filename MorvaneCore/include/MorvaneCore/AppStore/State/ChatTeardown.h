#pragma once

// The steps that take a chat of this computer apart, shared by a chat's deletion and by the end
// of its project (deleted, archived): its event pipeline and controller dropped, its container
// removed and its stored record deleted. Main thread, as the store is.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;

namespace chat_teardown {

// The chat's pipeline, projector and controller dropped.
void dropPipeline(AppStoreState& state, const SessionID& id);

// The chat's controller shut down, then its pipeline dropped. A chat without a controller keeps
// whatever else it has.
boost::asio::awaitable<void> dropController(AppStoreState& state, SessionID id);

// The name of the container the manager could not remove, if any.
boost::asio::awaitable<std::optional<std::string>> teardownContainer(AppStoreState& state, SessionID id);

// The description of the failure when the stored record could not be deleted.
boost::asio::awaitable<std::optional<std::string>> deleteStoredRecord(AppStoreState& state, SessionID id);

} // namespace chat_teardown
} // namespace morvane
