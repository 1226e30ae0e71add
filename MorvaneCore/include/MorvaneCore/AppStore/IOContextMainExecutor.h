#pragma once

// The main executor over an io_context: the thread running the context is the main thread.

#include <memory>

#include "MorvaneCore/AppStore/State/MainExecutor.h"

namespace boost::asio {
class io_context;
}

namespace morvane {

// The context must outlive the executor. `isCurrent` holds only inside the context's run.
std::shared_ptr<MainExecutor> makeIOContextMainExecutor(boost::asio::io_context& context);

} // namespace morvane
