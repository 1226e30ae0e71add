#pragma once

// The rebalancing of chats dispatched between the hosts of the mesh, as the store triggers it
// after a run ends. The mesh's dispatch is not built yet: the application passes none and no
// sweep runs.

#include <boost/asio/awaitable.hpp>

namespace morvane {

class SpanfieldRebalancer {
public:
    virtual ~SpanfieldRebalancer();
    // One pass over the dispatched chats. Main thread; never raises.
    virtual boost::asio::awaitable<void> sweep() = 0;
};

} // namespace morvane
