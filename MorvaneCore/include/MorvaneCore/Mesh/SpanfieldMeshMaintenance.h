#pragma once

// What the settings' mesh pane asks of the mesh service: the two diagnostics reports and the
// reset of this computer's mesh identity. The application answers the reports with the store's
// own (MeshDiagnostics::exportMeshDiagnostics and its detailed form).

#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class SpanfieldMeshMaintenance {
public:
    virtual ~SpanfieldMeshMaintenance() = default;
    // The plain report: this computer's mesh state, its diagnostics events and debug trail, and
    // the cloud's view. Main thread; never raises.
    virtual boost::asio::awaitable<std::string> exportMeshDiagnostics() = 0;
    // The plain report and the cloud chats, dispatches, mirrors and transfers the store keeps.
    // Main thread; never raises.
    virtual boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() = 0;
    // Forgets the paired devices and this computer's identity and relay credentials, then
    // starts the sync server again with a fresh identity. Main thread; never raises.
    virtual boost::asio::awaitable<void> resetSpanfieldMeshConfig() = 0;
};

} // namespace morvane
