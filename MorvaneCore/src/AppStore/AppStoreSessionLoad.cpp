// The start-up load of the stored chats: rows first, then the transcripts read off the main
// thread, then one rebuilt controller with its event pipeline per chat this computer runs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

bool isInterruptedByQuit(SessionStatus status) {
    return status == SessionStatus::idle || status == SessionStatus::provisioning ||
           status == SessionStatus::running || status == SessionStatus::awaitingApproval;
}

// A chat the quit cut off comes back waiting for the user, its last turn to be classified from
// its reply if it has one. Its summary was written while it worked ("wait for the run to finish"):
// it is written again when the chat is opened. False for a chat that was not cut off.
bool restoreAfterQuit(Session& session) {
    if (!isInterruptedByQuit(session.status)) return false;
    session.status = SessionStatus::awaitingInput;
    session.lastTurnDisposition.reset();
    session.summary.reset();
    return true;
}

// Blocking. The writer of a stored transcript, null where it could not be opened, and then with
// the reason the chat's row gives.
std::shared_ptr<TranscriptWriter> reopenedTranscript(TranscriptWriter::AppendingTo transcript,
                                                     std::string& failure) {
    try {
        return std::make_shared<TranscriptWriter>(std::move(transcript));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not reopen a chat's transcript for appending");
        failure = "Transcript missing or can\u2019t be reopened";
        return nullptr;
    }
}

// The end of a turn that the application's own death cut off (its run never finished, so the
// transcript stops at the user's prompt or somewhere in the answer): the run finished as
// interrupted and a note that says why, not yet numbered. Nothing when the last turn ended or
// there is no turn.
std::vector<AgentEvent> closingOfCutOffTurn(const Session& session, const std::vector<AgentEvent>& events,
                                            Date at) {
    const auto lastPrompt = std::find_if(events.rbegin(), events.rend(), [](const AgentEvent& e) {
        const TextChunk* text = e.kind.payloadIf<kind::UserText>();
        return text && !text->parentToolCallID;
    });
    if (lastPrompt == events.rend()) return {};
    const bool finished = std::any_of(events.rbegin(), lastPrompt,
                                      [](const AgentEvent& e) { return e.kind.is<kind::RunFinished>(); });
    if (finished) return {};
    const auto event = [&](AgentEvent::Kind kind) {
        return AgentEvent{.sessionID = session.id,
                          .seq = 0,
                          .at = at,
                          .backend = session.backend,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    };
    NoteEvent note;
    note.text = std::string(cutOffTurnNote);
    return {event(kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::interrupted,
                                                .finalText = std::nullopt,
                                                .totalUsage = std::nullopt,
                                                .durationMs = std::nullopt,
                                                .waitingOnBackground = false}}),
            event(kind::Note{std::move(note)})};
}

// Whether the transcript's last event is the user's prompt: its run never said a word.
bool endsAtAPrompt(const std::vector<AgentEvent>& events) {
    if (events.empty()) return false;
    const TextChunk* text = events.back().kind.payloadIf<kind::UserText>();
    return text && !text->parentToolCallID;
}

// One stored chat of a start-up load: read, counted and reopened by a worker, then given its
// controller on the main thread.
struct LoadedChat {
    // Set for a chat whose run was under way when the application last ended.
    bool runWasUnderWay = false;
    PreparedSession prepared;
    // Set once the load closed the turn the application's death cut off, which moved the count.
    bool closedCutOffTurn = false;
    // The prepared events, each in the holder the controller keeps it in: made by the worker,
    // whose allocations the main thread would otherwise make while the other workers read.
    std::vector<SharedAgentEvent> history;
    std::shared_ptr<TranscriptWriter> writer;
    std::string failure;
    bool hasProject = false;
    bool classified = false;
    std::shared_ptr<SessionController> controller;
};

