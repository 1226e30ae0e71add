#pragma once

// The wait of one request the peer client made of a host, shared by the remote and the Daveva
// requests. Include from .cpp files of this area only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Transport/BootClock.h"

namespace morvane {

// A host that stays silent on a request for `window` has given up on it as far as this side
// is concerned: every reply that belongs to the request starts the window again (`renew`), the
// settling reply wakes the waiter at once (`settle`). Touched on the client's strand only.
struct MeshPeerClient::RequestDeadline {
    enum class End { settled, expired, cancelled };

    RequestDeadline(const boost::asio::any_io_executor& strand, BootClock::duration window)
        : timer(strand), window(window) {
        timer.expires_after(window);
    }

    void renew() {
        if (!settled) timer.expires_after(window);
    }
    void settle() {
        settled = true;
        timer.cancel();
    }

    // Returns once the request is settled, its window has passed without a reply, or the
    // waiting coroutine is cancelled. A renewal aborts the timer's wait too, which is told
    // apart from the caller's cancellation by the coroutine's own cancellation state. The
    // waiting body turns off `throw_if_cancelled` first, so that a cancellation that came
    // before the wait still ends here and the body can forget its request.
    boost::asio::awaitable<End> wait() {
        namespace asio = boost::asio;
        for (;;) {
            if (settled) co_return End::settled;
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return End::cancelled;
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (settled) co_return End::settled;
            state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return End::cancelled;
            if (!ec && BootClock::now() >= timer.expiry()) co_return End::expired;
        }
    }

    BootTimer timer;
    BootClock::duration window;
    bool settled = false;
};

} // namespace morvane
