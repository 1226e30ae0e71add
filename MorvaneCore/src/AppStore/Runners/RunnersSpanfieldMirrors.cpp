// Chats of this computer's projects that run on cloud runners: their mirrors, confirmed while a
// linked runner reports them and aged out when none does (and written back only when what is
// kept of them changed), and the rows they add to their project of origin.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// A mirror nobody reports is kept this long while some runner is linked: that runner would have
// listed the chat if it still held it.
constexpr double spanfieldMirrorsLinkedRunnerTTL = 120;

// Two missing stats count as equal, but a missing stat differs from a present one, even one with 0
// files, 0 added and 0 removed. The presence test has to come first, as the last line reads
// through both optionals.
bool spanfieldMirrorsSameDiff(const std::optional<DiffStat>& a, const std::optional<DiffStat>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->filesChanged == b->filesChanged && a->added == b->added && a->removed == b->removed;
}

// A field not compared here can change without causing a write by itself, because
// mirrorProjectionChanged sees summaries only through this function. A field that has to survive a
// restart as soon as it changes must be added to the list.
bool spanfieldMirrorsSameShownSummary(const wire::SessionSummary& a, const wire::SessionSummary& b) {
    return a.status == b.status && a.title == b.title && a.archived == b.archived &&
           a.favorite == b.favorite && spanfieldMirrorsSameDiff(a.diffStat, b.diffStat) &&
           a.pendingApprovalCount == b.pendingApprovalCount;
}

} // namespace

// This host never counts, whatever its own presence card says. A host without a card does not
// count either, so refreshSpanfieldMirrors and foldedCloudSessions pass over its chats.
bool Runners::isCloudRunnerHost(const std::string& hostID) const {
    if (hostID == localMeshHostID()) return false;
    const auto found = state_.runnerPresenceByHost().find(hostID);
    return found != state_.runnerPresenceByHost().end() && found->second.kind == PeerKind::cloud();
}

// Loading comes first because the load replaces the whole table; run after the insertion below, it
// would overwrite the new entry with what the store holds.
void Runners::recordSpanfieldDispatch(SessionID sessionID, std::string hostID, ProjectID originProjectID) {
    loadSpanfieldMirrors();
    // Stays empty when the host has not listed the chat yet. Such a mirror adds no row of its own
    // until a refresh fills in the summary.
    std::optional<wire::SessionSummary> summary;
    for (const PeerPresence& peer : state_.meshPeers()) {
        if (peer.deviceID != hostID) continue;
        for (const wire::SessionSummary& row : peer.sessions)
            if (row.sessionID == sessionID) {
                summary = row;
                break;
            }
        break;
    }
    SpanfieldSessionMirror mirror{sessionID, std::move(originProjectID), std::move(hostID),
                                  std::move(summary), state_.now()()};
    // Memory is updated before the store, so a failed write still leaves the mirror usable in this
    // process. Recording the same chat again replaces its earlier mirror.
    table_.modifySpanfieldMirrors([&](auto& mirrors) { mirrors.insert_or_assign(sessionID, mirror); });
    try {
        state_.spanfieldMirrorStore()->upsert(mirror);
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not write a cloud session mirror");
    }
}

