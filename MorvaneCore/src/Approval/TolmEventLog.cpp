/*
 * Keeps a bounded list of shell events per session and turns each report into short text for
 * display. `record` projects a report into an event, stores it, trims the oldest, updates the
 * running totals and the environments seen, and then notifies the observers. Events, totals and
 * environments are held apart, which is why totals outlive trimming and `clear`, while `forget`
 * drops all three. Sequence numbers run across sessions and are not reset by either.
 */
#include "MorvaneCore/Approval/TolmEventLog.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>

#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

using Call = MCPReportRecords::ShellReportCall;

// Words are joined without quoting, so {"echo", "a b"} reads "echo a b": text to look at, not to
// run again. The space depends on `out` being non-empty, so leading empty words add none.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string shortHash(const std::string& hash) {
    return hash.empty() ? std::string("no hash") : hash.substr(0, 12);
}

// The captured output as text, or nothing when it is absent, not strict Base64, not UTF-8 or
// empty: a preview that cannot be shown faithfully is not shown at all.
std::optional<std::string> decodedPreview(const std::string& previewB64) {
    if (previewB64.empty()) return std::nullopt;
    const auto bytes = base64::decode(previewB64);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Works for any payload with these three members. The byte count is the one the payload reports,
// not the length of the preview, so it is kept even when the preview cannot be shown.
template <class Payload> void captured(TolmEvent& event, const Payload& payload) {
    event.preview = decodedPreview(payload.previewB64);
    event.bytes = payload.bytes;
    event.truncated = payload.truncated;
}

void renderPayload(TolmEvent& event, const Call::Kind::Exec& exec) {
    event.kind = TolmEvent::Kind::exec;
    event.summary = joined(exec.argv);
    std::string detail = "in " + exec.cwd;
    // Only a nonzero exit code is mentioned, while a duration is shown whenever there is one, even
    // 0. Directory "/w", exit code 2 and 1500 ms give "in /w · exit 2 · 1.5s".
    if (exec.exitCode != 0) detail += " \u00B7 exit " + std::to_string(exec.exitCode);
    if (exec.durationMs) detail += " \u00B7 " + TolmEventLog::formatDuration(*exec.durationMs);
    event.detail = std::move(detail);
}

void renderPayload(TolmEvent& event, const Call::Kind::Cd& cd) {
    event.kind = TolmEvent::Kind::cd;
    event.summary = "cd " + cd.to;
    event.detail = "from " + cd.from;
}

void renderPayload(TolmEvent& event, const Call::Kind::Export& exported) {
    event.kind = TolmEvent::Kind::export_;
    event.summary = exported.op + " " + joined(exported.names);
}

void renderPayload(TolmEvent& event, const Call::Kind::Redirect& redirect) {
    event.kind = TolmEvent::Kind::redirect;
    // Descriptor 2 with the operator ">" and target "err.log" reads "2> err.log"; without a target
    // the last part is "(inline)".
    event.summary = std::to_string(redirect.fd) + redirect.op + " " + redirect.target.value_or("(inline)");
    event.detail = TolmEventLog::formatBytes(redirect.bytes) + " \u00B7 " + shortHash(redirect.hash);
    captured(event, redirect);
}

void renderPayload(TolmEvent& event, const Call::Kind::Cmdsub& cmdsub) {
    event.kind = TolmEvent::Kind::cmdsub;
    event.summary = "$(\u2026) \u2192 " + TolmEventLog::formatBytes(cmdsub.bytes);
    event.detail = shortHash(cmdsub.hash);
    captured(event, cmdsub);
}

void renderPayload(TolmEvent& event, const Call::Kind::Pipe& pipe) {
    event.kind = TolmEvent::Kind::pipe;
    event.summary = "stage " + std::to_string(pipe.fromIndex) + " | stage " + std::to_string(pipe.toIndex) +
                    " \u2192 " + TolmEventLog::formatBytes(pipe.bytes);
    event.detail = "pipeline " + std::to_string(pipe.pipelineID) + " \u00B7 " + shortHash(pipe.hash);
    captured(event, pipe);
}

void renderPayload(TolmEvent& event, const Call::Kind::Fallback& fallback) {
    event.kind = TolmEvent::Kind::fallback;
    event.summary = "re-execed bash: " + fallback.reason;
    if (!fallback.input.empty()) event.detail = fallback.input;
}

void renderPayload(TolmEvent& event, const Call::Kind::Dropped& dropped) {
    event.kind = TolmEvent::Kind::dropped;
    event.summary = "dropped " + std::to_string(dropped.count) + " event" + (dropped.count == 1 ? "" : "s") +
                    " under back-pressure";
}

// `events` returns a reference, so an unknown session needs an empty list that outlives the call.
const std::vector<TolmEvent> noEvents;

} // namespace

std::string_view TolmEvent::label(Kind kind) {
    static constexpr std::array<std::string_view, 8> labels{"Exec",   "Cd",   "Export",   "Redirect",
                                                            "Cmdsub", "Pipe", "Fallback", "Dropped"};
    // Indexed by the enumerator's value, so the labels must stand in the order of `Kind` and a new
    // kind needs an entry here. The value must be from 0 to 7.
    return labels[static_cast<std::size_t>(kind)];
}

// A capacity of zero or less becomes 1, so the cast to an unsigned size in `record` is sound and
// the newest event is never trimmed.
TolmEventLog::TolmEventLog(std::int64_t capacity) : capacity_(std::max<std::int64_t>(capacity, 1)) {}

