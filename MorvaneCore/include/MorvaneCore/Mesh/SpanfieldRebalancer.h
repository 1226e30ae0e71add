#pragma once

// The rebalancing of chats dispatched between the hosts of the mesh, as the store's debounced
// sweep runs it. The application passes none, and the sweep is the store's own
// `sweepSpanfieldRebalance()`; one given in its place runs instead of it.

#include <boost/asio/awaitable.hpp>

namespace morvane {

class SpanfieldRebalancer {
public:
    virtual ~SpanfieldRebalancer();
    // One pass over the dispatched chats. Main thread; never raises.
    virtual boost::asio::awaitable<void> sweep() = 0;
};

} // namespace morvane
