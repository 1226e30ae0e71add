#pragma once

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/ClientMsg.h"

namespace morvane {

// One live secure link to a host of the mesh, as the peer client keeps it while it is up.
class SyncClient {
public:
    virtual ~SyncClient() = default;
    // Hands one message to the link; nothing waits for an answer.
    virtual boost::asio::awaitable<void> send(ClientMsg message) = 0;
};

} // namespace morvane