// Builds an event without storing it or using up a number. The payload's type selects the
// `renderPayload` overload, so a new payload type does not compile until it has one.
TolmEvent TolmEventLog::project(std::uint64_t seq, Date at, SessionID sessionID, TolmEnvironment environment,
                                const Call::Kind& kind) {
    TolmEvent event;
    event.seq = seq;
    event.at = at;
    event.sessionID = std::move(sessionID);
    event.environment = std::move(environment);
    std::visit([&](const auto& payload) { renderPayload(event, payload); }, kind.value());
    return event;
}

TolmEvent TolmEventLog::record(const SessionID& sessionID, const Call& call,
                               const std::optional<TolmEnvironment>& environment, Date at) {
    // The caller's environment wins over the one in the report, and the agent's own is used when
    // neither is given.
    TolmEnvironment chosen = environment        ? *environment
                             : call.environment ? *call.environment
                                                : TolmEnvironment::agent();
    TolmEvent event = project(nextSeq_, at, sessionID, chosen, call.kind);
    ++nextSeq_;

    // Creates the session's list on its first event. Trimming removes from the front: with a
    // capacity of 3, a fourth event drops the first and keeps the other three.
    auto& events = eventsBySession_[sessionID];
    events.push_back(event);
    const auto limit = static_cast<std::size_t>(capacity_);
    if (events.size() > limit)
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(limit));

    ++totalsBySession_[sessionID][event.kind];

    auto& places = environmentsBySession_[sessionID];
    // `chosen` may be moved from here because the event already has its own copy. The notification
    // comes last, so observers find the list, totals and environments up to date.
    if (std::find(places.begin(), places.end(), chosen) == places.end()) places.push_back(std::move(chosen));
    notify(sessionID);
    return event;
}

// The reference points into the log itself: a later `record`, `clear` or `forget` for the session
// can change or invalidate it, so copy the list to keep it.
const std::vector<TolmEvent>& TolmEventLog::events(const SessionID& sessionID) const {
    const auto it = eventsBySession_.find(sessionID);
    return it == eventsBySession_.end() ? noEvents : it->second;
}

std::vector<TolmEnvironment> TolmEventLog::environments(const SessionID& sessionID) const {
    const auto it = environmentsBySession_.find(sessionID);
    if (it == environmentsBySession_.end()) return {};
    std::vector<std::pair<std::string, TolmEnvironment>> keyed;
    keyed.reserve(it->second.size());
    for (const auto& place : it->second)
        keyed.emplace_back(place.sortKey(), place);
    // Keys are computed once beforehand, not at each comparison. The stable sort leaves
    // environments with equal keys in the order they were first seen.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TolmEnvironment> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, place] : keyed)
        sorted.push_back(std::move(place));
    return sorted;
}

// Counts events ever recorded, not those still listed: after five with a capacity of 3 the total
// is 5.
std::int64_t TolmEventLog::total(const SessionID& sessionID, TolmEvent::Kind kind) const {
    const auto it = totalsBySession_.find(sessionID);
    if (it == totalsBySession_.end()) return 0;
    const auto count = it->second.find(kind);
    return count == it->second.end() ? 0 : count->second;
}

std::int64_t TolmEventLog::total(const SessionID& sessionID) const {
    const auto it = totalsBySession_.find(sessionID);
    if (it == totalsBySession_.end()) return 0;
    return std::accumulate(it->second.begin(), it->second.end(), std::int64_t{0},
                           [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
}

// Empties the list but leaves totals and environments. An unknown or already empty session changes
// nothing, so nobody is notified.
void TolmEventLog::clear(const SessionID& sessionID) {
    const auto it = eventsBySession_.find(sessionID);
    if (it == eventsBySession_.end() || it->second.empty()) return;
    it->second.clear();
    notify(sessionID);
}

void TolmEventLog::forget(const SessionID& sessionID) {
    // The results are added, not joined with `||`, because `||` would stop at the first hit and
    // leave the other maps untouched.
    const bool held = eventsBySession_.erase(sessionID) + totalsBySession_.erase(sessionID) +
                          environmentsBySession_.erase(sessionID) >
                      0;
    if (held) notify(sessionID);
}

// Ids only grow and are not reused; `notify` depends on this to tell earlier observers from those
// added meanwhile.
TolmEventLog::ObserverID TolmEventLog::addObserver(Observer observer) {
    const ObserverID id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void TolmEventLog::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void TolmEventLog::notify(const SessionID& sessionID) {
    // Observers may come and go while they are told: each is looked up again, and one added
    // meanwhile (a higher id) hears of the next change only.
    const SessionID changed = sessionID;
    // The id copied above stays valid even if an observer drops the session it came from. With
    // observers 1, 2 and 3, `last` is 4: if 1 removes 2 and adds another, the search goes on to 3
    // and stops before 4. An observer that changes the log starts a nested round, so one that
    // records on each notice would never end.
    const ObserverID last = nextObserver_;
    for (ObserverID next = 0;;) {
        auto it = observers_.upper_bound(next);
        if (it == observers_.end() || it->first >= last) return;
        next = it->first;
        // A copy: the observer may remove itself.
        const Observer observer = it->second;
        observer(changed);
    }
}

// 999 gives "999ms", 1000 gives "1.0s" and 1540 gives "1.5s".
std::string TolmEventLog::formatDuration(std::int64_t milliseconds) {
    if (milliseconds > 999) return fmt::format("{:.1f}s", static_cast<double>(milliseconds) / 1000.0);
    return std::to_string(milliseconds) + "ms";
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
std::string TolmEventLog::formatBytes(std::int64_t bytes) {
    constexpr std::int64_t kilo = 1024;
    constexpr std::int64_t mega = 1024 * 1024;
    if (bytes >= mega)
        return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(mega));
    if (bytes >= kilo)
        return fmt::format("{:.1f} KB", static_cast<double>(bytes) / static_cast<double>(kilo));
    return std::to_string(bytes) + " B";
}

} // namespace morvane
