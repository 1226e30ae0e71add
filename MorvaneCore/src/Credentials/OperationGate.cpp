#include "OperationGate.h"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> OperationGate::acquire() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, asio::use_awaitable);
}

void OperationGate::release() {
    if (waiters_.empty()) {
        busy_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    asio::post(strand_, [next = std::move(next)]() mutable { std::move(next)(); });
}

} // namespace morvane
