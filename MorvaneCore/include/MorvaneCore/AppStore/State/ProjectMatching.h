#pragma once

// The project of this computer that another computer's description of a project names. Two
// computers that each added a clone of one repository give it two identifiers, so a chat that
// arrives from the other, or is restored from its Copies, finds its project here by the
// repository's identity when the identifier is not known here.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {

class AppStoreState;

// The project with the descriptor's identifier, else the first in the user's order whose
// repository the descriptor matches (ProjectDescriptor::matches). Archived projects never match;
// a project whose repository cannot be probed is passed over. Each candidate is probed on the
// blocking pool; main thread, as the store is.
boost::asio::awaitable<std::optional<Project>> projectMatching(AppStoreState& state,
                                                               ProjectDescriptor descriptor);

} // namespace morvane