// The chats of one load, by the folder their transcripts lie in. Each worker takes the next
// folder until none is left, so no more reads are in flight than there are workers and each
// folder is listed once; each chat read goes at once to the main thread, which builds its
// controller while the workers read on. A worker touches only the chats it took, and only until
// it hands them over; `built` is the main thread's.
struct ChatLoadRun {
    std::vector<Session> sessions;
    std::vector<LoadedChat> chats;
    std::vector<std::vector<std::size_t>> folders;
    std::filesystem::path transcriptsDir;
    const date::time_zone* calendar = nullptr;
    std::function<Date()> now;
    asio::any_io_executor main;
    std::function<void(ChatLoadRun&, std::size_t)> build;
    std::atomic<std::size_t> next{0};
    // The chats read and not yet taken by the main thread. Only the hand-over that finds it
    // empty wakes the main thread: the others join the batch it is about to take, where a wake
    // for each chat cost the workers as much as reopening its transcript.
    std::mutex handedLock;
    std::vector<std::size_t> handed;
    std::size_t built = 0;
    OneShotEvent done;
};

void buildHanded(const std::shared_ptr<ChatLoadRun>& run) {
    std::vector<std::size_t> batch;
    {
        std::lock_guard lock(run->handedLock);
        batch.swap(run->handed);
    }
    for (const std::size_t index : batch) {
        run->build(*run, index);
        if (++run->built == run->chats.size()) run->done.set();
    }
}

// Blocking.
void handOver(const std::shared_ptr<ChatLoadRun>& run, std::size_t index) {
    bool wake = false;
    {
        std::lock_guard lock(run->handedLock);
        wake = run->handed.empty();
        run->handed.push_back(index);
    }
    if (wake) asio::post(run->main, [run] { buildHanded(run); });
}

// Blocking. Ends in the transcript, and in the history the controller gets, the turn the
// application's death cut off; the chat's count of events follows.
void closeCutOffTurn(Session& session, LoadedChat& chat, Date at) {
    for (const AgentEvent& closing : closingOfCutOffTurn(session, chat.prepared.events, at)) {
        try {
            chat.prepared.events.push_back(chat.writer->append(closing));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not close the turn a chat's last run left open");
            return;
        }
        session.lastSeq = chat.writer->lastSeq();
        chat.closedCutOffTurn = true;
    }
}

// Blocking. `root` is the transcripts folder resolved, none when it could not be.
void loadFolder(const std::shared_ptr<ChatLoadRun>& run, const std::optional<std::filesystem::path>& root,
                const std::vector<std::size_t>& indexes) {
    std::vector<std::filesystem::path> inside;
    for (const std::size_t i : indexes) {
        const Session& session = run->sessions[i];
        LoadedChat& chat = run->chats[i];
        chat.prepared = prepareSession(session.id, session.transcriptPath, run->calendar);
        // A stored path is data: a controller appends only to a transcript of this store's own.
        if (root && isStrictlyInsideResolved(*root, session.transcriptPath)) {
            inside.emplace_back(session.transcriptPath);
            continue;
        }
        logError(LogCategory::store,
                 "A stored chat's transcript lies outside the transcripts folder; it is not reopened");
        chat.failure = "Transcript outside the transcripts folder";
    }
    removeTranscriptRewriteLeftovers(inside);
    for (const std::size_t i : indexes) {
        const Session& session = run->sessions[i];
        LoadedChat& chat = run->chats[i];
        if (chat.failure.empty()) {
            const std::uint64_t lastSeq =
                chat.prepared.events.empty() ? session.lastSeq : chat.prepared.events.back().seq;
            chat.writer = reopenedTranscript({session.transcriptPath, lastSeq, true}, chat.failure);
            // A kill that came before the chat's running status was stored left its prompt the
            // transcript's last event, whatever the status says.
            if (chat.writer && (chat.runWasUnderWay || endsAtAPrompt(chat.prepared.events)))
                closeCutOffTurn(run->sessions[i], chat, run->now());
        }
        chat.history = shareEvents(std::move(chat.prepared.events));
        handOver(run, i);
    }
}

