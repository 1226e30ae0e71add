#pragma once

// Bringing work from a project's shared skerrow trunk into its base branch by hand: one chat's
// commits, or the whole trunk. The store's promotions serve it (`Shipping::skerrowPromotion`);
// without one the detail column offers the two integrations disabled, saying why.

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SkerrowPromotion {
public:
    virtual ~SkerrowPromotion() = default;
    // Main thread. True when the chat's commits landed on the base branch; false with the
    // reason (skerrow off, the chat still working, nothing to promote, a conflict) in the
    // store's `lastError`.
    virtual boost::asio::awaitable<bool> promoteSkerrowSession(SessionID session) = 0;
    // Main thread. The same for the whole trunk; `manual` is true when the user asked for it.
    virtual boost::asio::awaitable<bool> promoteSkerrowTrunk(ProjectID project, bool manual) = 0;
};

} // namespace morvane
