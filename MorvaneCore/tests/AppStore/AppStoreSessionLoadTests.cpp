// The start-up load of stored chats on a real SQLite file and real transcript files, with a
// backend fed by hand: which chats come back and how, what is saved, and what the event
// pipeline carries afterwards.

#include <gtest/gtest.h>

#include <date/tz.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Process/ProcessTestSupport.h"
#include "../Session/ScriptedBackend.h"
#include "AppStoreLiveChatFixture.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

// Holds on to the ranker the store installs, for asking it later.
class RankerKeepingEngine final : public MacVMEngine {
public:
    asio::awaitable<void> setEvictionRanker(EvictionRanker r) override {
        ranker = std::move(r);
        co_return;
    }
    asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase) override {
        co_return BaseRecipeCheck{};
    }
    EvictionRanker ranker;
};

class RankerKeepingManager final : public testing::MacVMManagerStub {
public:
    std::shared_ptr<MacVMEngine> engine() override { return vmEngine; }
    std::shared_ptr<RankerKeepingEngine> vmEngine = std::make_shared<RankerKeepingEngine>();
};

// One message of a chat; the writer numbers it.
AgentEvent message(const SessionID& id, AgentEvent::Kind kind, Date at) {
    AgentEvent e;
    e.sessionID = id;
    e.at = at;
    e.kind = std::move(kind);
    return e;
}

// How often a folder itself was opened, as a listing opens it, told by inotify: it sees the
// opens of every thread without the code under test taking part. The queue is drained while
// the test runs, as the opens of the files inside are queued too.
class FolderOpenings {
public:
    explicit FolderOpenings(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        if (::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
        }
        drainer_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 10) > 0) drain();
            }
        });
    }
    ~FolderOpenings() {
        stop();
        ::close(fd_);
    }
    FolderOpenings(const FolderOpenings&) = delete;
    FolderOpenings& operator=(const FolderOpenings&) = delete;

    // Every open made before the call is counted: inotify queues an event as the open happens.
    std::size_t stop() {
        stopping_ = true;
        if (drainer_.joinable()) drainer_.join();
        drain();
        return own_;
    }
    bool overflowed() const { return overflowed_; }

private:
    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
                // The folder's own events carry no name; its entries' carry theirs.
                if ((event->mask & IN_OPEN) && event->len == 0) ++own_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::thread drainer_;
    std::atomic<bool> stopping_{false};
    std::size_t own_ = 0;
    bool overflowed_ = false;
};

// The longest the main loop went without running a timer due every millisecond, from its start
// until `stop`.
class MainLoopGaps {
public:
    explicit MainLoopGaps(asio::io_context& io) : state_(std::make_shared<State>()) {
        asio::co_spawn(io, tick(state_), asio::detached);
    }
    ~MainLoopGaps() { state_->stopped = true; }
    std::chrono::steady_clock::duration stop() {
        state_->stopped = true;
        return state_->longest;
    }

private:
    struct State {
        bool stopped = false;
        std::chrono::steady_clock::duration longest{};
    };
    static asio::awaitable<void> tick(std::shared_ptr<State> state) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        while (!state->stopped) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            const auto now = std::chrono::steady_clock::now();
            if (!state->stopped) state->longest = std::max(state->longest, now - last);
            last = now;
        }
    }
    std::shared_ptr<State> state_;
};

class AppStoreSessionLoadTest : public StoredChatsTest {
protected:
    // Shuts every controller down at once, and the store with them: one after another, each
    // closing flush waits on the disk by itself.
    void shutDownAllAtOnce() {
        std::vector<std::future<void>> ends;
        onMain([&] {
            for (const auto& [id, c] : store->controllers())
                ends.push_back(asio::co_spawn(io, c->shutdown(), asio::use_future));
        });
        const auto deadline = std::chrono::steady_clock::now() + generousBound;
        for (auto& end : ends) {
            while (end.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the controllers did not shut down";
                io.restart();
                io.run_for(std::chrono::milliseconds(5));
            }
            end.get();
        }
        store.reset();
    }

