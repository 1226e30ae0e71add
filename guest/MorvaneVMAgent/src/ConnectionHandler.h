#pragma once

// One host connection: request lines in, one reply line out for each, until the host closes,
// a read or write fails, a partial line grows past the request cap, or an "exec" request hands
// the connection to an exec session. Touched only by the connection's own thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "AXRegistry.h"
#include "VMAgentCore/LineSplitBuffer.h"

namespace morvane::vmagent {

class ConnectionHandler {
public:
    // Takes ownership of `fd`.
    // `accessibilityOnly`: a connection of the accessibility port, which answers "ping" and the
    // accessibility operations and nothing else (no commands).
    // `keyFile`: when set, the connection is served only once it opened with the key that file
    // holds at that moment (see AgentWire::Hello).
    explicit ConnectionHandler(int fd, bool accessibilityOnly = false, std::string keyFile = {})
        : fd_(fd), accessibilityOnly_(accessibilityOnly), keyFile_(std::move(keyFile)) {}
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // Returns when the connection has ended, after closing the socket.
    void run();

private:
    void serve();
    // Whether the connection opened with the key, within the opening's deadline and size.
    bool admitted();
    // The reply to one request line: one JSON object, without its line feed.
    std::string handle(const std::optional<boost::json::object>& request);
    boost::json::object dispatch(const std::optional<boost::json::object>& request);
    bool writeAll(std::string_view bytes);
    void runExec(std::string_view requestLine);
    boost::json::object opPing();
    // Pointer and keyboard through XTest (OpsInput.cpp).
    boost::json::object opClick(const boost::json::object& request);
    boost::json::object opMove(const boost::json::object& request);
    boost::json::object opDrag(const boost::json::object& request);
    boost::json::object opType(const boost::json::object& request);
    boost::json::object opKey(const boost::json::object& request);
    boost::json::object opScroll(const boost::json::object& request);
    boost::json::object opCursorPosition();
    // One X screen as a JPEG (OpsScreenshot.cpp).
    boost::json::object opScreenshot(const boost::json::object& request);
    // A desktop entry or a program on PATH, started detached (OpsLaunch.cpp).
    boost::json::object opLaunchApp(const boost::json::object& request);
    // A URL, or none, in the first of the named browsers the guest has (OpsLaunch.cpp).
    boost::json::object opBrowse(const boost::json::object& request);
    // The accessibility tree and its actions over AT-SPI (OpsAX.cpp), on this connection's refs.
    boost::json::object dispatchAX(std::string_view op, const boost::json::object& request);
    boost::json::object opAXDump(const boost::json::object& request);
    boost::json::object opAXElementAt(const boost::json::object& request);
    boost::json::object opAXAction(const boost::json::object& request);
    boost::json::object opAXSetValue(const boost::json::object& request);
    boost::json::object opAXFocus(const boost::json::object& request);
    // The element of the request's "ref", or null; owned by the registry.
    const AtSpiObject* resolveRef(const boost::json::object& request) const;

    int fd_;
    bool accessibilityOnly_ = false;
    std::string keyFile_;
    LineSplitBuffer lines_;
    AXRegistry axRegistry_;
};

} // namespace morvane::vmagent
