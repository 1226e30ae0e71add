#pragma once

// The main thread of a store that may be gone. Work holding it can still hop there after the
// store is released, since it keeps the executor alive, and there finds the store gone.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace morvane {

class MainExecutor;

struct MainHop {
    std::shared_ptr<MainExecutor> main;
    boost::asio::any_io_executor executor;
};

} // namespace morvane