    std::shared_ptr<AppStore> makeStore(std::shared_ptr<MacVMManager> vms = nullptr) {
        AppStore::Arguments arguments = storeArguments();
        arguments.macVMManager = std::move(vms);
        arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
            return std::make_shared<ScriptedBackend>();
        };
        arguments.calendar = date::locate_zone("Europe/Berlin");
        return AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    }

    // A stored chat whose transcript holds `events` after its header.
    Session saveChat(std::string id, SessionStatus status, const std::vector<std::string>& replies = {},
                     std::uint64_t storedLastSeq = 0) {
        const Date created = Date::fromUnixSeconds(1'700'000'000);
        Session s = writtenChat(id, status, [&](TranscriptWriter& writer, const SessionID& chat) {
            for (const auto& text : replies) {
                writer.append(message(chat, kind::UserText{{"user", "Go on"}}, created));
                writer.append(message(chat, kind::AssistantText{{"msg", text}}, created));
            }
        });
        if (storedLastSeq) s.lastSeq = storedLastSeq;
        database->saveSession(s);
        return s;
    }
};

TEST_F(AppStoreSessionLoadTest, StoredStatusesComeBackAsAChatCutOffByAQuitShould) {
    struct Case {
        const char* id;
        SessionStatus stored;
        std::optional<TurnDisposition> storedDisposition;
        std::vector<std::string> replies;
        SessionStatus restored;
        std::optional<TurnDisposition> disposition;
    };
    const std::vector<Case> cases{
        {"running",
         SessionStatus::running,
         TurnDisposition::completed,
         {"Done."},
         SessionStatus::awaitingInput,
         TurnDisposition::completed},
        {"running-empty",
         SessionStatus::running,
         std::nullopt,
         {},
         SessionStatus::awaitingInput,
         std::nullopt},
        {"provisioning",
         SessionStatus::provisioning,
         std::nullopt,
         {"Shall I also fix the docs?"},
         SessionStatus::awaitingInput,
         TurnDisposition::awaitingInput},
        {"waiting-classified",
         SessionStatus::awaitingInput,
         TurnDisposition::waitingBackground,
         {"Done."},
         SessionStatus::awaitingInput,
         TurnDisposition::waitingBackground},
        {"finished", SessionStatus::finished, std::nullopt, {"Done."}, SessionStatus::finished, std::nullopt},
        {"error", SessionStatus::error, std::nullopt, {"Done."}, SessionStatus::error, std::nullopt},
    };
    for (const auto& c : cases) {
        Session s = saveChat(c.id, c.stored, c.replies);
        s.lastTurnDisposition = c.storedDisposition;
        s.summary = "Written while the chat was " + std::string(rawValue(c.stored));
        database->saveSession(s);
    }
    store = makeStore();
    load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto stored = database->loadSession(SessionID(c.id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.restored);
        EXPECT_EQ(stored->lastTurnDisposition, c.disposition);
        // A summary written while the quit cut the chat off is written again when it is opened.
        EXPECT_EQ(stored->summary.has_value(), c.stored == c.restored) << "summary";
        const auto row = rowOf(SessionID(c.id));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, c.restored);
        EXPECT_EQ(row->disposition, c.disposition);
        EXPECT_TRUE(controllerOf(SessionID(c.id)));
    }
    onMain([&] { EXPECT_EQ(store->namedSessions().size(), cases.size()); });
}

