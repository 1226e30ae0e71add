#pragma once

// The mailbox through which the host's replies to a direct-path attempt reach the client's
// upgrade loop. The peer client's receiving task delivers every directAnswer, directDecline and
// directGo of one link and finishes the box when the link's host messages end; the upgrade loop
// takes them one at a time, in arrival order, with a time-out.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneProtocol/DirectPunchOffer.h"

namespace morvane {

class DirectReplyBox : public std::enable_shared_from_this<DirectReplyBox> {
public:
    struct Answer {
        DirectPunchOffer offer;
    };
    struct Decline {
        std::string reason;
    };
    struct Go {};
    using HostReply = std::variant<Answer, Decline, Go>;

    // An empty, open box. Held by shared pointer: the time-out of a wait holds it weakly.
    static std::shared_ptr<DirectReplyBox> make();
    ~DirectReplyBox();
    DirectReplyBox(const DirectReplyBox&) = delete;
    DirectReplyBox& operator=(const DirectReplyBox&) = delete;

    // Any thread. Resumes the waiting reader, or keeps the reply for the next one; a reply that
    // comes after `finish()` is kept all the same.
    void deliver(HostReply reply);
    // Any thread. No more replies will come: the waiting reader gets nothing at once; kept
    // replies are still handed out.
    void finish();

    // The oldest kept reply, else the next one delivered; nothing when the box is finished and
    // empty, or when `timeout` passes first (measured on the boot clock). One reader at a time.
    // Cancelling the reader does not cut the wait short: the time-out bounds it.
    boost::asio::awaitable<std::optional<HostReply>> next(BootClock::duration timeout);

private:
    DirectReplyBox() = default;
    struct Waiter;
    // The coroutine body, static: the waiting reader holds the box through its parameter.
    static boost::asio::awaitable<std::optional<HostReply>> waitFor(std::shared_ptr<DirectReplyBox> self,
                                                                    BootClock::duration timeout);
    // Ends the pending wait if it is still the one the timer was started for: a late timer
    // never ends a later wait.
    void timeoutWaiter(std::uint64_t waitID);

    std::mutex lock_;
    std::deque<HostReply> buffer_;
    std::unique_ptr<Waiter> waiter_;
    bool finished_ = false;
    std::uint64_t lastWaitID_ = 0;
};

} // namespace morvane
