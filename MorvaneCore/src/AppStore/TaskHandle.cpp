/*
 * Creates, sets and awaits the one-shot event that marks a task's completion.
 */
#include "MorvaneCore/AppStore/State/TaskHandle.h"

#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::task_detail {

std::shared_ptr<OneShotEvent> makeCompletionEvent() {
    return std::make_shared<OneShotEvent>();
}

void setCompletionEvent(OneShotEvent& event) {
    event.set();
}

// Holding the pointer by value keeps the event alive while the coroutine is suspended, even if its
// other owners let go.
boost::asio::awaitable<void> waitForCompletionEvent(std::shared_ptr<OneShotEvent> event) {
    co_await event->waitUnlessCancelled();
}

} // namespace morvane::task_detail