// A turn whose run the application's death cut off ends at the next start: the run finished as
// interrupted and a note saying why, in the file and in what the chat shows; so does a prompt
// left the last event by a kill before the running status was stored. A turn that ended, or a
// chat that was not running and whose agent answered, is left as it was.
TEST_F(AppStoreSessionLoadTest, ATurnCutOffByTheApplicationsDeathIsClosedAsInterruptedWithANote) {
    const Date at = Date::fromUnixSeconds(1'700'000'000);
    const auto prompt = [&](const SessionID& id) {
        return message(id, kind::UserText{{"user-1", "Fix it"}}, at);
    };
    const auto reply = [&](const SessionID& id) {
        return message(id, kind::AssistantText{{"msg", "On it"}}, at);
    };
    const auto subagentPrompt = [&](const SessionID& id) {
        return message(id, kind::UserText{{"sub", "Look", false, "tool-1"}}, at);
    };
    const auto finished = [&](const SessionID& id) {
        return message(id, kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::completed}}, at);
    };
    using Events = std::function<std::vector<AgentEvent>(const SessionID&)>;
    struct Case {
        const char* id;
        SessionStatus stored;
        Events events;
        bool closed;
    };
    const std::vector<Case> cases{
        {"at-the-prompt", SessionStatus::running,
         [&](const SessionID& id) { return std::vector{prompt(id)}; }, true},
        {"mid-answer", SessionStatus::awaitingApproval,
         [&](const SessionID& id) {
             return std::vector{finished(id), prompt(id), reply(id), subagentPrompt(id)};
         },
         true},
        {"provisioning", SessionStatus::provisioning,
         [&](const SessionID& id) { return std::vector{prompt(id)}; }, true},
        {"ended-turn", SessionStatus::running,
         [&](const SessionID& id) {
             return std::vector{prompt(id), reply(id), finished(id)};
         },
         false},
        {"no-turn", SessionStatus::running, [&](const SessionID&) { return std::vector<AgentEvent>{}; },
         false},
        // Killed before its running status was stored: the prompt alone says the turn was cut.
        {"not-running-yet", SessionStatus::awaitingInput,
         [&](const SessionID& id) { return std::vector{prompt(id)}; }, true},
        {"not-running", SessionStatus::awaitingInput,
         [&](const SessionID& id) {
             return std::vector{prompt(id), reply(id)};
         },
         false},
    };
    std::map<std::string, std::size_t> before;
    for (const auto& c : cases) {
        const Session s = writtenChat(c.id, c.stored, [&](TranscriptWriter& writer, const SessionID& chat) {
            for (const AgentEvent& e : c.events(chat))
                writer.append(e);
        });
        before[c.id] = TranscriptReader(s.transcriptPath).read().events.size();
        database->saveSession(s);
    }
    store = makeStore();
    load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto stored = database->loadSession(SessionID(c.id));
        ASSERT_TRUE(stored);
        const auto events = TranscriptReader(stored->transcriptPath).read().events;
        ASSERT_EQ(events.size(), before[c.id] + (c.closed ? 2 : 0));
        const auto controller = controllerOf(SessionID(c.id));
        ASSERT_TRUE(controller);
        const auto shown = runBounded(io, controller->transcriptSoFar());
        ASSERT_EQ(shown.size(), events.size());
        if (!c.closed) continue;
        const RunFinished* end = events[events.size() - 2].kind.payloadIf<kind::RunFinished>();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, RunFinished::Outcome::interrupted);
        const NoteEvent* note = events.back().kind.payloadIf<kind::Note>();
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text, cutOffTurnNote);
        EXPECT_EQ(events.back().seq, events[events.size() - 3].seq + 2);
        EXPECT_EQ(stored->lastSeq, events.back().seq);
        EXPECT_EQ(shown.back().kind, events.back().kind);
        EXPECT_EQ(stored->status, SessionStatus::awaitingInput);
        // The chat goes on numbering after what was added.
        runBounded(io, controller->note("resumed"));
        EXPECT_EQ(TranscriptReader(stored->transcriptPath).read().events.back().seq, events.back().seq + 1);
    }
}

