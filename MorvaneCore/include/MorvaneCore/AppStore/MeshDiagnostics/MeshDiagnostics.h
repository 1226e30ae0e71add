#pragma once

// The plain-text mesh diagnostics report a user saves and sends in for support, in its plain and
// detailed forms, and the two reads it shares with the mesh viewer: the chats this computer runs
// for other devices and the session transfers in flight. Its observable state is the store's (the
// mesh's peers, presence cards, mirrors, pending dispatches, rebalancing and the diagnostics log);
// it keeps none of its own. Main thread, as the store is.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/RoomLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;

class MeshDiagnostics {
public:
    // The services it reads. The store owns them, and this one after them, so each outlives it.
    struct Services {
        RemoteAccess& remoteAccess;
        Runners& runners;
    };

    MeshDiagnostics(AppStoreState& state, Services services);
    MeshDiagnostics(const MeshDiagnostics&) = delete;
    MeshDiagnostics& operator=(const MeshDiagnostics&) = delete;

    // Main thread. The plain-text report a user saves and sends in for support: this computer's
    // mesh state, the diagnostics events of this run, the debug trail, the relay's room log and
    // the runner pool. Never raises: a part that cannot be read says so in its section, and the
    // text ends in one line feed.
    boost::asio::awaitable<std::string> exportMeshDiagnostics();
    // The same with the cloud chats managed here, the dispatch candidates, the parked and
    // pending dispatches, the mirrors, the transfers in flight, the event totals and the debug
    // trail's previous generation. Messages of chats waiting for a host are counted, never shown.
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics();
    // Main thread. The chats this computer runs for other devices (not archived), ordered by
    // title (plain text order; equal titles as the controllers were visited).
    boost::asio::awaitable<std::vector<SpanfieldSessionDiagnostic>> spanfieldSessionDiagnostics();
    // Main thread. The session transfers in flight as the metadata store lists them; none when
    // it cannot list them.
    boost::asio::awaitable<std::vector<SessionTransferLock>> activeTransferDiagnostics();

    // The relay's room log as text, one "[<ISO 8601 time>] <event>" line per event; a body that
    // is no room log is shown as its UTF-8 text.
    using RoomLog = app_store::RoomLog;
    static std::string formatRoomLog(std::string_view body);

private:
    friend struct MeshDiagnosticsBodies;

    boost::asio::awaitable<std::string> meshDiagnosticsReport(bool detailed);
    // The detailed form's sections, each ending in a blank line.
    boost::asio::awaitable<std::vector<std::string>> spanfieldDetailSections();

    AppStoreState& state_;
    Services services_;
};

} // namespace morvane
