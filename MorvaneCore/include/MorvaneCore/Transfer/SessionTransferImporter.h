#pragma once

// The receiving end of chats moved here from another Mac, as far as the start-up maintenance
// uses it. Nothing arrives while remote access is off, which it always is so far: there is no
// inbound transfer to discard or to offer.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Session.h"

namespace morvane {

class SessionTransferImporter {
public:
    // A transfer that arrived completely and waits for the user to accept it.
    struct RecoverableInboundTransfer {
        std::string transferID;
        Session session;
        std::string sourceDeviceID;
    };

    // Removes the staged files of inbound transfers that never completed.
    boost::asio::awaitable<void> discardStaleInboundTransfers();
    boost::asio::awaitable<std::vector<RecoverableInboundTransfer>> recoverableInboundTransfers();
};

} // namespace morvane
