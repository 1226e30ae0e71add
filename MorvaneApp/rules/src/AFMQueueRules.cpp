/*
 * Turns model request queue snapshots into what the queue's views show, without keeping a queue
 * itself. Snapshots from the local and cloud queues are joined by merged, which sorts and limits
 * the lists; sections then applies the search and wraps what remains in rows, whose texts, symbols
 * and tints come from the smaller functions. The current time is passed in, so the same input
 * gives the same text. FreezeMoment alone holds state between calls. The activity functions at the
 * end work on the two unmerged snapshots and need just their sizes.
 */
#include "MorvaneAppRules/AFMQueueRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace AFMQueueRules {

namespace {

// Stands in for a missing date and sorts before every real one: a running request without a start
// comes first, a finished one without an end comes last.
constexpr double distantPast = -std::numeric_limits<double>::infinity();

double secondsOr(const std::optional<Date>& date, double missing) {
    return date ? date->secondsSinceReferenceDate() : missing;
}

// A duration as the rows count it: never below zero, and nothing for a clock that gave no
// number.
double clampedSeconds(double seconds) {
    // The finite test must accompany the sign test, since NaN < 0 is false and NaN would otherwise
    // reach the integer conversion in elapsed.
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    return seconds;
}

// Blank text counts as no text, so callers choose their own fallback. The limit is in
// user-perceived characters, and the ellipsis comes on top of it: text of exactly textLimit
// characters stays whole, one more character yields textLimit characters plus "…".
std::optional<std::string> cutText(const std::string& raw) {
    std::string text = text::trimmed(raw);
    if (text.empty()) return std::nullopt;
    if (text::graphemeCount(text) > textLimit) return text::prefixCharacters(text, textLimit) + "…";
    return text;
}

} // namespace

// The sorts are stable and local requests are put in first, so on a tie a local request stays
// ahead of a cloud one and each queue keeps its own order.
Snapshot merged(const Snapshot& local, const Snapshot& cloud) {
    Snapshot out;
    out.running = local.running;
    out.running.insert(out.running.end(), cloud.running.begin(), cloud.running.end());
    std::stable_sort(out.running.begin(), out.running.end(), [](const Request& a, const Request& b) {
        return secondsOr(a.startedAt, distantPast) < secondsOr(b.startedAt, distantPast);
    });

    out.waiting = local.waiting;
    out.waiting.insert(out.waiting.end(), cloud.waiting.begin(), cloud.waiting.end());
    std::stable_sort(out.waiting.begin(), out.waiting.end(), [](const Request& a, const Request& b) {
        // Priority decides first and age only breaks ties, so a later request of higher priority
        // stands above an older one of lower priority. The comparison relies on the order of the
        // Priority values.
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.enqueuedAt < b.enqueuedAt;
    });

    out.history = local.history;
    out.history.insert(out.history.end(), cloud.history.begin(), cloud.history.end());
    std::stable_sort(out.history.begin(), out.history.end(), [](const Request& a, const Request& b) {
        return secondsOr(a.finishedAt, distantPast) > secondsOr(b.finishedAt, distantPast);
    });
    // Cutting must follow the sort, so that the oldest entries are the ones dropped. The size test
    // matters too: resize on a shorter list would pad it with blank requests.
    if (out.history.size() > historyLimit) out.history.resize(historyLimit);

    // One frozen queue is enough for the merged snapshot to read as frozen.
    out.frozen = local.frozen || cloud.frozen;
    return out;
}

// History and the frozen flag play no part here. With nothing running and three waiting the text
// is "0 running · 3 waiting", because "Idle" needs both lists empty.
std::string footerSummary(const Snapshot& snapshot) {
    if (snapshot.running.empty() && snapshot.waiting.empty()) return "Idle";
    std::string text = std::to_string(snapshot.running.size()) + " running";
    if (!snapshot.waiting.empty()) text += " · " + std::to_string(snapshot.waiting.size()) + " waiting";
    return text;
}