TEST_F(AppStoreSessionLoadTest, ARebuiltTranscriptContinuesAfterItsLastEvent) {
    // The stored count lags behind the file (a crash between the append and the save), and a
    // chat whose file holds no events continues after the stored count.
    const Session behind = saveChat("behind", SessionStatus::awaitingInput, {"One.", "Two."}, 1);
    const Session empty = saveChat("empty", SessionStatus::awaitingInput, {}, 7);
    // A torn last line is left out; the whole lines before it stay.
    std::ofstream(behind.transcriptPath, std::ios::app) << R"({"seq": 5, "sessionID": "beh)";
    store = makeStore();
    load();
    for (const auto& [session, expected] : {std::pair{behind, 5u}, std::pair{empty, 8u}}) {
        auto controller = controllerOf(session.id);
        ASSERT_TRUE(controller) << session.id.rawValue();
        runBounded(io, controller->note("resumed"));
        const auto events = TranscriptReader(session.transcriptPath).read().events;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().seq, expected) << session.id.rawValue();
    }
    EXPECT_EQ(TranscriptReader(behind.transcriptPath).read().events.size(), 5u);
}

TEST_F(AppStoreSessionLoadTest, AChatWhoseTranscriptCannotBeAppendedGetsNoControllerButStaysListed) {
    Session missing = saveChat("missing", SessionStatus::awaitingInput);
    fs::remove(missing.transcriptPath);
    // A stored path outside the transcripts folder is never opened for writing.
    Session outside = saveChat("outside", SessionStatus::awaitingInput);
    const fs::path elsewhere = tmp.path / "elsewhere.jsonl";
    fs::copy_file(outside.transcriptPath, elsewhere);
    outside.transcriptPath = elsewhere.string();
    database->saveSession(outside);
    const Session fine = saveChat("fine", SessionStatus::awaitingInput, {"Done."});
    const auto before = fs::file_size(elsewhere);

    store = makeStore();
    load();
    const std::pair<const Session*, const char*> unopened[] = {
        {&missing, "Transcript missing or can\u2019t be reopened"},
        {&outside, "Transcript outside the transcripts folder"},
    };
    for (const auto& [s, why] : unopened) {
        SCOPED_TRACE(s->id.rawValue());
        EXPECT_FALSE(controllerOf(s->id));
        // Listed with its error, as the dashboard counts it, so that it can be put away.
        const auto row = rowOf(s->id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, SessionStatus::error);
        EXPECT_EQ(row->openFailure, why);
        EXPECT_TRUE(database->loadSession(s->id)) << "the record is kept";
    }
    EXPECT_EQ(rowOf(fine.id)->openFailure, std::nullopt);
    std::optional<std::string> said;
    onMain([&] { said = store->lastError(); });
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with("The chats ")) << *said;
    for (const char* title : {"\u201cmissing\u201d", "\u201coutside\u201d"})
        EXPECT_NE(said->find(title), std::string::npos) << *said;
    EXPECT_TRUE(said->ends_with(" can\u2019t be opened: their transcripts are missing or lie outside the "
                                "transcripts folder. They can still be archived or deleted."))
        << *said;
    EXPECT_EQ(fs::file_size(elsewhere), before);
    EXPECT_TRUE(controllerOf(fine.id));

    runBounded(io, store->chats().setSessionArchived(outside.id, true));
    EXPECT_TRUE(database->loadSession(outside.id)->archived);
    EXPECT_TRUE(rowOf(outside.id)->archived);
    EXPECT_TRUE(rowOf(outside.id)->openFailure) << "an archived row still says why it cannot be opened";
    runBounded(io, store->chats().deleteSession(missing.id));
    EXPECT_FALSE(database->loadSession(missing.id));
    EXPECT_FALSE(rowOf(missing.id));
}

TEST_F(AppStoreSessionLoadTest, ReopeningClearsEachChatsLeftoversAndTheLoadIsNoTimedInterval) {
    std::vector<fs::path> leftovers;
    for (const char* id : {"a", "b", "c"}) {
        const Session s = saveChat(id, SessionStatus::awaitingInput, {"Done."});
        leftovers.push_back(fs::path(s.transcriptPath).parent_path() / ".transcript.jsonl.Dead00");
        std::ofstream(leftovers.back()) << "x";
    }
    store = makeStore();
    CapturedLog log;
    load(true);

    for (const char* id : {"a", "b", "c"})
        EXPECT_TRUE(controllerOf(SessionID(id))) << id;
    for (const fs::path& leftover : leftovers)
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    // The start-up task times the whole hydration; the load inside it opens no interval.
    for (const LogRecord& record : log.records())
        EXPECT_EQ(record.message.find("Hydration"), std::string::npos) << record.message;
}

