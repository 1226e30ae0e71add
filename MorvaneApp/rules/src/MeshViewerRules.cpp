/*
 * Prepares what a mesh viewer displays: health badges, host rows, load gauges, chat and transfer
 * texts, and a filtered event log. Host data takes the longest path: meshHostEntries merges this
 * computer, peers, presence cards and paired devices by identifier, then collapsedMeshHostEntries
 * folds offline duplicates of the same named computer together. The row functions then work on the
 * resulting entries, one at a time. Nothing is stored between calls, and times such as "now" are
 * passed in, so equal input gives equal output as long as the hostLabel callback answers the same.
 */
#include "MorvaneAppRules/MeshViewerRules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

namespace {

std::string meshRulesCount(std::size_t count) {
    return std::to_string(count);
}

// Trimmed of surrounding white space and lower-cased, so that "Studio " and "studio" are the
// same computer's name.
std::string meshRulesNormalisedLabel(std::string_view label) {
    // std::isspace and std::tolower are undefined for negative values, hence the casts to unsigned
    // char wherever a label byte is passed. Both work byte by byte, so in the "C" locale accented
    // UTF-8 letters keep their case.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    std::size_t begin = 0, end = label.size();
    while (begin < end && space(static_cast<unsigned char>(label[begin])))
        ++begin;
    while (end > begin && space(static_cast<unsigned char>(label[end - 1])))
        --end;
    std::string out(label.substr(begin, end - begin));
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// This label is what entries are compared by, so it prefers the paired device's own label to the
// hostLabel callback. meshHostRowName, which makes the visible name, asks the callback first. An
// identifier shorter than 8 characters is used whole.
std::string meshRulesEntryLabel(const MeshHostEntry& entry, const MeshHostSources& sources) {
    if (entry.isSelf) return sources.syncHostName;
    if (entry.device && !entry.device->label.empty()) return entry.device->label;
    return sources.hostLabel ? sources.hostLabel(entry.id) : entry.id.substr(0, 8);
}

Date meshRulesLastSeen(const MeshHostEntry& entry) {
    // A presence card wins even if the device record holds a later time. With neither, the distant
    // past makes the entry lose to one that has a real date.
    if (entry.presence) return entry.presence->updatedAt;
    if (entry.device && entry.device->lastSeenAt) return *entry.device->lastSeenAt;
    return meshDistantPast;
}

} // namespace

// --- Health summary ----------------------------------------------------------------------------

MeshHealthCounts meshHealthCounts(const std::vector<PeerPresence>& peers,
                                  const std::vector<PairedDevice>& paired,
                                  const std::set<std::string>& inboundConnected) {
    MeshHealthCounts counts;
    counts.peerCount = peers.size();
    // Counts list entries, so an identifier listed twice in peers counts twice, both here and in
    // peerCount.
    counts.connectedPeers = std::size_t(
        std::count_if(peers.begin(), peers.end(), [](const PeerPresence& p) { return p.connected; }));
    // Collected in a set so that a device paired twice adds one to the count. "Phones" here are
    // the devices that cannot own sessions, whatever their kind.
    std::set<std::string> phones;
    for (const PairedDevice& device : paired)
        if (!device.kind.canOwnSessions()) phones.insert(device.deviceID);
    for (const std::string& id : phones)
        if (inboundConnected.contains(id)) ++counts.connectedPhones;
    return counts;
}

std::vector<MeshBadge> meshHealthBadges(const MeshHealthInput& input) {
    std::vector<MeshBadge> badges;
    // The mesh and peer badges appear even when idle; those below are added for non-zero counts or
    // a non-empty transport set. With 2 of 3 peers connected the second reads "Peers 2/3" in
    // green, and with 0 of 3 it is grey-toned (secondary).
    badges.push_back({input.syncRunning ? "Mesh on" : "Mesh off", "antenna.radiowaves.left.and.right",
                      input.syncRunning ? MeshTint::green : MeshTint::secondary});
    badges.push_back({"Peers " + meshRulesCount(input.counts.connectedPeers) + "/" +
                          meshRulesCount(input.counts.peerCount),
                      "macbook.and.iphone",
                      input.counts.connectedPeers > 0 ? MeshTint::green : MeshTint::secondary});
    if (input.counts.connectedPhones > 0)
        badges.push_back(
            {meshRulesCount(input.counts.connectedPhones) + " device(s)", "iphone", MeshTint::green});
    if (!input.transports.empty())
        badges.push_back({meshTransportsText(input.transports), "network", MeshTint::blue});
    if (input.queuedCount > 0)
        badges.push_back({meshRulesCount(input.queuedCount) + " parked", "tray.full", MeshTint::orange});
    if (input.transferCount > 0)
        badges.push_back(
            {meshRulesCount(input.transferCount) + " moving", "arrow.left.arrow.right", MeshTint::blue});
    if (input.spanfieldSessionCount > 0)
        badges.push_back({meshRulesCount(input.spanfieldSessionCount) + " Spanfield chat(s)",
                          "point.3.connected.trianglepath.dotted", MeshTint::purple});
    return badges;
}

std::string_view meshTransportLabel(SyncTransportHint transport) {
    // Without a default case, a compiler can warn when a new enumerator is left out. The empty
    // return below covers values outside the enumeration.
    switch (transport) {
    case SyncTransportHint::lan:
        return "Direct (LAN)";
    case SyncTransportHint::tailnet:
        return "Tailnet";
    case SyncTransportHint::relay:
        return "Relay";
    case SyncTransportHint::direct:
        return "Direct";
    }
    return "";
}

std::string meshTransportsText(const std::set<SyncTransportHint>& transports) {
    std::vector<std::string_view> labels;
    for (SyncTransportHint transport : transports)
        labels.push_back(meshTransportLabel(transport));
    // The set walks in enumerator order, so the labels are sorted by text to keep the result
    // independent of how the enumeration is arranged. Relay and lan give "Direct (LAN) · Relay".
    std::sort(labels.begin(), labels.end());
    std::string text;
    for (std::string_view label : labels) {
        if (!text.empty()) text += " \u00B7 ";
        text += label;
    }
    return text;
}

// --- Hosts -------------------------------------------------------------------------------------

PeerKind MeshHostEntry::kind() const {
    // The presence card is asked first, then the live peer, then the pairing record. An entry with
    // none of them, such as this computer without a card, counts as a mac and so takes part in the
    // collapsing rules accordingly.
    if (presence) return presence->kind;
    if (peer) return peer->kind;
    if (device) return device->kind;
    return PeerKind::mac();
}

// A presence card alone does not make a host live; it takes a connection in either direction, or
// being this computer.
bool MeshHostEntry::live() const {
    return isSelf || (peer && peer->connected) || inbound;
}

std::vector<MeshHostEntry> meshHostEntries(const MeshHostSources& sources) {
    // Points into sources.paired, which must stay unchanged while the map is used; here that is
    // until the function returns.
    std::map<std::string, const PairedDevice*> devices;
    for (const PairedDevice& device : sources.paired)
        devices.emplace(device.deviceID, &device); // the first of an identifier wins
    std::vector<std::string> ids;
    std::set<std::string> seen;
    // Keeps the first appearance of an identifier and ignores repeats. The order of the calls
    // below is therefore the row order: this computer, peers, hosts with a card, then paired
    // devices not yet listed.
    const auto take = [&](const std::string& id) {
        if (seen.insert(id).second) ids.push_back(id);
    };
    if (sources.syncHostID) take(*sources.syncHostID);
    for (const PeerPresence& peer : sources.peers)
        take(peer.deviceID);
    for (const auto& [id, card] : sources.presenceByHost) // a std::map walks in identifier order
        take(id);
    for (const PairedDevice& device : sources.paired)
        take(device.deviceID);

    std::vector<MeshHostEntry> entries;
    entries.reserve(ids.size());
    for (const std::string& id : ids) {
        MeshHostEntry entry;
        entry.id = id;
        if (auto card = sources.presenceByHost.find(id); card != sources.presenceByHost.end())
            entry.presence = card->second;
        if (auto peer = std::find_if(sources.peers.begin(), sources.peers.end(),
                                     [&](const PeerPresence& p) { return p.deviceID == id; });
            peer != sources.peers.end())
            entry.peer = *peer;
        if (auto device = devices.find(id); device != devices.end()) entry.device = *device->second;
        // Without a syncHostID no entry is marked as this computer, and its row is then judged by
        // its connections alone.
        entry.isSelf = sources.syncHostID && *sources.syncHostID == id;
        entry.inbound = sources.inboundConnected.contains(id);
        entries.push_back(std::move(entry));
    }
    return collapsedMeshHostEntries(entries, sources);
}

std::vector<MeshHostEntry> collapsedMeshHostEntries(const std::vector<MeshHostEntry>& entries,
                                                    const MeshHostSources& sources) {
    // Names of live computers that can own sessions. They need a pass of their own because a live
    // entry may come after the offline duplicate it replaces.
    std::set<std::string> anchors;
    for (const MeshHostEntry& entry : entries)
        if (entry.kind().canOwnSessions() && entry.live())
            anchors.insert(meshRulesNormalisedLabel(meshRulesEntryLabel(entry, sources)));
    std::vector<MeshHostEntry> out;
    // Maps a name to its index in out. Entries are appended or overwritten, never erased, so the
    // indexes stay valid.
    std::map<std::string, std::size_t> placed;
    for (const MeshHostEntry& entry : entries) {
        // Live hosts, and devices that cannot own sessions, are kept even when names repeat. Two
        // phones with the same name thus stay two rows.
        if (!entry.kind().canOwnSessions() || entry.live()) {
            out.push_back(entry);
            continue;
        }
        const std::string label = meshRulesNormalisedLabel(meshRulesEntryLabel(entry, sources));
        // A blank name says nothing about identity, so such entries are not merged. The test must
        // precede the anchor lookup, since a live entry with a blank name puts an empty string in
        // the set.
        if (label.empty()) {
            out.push_back(entry);
            continue;
        }
        if (anchors.contains(label)) continue;
        if (auto at = placed.find(label); at != placed.end()) {
            // The later sighting takes over the slot of the earlier one. If "Studio" was last seen
            // on Monday and "studio " on Wednesday, Wednesday's entry stands where Monday's was;
            // on equal times the one already placed stays.
            if (meshRulesLastSeen(entry) > meshRulesLastSeen(out[at->second])) out[at->second] = entry;
            continue;
        }
        // The size is read before the push, which makes it the index the new entry is about to
        // get.
        placed.emplace(label, out.size());
        out.push_back(entry);
    }
    return out;
}

std::string meshHostRowName(const MeshHostEntry& entry, const MeshHostSources& sources) {
    if (entry.isSelf) return sources.syncHostName + " (this computer)";
    const std::string label = sources.hostLabel ? sources.hostLabel(entry.id) : entry.id.substr(0, 8);
    // A label equal to the first 8 characters of the identifier means no real name was found, so
    // the paired device's label is preferred if it has one. For "a1b2c3d4e5", the label "a1b2c3d4"
    // gives way to "Studio".
    if (entry.device && !entry.device->label.empty() && label == entry.id.substr(0, 8))
        return entry.device->label;
    return label;
}

std::string meshHostPathText(const MeshHostEntry& entry) {
    if (entry.peer && entry.peer->transport)
        return "via " + std::string(meshTransportLabel(*entry.peer->transport));
    // Used when the peer entry is absent or names no transport: the other side connected to us,
    // and the route is not known here.
    if (entry.inbound && !entry.isSelf) return "inbound";
    return {};
}

std::string_view meshHostSymbol(const PeerKind& kind) {
    if (kind == PeerKind::iphone()) return "iphone";
    if (kind == PeerKind::cloud()) return "cloud";
    return "desktopcomputer";
}

// A missing card is worth reporting for hosts that can own sessions; for other devices the
// connection state is shown instead.
std::string meshHostNoCardText(const MeshHostEntry& entry) {
    if (entry.kind().canOwnSessions()) return "no presence card";
    return entry.live() ? "connected" : "offline";
}

MeshLoadGauge meshLoadGauge(const RunnerPresence& card) {
    MeshLoadGauge gauge;
    const auto active = static_cast<double>(card.activeSessionCount);
    std::string capacity;
    if (!card.maxConcurrent) {
        capacity = "\u221E";
        // With no limit there is nothing to divide by, so each session counts for an eighth: 4
        // active give 0.5 (orange), 8 give 1.0 (red).
        gauge.ratio = active * 0.125;
    } else {
        capacity = std::to_string(*card.maxConcurrent);
        // Limits below 2 use the active count itself, which also avoids dividing by zero. With a
        // limit of 4, one active chat gives 0.25 (green) and two give 0.5 (orange).
        gauge.ratio = *card.maxConcurrent >= 2 ? active / static_cast<double>(*card.maxConcurrent) : active;
    }
    // Only the bar is capped at 1. ratio keeps the overload, so 6 chats on a limit of 4 leave
    // ratio at 1.5 with a full bar.
    gauge.barValue = std::min(gauge.ratio, 1.0);
    gauge.tint = gauge.ratio < 0.5 ? MeshTint::green : gauge.ratio < 1 ? MeshTint::orange : MeshTint::red;
    gauge.text = std::to_string(card.activeSessionCount) + "/" + capacity;
    return gauge;
}

std::vector<MeshCapabilityBadge> meshCapabilityBadges(const RunnerPresence& card,
                                                      const std::optional<PeerPresence>& peer) {
    std::vector<MeshCapabilityBadge> badges;
    if (card.acceptsMeshDispatch) badges.push_back({"paperplane", "Accepts Spanfield-dispatched chats"});
    // This ability is read from the peer entry, not the card, so a host with a card but no peer
    // never gets the badge.
    if (peer && peer->canReceiveSessionTransfer)
        badges.push_back({"arrow.down.doc", "Can receive session transfers (a rebalance destination)"});
    if (card.canCreateProjects)
        badges.push_back({"plus.square.on.square", "Can clone a repo at dispatch time"});
    return badges;
}

std::string meshProjectCountText(const RunnerPresence& card) {
    return meshRulesCount(card.projects.size()) + " project(s)";
}

bool meshCardHasUpdateTime(const RunnerPresence& card) {
    // The distant past serves as "no time given", so an update time equal to it counts as absent.
    return card.updatedAt > meshDistantPast;
}

// --- Dispatched chats, parked dispatches, transfers -------------------------------------------

MeshSessionTrailingItem meshSessionTrailingItem(const SpanfieldSessionDiagnostic& row) {
    using Kind = MeshSessionTrailingItem::Kind;
    // The order sets the priority: a chat that is moving shows that even during a cooldown, and
    // the plain status appears when neither applies.
    if (row.isRebalancing)
        return {Kind::moving, "moving\u2026", "arrow.left.arrow.right", {}, MeshTint::blue};
    // The remaining time is cut, not rounded: 59.9 shows as "cooldown 59s", and 0.4 still shows,
    // as "cooldown 0s".
    if (row.cooldownRemaining > 0)
        return {Kind::cooldown,
                "cooldown " + std::to_string(static_cast<long long>(std::trunc(row.cooldownRemaining))) + "s",
                {},
                std::string(meshCooldownTooltip),
                MeshTint::secondary};
    return {Kind::status, std::string(rawValue(row.status)), {}, {}, MeshTint::secondary};
}

std::string meshSessionTitle(const SpanfieldSessionDiagnostic& row) {
    return row.title.empty() ? std::string("Untitled chat") : row.title;
}

std::string meshSessionSubtitle(const SpanfieldSessionDiagnostic& row, std::string_view originLabel) {
    return row.projectName + " \u00B7 issued from " + std::string(originLabel);
}

std::string meshParkedProjectName(const std::optional<std::string>& projectName) {
    return projectName ? *projectName : std::string("Unknown project");
}

std::string meshParkedAgoText(Date createdAt, Date now) {
    return "parked " + meshElapsedText(createdAt, now) + " ago";
}

std::string meshElapsedText(Date since, Date now) {
    const double elapsed = now.secondsSince(since);
    // A start in the future, NaN or infinity becomes 0. The finite test must come before the cast,
    // because converting an infinite double to an integer is undefined.
    const auto total = elapsed > 0 && std::isfinite(elapsed) ? static_cast<long long>(elapsed) : 0LL;
    struct Unit {
        long long seconds;
        const char* one;
        const char* many;
    };
    // Must run from largest to smallest, as the loop stops at the first unit that fits and takes
    // the next one as its remainder.
    static constexpr Unit units[] = {
        {86400, "day", "days"}, {3600, "hr", "hr"}, {60, "min", "min"}, {1, "sec", "sec"}};
    const auto say = [](long long count, const Unit& unit) {
        return std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
    };
    for (std::size_t i = 0; i < std::size(units); ++i) {
        const long long whole = total / units[i].seconds;
        // Units that come to zero are passed over, except the last, so that a total of 0 still
        // reads "0 sec".
        if (whole == 0 && i + 1 < std::size(units)) continue;
        std::string text = say(whole, units[i]);
        if (i + 1 < std::size(units)) {
            // At most two neighbouring units are shown and the rest is dropped: 3725 seconds give
            // "1 hr, 2 min", losing 5 seconds. A zero second unit is left out, so 86459 gives just
            // "1 day".
            const long long rest = (total % units[i].seconds) / units[i + 1].seconds;
            if (rest > 0) text += ", " + say(rest, units[i + 1]);
        }
        return text;
    }
    return "0 sec";
}

MeshTransferLook meshTransferLook(const SessionTransferLock& transfer) {
    const bool inbound = transfer.direction == TransferDirection::inbound;
    // Both of these states count as finished and turn green; any other state stays blue.
    const bool finished = transfer.state == SessionTransferState::committed ||
                          transfer.state == SessionTransferState::activated;
    return {inbound ? "arrow.down.left.circle" : "arrow.up.right.circle",
            finished ? MeshTint::green : MeshTint::blue, inbound ? "\u2190 " : "\u2192 "};
}

std::string meshTransferSessionText(const SessionTransferLock& transfer) {
    return "session " + transfer.sessionID.shortForm();
}

// --- Event log ---------------------------------------------------------------------------------

std::vector<const MeshDiagnosticsEvent*> meshFilteredEvents(const std::deque<MeshDiagnosticsEvent>& events,
                                                            std::optional<MeshDiagnosticsCategory> filter,
                                                            bool problemsOnly) {
    // The pointers refer to the caller's deque. Appending at either end leaves them valid, but
    // removing an event invalidates the pointer to it, so the list should be rebuilt after the log
    // is trimmed.
    std::vector<const MeshDiagnosticsEvent*> shown;
    shown.reserve(events.size());
    for (const MeshDiagnosticsEvent& event : events) {
        // The two filters combine: an event must match the category, if one is given, and must not
        // be info when only problems are wanted. Log order is kept.
        if (filter && event.category != *filter) continue;
        if (problemsOnly && event.level == MeshDiagnosticsLevel::info) continue;
        shown.push_back(&event);
    }
    return shown;
}

MeshTint meshCategoryTint(MeshDiagnosticsCategory category) {
    switch (category) {
    case MeshDiagnosticsCategory::peer:
        return MeshTint::green;
    case MeshDiagnosticsCategory::presence:
        return MeshTint::teal;
    case MeshDiagnosticsCategory::cast:
        return MeshTint::gray;
    case MeshDiagnosticsCategory::approval:
        return MeshTint::orange;
    case MeshDiagnosticsCategory::dispatch:
        return MeshTint::blue;
    case MeshDiagnosticsCategory::rebalance:
        return MeshTint::purple;
    case MeshDiagnosticsCategory::transfer:
        return MeshTint::indigo;
    }
    return MeshTint::gray;
}

MeshTint meshLevelTint(MeshDiagnosticsLevel level) {
    // Info uses the ordinary text colour so that warnings and errors stand out; a value outside
    // the enumeration is treated like info.
    switch (level) {
    case MeshDiagnosticsLevel::info:
        return MeshTint::primary;
    case MeshDiagnosticsLevel::warning:
        return MeshTint::orange;
    case MeshDiagnosticsLevel::error:
        return MeshTint::red;
    }
    return MeshTint::primary;
}

std::string meshShownCountText(std::size_t count) {
    return meshRulesCount(count) + " shown";
}

} // namespace morvane