// Uses the full detail, not the shortened form from detailText, so a search can match words that
// the row doesn't show.
std::string searchText(const Request& request) {
    const std::string chat = request.session ? request.session->title : std::string();
    return chat + " " + request.label + " " + request.detail;
}

std::vector<Request> filtered(const std::vector<Request>& requests, const SearchQuery& query) {
    if (query.isEmpty()) return requests;
    std::vector<Request> kept;
    for (const Request& request : requests)
        if (query.matches(searchText(request))) kept.push_back(request);
    return kept;
}

std::vector<Section> sections(const Snapshot& snapshot, const SearchQuery& query) {
    std::vector<Section> out;
    const auto add = [&](RowKind kind, std::string_view title, const std::vector<Request>& requests) {
        std::vector<Request> shown = filtered(requests, query);
        // A section whose rows are all filtered out is left out entirely, so no title appears
        // without rows.
        if (shown.empty()) return;
        Section section{kind, title, {}};
        int position = 0;
        // The requests are moved out of shown, which is this call's own copy; the snapshot stays
        // untouched.
        for (Request& request : shown) {
            std::optional<int> place;
            // Positions count the rows the search leaves, so the first one shown is 1.
            if (kind == RowKind::waiting) place = ++position;
            section.rows.push_back({std::move(request), kind, place});
        }
        out.push_back(std::move(section));
    };
    // The order of these calls is the order of the sections on screen.
    add(RowKind::running, "Running", snapshot.running);
    add(RowKind::waiting, "Waiting", snapshot.waiting);
    add(RowKind::history, "History", snapshot.history);
    return out;
}

// Chosen by the query alone. The caller has to know already that there are no rows to show.
EmptyState emptyState(const SearchQuery& query) {
    if (query.isEmpty())
        return {"sparkles", "Queue is idle",
                "Soft-AI work — chat names, summaries, backlog triage — runs through the on-device or "
                "Private Cloud Compute model. Nothing is running right now."};
    return {"magnifyingglass", "No matching work",
            "No queued or recent model work belongs to a chat matching your search."};
}

// Fractions are dropped and minutes never roll over into hours: 59.9 gives "59s", 60 gives "1m
// 00s" and 3725 gives "62m 05s".
std::string elapsed(double seconds) {
    const double clamped = clampedSeconds(seconds);
    // Beyond any queue's life; keeps the conversion defined.
    const auto s = static_cast<long long>(std::min(clamped, 1e15));
    if (s <= 59) return std::to_string(s) + "s";
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02lld", s % 60);
    return std::to_string(s / 60) + "m " + tail + "s";
}

std::string title(const Request& request) {
    return request.label.empty() ? std::string(fallbackTitle) : request.label;
}

// History rows are decided by kind, all others by whether a start date exists. A running row
// without a start date therefore reads as waiting, and the position is used just in that branch.
std::string statusText(const Request& request, RowKind kind, std::optional<int> position, Date now) {
    if (kind == RowKind::history) {
        if (!request.startedAt || !request.finishedAt) return "Completed";
        // An end that lies before the start, as after a clock change, clamps to zero and falls
        // into the plain "Completed" below.
        const double ran = clampedSeconds(request.finishedAt->secondsSince(*request.startedAt));
        if (ran < 1) return "Completed";
        return "Completed · ran for " + elapsed(ran);
    }
    if (!request.startedAt) {
        // Waits under one second show the bare word, which avoids "Waiting 0s"; the running branch
        // does the same.
        const double waited = clampedSeconds(now.secondsSince(request.enqueuedAt));
        std::string text = waited < 1 ? "Waiting" : "Waiting " + elapsed(waited);
        if (position) text += " · position " + std::to_string(*position);
        return text;
    }
    const double running = clampedSeconds(now.secondsSince(*request.startedAt));
    if (running < 1) return "Running";
    return "Running for " + elapsed(running);
}

std::string detailText(const Request& request) {
    return cutText(request.detail).value_or("No prompt detail for this request.");
}