// Chats whose transcripts lie side by side in the transcripts folder itself. Reopening each one
// used to list that folder again, on the main thread: the window froze for a time that grew
// with the square of the number of chats (2,000 of them held the main loop for over 2 s here,
// in one stretch). The folder is listed once, off the main thread, and the main loop keeps
// running its timers; what it still does per chat is no file work, a small part of that.
TEST_F(AppStoreSessionLoadTest, ThousandsOfChatsLoadWithTheirFolderListedOnceAndTheMainLoopFree) {
    constexpr std::size_t chats = 2000;
    fs::create_directories(transcripts);
    for (std::size_t i = 0; i < chats; ++i) {
        Session s;
        s.id = SessionID("chat-" + std::to_string(i));
        s.projectID = project.id;
        s.title = s.id.rawValue();
        s.status = SessionStatus::finished;
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        s.transcriptPath = (transcripts / (s.id.rawValue() + ".jsonl")).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = project.rootPath;
        header.createdAt = s.createdAt;
        std::ofstream(s.transcriptPath) << header.encodedLine() << "\n";
        database->saveSession(s);
    }
    store = makeStore();
    runBounded(io, store->loadProjects());

    FolderOpenings openings(transcripts);
    MainLoopGaps gaps(io);
    runBounded(io, store->loadSessions(true));
    const auto longest = gaps.stop();
    const std::size_t listings = openings.stop();

    ASSERT_FALSE(openings.overflowed());
    EXPECT_EQ(listings, 1u);
    onMain([&] { EXPECT_EQ(store->controllers().size(), chats); });
    EXPECT_LT(longest, std::chrono::seconds(1));

    shutDownAllAtOnce();
}

TEST_F(AppStoreSessionLoadTest, ActivityIsCachedFromGoodReadsOnly) {
    const Session good = saveChat("good", SessionStatus::finished, {"One.", "Two."});
    // An unreadable transcript keeps the counts an earlier run cached.
    const Session unreadable = saveChat("unreadable", SessionStatus::finished, {"One."});
    ActivityCacheEntry earlier{.lastSeq = 2,
                               .revertEpoch = 0,
                               .messageCount = 9,
                               .activityByDay = {},
                               .tokenCount = 40,
                               .tokensByDay = {}};
    database->saveActivityCache(unreadable.id, earlier);
    std::ofstream(unreadable.transcriptPath, std::ios::trunc) << "not a transcript\n";

    store = makeStore();
    load();
    const auto cache = database->loadActivityCache();
    ASSERT_TRUE(cache.contains(good.id));
    EXPECT_EQ(cache.at(good.id).messageCount, 2);
    EXPECT_EQ(cache.at(good.id).lastSeq, good.lastSeq);
    ASSERT_TRUE(cache.contains(unreadable.id));
    EXPECT_EQ(cache.at(unreadable.id), earlier);
}

TEST_F(AppStoreSessionLoadTest, LaterEventsReachTheRowThroughThePipelineAndASecondLoadRebuildsNothing) {
    const Session chat = saveChat("chat", SessionStatus::awaitingInput, {"Done."});
    store = makeStore();
    // Two rows of one chat already listed: the first is the one replaced.
    SessionSummary stale(chat, 0, std::nullopt, std::nullopt);
    stale.title = "stale";
    onMain([&] { store->setSummaries({stale, stale}); });
    load();
    onMain([&] {
        ASSERT_EQ(store->summaries().size(), 2u);
        EXPECT_EQ(store->summaries()[0].title, chat.title);
        EXPECT_EQ(store->summaries()[1].title, "stale");
        EXPECT_EQ(store->observers().size(), 1u);
    });
    auto controller = controllerOf(chat.id);
    ASSERT_TRUE(controller);
    onMain([&] {
        EXPECT_FALSE(store->lastIngestedSeq().contains(chat.id)) << "the restored history is not replayed";
    });

    runBounded(io, controller->note("A later note"));
    ASSERT_TRUE(settle([&] {
        auto seq = store->lastIngestedSeq();
        return seq.contains(chat.id) && seq.at(chat.id) == chat.lastSeq + 1;
    }));

    runBounded(io, store->loadSessions(false));
    EXPECT_EQ(controllerOf(chat.id), controller) << "a chat with a controller is left as it is";
    onMain([&] { EXPECT_EQ(store->observers().size(), 1u); });
}

