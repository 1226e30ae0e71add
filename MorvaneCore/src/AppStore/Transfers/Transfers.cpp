// The service itself and the links its moves go over: the peer client's transfer channels, or
// the links a test put in their place.

#include "MorvaneCore/AppStore/Transfers/Transfers.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerClientTransferChannel.h"

namespace morvane {

namespace asio = boost::asio;

// Connects the service to the parts of the store it works with, and gives its other methods three
// calls on a peer's link: ask whether it can take a transfer, open a channel, close it. Links put
// in `transferLinks_` are used alone; otherwise the store's peer client is looked up afresh at
// each call. With neither, the answers are false and null, and a close does nothing.
Transfers::Transfers(AppStoreState& state, RemoteAccess& remoteAccess, Runners& runners, Chats& chats,
                     Hooks hooks)
    : state_(state), remoteAccess_(remoteAccess), runners_(runners), chats_(chats), hooks_(std::move(hooks)),
      table_(state.mainExecutor()) {}

asio::awaitable<bool> Transfers::canTransferTo(std::string deviceID) {
    if (transferLinks_) co_return co_await transferLinks_->canTransfer(std::move(deviceID));
    // The cast gives null both for no peer client and for one of another kind, so one test covers
    // the two.
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient());
    if (!peers) co_return false;
    co_return co_await peers->canTransfer(std::move(deviceID));
}

asio::awaitable<std::shared_ptr<TransferChannel>> Transfers::openTransferChannelTo(std::string deviceID) {
    if (transferLinks_) co_return co_await transferLinks_->open(std::move(deviceID));
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient());
    if (!peers) co_return nullptr;
    std::optional<PeerClientTransferChannel> opened =
        co_await peers->openTransferChannel(std::move(deviceID));
    if (!opened) co_return nullptr;
    // The opened channel is moved out of the optional into a shared object.
    co_return std::make_shared<PeerClientTransferChannel>(std::move(*opened));
}

asio::awaitable<void> Transfers::closeTransferChannelTo(std::string deviceID) {
    if (transferLinks_) {
        co_await transferLinks_->close(std::move(deviceID));
        co_return;
    }
    auto peers = std::dynamic_pointer_cast<MeshPeerClient>(state_.peerClient());
    if (peers) co_await peers->closeTransferChannel(std::move(deviceID));
}

} // namespace morvane
