#pragma once

// What the VM monitor and the floating picture in picture ask of the store about a chat's
// guests: the registry, a picture of a guest's screen, whether it idles or works in the
// background, and that work's recent output. The store forwards them to the VM engine; a store
// without a VM service answers an empty registry, no picture, false and an empty log. Every
// operation is called on the main thread and never raises.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class VMMonitorGuests {
public:
    virtual ~VMMonitorGuests();
    virtual boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() = 0;
    // Encoded image data of the guest's screen (JPEG), or the frame kept while it is paused.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureMacVMScreenData(std::string name) = 0;
    virtual boost::asio::awaitable<bool> macVMIsWaiting(std::string name) = 0;
    virtual boost::asio::awaitable<bool> macVMWorkingInBackground(std::string name) = 0;
    // At most the engine's last 300 lines, oldest first.
    virtual boost::asio::awaitable<std::vector<MacVMLogLine>> macVMBackgroundLog(std::string name) = 0;
};

// The answers of a store without a VM service.
std::shared_ptr<VMMonitorGuests> makeNoVMMonitorGuests();

class AppStoreState;
class Guests;

// The store's own guest operations; once the store is gone, the answers of one without guests.
std::shared_ptr<VMMonitorGuests> makeStoreVMMonitorGuests(std::weak_ptr<Guests> guests);
class MonotonicClock;

// What the monitor views take from the application store: its guest operations, the main
// thread they run on, somewhere off the main thread to decode pictures, the clock their polling
// sleeps on, and the "morvane.appearance.ultraGlass" setting.
struct VMMonitorStore {
    std::shared_ptr<VMMonitorGuests> guests;
    boost::asio::any_io_executor mainExecutor;
    boost::asio::any_io_executor decodeExecutor;
    std::shared_ptr<MonotonicClock> clock;
    std::function<bool()> ultraGlass;
};

// Over `store`'s executors: decoding on its blocking pool, sleeps on its engine's timers.
std::shared_ptr<VMMonitorStore> makeVMMonitorStore(const AppStoreState& store,
                                                   std::shared_ptr<VMMonitorGuests> guests,
                                                   std::function<bool()> ultraGlass);

} // namespace morvane