// Nothing is returned both for a missing result and for one that is only whitespace, whereas
// detailText puts a sentence in place of blank detail.
std::optional<std::string> outputText(const Request& request) {
    if (!request.result) return std::nullopt;
    return cutText(*request.result);
}

std::string_view priorityExplanation(Priority priority) {
    switch (priority) {
    case Priority::background:
        return "Background backlog work you're not actively watching.";
    case Priority::completion:
        return "Wrapping up a finished turn — runs ahead of background backlog work.";
    case Priority::bashSummary:
        return "Summarizing command output for a running turn — runs ahead of background backlog work.";
    case Priority::turnClassification:
        return "Deciding whether a finished turn is done or awaiting you — gates the sidebar's "
               "Done/Awaiting state and whether an autoship turn ships, so it runs ahead of command "
               "summaries.";
    case Priority::interactive:
        return "User-facing work you're waiting on right now — it preempts queued background work.";
    }
    // Reached only by a value outside the listed ones. The switch has no default, so a compiler
    // can point out a newly added priority that lacks a text.
    return {};
}

Tint priorityTint(Priority priority) {
    switch (priority) {
    case Priority::background:
        return Tint::secondary;
    case Priority::completion:
    case Priority::turnClassification:
        return Tint::success;
    case Priority::bashSummary:
        return Tint::active;
    case Priority::interactive:
        return Tint::accent;
    }
    return Tint::secondary;
}

std::string_view rowSymbol(RowKind kind) {
    switch (kind) {
    case RowKind::running:
        // Running rows get no symbol name here, though statusSymbol does give them one.
        return {};
    case RowKind::waiting:
        return "hourglass";
    case RowKind::history:
        return "checkmark.circle";
    }
    return {};
}

std::string_view statusSymbol(RowKind kind) {
    switch (kind) {
    case RowKind::running:
        return "bolt.fill";
    case RowKind::waiting:
        return "hourglass";
    case RowKind::history:
        return "checkmark.circle";
    }
    return {};
}

double rowOpacity(RowKind kind) {
    return kind == RowKind::history ? historyOpacity : 1.0;
}

std::string_view freezeLabel(bool frozen) {
    return frozen ? "Frozen" : "Freeze";
}

std::string_view freezeHelp(bool frozen) {
    return frozen ? "Resume model processing"
                  : "Pause processing so you can inspect the queue without it moving";
}

// Keeps the first moment at which a freeze was seen: frozen polls at 10 and 12 seconds leave 10. A
// poll that finds the queue running clears it, so the next freeze starts afresh.
void FreezeMoment::afterPoll(bool monitorFrozen, Date now) {
    if (!monitorFrozen)
        frozenAt_.reset();
    else if (!frozenAt_)
        frozenAt_ = now;
}

// Takes the state before the toggle. Freezing records the time at once, and a later frozen poll
// keeps that time instead of replacing it with its own.
void FreezeMoment::toggled(bool wasFrozen, Date now) {
    if (wasFrozen)
        frozenAt_.reset();
    else
        frozenAt_ = now;
}

} // namespace AFMQueueRules

namespace AFMActivityRules {

Counts counts(const AFMRequestQueue::Snapshot& local, const AFMRequestQueue::Snapshot& cloud) {
    return {static_cast<std::int64_t>(local.running.size() + cloud.running.size()),
            static_cast<std::int64_t>(local.waiting.size() + cloud.waiting.size())};
}

// A frozen queue counts as activity even when it is empty.
bool hasActivity(const Counts& counts, bool frozen) {
    return counts.running >= 1 || counts.waiting >= 1 || frozen;
}

// Tests the same condition as hasActivity, so the short pause applies exactly while there is
// activity; change the two together.
int pauseMilliseconds(const Counts& counts, bool frozen) {
    return counts.running > 0 || counts.waiting > 0 || frozen ? busyPauseMilliseconds : idlePauseMilliseconds;
}

} // namespace AFMActivityRules

} // namespace morvane
