#pragma once

// What several of the store's domains do with the state they share: reads that derive a value
// from it (a chat's row for paired devices, the project of an identifier, where a chat moved), and
// the few small writes more than one domain makes (a ship status forgotten, a cleanup failure
// shown). They live beside the state, not in a domain, so that a domain reaches them without
// reaching the domain that first had them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class AppStoreState;
struct PeerPresence;

// The built-in project of ephemeral chats ("morvane.ephemeral", "Scratch", the folder "scratch"
// beside the transcripts directory).
Project ephemeralProject(const AppStoreState& state);
// The project of an identifier, the built-in scratch project included.
std::optional<Project> resolvedProject(const AppStoreState& state, const ProjectID& id);
// The light row of a project of this computer, else as a connected computer reports it.
std::optional<ProjectSummary> projectSummary(const AppStoreState& state, const ProjectID& id);
// The local project that stands for another host's project: the same identifier, the same
// repository as the host describes it, else the same name.
std::optional<ProjectID> localProjectID(const AppStoreState& state, const ProjectID& peerProject,
                                        const std::string& hostID, const std::string& name);

// Where a chat moved to and where it came from: the label among `paired` (remote access's paired
// devices), or "another computer".
std::optional<MovedDestination> movedDestination(const std::vector<PairedDevice>& paired,
                                                 const Session& session);
std::optional<ArrivedFrom> arrivedSource(const std::vector<PairedDevice>& paired, const Session& session);
// The row the connected devices see of a local chat; `paired` (remote access's paired devices)
// names where it moved to and came from.
wire::SessionSummary wireSummary(const AppStoreState& state, const std::vector<PairedDevice>& paired,
                                 const Session& session,
                                 const std::vector<ApprovalRequest>& pendingApprovals);
// The peer that holds a chat this store lists nowhere, with its row: the one where it has not
// moved on from, else the first that lists it.
std::optional<std::pair<std::string, wire::SessionSummary>> remoteSessionLocation(const AppStoreState& state,
                                                                                  const SessionID& id);
// Whether a chat of the project that is not archived is being provisioned, runs or waits for an
// approval.
bool isAnySessionRunning(const AppStoreState& state, const ProjectID& project);
// The connected peers transcripts and chains may be pulled from, in list order: those on a direct
// link, `except` left out.
std::vector<std::string> directPullCandidates(const std::vector<PeerPresence>& peers,
                                              const std::optional<std::string>& except = std::nullopt);

// Hands a command about another computer's chat to the live link to that computer, then asks it
// for its list; an unreachable computer is told in the banner, and nothing changes here either way.
boost::asio::awaitable<void> sendToPeer(AppStoreState& state, ClientMsg message, std::string host,
                                        std::string title);
// The tip of every channel and origin the metadata store holds casts of; none without cast
// persistence or when the store could not be read.
boost::asio::awaitable<std::vector<CastTip>> storedCastTips(AppStoreState& state);
// Brings `queuedMeshDispatchCount` in line with the parked dispatches of the metadata store.
boost::asio::awaitable<void> refreshQueuedDispatchCount(AppStoreState& state);

// A chat's ship status and the time it shipped, forgotten.
void clearShipStatus(AppStoreState& state, const SessionID& id);
// All of a removed or paused chat's shipping bookkeeping, forgotten (its lock bookkeeping the file
// locks forget: `FileLocks::forgetChat`).
void forgetShipState(AppStoreState& state, const SessionID& id);
// The sidebar's parked chats: one listed and shown in place of the open chat, one marked failed
// with its reason, one taken off the list (and off the card when the card shows it).
void openPendingSpanfieldDispatch(AppStoreState& state, PendingSpanfieldDispatch dispatch);
void failPendingSpanfield(AppStoreState& state, const std::string& recordID, std::string reason);
void removePendingSpanfield(AppStoreState& state, const std::string& recordID);
// Names in the banner the containers of a chat that could not be removed, with the command that
// removes them; nothing when there are none.
void reportSandboxCleanupFailures(AppStoreState& state, const std::vector<std::string>& containerNames);

} // namespace morvane