// Holds the store until the totals are published, as a visit's refresh of them does.
asio::awaitable<void> publishStartupTotals(std::shared_ptr<AppStore> store,
                                           std::optional<std::vector<Session>> storedChats) {
    co_await store->dashboards().releaseStartupTotals(std::move(storedChats));
}

asio::awaitable<void> chatLoadWorker(std::shared_ptr<ChatLoadRun> run) {
    // Resolved once for all the chats this worker takes, not once per chat.
    std::error_code ec;
    std::optional<std::filesystem::path> root = std::filesystem::weakly_canonical(run->transcriptsDir, ec);
    if (ec) root.reset();
    for (std::size_t f = run->next++; f < run->folders.size(); f = run->next++)
        loadFolder(run, root, run->folders[f]);
    co_return;
}

} // namespace

Project AppStore::ephemeralProject() const {
    return morvane::ephemeralProject(*this);
}

std::optional<Project> AppStore::resolvedProject(const ProjectID& id) const {
    return morvane::resolvedProject(*this, id);
}

std::optional<MovedDestination> AppStore::movedDestination(const Session& session) const {
    return morvane::movedDestination(remoteAccess_->pairedDevices(), session);
}

struct AppStoreSessionLoadBodies {
    static asio::awaitable<std::vector<std::string>>
    rank(std::weak_ptr<AppStore> weak, asio::any_io_executor main, std::vector<std::string> names) {
        co_return co_await runOn(main, rankOnMain(std::move(weak), std::move(names)));
    }
    static asio::awaitable<std::vector<std::string>> rankOnMain(std::weak_ptr<AppStore> weak,
                                                                std::vector<std::string> names) {
        auto store = weak.lock();
        if (!store) co_return std::vector<std::string>{};
        co_return Guests::rankEvictableVMs(names, store->summaries());
    }
};

