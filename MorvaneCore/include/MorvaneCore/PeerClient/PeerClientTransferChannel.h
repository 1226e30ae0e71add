#pragma once

// The transfer channel the peer client lends a chat's move to another computer: the transfer's
// messages go over the live link to that Mac, its replies come back through the link's
// consume loop.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Transfer/TransferChannel.h"
#include "MorvaneProtocol/ClientMsg.h"

namespace morvane {

// Instantiated once, in MeshPeerClientRemote.cpp.
extern template class EventChannel<TransferReply>;

class MeshPeerClient;

// A plain value any task may hold and copy; copies share the one reply stream. It does not
// keep the client alive: once the client is gone, `send` does nothing.
class PeerClientTransferChannel final : public TransferChannel {
public:
    PeerClientTransferChannel(std::weak_ptr<MeshPeerClient> peerClient, std::string deviceID,
                              std::shared_ptr<TransferReplyStream> stream)
        : peerClient_(std::move(peerClient)), deviceID_(std::move(deviceID)), stream_(std::move(stream)) {}

    // `sendTransfer` of the client, to this channel's host.
    boost::asio::awaitable<void> send(ClientMsg message) override;
    std::shared_ptr<TransferReplyStream> replies() override { return stream_; }
    const std::string& deviceID() const { return deviceID_; }

private:
    std::weak_ptr<MeshPeerClient> peerClient_;
    std::string deviceID_;
    std::shared_ptr<TransferReplyStream> stream_;
};

} // namespace morvane
