#pragma once

// The window surface that shows a guest's display, as the engine drives it: the application
// implements it, hands the one instance to the engine at start-up, and runs its operations on
// its own thread; each call is a suspension point for the engine. Without an installed host the
// engine carries on as if no guest had a display surface.
//
// No operation fails: an image or a pointer position the host cannot give is none, and any call
// for a guest the host does not know does nothing.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMSurfaceInput.h"

namespace morvane {

// Posted with the guest's name when one of the surface's guest windows is about to close; the
// guest settings listen for it.
inline constexpr std::string_view macVMObserverWindowClosed = "morvane.macvm.observerWindowClosed";

class MacVMSurfaceHost {
public:
    virtual ~MacVMSurfaceHost() = default;

    // A guest the engine started or restored. `virtualMachine` holds the guest's machine object;
    // a host ignores an object of a kind it cannot show. The pointer starts at (960, 600).
    virtual boost::asio::awaitable<void> attach(std::string name, std::any virtualMachine) = 0;
    // The guest stopped or was suspended: forget its machine, window and pointer position.
    virtual boost::asio::awaitable<void> detach(std::string name) = 0;
    // A JPEG image of the guest's display now. An unchanged display gives identical bytes and a
    // changed one different bytes: the engine's settle wait compares captures byte for byte.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string name) = 0;
    // Posts the input and returns once its last event is posted, the host's pauses included.
    virtual boost::asio::awaitable<void> send(std::string name, MacVMSurfaceInput input) = 0;
    // The pointer position the host last posted into this guest (kept by the host, not read back
    // from the guest).
    virtual boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string name) = 0;

    // The base-image build's observer window, and the window in which the user drives the guest
    // when an agent asks for help. A host without them does nothing.
    virtual boost::asio::awaitable<void> setObserverVisible(std::string name, bool visible);
    virtual boost::asio::awaitable<void> presentOperatorAssist(std::string name, bool visible);
};

} // namespace morvane
