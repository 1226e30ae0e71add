#pragma once

// What the mesh viewer shows, decided without a display: the health badges, the hosts with the
// stale duplicates of a renamed or re-paired computer folded away, each host's path, load and
// capabilities, the trailing item of a dispatched chat, the parked and transfer rows, and which
// events of the mesh log pass the pane's filters. The views only draw these answers.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

// The named colours of the viewer; the views resolve them for the appearance in force.
enum class MeshTint { primary, secondary, green, blue, orange, red, purple, teal, gray, indigo };

// --- Health summary ----------------------------------------------------------------------------

struct MeshHealthCounts {
    std::size_t connectedPeers = 0;
    std::size_t peerCount = 0;
    // Paired devices that cannot own chats (phones and unknown kinds) holding an inbound
    // connection now; a connecting device that is not paired, or a paired computer, never counts.
    std::size_t connectedPhones = 0;
    bool operator==(const MeshHealthCounts&) const = default;
};
MeshHealthCounts meshHealthCounts(const std::vector<PeerPresence>& peers,
                                  const std::vector<PairedDevice>& paired,
                                  const std::set<std::string>& inboundConnected);

struct MeshHealthInput {
    bool syncRunning = false;
    MeshHealthCounts counts;
    std::set<SyncTransportHint> transports;
    std::size_t queuedCount = 0;
    std::size_t transferCount = 0;
    std::size_t spanfieldSessionCount = 0;
};

struct MeshBadge {
    std::string text;
    std::string symbol;
    MeshTint tint = MeshTint::secondary;
    bool operator==(const MeshBadge&) const = default;
};
// In the row's order; the optional ones only while they count something.
std::vector<MeshBadge> meshHealthBadges(const MeshHealthInput& input);

// "Direct (LAN)", "Tailnet", "Relay", "Direct".
std::string_view meshTransportLabel(SyncTransportHint transport);
// The labels in plain text order joined by " · ", so "Direct" comes before "Direct (LAN)".
std::string meshTransportsText(const std::set<SyncTransportHint>& transports);

// --- Hosts -------------------------------------------------------------------------------------

struct MeshHostEntry {
    std::string id;
    std::optional<RunnerPresence> presence;
    std::optional<PeerPresence> peer;
    std::optional<PairedDevice> device;
    bool isSelf = false;
    bool inbound = false;

    // The card's kind, else the peer's, else the paired device's, else a computer.
    PeerKind kind() const;
    // This computer, a connected peer, or a device holding a connection into this one.
    bool live() const;
};

// What the hosts section reads of the store; `hostLabel` is the store's label of a host.
struct MeshHostSources {
    std::optional<std::string> syncHostID;
    std::string syncHostName;
    std::vector<PeerPresence> peers;
    std::vector<PairedDevice> paired;
    std::map<std::string, RunnerPresence> presenceByHost;
    std::set<std::string> inboundConnected;
    std::function<std::string(const std::string&)> hostLabel;
};

// Every known host once, this computer first, then the linked peers in the store's order, the
// card-only hosts by identifier, the paired-only devices in pairing order; then collapsed.
std::vector<MeshHostEntry> meshHostEntries(const MeshHostSources& sources);
// Computers and runners that are not live and carry the name of a live one are dropped; of
// several such entries that share a name (ignoring case and surrounding space) the one seen
// last stays, at the place of the first. Everything else keeps its place.
std::vector<MeshHostEntry> collapsedMeshHostEntries(const std::vector<MeshHostEntry>& entries,
                                                    const MeshHostSources& sources);

// The row's title: "<name> (this computer)" for this computer; the paired device's label where
// the store knows the host only by its short identifier; else the store's label.
std::string meshHostRowName(const MeshHostEntry& entry, const MeshHostSources& sources);
// "via <transport>" whenever the peer record names one (connected or not), else "inbound" for
// another device connected into this one, else empty.
std::string meshHostPathText(const MeshHostEntry& entry);
// "iphone", "cloud" or "desktopcomputer".
std::string_view meshHostSymbol(const PeerKind& kind);
// What stands in for the capabilities and load of a host without a card.
std::string meshHostNoCardText(const MeshHostEntry& entry);
inline constexpr std::string_view meshNoPresenceCardTooltip =
    "This host hasn't cast a runner-presence card yet \u2014 it can't be a Spanfield dispatch candidate "
    "until it does.";

