#pragma once

// The store as this computer's sync host reaches it. The host calls from its own strand, many
// calls at once; every call here hops onto the store's main executor, does its work there with the
// store's own operations and resumes the host on its strand. The bridge holds the store weakly:
// once the store is gone reads answer nothing and commands do nothing, but for the few operations
// whose table entry gives an answer of their own (`AppStoreSyncBridgeOperations.def`).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/SyncHost/SyncHostBridge.h"

namespace morvane {

class AppStore;

class AppStoreSyncBridge final : public SyncHostBridge {
public:
    AppStoreSyncBridge(std::weak_ptr<AppStore> store, boost::asio::any_io_executor mainExecutor);

    // Each operation of the table, declared as `boost::asio::awaitable<Result> name(parameters)`.
#define MORVANE_SYNC_BRIDGE_OPERATION(Result, name, parameters, arguments, call, gone, during)               \
    boost::asio::awaitable<Result> name parameters override;
#include "MorvaneCore/AppStore/AppStoreSyncBridgeOperations.def"

private:
    std::weak_ptr<AppStore> store_;
    boost::asio::any_io_executor main_;
};

} // namespace morvane
