#pragma once

// This Mac's dashboard as the store's event fold needs it: the totals recomputed after a run
// ends, and the snapshot that connected devices are sent. Its owner builds it over the store;
// until then the application passes none, and the fold then neither recomputes nor sends a
// dashboard.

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
