#pragma once

// What the sidebar's model-queue pane and the switcher's queue segment show, decided without Qt:
// one picture of the two request queues (the local one and the cloud one), its sections as the
// search narrows them, each row's texts, the priority badges' tints, the empty states, the freeze
// control's wording, and the activity monitor's counts and polling pace. The views only draw
// these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

namespace AFMQueueRules {

using Priority = AFMRequestQueue::Priority;
using Request = AFMRequestQueue::Request;
using Snapshot = AFMRequestQueue::Snapshot;

enum class RowKind { running, waiting, history };

// The pane asks both queues this often while it is shown, and redraws its elapsed times at the
// other pace.
inline constexpr int pollMilliseconds = 400;
inline constexpr int tickMilliseconds = 500;
inline constexpr std::size_t historyLimit = 50;
// Longer prompt details and outputs are cut to this many characters and "…".
inline constexpr std::size_t textLimit = 1500;
// The boxes that hold them scroll beyond this height.
inline constexpr int textBoxMaxHeight = 120;
inline constexpr double historyOpacity = 0.55;
inline constexpr double expandSeconds = 0.18;

// Both queues as one: running by start (unstarted first), waiting by priority, highest first,
// then by enqueue time, history newest-finished first (unfinished last) and at most 50 of it;
// the local queue's requests ahead of the cloud's on equal keys. Frozen when either is.
Snapshot merged(const Snapshot& local, const Snapshot& cloud);

// "Idle", or "3 running", "1 running · 4 waiting"; always of the whole picture.
std::string footerSummary(const Snapshot& snapshot);

// What the search looks at: the chat's title, the label and the detail, one space apart.
std::string searchText(const Request& request);
// In their order, the requests the query accepts; all of them for an empty query.
std::vector<Request> filtered(const std::vector<Request>& requests, const SearchQuery& query);

struct Row {
    Request request;
    RowKind kind = RowKind::history;
    // The 1-based place among the waiting rows shown, for waiting rows only.
    std::optional<int> position;
};
struct Section {
    RowKind kind = RowKind::history;
    // "Running", "Waiting", "History"; shown upper-cased.
    std::string_view title;
    std::vector<Row> rows;
};
// Running, Waiting and History, narrowed by the query, each only when it keeps a row.
std::vector<Section> sections(const Snapshot& snapshot, const SearchQuery& query);

struct EmptyState {
    std::string_view symbol;
    std::string_view title;
    std::string_view message;
};
// What the pane says when no section is left: idle without a search, no match with one.
EmptyState emptyState(const SearchQuery& query);

// Whole seconds: "7s" up to 59, then minutes and two-digit seconds, "1m 01s", "62m 05s".
// Negative and non-finite durations count as 0.
std::string elapsed(double seconds);

// The label, or "AI request" for an empty one.
std::string title(const Request& request);
// "Running for 1m 15s", "Waiting 12s · position 2", "Completed · ran for 2m 05s"; under a
// second just the state's word.
std::string statusText(const Request& request, RowKind kind, std::optional<int> position, Date now);
// The detail trimmed, cut at 1500 characters; "No prompt detail for this request." when blank.
std::string detailText(const Request& request);
// The result trimmed and cut alike; none when there is none or it is blank.
std::optional<std::string> outputText(const Request& request);
// What waiting at this priority means for the user.
std::string_view priorityExplanation(Priority priority);

// The colour role of a priority's badge.
enum class Tint { secondary, success, active, accent };
Tint priorityTint(Priority priority);

// The row header's symbol ("" for a running row, which spins) and the status line's.
std::string_view rowSymbol(RowKind kind);
std::string_view statusSymbol(RowKind kind);
double rowOpacity(RowKind kind);

inline constexpr std::string_view cloudHelp = "Ran in Private Cloud Compute";
inline constexpr std::string_view cloudLine =
    "Private Cloud Compute — runs on Apple's servers, off this device.";
inline constexpr std::string_view fallbackTitle = "AI request";

// "Frozen" or "Freeze", and what a click does.
std::string_view freezeLabel(bool frozen);
std::string_view freezeHelp(bool frozen);

// The moment the shown elapsed times stand still at while the queues are frozen.
class FreezeMoment {
public:
    // After a poll: a freeze seen for the first time starts now; a release ends it.
    void afterPoll(bool monitorFrozen, Date now);
    // The user's click, given the state before it: a release ends the moment, a freeze starts it.
    void toggled(bool wasFrozen, Date now);
    const std::optional<Date>& frozenAt() const { return frozenAt_; }
    // The time the rows measure against.
    Date shownNow(Date now) const { return frozenAt_.value_or(now); }

private:
    std::optional<Date> frozenAt_;
};

} // namespace AFMQueueRules

namespace AFMActivityRules {

// While work runs or waits, or the queues are frozen, the monitor looks again this soon;
// otherwise after the longer pause.
inline constexpr int busyPauseMilliseconds = 400;
inline constexpr int idlePauseMilliseconds = 1500;

struct Counts {
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    bool operator==(const Counts&) const = default;
};
// Summed over both queues' running and waiting lists.
Counts counts(const AFMRequestQueue::Snapshot& local, const AFMRequestQueue::Snapshot& cloud);
bool hasActivity(const Counts& counts, bool frozen);
int pauseMilliseconds(const Counts& counts, bool frozen);

} // namespace AFMActivityRules

} // namespace morvane
