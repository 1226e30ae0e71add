/*
 * Implements two coroutines that ignore their arguments and finish without doing anything when
 * awaited.
 */
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"

namespace morvane {

boost::asio::awaitable<void> MacVMSurfaceHost::setObserverVisible(std::string, bool) {
    co_return;
}

boost::asio::awaitable<void> MacVMSurfaceHost::presentOperatorAssist(std::string, bool) {
    co_return;
}

} // namespace morvane