asio::awaitable<void> AppStore::loadSessions(bool deferringStartupMaintenance) {
    // The start-up task times the whole hydration, of which this is one step.
    runners_->loadSpanfieldMirrors();
    co_await runners_->rehydratePendingSpanfield();

    std::set<ProjectID> activeProjects;
    for (const auto& project : projects())
        activeProjects.insert(project.id);

    std::vector<Session> stored;
    bool storedReadFailed = false;
    try {
        auto db = database();
        auto readAll = [db] { return db->loadAllSessions(); };
        stored = co_await app_store_work::onBlocking(blockingExecutor_, std::move(readAll));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read the stored chats at start-up");
        storedReadFailed = true;
    }
    if (deferringStartupMaintenance && dashboards().totalsHeldForStartupLoad()) {
        // The home page's totals count the same chats: they need not wait for the load, and a
        // second read of them would wait for this one in the database's queue.
        // Counted as the load brings them back: nothing runs before a chat is sent to again.
        std::optional<std::vector<Session>> read;
        if (!storedReadFailed) {
            read = stored;
            for (Session& session : *read)
                restoreAfterQuit(session);
        }
        asio::co_spawn(mainAsio_, publishStartupTotals(shared_from_this(), std::move(read)),
                       [](std::exception_ptr error) {
                           if (error)
                               logDroppedError(LogCategory::store, "The start-up totals failed", error);
                       });
    }

    std::vector<Session> load;
    std::vector<Session> moved;
    std::set<SessionID> interrupted;
    for (const auto& session : stored) {
        if (controllers().contains(session.id)) continue;
        // Saved scratch chats belong to the built-in project, which is never stored: they load
        // whether or not any stored project is active.
        const bool scratch = session.projectID.rawValue() == AppStore::ephemeralProjectID;
        if (!scratch && (activeProjects.empty() || !activeProjects.contains(session.projectID))) continue;
        if (session.movedToDeviceID) {
            moved.push_back(session);
            continue;
        }
        Session restored = session;
        if (restoreAfterQuit(restored)) interrupted.insert(restored.id);
        load.push_back(std::move(restored));
    }

    std::vector<SessionSummary> rows;
    rows.reserve(load.size() + moved.size());
    for (const auto& session : load)
        rows.emplace_back(session, 0, std::nullopt, std::nullopt);
    for (const auto& session : moved)
        rows.emplace_back(session, 0, std::nullopt, movedDestination(session));
    upsertSummaries(std::move(rows));

    // Reading, counting and reopening each transcript touches its file and lists its folder:
    // with thousands of chats that is seconds of work, kept off the main thread.
    auto run = std::make_shared<ChatLoadRun>();
    run->chats.resize(load.size());
    run->sessions = std::move(load);
    {
        // By the text of each folder: the stored paths are the store's own, and listing one
        // folder twice would only cost a second look.
        std::unordered_map<std::string_view, std::size_t> folderIndex;
        folderIndex.reserve(run->sessions.size());
        for (std::size_t i = 0; i < run->sessions.size(); ++i) {
            const std::string_view path = run->sessions[i].transcriptPath;
            const std::size_t slash = path.rfind('/');
            const std::string_view folder =
                slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            const auto [at, added] = folderIndex.try_emplace(folder, run->folders.size());
            if (added) run->folders.emplace_back();
            run->folders[at->second].push_back(i);
        }
    }
    run->transcriptsDir = transcriptsDir();
    run->calendar = calendar();
    run->now = now() ? now() : [] { return Date::now(); };
    for (std::size_t i = 0; i < run->sessions.size(); ++i)
        run->chats[i].runWasUnderWay = interrupted.contains(run->sessions[i].id);
    run->main = mainAsio_;
    run->build = [weak = weak_from_this()](ChatLoadRun& run, std::size_t index) {
        auto store = weak.lock();
        if (!store) return;
        Session& session = run.sessions[index];
        LoadedChat& chat = run.chats[index];
        auto project = store->resolvedProject(session.projectID);
        if (!project) return;
        chat.hasProject = true;
        if (session.status == SessionStatus::awaitingInput && !session.lastTurnDisposition &&
            chat.prepared.lastReply) {
            session.lastTurnDisposition = HeuristicTurnClassifier::classify(*chat.prepared.lastReply);
            chat.classified = true;
        }
        // The history moves into the controller: the load never holds two copies of it.
        chat.controller =
            store->reconstructController(session, *project, std::move(chat.history), std::move(chat.writer));
    };
    if (!run->sessions.empty()) {
        const std::size_t workers = std::clamp<std::size_t>(blockingWidth_, 1, run->folders.size());
        for (std::size_t w = 0; w < workers; ++w)
            asio::co_spawn(blockingExecutor_, chatLoadWorker(run), asio::detached);
        // Throws when cancelled; the workers and the chats handed over hold the run meanwhile.
        co_await run->done.wait();
    }

    // The sessions stay in the run, which outlives these.
    struct Rebuilt {
        const Session& session;
        std::shared_ptr<SessionController> controller;
        const PreparedSession* prepared;
    };
    std::vector<Rebuilt> rebuilt;
    std::vector<Session> toSave;
    std::map<SessionID, std::string> failed;
    for (std::size_t index = 0; index < run->sessions.size(); ++index) {
        const Session& session = run->sessions[index];
        LoadedChat& chat = run->chats[index];
        if (!chat.hasProject) continue;
        if (!chat.controller) {
            failed.emplace(session.id, chat.failure);
            continue;
        }
        if (chat.classified || chat.closedCutOffTurn || interrupted.contains(session.id))
            toSave.push_back(session);
        rebuilt.push_back({session, std::move(chat.controller), &chat.prepared});
    }

    // Each list changes once for the whole load, not once per chat: its observers hear one
    // change, and the store holds every controller before any of them is observed.
    if (!rebuilt.empty()) {
        modifyControllers([&](auto& controllers) {
            for (const auto& entry : rebuilt)
                controllers[entry.session.id] = entry.controller;
        });
        modifyNamedSessions([&](auto& named) {
            for (const auto& entry : rebuilt)
                named.insert(entry.session.id);
        });
    }
    if (std::any_of(rebuilt.begin(), rebuilt.end(), [](const Rebuilt& entry) {
            return entry.session.projectID.rawValue() == AppStore::ephemeralProjectID;
        }))
        modifyEphemeralPersistedSessions([&](auto& ids) {
            for (const auto& entry : rebuilt)
                if (entry.session.projectID.rawValue() == AppStore::ephemeralProjectID)
                    ids.insert(entry.session.id);
        });
    for (auto& entry : rebuilt)
        observe(entry.controller, entry.session.id);

    std::vector<SessionSummary> savedRows;
    for (const auto& session : toSave)
        savedRows.emplace_back(session, 0, std::nullopt, std::nullopt);
    upsertSummaries(std::move(savedRows));

    if (!failed.empty()) {
        // The record stays, and so does its row: the dashboard counts the chat, and the user can
        // still archive or delete what cannot be opened here.
        std::string titles;
        modifySummaries([&](auto& rows) {
            for (SessionSummary& row : rows) {
                const auto failure = failed.find(row.id);
                if (failure == failed.end() || row.hostID) continue;
                row.status = SessionStatus::error;
                row.openFailure = failure->second;
                if (!titles.empty()) titles += ", ";
                titles += "\u201c" + row.title + "\u201d";
            }
        });
        setLastError(failed.size() == 1
                         ? "The chat " + titles +
                               " can\u2019t be opened: its transcript is missing or "
                               "lies outside the transcripts folder. It can still be archived or deleted."
                         : "The chats " + titles +
                               " can\u2019t be opened: their transcripts are missing or "
                               "lie outside the transcripts folder. They can still be archived or deleted.");
    }

    auto db = database();
    for (const auto& session : toSave) {
        try {
            auto save = [db, session] { db->saveSession(session); };
            co_await app_store_work::onBlocking(blockingExecutor_, std::move(save));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not save a restored chat's status");
        }
    }
    // One write for all of them: saved one by one, a thousand chats would cost a thousand
    // transactions and as many hops off the main thread and back before the load ends.
    std::vector<std::pair<SessionID, ActivityCacheEntry>> activities;
    activities.reserve(rebuilt.size());
    for (const auto& entry : rebuilt) {
        // A transcript that could not be read leaves the cached counts of an earlier run alone.
        if (!entry.prepared || entry.prepared->readFailed) continue;
        activities.emplace_back(entry.session.id, ActivityCacheEntry{
                                                      .lastSeq = entry.session.lastSeq,
                                                      .revertEpoch = entry.session.revertEpoch,
                                                      .messageCount = entry.prepared->messageCount,
                                                      .activityByDay = entry.prepared->activityByDay,
                                                      .tokenCount = entry.prepared->tokenCount,
                                                      .tokensByDay = entry.prepared->tokensByDay,
                                                  });
    }
    if (!activities.empty()) {
        try {
            auto save = [db, activities = std::move(activities)] { db->saveActivityCaches(activities); };
            co_await app_store_work::onBlocking(blockingExecutor_, std::move(save));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not save the restored chats' activity counts");
        }
    }

    if (auto manager = macVMManager()) {
        std::weak_ptr<AppStore> weak = weak_from_this();
        asio::any_io_executor main = mainAsio_;
        EvictionRanker ranker = [weak, main](std::vector<std::string> names) {
            return AppStoreSessionLoadBodies::rank(weak, main, std::move(names));
        };
        if (auto engine = manager->engine()) co_await engine->setEvictionRanker(std::move(ranker));
    }
    if (deferringStartupMaintenance) {
        beginStartupLockReconciliation();
        co_return;
    }
    std::set<SessionID> present = storedAfterWorkerSweep(stored);
    co_await sweepOrphanedOrchestraWorkers(stored);
    // Without the stored chats every sandbox would look abandoned.
    if (!storedReadFailed) co_await reconcileSessionEnvironments(std::move(present));
    co_await fileLocks().reconstructLocks();
    co_await reconcileSkerrowTrunks();
    backfillSessionKeywords();
}

} // namespace morvane
