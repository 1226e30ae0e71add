/*
 * Plays a build as a coroutine parked on a one-hour timer whose address is listed, so that it can
 * be ended from outside. `finishBuilds` sets a flag before cancelling the timers, and the builds
 * return normally; a cancellation of the coroutine itself comes without the flag, and the build
 * throws. Pushes and base additions answer at once from the public fields, which a test sets
 * before the call.
 */
#pragma once

// A guest manager whose guests answer as a test sets them, whose base builds run until they are
// cancelled or finished, and which keeps what it was asked to build and delete.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane::testing {

// What a guest does with what is pushed to it.
enum class BaseGuestAnswer { installs, installsNothing, notRunning };

class BaseWorkGuests final : public MacVMManagerStub {
public:
    explicit BaseWorkGuests(boost::asio::io_context& context) : context_(context) {}

    boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs() override {
        std::vector<MacVMEntry> entries;
        // A map iterates by key, so the guests are reported in name order, whatever order a test
        // lists them in.
        for (const auto& [name, answer] : guests)
            entries.push_back(MacVMEntry{.name = name});
        co_return entries;
    }
    boost::asio::awaitable<std::vector<std::string>> installApps(std::string name,
                                                                 std::vector<std::string> paths) override {
        co_return answer(name, paths);
    }
    boost::asio::awaitable<std::vector<std::string>> installPackages(std::string name,
                                                                     std::vector<std::string> ids) override {
        co_return answer(name, ids);
    }
    boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> paths) override {
        if (baseFailure) throw MacVMError(MacVMError::Kind::baseBusy, *baseFailure);
        co_return baseAdds ? *baseAdds : paths;
    }
    boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> ids) override {
        if (baseFailure) throw MacVMError(MacVMError::Kind::baseBusy, *baseFailure);
        co_return baseAdds ? *baseAdds : ids;
    }
    // A build runs until it is cancelled or `finishBuilds` ends it.
    boost::asio::awaitable<void> buildLinuxBaseImage() override {
        ++buildsStarted;
        boost::asio::steady_timer wait(context_, std::chrono::hours(1));
        // The pointer leads into this coroutine's frame, so it has to leave the list before the
        // build returns or throws. Redirecting the error keeps the wait itself from throwing past
        // the `erase`.
        timers.push_back(&wait);
        boost::system::error_code ended;
        co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ended));
        std::erase(timers, &wait);
        // `ended` is set for both kinds of cancel; only the flag tells a finished build from a
        // cancelled one.
        if (ended && !finishing) throw boost::system::system_error(ended);
    }
    boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> path) override {
        // Recorded before the wait, so a test can read the path while the build still runs.
        restoreImagePath = path;
        co_await buildLinuxBaseImage();
    }
    boost::asio::awaitable<void> deleteLinuxBaseImage(bool force) override {
        deletes.push_back(force);
        co_return;
    }
    boost::asio::awaitable<std::string> forceCancelBaseWork() override {
        // Only the sentence comes from here: no timer is touched, so a running build stops only if
        // the caller cancels its coroutine.
        co_return "Cancelled the base build.";
    }

    void finishBuilds() {
        finishing = true;
        // Walks a copy, because each build takes its own timer off the list as it ends.
        for (boost::asio::steady_timer* timer : std::vector(timers))
            timer->cancel();
    }

    std::map<std::string, BaseGuestAnswer> guests;
    std::optional<std::string> baseFailure;
    // Unset means the base takes all it is asked to; an empty list means it takes nothing.
    // `baseFailure` is checked first and overrides both.
    std::optional<std::vector<std::string>> baseAdds;
    std::optional<std::string> restoreImagePath;
    std::vector<bool> deletes;
    int buildsStarted = 0;

private:
    // A name that is not in `guests` makes `at` throw `std::out_of_range`.
    std::vector<std::string> answer(const std::string& name, const std::vector<std::string>& items) const {
        switch (guests.at(name)) {
        case BaseGuestAnswer::installs:
            return items;
        case BaseGuestAnswer::installsNothing:
            return {};
        case BaseGuestAnswer::notRunning:
            throw MacVMError(MacVMError::Kind::notRunning, name);
        }
        return {};
    }

    boost::asio::io_context& context_;
    std::vector<boost::asio::steady_timer*> timers;
    bool finishing = false;
};

} // namespace morvane::testing
