#pragma once

// This computer's dashboard as the store's event fold needs it: the totals recomputed after a
// run ends, and the snapshot that connected devices are sent. The application passes none, and
// the fold then uses the store's own dashboards; a test puts one in place to see the calls.

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/DashboardSnapshot.h"

namespace morvane {

class DashboardService {
public:
    virtual ~DashboardService();
    // Recomputes the totals and the day series. Main thread; never raises.
    virtual boost::asio::awaitable<void> load() = 0;
    // The dashboard as peers see it. Main thread; never raises.
    virtual boost::asio::awaitable<DashboardSnapshot> snapshot() = 0;
};

} // namespace morvane
