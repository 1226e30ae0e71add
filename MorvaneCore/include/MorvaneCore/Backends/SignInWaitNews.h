#pragma once

// What a chat's window hears of a token that waits for a sign-in under way: the wait is news for
// the window alone, never an event of the chat's transcript.

#include <functional>
#include <mutex>
#include <utility>

namespace morvane {

// Told, from any thread, that a token of the chat waits for a sign-in (true) and that that wait
// is over (false); each true is followed by one false. May be empty.
using SignInWaitNews = std::function<void(bool waiting)>;

// One wait of a token for a sign-in: told at most once, and over when `end` is called or when it
// goes, whichever comes first. Shared by the call that waits and the callback the broker calls.
class SignInWaitTold {
public:
    SignInWaitTold() = default;
    SignInWaitTold(const SignInWaitTold&) = delete;
    SignInWaitTold& operator=(const SignInWaitTold&) = delete;
    ~SignInWaitTold() { end(); }

    // The wait began: `news` hears it, unless it was told or ended already.
    void tell(const SignInWaitNews& news) {
        std::lock_guard lock(mutex_);
        if (told_ || !news) return;
        told_ = true;
        news_ = news;
        news_(true);
    }
    // The token's call is over: a wait told hears that it ended, and none is told from now on.
    void end() {
        std::lock_guard lock(mutex_);
        told_ = true;
        if (SignInWaitNews news = std::exchange(news_, {})) news(false);
    }

private:
    std::mutex mutex_;
    bool told_ = false;
    SignInWaitNews news_;
};

} // namespace morvane