// Scratch chats belong to the built-in project, which is never stored: with every stored
// project archived, they still come back, and the other chats do not.
TEST_F(AppStoreSessionLoadTest, ScratchChatsLoadEvenWithoutAnActiveProject) {
    project.archivedAt = Date::fromUnixSeconds(1'750'000'000);
    database->saveProject(project);
    const Session archived = saveChat("archived", SessionStatus::awaitingInput);
    Session scratch = saveChat("scratch", SessionStatus::awaitingInput);
    scratch.projectID = ProjectID("morvane.ephemeral");
    database->saveSession(scratch);

    store = makeStore();
    load();
    EXPECT_TRUE(controllerOf(scratch.id));
    EXPECT_TRUE(rowOf(scratch.id));
    EXPECT_FALSE(controllerOf(archived.id));
    EXPECT_FALSE(rowOf(archived.id));
    onMain([&] { EXPECT_TRUE(store->ephemeralPersistedSessions().contains(scratch.id)); });
}

TEST_F(AppStoreSessionLoadTest, TheEvictionRankerAnswersNothingOnceTheStoreIsGone) {
    saveChat("idle", SessionStatus::awaitingInput);
    auto vms = std::make_shared<RankerKeepingManager>();
    store = makeStore(vms);
    load();
    ASSERT_TRUE(vms->vmEngine->ranker);
    const std::vector<std::string> names{MacVMManager::vmName(SessionID("idle")),
                                         "morvane-mac-unknown-canary"};
    EXPECT_EQ(runBounded(io, vms->vmEngine->ranker(names)), std::vector<std::string>{names[0]});
    TearDown();
    EXPECT_TRUE(runBounded(io, vms->vmEngine->ranker(names)).empty());
}

// Readers block on a FIFO until it is written, so how many are open at once shows how many
// reads the load keeps in flight. A look opens and closes each FIFO that has a reader, which
// ends that read; the worker then takes the next transcript, always one of a higher index. So a
// look runs from the highest index down: a reader it set free is never met again in the same
// look, and every reader one look counts was waiting at the same time as the others.
TEST(AppStorePrepareSessions, KeepsNoMoreReadsInFlightThanItsWidth) {
    TempDir tmp;
    std::vector<std::pair<SessionID, std::string>> pairs;
    for (int i = 0; i < 5; ++i) {
        const fs::path fifo = tmp.path / ("chat-" + std::to_string(i));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        pairs.emplace_back(SessionID("chat-" + std::to_string(i)), fifo.string());
    }
    auto readersOpen = [&] {
        std::size_t open = 0;
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
            const int fd = ::open(it->second.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ++open;
                ::close(fd);
            }
        }
        return open;
    };
    asio::thread_pool pool{8};
    asio::io_context io;
    auto future = asio::co_spawn(io, prepareSessions(pairs, date::locate_zone("UTC"), pool.get_executor(), 2),
                                 asio::use_future);
    std::thread loop([&] { io.run(); });
    std::size_t most = 0;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        most = std::max(most, readersOpen());
    const auto prepared = future.get();
    loop.join();
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 2u);
    EXPECT_EQ(prepared.size(), pairs.size());
    for (const auto& [id, p] : prepared)
        EXPECT_TRUE(p.readFailed) << id.rawValue();
}

} // namespace
} // namespace morvane