struct MeshLoadGauge {
    double ratio = 0;    // active ÷ capacity; an unbounded host counts as a capacity of 8
    double barValue = 0; // the ratio, at most 1
    MeshTint tint = MeshTint::green;
    std::string text; // "2/4", "3/∞"
    bool operator==(const MeshLoadGauge&) const = default;
};
MeshLoadGauge meshLoadGauge(const RunnerPresence& card);
inline constexpr std::string_view meshLoadGaugeTooltip =
    "Active sessions / capacity \u2014 the load ratio the dispatch scorer ranks by (unbounded capacity is "
    "scored as 8)";

struct MeshCapabilityBadge {
    std::string symbol;
    std::string tooltip;
    bool operator==(const MeshCapabilityBadge&) const = default;
};
// Only for a host with a card: dispatch, transfer (when the peer says so), clone.
std::vector<MeshCapabilityBadge> meshCapabilityBadges(const RunnerPresence& card,
                                                      const std::optional<PeerPresence>& peer);
// "<n> project(s)".
std::string meshProjectCountText(const RunnerPresence& card);
// Whether the card carries a real time stamp to say "card updated … ago" of.
bool meshCardHasUpdateTime(const RunnerPresence& card);

// --- Dispatched chats, parked dispatches, transfers -------------------------------------------

struct MeshSessionTrailingItem {
    enum class Kind { moving, cooldown, status };
    Kind kind = Kind::status;
    std::string text;
    std::string symbol;  // only for moving
    std::string tooltip; // only for cooldown
    MeshTint tint = MeshTint::secondary;
    bool operator==(const MeshSessionTrailingItem&) const = default;
};
MeshSessionTrailingItem meshSessionTrailingItem(const SpanfieldSessionDiagnostic& row);
inline constexpr std::string_view meshCooldownTooltip =
    "Recently evaluated for a move \u2014 not re-considered until the per-session cooldown lapses";
// The title, or "Untitled chat".
std::string meshSessionTitle(const SpanfieldSessionDiagnostic& row);
// "<project> · issued from <origin label>".
std::string meshSessionSubtitle(const SpanfieldSessionDiagnostic& row, std::string_view originLabel);

// The project's name, or "Unknown project".
std::string meshParkedProjectName(const std::optional<std::string>& projectName);
// "parked <elapsed> ago".
std::string meshParkedAgoText(Date createdAt, Date now);

// How long lies between two moments in the largest one or two units, as a clock that counts
// up shows it: "0 sec", "42 sec", "5 min, 3 sec", "2 hr, 10 min", "3 days, 4 hr". A moment
// ahead of `now` counts as now.
std::string meshElapsedText(Date since, Date now);

struct MeshTransferLook {
    std::string symbol;
    MeshTint tint = MeshTint::blue;
    std::string arrow; // "← " or "→ "
    bool operator==(const MeshTransferLook&) const = default;
};
MeshTransferLook meshTransferLook(const SessionTransferLock& transfer);
// "session <first 8 characters>".
std::string meshTransferSessionText(const SessionTransferLock& transfer);

// --- Event log ---------------------------------------------------------------------------------

// The events that pass the filters, oldest first: one category or all, and only warnings and
// errors when `problemsOnly`.
std::vector<const MeshDiagnosticsEvent*> meshFilteredEvents(const std::deque<MeshDiagnosticsEvent>& events,
                                                            std::optional<MeshDiagnosticsCategory> filter,
                                                            bool problemsOnly);
MeshTint meshCategoryTint(MeshDiagnosticsCategory category);
MeshTint meshLevelTint(MeshDiagnosticsLevel level);
// "<n> shown".
std::string meshShownCountText(std::size_t count);

} // namespace morvane
