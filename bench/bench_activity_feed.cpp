// The activity feed's popover list while the fleet reports 1,000 events a second, offscreen,
// against a plain list of the same rows. Both timings of a pair come from one run, interleaved,
// and are printed with their ratio.
//
// - One frame at 60 frames a second: the 17 events that arrived since the last frame join the
//   store's feed, which keeps its newest 300, and the list is brought up to date and painted:
//   its reader's run, the rows it moves, the layout of the rows and the paint of those in view.
//   Against a QListWidget of the same 300 rows (title and subtitle as two lines of text), which
//   takes the same 17 rows at the top, drops as many at the bottom and is painted. The store's
//   own write is outside both timings. Goal: at most 3 times the plain list's frame. Also
//   reported: each frame's work in milliseconds for both, and the share of a second the feed's
//   frames take at 60 frames a second.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Fleet/ActivityFeedList.h"
#include "Foundation/QtMainExecutor.h"
#include "MorvaneAppRules/ActivityFeedRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "WidgetBenchSupport.h"

namespace morvane {
namespace {

constexpr int feedKept = 300;
constexpr int feedEventsPerFrame = 17; // 1,000 a second at 60 frames a second
constexpr double feedFramesPerSecond = 60;

const Date feedBenchNow = Date::fromReferenceSeconds(800000000);

std::string feedBenchSentence(std::mt19937& random, int length) {
    static const std::vector<std::string> words{"fix",    "parser", "client", "release", "notes",  "import",
                                                "export", "cache",  "retry",  "build",   "tests",  "flaky",
                                                "lexer",  "tokens", "update", "docs",    "render", "socket"};
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (!out.empty()) out += ' ';
        out += words[pick(random)];
    }
    out[0] = char(out[0] - 'a' + 'A');
    return out;
}

// Events of every kind, each a little later than the one before.
struct FeedBenchEvents {
    std::mt19937 random{5};
    std::uint64_t seq = 0;

    ActivityFeedItem next() {
        static const char* kinds[] = {"finished",      "needsInput", "needsApproval",
                                      "responded",     "shipped",    "transferredOut",
                                      "transferredIn", "error",      "dispatched"};
        ActivityFeedItem item;
        ++seq;
        item.originHostID = "host-" + std::to_string(seq % 5);
        item.castSeq = seq;
        item.event.kind = FeedEvent::Kind(kinds[seq % std::size(kinds)]);
        item.event.sessionID = SessionID("chat-" + std::to_string(seq % 97));
        item.event.sessionTitle = feedBenchSentence(random, 4);
        item.event.projectName = "Project " + std::to_string(seq % 7);
        item.event.hostName = "studio-" + std::to_string(seq % 5);
        if (seq % 3 == 0) item.event.detail = feedBenchSentence(random, 6);
        item.event.at = feedBenchNow.addingSeconds(-600 + double(seq) * 0.001);
        return item;
    }
};

QString feedBenchPlainText(const ActivityFeedItem& item) {
    return QString::fromStdString(ActivityFeedRules::chatTitle(item.event) + "\n" +
                                  ActivityFeedRules::subtitle(item.event));
}

void BM_ActivityFeedFrameAt1000EventsPerSecondVersusPlainList(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
    arguments.now = [] { return feedBenchNow; };
    std::shared_ptr<AppStore> store =
        AppStore::create(makeQtMainExecutor(QApplication::instance()), settings, std::move(arguments));

    FeedBenchEvents events;
    std::vector<ActivityFeedItem> feed;
    for (int i = 0; i < feedKept; ++i)
        feed.push_back(events.next());
    store->setActivityFeed(feed);

    auto list = std::make_unique<ActivityFeedList>(store, [] {});
    list->show();
    drainUntilIdle();
    Frame ours;
    ours.paint(*list);

    QListWidget plain;
    plain.setFixedSize(list->size());
    for (auto item = feed.rbegin(); item != feed.rend(); ++item)
        plain.addItem(feedBenchPlainText(*item));
    plain.show();
    drainUntilIdle();
    Frame theirs;
    theirs.paint(plain);

    double oursSeconds = 0, plainSeconds = 0;
    int frames = 0;
    for (auto _ : state) {
        std::vector<ActivityFeedItem> arrived;
        std::vector<QString> plainRows;
        for (int i = 0; i < feedEventsPerFrame; ++i) {
            arrived.push_back(events.next());
            plainRows.push_back(feedBenchPlainText(arrived.back()));
        }
        // The store's merge, as a cast catch-up lands it: oldest first, capped.
        store->modifyActivityFeed([&](std::vector<ActivityFeedItem>& kept) {
            kept.insert(kept.end(), arrived.begin(), arrived.end());
            kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(kept.size() - feedKept));
        });

        const auto oursStart = std::chrono::steady_clock::now();
        drainLoop();
        ours.paint(*list);
        const double oursTime = bench::seconds(oursStart);

        const auto plainStart = std::chrono::steady_clock::now();
        for (const QString& text : plainRows)
            plain.insertItem(0, text);
        for (int i = 0; i < feedEventsPerFrame; ++i)
            delete plain.takeItem(plain.count() - 1);
        drainLoop();
        theirs.paint(plain);
        const double plainTime = bench::seconds(plainStart);

        oursSeconds += oursTime;
        plainSeconds += plainTime;
        state.SetIterationTime(oursTime);
        ++frames;
    }
    if (frames == 0) return;
    if (list->model()->rowCount() != feedKept || plain.count() != feedKept)
        state.SkipWithError("the lists did not keep 300 rows");
    state.counters["feed_frame_ms"] = oursSeconds / frames * 1e3;
    state.counters["plain_frame_ms"] = plainSeconds / frames * 1e3;
    state.counters["ratio"] = plainSeconds > 0 ? oursSeconds / plainSeconds : 0;
    state.counters["feed_share_of_second"] = oursSeconds / frames * feedFramesPerSecond;
    state.counters["rows"] = double(list->model()->rowCount());
    list.reset();
    drainLoop();
}

} // namespace

BENCHMARK(BM_ActivityFeedFrameAt1000EventsPerSecondVersusPlainList)
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace morvane
