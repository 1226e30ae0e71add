// The sync host's requirements of chats moving between computers, each run on the store's main
// executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeTransfersBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<std::vector<HostMsg>> offer(Weak weak, TransferOffer offer, std::string from) {
        auto store = weak.lock();
        if (!store) co_return std::vector<HostMsg>{};
        co_return co_await store->transfers().receiveTransferOffer(std::move(offer), std::move(from));
    }

    static asio::awaitable<std::vector<HostMsg>> chunk(Weak weak, TransferChunk chunk, std::string from) {
        auto store = weak.lock();
        if (!store) co_return std::vector<HostMsg>{};
        co_return co_await store->transfers().receiveTransferChunk(std::move(chunk), std::move(from));
    }

    static asio::awaitable<std::vector<HostMsg>> commit(Weak weak, std::string transferID, std::string from) {
        auto store = weak.lock();
        if (!store) co_return std::vector<HostMsg>{};
        co_return co_await store->transfers().receiveTransferCommit(std::move(transferID), std::move(from));
    }

    static asio::awaitable<void> cancel(Weak weak, std::string transferID, std::string from) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->transfers().receiveTransferCancel(std::move(transferID), std::move(from));
    }

    static asio::awaitable<void> transfer(Weak weak, SessionID session, std::string destination) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->transfers().transferSession(std::move(session), std::move(destination));
    }
};

using TransfersBodies = AppStoreSyncBridgeTransfersBodies;

asio::awaitable<std::vector<HostMsg>> AppStoreSyncBridge::receiveTransferOffer(TransferOffer offer,
                                                                               std::string from) {
    auto work = TransfersBodies::offer(store_, std::move(offer), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<HostMsg>> AppStoreSyncBridge::receiveTransferChunk(TransferChunk chunk,
                                                                               std::string from) {
    auto work = TransfersBodies::chunk(store_, std::move(chunk), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<HostMsg>> AppStoreSyncBridge::receiveTransferCommit(std::string transferID,
                                                                                std::string from) {
    auto work = TransfersBodies::commit(store_, std::move(transferID), std::move(from));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::receiveTransferCancel(std::string transferID, std::string from) {
    auto work = TransfersBodies::cancel(store_, std::move(transferID), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::transferSession(SessionID session,
                                                          std::string destinationDeviceID) {
    auto work = TransfersBodies::transfer(store_, std::move(session), std::move(destinationDeviceID));
    co_await runOn(main_, std::move(work));
}

} // namespace morvane
