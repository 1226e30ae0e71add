#pragma once

// The devices that run model jobs for this computer, as the sync host reports them: a link that
// offers work, that link's end, and a result a device sent back, each handed to the store's queue
// of model jobs (`meshIntelligence`) unchanged. Its state is the store's; it holds nothing across
// the hop. Main thread, as the store is.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

class AppStoreState;

class IntelligenceWorkers {
public:
    // `state` outlives it: the store owns both.
    explicit IntelligenceWorkers(AppStoreState& state);
    IntelligenceWorkers(const IntelligenceWorkers&) = delete;
    IntelligenceWorkers& operator=(const IntelligenceWorkers&) = delete;

    // The sync host's word on the devices that run model jobs for this computer, handed to
    // `meshIntelligence` as it comes. `send` delivers a job over that link, from any thread, at
    // any later time. Main thread; none raises.
    boost::asio::awaitable<void>
    intelligenceWorkerConnected(std::string deviceID, std::string connectionID,
                                IntelligenceWorkerProfile profile,
                                std::function<boost::asio::awaitable<void>(WireIntelligenceRequest)> send);
    boost::asio::awaitable<void> intelligenceWorkerDisconnected(std::string deviceID,
                                                                std::string connectionID);
    boost::asio::awaitable<void> receiveIntelligenceResult(WireIntelligenceResult result, std::string from);

private:
    AppStoreState& state_;
};

} // namespace morvane
