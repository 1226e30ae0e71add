/*
 * Holds a stop handler in a shared relay and changes it through tasks posted to the instance's
 * strand. Those tasks own the relay, not the instance, so they can run after the instance is gone.
 */
#include "MorvaneCore/Guests/MacVMInstance.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace morvane {

MacVMInstance::MacVMInstance(const boost::asio::any_io_executor& executor, std::string label)
    : label_(std::move(label)), queue_(boost::asio::make_strand(executor)),
      stopRelay_(std::make_shared<StopRelay>()) {}

MacVMInstance::~MacVMInstance() = default;

void MacVMInstance::setOnStop(StopHandler handler) {
    boost::asio::post(queue_, [relay = stopRelay_, handler = std::move(handler)]() mutable {
        relay->handler = std::move(handler);
    });
}

void MacVMInstance::StopRelay::fire() {
    StopHandler taken = std::move(handler);
    // Emptying the slot before the call means one stored handler runs at most once, even if fire
    // is called again.
    handler = nullptr;
    if (taken) taken();
}

} // namespace morvane
