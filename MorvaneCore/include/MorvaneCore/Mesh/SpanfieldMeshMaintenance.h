#pragma once

// What the settings' mesh pane asks of the mesh service: the two diagnostics reports and the
// reset of this computer's mesh identity. Until the mesh runs, the application answers from the
// store's diagnostics ring and has no identity to reset.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class SpanfieldMeshMaintenance {
public:
    virtual ~SpanfieldMeshMaintenance() = default;
    // The plain report: this computer's mesh state and event trail, and the cloud's view. Main
    // thread; never raises.
    virtual boost::asio::awaitable<std::string> exportMeshDiagnostics() = 0;
    // The plain report and the mesh service's internals. Main thread; never raises.
    virtual boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() = 0;
    // Forgets the paired devices and this computer's identity and relay credentials, then
    // starts the sync server again with a fresh identity. Main thread; never raises.
    virtual boost::asio::awaitable<void> resetSpanfieldMeshConfig() = 0;
};

} // namespace morvane