void Runners::refreshSpanfieldMirrors() {
    loadSpanfieldMirrors();
    if (table_.spanfieldMirrors().empty()) return;
    const Date current = state_.now()();
    bool runnerLinked = false;
    // Keyed by chat: if two linked runners list the same one, the runner that comes later in
    // meshPeers wins.
    std::map<SessionID, std::pair<wire::SessionSummary, std::string>> live;
    for (const PeerPresence& peer : state_.meshPeers()) {
        if (!peer.connected || !isCloudRunnerHost(peer.deviceID)) continue;
        runnerLinked = true;
        for (const wire::SessionSummary& row : peer.sessions)
            live.insert_or_assign(row.sessionID, std::make_pair(row, peer.deviceID));
    }
    const std::map<SessionID, SpanfieldSessionMirror> before = table_.spanfieldMirrors();
    std::map<SessionID, SpanfieldSessionMirror> after;
    for (const auto& [id, mirror] : before) {
        // A reported chat is kept without looking at its project or its age. The host is taken
        // from the report too, so the mirror follows a chat that now runs on another runner.
        if (auto reported = live.find(id); reported != live.end()) {
            SpanfieldSessionMirror confirmed = mirror;
            confirmed.summary = reported->second.first;
            confirmed.hostID = reported->second.second;
            confirmed.updatedAt = current;
            after.emplace(id, std::move(confirmed));
            continue;
        }
        if (!state_.projectsByID().contains(mirror.originProjectID)) continue;
        const double age = current.secondsSince(mirror.updatedAt);
        // A mirror last confirmed 150 s ago that nobody reports goes while a runner is linked,
        // since 150 > 120. With no runner linked it stays until it is older than staleTTL. At
        // exactly 120 s it is still kept.
        if (runnerLinked && age > spanfieldMirrorsLinkedRunnerTTL) continue;
        if (age > SpanfieldSessionMirrorStore::staleTTL) continue;
        after.emplace(id, mirror);
    }
    const bool changed = mirrorProjectionChanged(before, after);
    // Set even when nothing will be written: the renewed updatedAt values are what the next pass
    // measures ages from. A pass that only renews those times does not count as a change.
    table_.setSpanfieldMirrors(after);
    if (!changed) return;
    std::vector<SpanfieldSessionMirror> values;
    values.reserve(after.size());
    for (auto& entry : after)
        values.push_back(std::move(entry.second));
    try {
        state_.spanfieldMirrorStore()->replaceAll(values);
    } catch (...) {
        // The list in memory serves until the next change is written.
        logDroppedError(LogCategory::mesh, "Could not write the cloud session mirrors");
    }
}

// Builds the rows in two passes over one map keyed by chat, so no chat appears twice. Stored
// summaries go in first, then what linked runners report now replaces them, and the result comes
// out in the order of the ids.
std::vector<SessionSummary> Runners::foldedCloudSessions(const ProjectID& originProjectID) const {
    std::map<SessionID, SessionSummary> rows;
    for (const auto& [id, mirror] : table_.spanfieldMirrors()) {
        if (mirror.originProjectID != originProjectID || !mirror.summary || mirror.summary->archived)
            continue;
        SessionSummary row(*mirror.summary, mirror.hostID);
        row.foldedHostLabel = remoteAccess_.meshHostLabel(mirror.hostID);
        rows.insert_or_assign(id, std::move(row));
    }
    for (const PeerPresence& peer : state_.meshPeers()) {
        if (!peer.connected || !isCloudRunnerHost(peer.deviceID)) continue;
        for (const wire::SessionSummary& live : peer.sessions) {
            if (live.archived) continue;
            // The mirror is what ties a runner's chat to a project here. Chats a runner lists
            // without one, or with one of another project, add no row.
            const auto mirror = table_.spanfieldMirrors().find(live.sessionID);
            if (mirror == table_.spanfieldMirrors().end() ||
                mirror->second.originProjectID != originProjectID)
                continue;
            SessionSummary row(live, peer.deviceID);
            row.foldedHostLabel = remoteAccess_.meshHostLabel(peer.deviceID);
            rows.insert_or_assign(live.sessionID, std::move(row));
        }
    }
    std::vector<SessionSummary> result;
    result.reserve(rows.size());
    for (auto& entry : rows)
        result.push_back(std::move(entry.second));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Whether the mirrors are worth saving

bool Runners::mirrorProjectionChanged(const std::map<SessionID, SpanfieldSessionMirror>& current,
                                      const std::map<SessionID, SpanfieldSessionMirror>& fresh) {
    if (current.size() != fresh.size()) return true;
    // The sizes are equal at this point and both maps run in key order, so one end test serves
    // both iterators. Keys {A, B} against {A, C} match at the first step and differ at the second.
    for (auto a = current.begin(), b = fresh.begin(); a != current.end(); ++a, ++b) {
        if (a->first != b->first) return true;
        const SpanfieldSessionMirror& was = a->second;
        const SpanfieldSessionMirror& now = b->second;
        if (was.hostID != now.hostID || was.originProjectID != now.originProjectID) return true;
        // Must precede the comparison below, which reads both summaries after testing only the
        // older one.
        if (was.summary.has_value() != now.summary.has_value()) return true;
        if (was.summary && !spanfieldMirrorsSameShownSummary(*was.summary, *now.summary)) return true;
    }
    return false;
}

} // namespace morvane
