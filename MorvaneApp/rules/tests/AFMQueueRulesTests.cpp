// The model-queue pane's decisions: the merge of the two queues, the summary, the search and
// the sections it leaves, every row text and duration, the freeze moment, and the activity
// monitor's counts and pace.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/AFMQueueRules.h"

namespace morvane {
namespace {

using namespace AFMQueueRules;
using P = AFMRequestQueue::Priority;

// Times in these tests are offsets from this fixed instant, so no result depends on the wall
// clock.
const Date queueBase = Date::fromReferenceSeconds(800'000'000);

Date queueAt(double seconds) {
    return queueBase.addingSeconds(seconds);
}

// A request starts with no start or finish time; each test sets the ones it needs. The cloud flag
// decides the prefix of the trace ID, "pcc:" or "afm:", so a local and a cloud request may share a
// number.
Request queueRequest(std::uint64_t id, bool cloud = false) {
    Request r;
    r.id = id;
    r.isCloud = cloud;
    r.label = "Request " + std::to_string(id);
    r.enqueuedAt = queueBase;
    return r;
}

// Comparing trace IDs checks both the order and the queue each request came from, and a failure
// prints a readable list.
std::vector<std::string> queueIDs(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& r : requests)
        out.push_back(r.traceID());
    return out;
}

TEST(AFMQueueRules, MergeOrdersEachListAndKeepsTheLocalQueueAheadOnTies) {
    Snapshot local;
    Snapshot cloud;
    // Running: by start, an unstarted one first, ties in local-then-cloud order.
    Request unstarted = queueRequest(1);
    Request late = queueRequest(2);
    late.startedAt = queueAt(20);
    Request early = queueRequest(3, true);
    early.startedAt = queueAt(5);
    Request tieLocal = queueRequest(4);
    tieLocal.startedAt = queueAt(10);
    Request tieCloud = queueRequest(5, true);
    tieCloud.startedAt = queueAt(10);
    // The lists go in out of order, so merged has to sort them. By start they must read: none, 5,
    // 10 local, 10 cloud, 20.
    local.running = {late, tieLocal, unstarted};
    cloud.running = {tieCloud, early};
    // Waiting: an interactive one enqueued last comes first; equal priorities by enqueue time.
    Request bgFirst = queueRequest(10);
    bgFirst.enqueuedAt = queueAt(1);
    Request bgSecond = queueRequest(11);
    bgSecond.enqueuedAt = queueAt(2);
    Request urgent = queueRequest(12, true);
    urgent.priority = P::interactive;
    urgent.enqueuedAt = queueAt(9);
    // This request has the earliest enqueue time of the four, yet it must come second, after the
    // interactive one from second 9. Priority is therefore compared before time.
    Request turn = queueRequest(13, true);
    turn.priority = P::turnClassification;
    turn.enqueuedAt = queueAt(0);
    local.waiting = {bgSecond, bgFirst};
    cloud.waiting = {turn, urgent};
    // Only the cloud queue is frozen, and that is enough for the merged snapshot to count as
    // frozen.
    cloud.frozen = true;

    const Snapshot merged = AFMQueueRules::merged(local, cloud);
    EXPECT_EQ(queueIDs(merged.running),
              (std::vector<std::string>{"afm:1", "pcc:3", "afm:4", "pcc:5", "afm:2"}));
    EXPECT_EQ(queueIDs(merged.waiting), (std::vector<std::string>{"pcc:12", "pcc:13", "afm:10", "afm:11"}));
    EXPECT_TRUE(merged.frozen);
    EXPECT_FALSE(AFMQueueRules::merged(Snapshot{}, Snapshot{}).frozen);
}

TEST(AFMQueueRules, HistoryKeepsTheFiftyMostRecentlyFinishedOfBothQueues) {
    Snapshot local;
    Snapshot cloud;
    // Local requests finish at the even seconds 0 to 58 and cloud ones at the odd seconds 1 to 59,
    // so the two queues alternate in the merged history. Both use the IDs 0 to 29, so a merge that
    // dropped repeated numbers would fail here.
    for (int i = 0; i < 30; ++i) {
        Request l = queueRequest(i);
        l.finishedAt = queueAt(2 * i);
        local.history.push_back(l);
        Request c = queueRequest(i, true);
        c.finishedAt = queueAt(2 * i + 1);
        cloud.history.push_back(c);
    }
    Request unfinished = queueRequest(99);
    // It goes in at the front, so it has to drop out for want of a finish time and not because of
    // its place in the list.
    local.history.insert(local.history.begin(), unfinished);
    const Snapshot merged = AFMQueueRules::merged(local, cloud);
    ASSERT_EQ(merged.history.size(), 50u);
    // The newest finish comes first: second 59 is the last cloud request and second 58 the last
    // local one. Fifty entries reach back to second 10, which is local request 5.
    EXPECT_EQ(merged.history.front().traceID(), "pcc:29");
    EXPECT_EQ(merged.history[1].traceID(), "afm:29");
    // The ten oldest (finished at 0…9) and the one without a finish time fall off.
    EXPECT_EQ(merged.history.back().traceID(), "afm:5");
    EXPECT_EQ(*merged.history.back().finishedAt, queueAt(10));
}

TEST(AFMQueueRules, SummaryCountsTheWholePicture) {
    const auto snapshot = [](int running, int waiting) {
        Snapshot s;
        for (int i = 0; i < running; ++i)
            s.running.push_back(queueRequest(i));
        for (int i = 0; i < waiting; ++i)
            s.waiting.push_back(queueRequest(100 + i));
        // Each snapshot has a finished request, so the "Idle" row also shows that history does not
        // count as work.
        s.history.push_back(queueRequest(200));
        return s;
    };
    // The waiting part is left out when it is zero, but the running part stays as "0 running" as
    // long as something waits.
    const std::vector<std::tuple<int, int, std::string>> table{
        {0, 0, "Idle"},
        {3, 0, "3 running"},
        {1, 4, "1 running · 4 waiting"},
        {0, 2, "0 running · 2 waiting"},
    };
    for (const auto& [running, waiting, text] : table)
        EXPECT_EQ(footerSummary(snapshot(running, waiting)), text);
}

TEST(AFMQueueRules, SearchMatchesChatTitleLabelAndDetailAndNumbersVisibleWaitingRows) {
    Request titled = queueRequest(1);
    // The chat title and the label hold different words, so "fix CHAT" matches only if both are
    // searched together and case is ignored.
    titled.session = AFMSessionRef{SessionID("s1"), "Fix Parser"};
    titled.label = "Chat title";
    Request bash = queueRequest(2);
    bash.label = "Bash summary";
    bash.detail = "cargo build --release";
    Request other = queueRequest(3);
    other.label = "Triage";
    Request alsoParser = queueRequest(4);
    alsoParser.detail = "parser tests";
    Snapshot s;
    // The order is neither by ID nor by title. filtered must keep it, as the empty query in the
    // table shows.
    s.waiting = {other, titled, bash, alsoParser};
    s.history = {queueRequest(5)};

    // Tokens need not be adjacent: "cargo release" finds "cargo build --release". A query of
    // spaces filters nothing, just like an empty one.
    const std::vector<std::tuple<std::string, std::vector<std::string>>> table{
        {"", {"afm:3", "afm:1", "afm:2", "afm:4"}},
        {"   ", {"afm:3", "afm:1", "afm:2", "afm:4"}},
        {"parser", {"afm:1", "afm:4"}},
        {"fix CHAT", {"afm:1"}},
        {"cargo release", {"afm:2"}},
        // Tokens must all match the one joined text, not each a different request.
        {"parser cargo", {}},
        // The joined text has a space between its parts: a token never spans two of them.
        {"parserchat", {}},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(queueIDs(filtered(s.waiting, SearchQuery(text))), expected) << text;

    // The history request does not match "parser", so its section is left out altogether and only
    // the waiting one remains.
    const std::vector<Section> shown = sections(s, SearchQuery("parser"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, RowKind::waiting);
    EXPECT_EQ(shown[0].title, "Waiting");
    ASSERT_EQ(shown[0].rows.size(), 2u);
    // Positions count the rows that are left after the search. The two matches stand second and
    // fourth in the full queue but are numbered 1 and 2.
    EXPECT_EQ(shown[0].rows[0].position, 1);
    EXPECT_EQ(shown[0].rows[1].position, 2);

    s.running = {queueRequest(6)};
    // Without a query the sections come as running, waiting, history. Running and history rows
    // carry no position.
    const std::vector<Section> all = sections(s, SearchQuery());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].title, "Running");
    EXPECT_EQ(all[0].rows[0].position, std::nullopt);
    EXPECT_EQ(all[2].title, "History");
    EXPECT_EQ(all[2].rows[0].position, std::nullopt);
    // A search without a match gives no sections at all, not sections without rows.
    EXPECT_TRUE(sections(s, SearchQuery("nothing-here")).empty());
}

TEST(AFMQueueRules, EmptyStatesByQuery) {
    // Whitespace alone counts as no query, so it gets the idle text and not the one for a failed
    // search.
    const std::vector<std::tuple<std::string, std::string_view, std::string_view>> table{
        {"", "sparkles", "Queue is idle"},
        {" \t ", "sparkles", "Queue is idle"},
        {"zzz", "magnifyingglass", "No matching work"},
    };
    for (const auto& [text, symbol, title] : table) {
        const EmptyState state = emptyState(SearchQuery(text));
        EXPECT_EQ(state.symbol, symbol) << text;
        EXPECT_EQ(state.title, title) << text;
    }
    EXPECT_EQ(emptyState(SearchQuery()).message,
              "Soft-AI work — chat names, summaries, backlog triage — runs through the on-device or Private "
              "Cloud Compute model. Nothing is running right now.");
    EXPECT_EQ(emptyState(SearchQuery("x")).message,
              "No queued or recent model work belongs to a chat matching your search.");
}

TEST(AFMQueueRules, ElapsedTimes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are cut off, not rounded, so 59.9 stays "59s". Minutes are not carried into hours:
    // 3725 is 62 × 60 + 5. From one minute on, the seconds have two digits. Negative and
    // non-finite values read as "0s".
    const std::vector<std::pair<double, std::string>> table{
        {0, "0s"},      {0.99, "0s"},   {7, "7s"},       {59.9, "59s"},     {60, "1m 00s"},
        {61, "1m 01s"}, {75, "1m 15s"}, {125, "2m 05s"}, {3725, "62m 05s"}, {-5, "0s"},
        {nan, "0s"},    {inf, "0s"},    {-inf, "0s"},
    };
    for (const auto& [seconds, text] : table)
        EXPECT_EQ(elapsed(seconds), text) << seconds;
}

TEST(AFMQueueRules, StatusTexts) {
    Request waiting = queueRequest(1);
    Request running = queueRequest(2);
    running.startedAt = queueAt(10);
    Request done = queueRequest(3);
    done.startedAt = queueAt(10);
    struct Case {
        Request request;
        RowKind kind;
        std::optional<int> position;
        double now;
        std::string text;
    };
    // Builds a finished request that ran for the given number of seconds: 125 puts its end at
    // second 135, as it starts at 10. It works on a copy, so done itself stays without a finish
    // time for the last row of the table.
    const auto finished = [&](double ran) {
        Request r = done;
        r.finishedAt = queueAt(10 + ran);
        return r;
    };
    // With a finish but no start there is no run time to tell, so only "Completed" is expected.
    Request noStart = queueRequest(4);
    noStart.finishedAt = queueAt(50);
    // A time that comes to zero seconds is left out, so 0.6 gives no "0s". Waiting time runs from
    // the enqueue at 0, and running time from the start at 10, so a clock at 85 reads 1m 15s.
    // History rows use their own two times: a clock at 999 does not show in their text.
    const std::vector<Case> table{
        {waiting, RowKind::waiting, 1, 0.6, "Waiting · position 1"},
        {waiting, RowKind::waiting, 1, 75.6, "Waiting 1m 15s · position 1"},
        {waiting, RowKind::waiting, 2, 12, "Waiting 12s · position 2"},
        {waiting, RowKind::waiting, std::nullopt, 12, "Waiting 12s"},
        // A clock before the enqueue (a freeze moment older than the request) clamps to 0.
        {waiting, RowKind::waiting, 3, -30, "Waiting · position 3"},
        {running, RowKind::running, std::nullopt, 10.5, "Running"},
        {running, RowKind::running, std::nullopt, 85, "Running for 1m 15s"},
        {running, RowKind::running, std::nullopt, 2, "Running"},
        // A running row that has no start yet reads as waiting.
        {waiting, RowKind::running, std::nullopt, 5, "Waiting 5s"},
        {finished(0.4), RowKind::history, std::nullopt, 999, "Completed"},
        {finished(125), RowKind::history, std::nullopt, 999, "Completed · ran for 2m 05s"},
        {finished(-3), RowKind::history, std::nullopt, 999, "Completed"},
        {noStart, RowKind::history, std::nullopt, 999, "Completed"},
        {done, RowKind::history, std::nullopt, 999, "Completed"},
    };
    // The expected text doubles as the failure message, which tells which row of the table broke.
    for (const Case& c : table)
        EXPECT_EQ(statusText(c.request, c.kind, c.position, queueAt(c.now)), c.text) << c.text;
}

TEST(AFMQueueRules, TitlesDetailsAndOutputs) {
    Request r = queueRequest(1);
    r.label = "";
    EXPECT_EQ(title(r), "AI request");
    r.label = "Chat title";
    EXPECT_EQ(title(r), "Chat title");

    // Exactly at the limit: 1500 characters stay whole, and one more brings the cut and the
    // ellipsis.
    const std::string long1500(1500, 'a');
    // Four bytes, one character: the cut counts characters, never bytes.
    const std::string flag = "🇫🇷";
    // Blank edges are trimmed before the count. In the last row the newline and the space go
    // first, then 1499 letters and two flags make 1501 characters, so one flag survives the cut.
    // Each flag is a pair of code points, and the cut must not split it.
    const std::vector<std::tuple<std::string, std::string>> details{
        {"", "No prompt detail for this request."},
        {" \n\t ", "No prompt detail for this request."},
        {"  ls -la \n", "ls -la"},
        {long1500, long1500},
        {long1500 + "b", long1500 + "…"},
        {"\n" + std::string(1499, 'x') + flag + flag + " ", std::string(1499, 'x') + flag + "…"},
    };
    for (const auto& [detail, shown] : details) {
        r.detail = detail;
        EXPECT_EQ(detailText(r), shown) << detail.size();
    }

    // A missing result and a blank one both give nothing, unlike detailText, which puts a sentence
    // in place of a blank detail. Trimming and the 1500-character cut work the same in both.
    r.result = std::nullopt;
    EXPECT_EQ(outputText(r), std::nullopt);
    r.result = "   \n";
    EXPECT_EQ(outputText(r), std::nullopt);
    r.result = " Builds the release. ";
    EXPECT_EQ(outputText(r), std::optional<std::string>("Builds the release."));
    r.result = long1500 + "c";
    EXPECT_EQ(outputText(r), std::optional<std::string>(long1500 + "…"));
}

TEST(AFMQueueRules, PriorityBadgesAndExplanations) {
    const std::vector<std::tuple<P, std::string_view, Tint, std::string_view>> table{
        {P::background, "Background", Tint::secondary,
         "Background backlog work you're not actively watching."},
        {P::completion, "Completion", Tint::success,
         "Wrapping up a finished turn — runs ahead of background backlog work."},
        {P::bashSummary, "Bash", Tint::active,
         "Summarizing command output for a running turn — runs ahead of background backlog work."},
        {P::turnClassification, "Turn status", Tint::success,
         "Deciding whether a finished turn is done or awaiting you — gates the sidebar's Done/Awaiting "
         "state and whether an autoship turn ships, so it runs ahead of command summaries."},
        {P::interactive, "Interactive", Tint::accent,
         "User-facing work you're waiting on right now — it preempts queued background work."},
    };
    // The label comes from AFMRequestQueue, while the tint and the explanation come from the
    // rules. Checking them in one row keeps the three in step for a priority.
    for (const auto& [priority, label, tint, explanation] : table) {
        EXPECT_EQ(AFMRequestQueue::label(priority), label);
        EXPECT_EQ(priorityTint(priority), tint) << label;
        EXPECT_EQ(priorityExplanation(priority), explanation);
    }
    // A running row has an empty row symbol, though its status has one of its own.
    EXPECT_EQ(rowSymbol(RowKind::running), "");
    EXPECT_EQ(rowSymbol(RowKind::waiting), "hourglass");
    EXPECT_EQ(statusSymbol(RowKind::running), "bolt.fill");
    EXPECT_EQ(statusSymbol(RowKind::history), "checkmark.circle");
    EXPECT_EQ(rowOpacity(RowKind::history), 0.55);
    EXPECT_EQ(rowOpacity(RowKind::waiting), 1.0);
    EXPECT_EQ(freezeLabel(true), "Frozen");
    EXPECT_EQ(freezeLabel(false), "Freeze");
    EXPECT_EQ(freezeHelp(true), "Resume model processing");
    EXPECT_EQ(freezeHelp(false), "Pause processing so you can inspect the queue without it moving");
}

TEST(AFMQueueRules, TheFreezeMomentStartsOnceAndEndsOnRelease) {
    FreezeMoment moment;
    // A poll that sees no freeze leaves the shown time running with the clock.
    moment.afterPoll(false, queueAt(1));
    EXPECT_EQ(moment.frozenAt(), std::nullopt);
    EXPECT_EQ(moment.shownNow(queueAt(2)), queueAt(2));
    // The first poll that sees a freeze holds the clock there; later polls keep that moment.
    moment.afterPoll(true, queueAt(3));
    moment.afterPoll(true, queueAt(4));
    EXPECT_EQ(moment.frozenAt(), queueAt(3));
    EXPECT_EQ(moment.shownNow(queueAt(100)), queueAt(3));
    moment.afterPoll(false, queueAt(5));
    EXPECT_EQ(moment.frozenAt(), std::nullopt);
    // A click freezes at its own moment and a click on a frozen switch releases.
    moment.toggled(false, queueAt(6));
    EXPECT_EQ(moment.frozenAt(), queueAt(6));
    // The poll that confirms a clicked freeze must not move its moment from 6 to 7, or the shown
    // times would jump.
    moment.afterPoll(true, queueAt(7));
    EXPECT_EQ(moment.frozenAt(), queueAt(6));
    moment.toggled(true, queueAt(8));
    EXPECT_EQ(moment.frozenAt(), std::nullopt);
}

TEST(AFMActivityRules, CountsActivityAndPace) {
    Snapshot local;
    Snapshot cloud;
    // The waiting request is local and the running one is in the cloud, so each count has to look
    // at both queues. The two history entries must not add to either count.
    local.waiting = {queueRequest(1)};
    cloud.running = {queueRequest(2, true)};
    cloud.history = {queueRequest(3, true), queueRequest(4, true)};
    EXPECT_EQ(AFMActivityRules::counts(local, cloud), (AFMActivityRules::Counts{1, 1}));

    // Only a queue that is empty and not frozen gets the long pause of 1500. A freeze counts as
    // activity even with nothing queued, so it keeps the short pause of 400.
    const std::vector<std::tuple<AFMActivityRules::Counts, bool, bool, int>> table{
        {{0, 0}, false, false, 1500},
        {{0, 0}, true, true, 400},
        {{1, 0}, false, true, 400},
        {{0, 2}, false, true, 400},
    };
    for (const auto& [counts, frozen, active, pause] : table) {
        EXPECT_EQ(AFMActivityRules::hasActivity(counts, frozen), active);
        EXPECT_EQ(AFMActivityRules::pauseMilliseconds(counts, frozen), pause);
    }
}

} // namespace
} // namespace morvane
