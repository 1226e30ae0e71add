#pragma once

// The subscription usage and the providers' status feeds, as the store's event fold asks for
// them to be brought up to date. Without one the store's own polling serves the fold (the
// application passes none); a test passes one to see what the fold asks for.

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

class ProviderStatusService {
public:
    virtual ~ProviderStatusService();
    // Fetches the usage unless a failure back-off runs or the last fetch is younger than
    // `minIntervalSeconds`. Main thread; never raises.
    virtual boost::asio::awaitable<void> refreshSubscriptionUsage(double minIntervalSeconds) = 0;
    // Refreshes one provider's feed after an agent of that provider failed. Main thread; never
    // raises.
    virtual boost::asio::awaitable<void> refreshStatusFeedOnError(StatusProvider provider) = 0;
};

} // namespace morvane
