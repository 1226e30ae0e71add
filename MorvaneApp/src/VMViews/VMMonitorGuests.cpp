/*
 * Answers the monitor views' questions about guests through one of two implementations: one
 * replies with fixed empty values, the other forwards to a `Guests` object it holds weakly. The
 * forwarding one locks that pointer anew in each call and falls back to the same empty values once
 * it has expired, so views need no separate case for a store that has gone. The last function
 * bundles a guest source with the store's executors, a clock and a setting, and puts in a default
 * for a missing source or setting.
 */
#include "VMViews/VMMonitorGuests.h"

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane {

namespace asio = boost::asio;

VMMonitorGuests::~VMMonitorGuests() = default;

namespace {

class NoVMMonitorGuests final : public VMMonitorGuests {
public:
    asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() override { co_return std::vector<MacVMEntry>{}; }
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> captureMacVMScreenData(std::string) override {
        co_return std::nullopt;
    }
    asio::awaitable<bool> macVMIsWaiting(std::string) override { co_return false; }
    asio::awaitable<bool> macVMWorkingInBackground(std::string) override { co_return false; }
    asio::awaitable<std::vector<MacVMLogLine>> macVMBackgroundLog(std::string) override {
        co_return std::vector<MacVMLogLine>{};
    }
};

} // namespace

std::shared_ptr<VMMonitorGuests> makeNoVMMonitorGuests() {
    return std::make_shared<NoVMMonitorGuests>();
}

namespace {

class StoreVMMonitorGuests final : public VMMonitorGuests {
public:
    explicit StoreVMMonitorGuests(std::weak_ptr<Guests> guests) : guests_(std::move(guests)) {}

    asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() override {
        // An asio awaitable starts suspended, so this body, and with it the read of `guests_`,
        // runs when the caller awaits it; this object must still be alive then. The locked pointer
        // lives in the coroutine's frame and keeps the `Guests` alive across the inner await, even
        // if its owner drops it meanwhile.
        const std::shared_ptr<Guests> guests = guests_.lock();
        if (!guests) co_return std::vector<MacVMEntry>{};
        co_return co_await guests->runningMacVMs();
    }
    asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureMacVMScreenData(std::string name) override {
        const std::shared_ptr<Guests> guests = guests_.lock();
        if (!guests) co_return std::nullopt;
        // `name` is taken by value, so the coroutine's frame owns the text and no caller's string
        // can dangle while it is suspended.
        co_return co_await guests->captureMacVMScreenData(std::move(name));
    }
    asio::awaitable<bool> macVMIsWaiting(std::string name) override {
        const std::shared_ptr<Guests> guests = guests_.lock();
        if (!guests) co_return false;
        co_return co_await guests->macVMIsWaiting(std::move(name));
    }
    asio::awaitable<bool> macVMWorkingInBackground(std::string name) override {
        const std::shared_ptr<Guests> guests = guests_.lock();
        if (!guests) co_return false;
        co_return co_await guests->macVMWorkingInBackground(std::move(name));
    }
    asio::awaitable<std::vector<MacVMLogLine>> macVMBackgroundLog(std::string name) override {
        const std::shared_ptr<Guests> guests = guests_.lock();
        if (!guests) co_return std::vector<MacVMLogLine>{};
        co_return co_await guests->macVMBackgroundLog(std::move(name));
    }

private:
    std::weak_ptr<Guests> guests_;
};

} // namespace

std::shared_ptr<VMMonitorGuests> makeStoreVMMonitorGuests(std::weak_ptr<Guests> guests) {
    return std::make_shared<StoreVMMonitorGuests>(std::move(guests));
}

std::shared_ptr<VMMonitorStore> makeVMMonitorStore(const AppStoreState& store,
                                                   std::shared_ptr<VMMonitorGuests> guests,
                                                   std::function<bool()> ultraGlass) {
    auto made = std::make_shared<VMMonitorStore>();
    made->guests = guests ? std::move(guests) : makeNoVMMonitorGuests();
    made->mainExecutor = store.mainExecutor()->asioExecutor();
    made->decodeExecutor = store.blockingExecutor();
    made->clock = MonotonicClock::steady(store.engineExecutor());
    // Calling an empty std::function throws, so a missing setting becomes one that answers false.
    made->ultraGlass = ultraGlass ? std::move(ultraGlass) : [] { return false; };
    return made;
}

} // namespace morvane
