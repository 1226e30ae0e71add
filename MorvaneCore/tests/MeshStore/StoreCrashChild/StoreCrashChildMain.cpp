// One computer's store as a process of its own, over the files a two-store test made (its
// SQLite file, transcripts, keychain file and settings file), started inside that computer's
// namespace by the test so that it links with the other computer over the test's network. The
// test ends it with SIGKILL once it has reached the point the test asked for.
//
// morvane-store-crash-child <folder> <label> [option]...
//   move <session> <device>   once the device can take transfers, move the chat there
//   hold <step> <ordinal>     hold that message of the move for good (see MoveLinkHooks)
//   hold-sent <step> <ordinal>  hand that message to the link and let its send never return
//   hold-reply <kind> <ordinal>  keep that reply of the receiver from the move for good
//   after-acks <count>        report the hold only once that many chunk acks came back
//   stall-state <state>       write that transfer state in a write transaction that is never
//                             committed, and stop there
//   stall-chunk <item> <index>  stop with half of that chunk of an arriving item in its file
//   daveva <escrow> <tick-ms>  run the Daveva service as the application does, escrowing
//                             project keys in that keychain file, snapshotting at that pause
//   report-copies <project-uuid>  say each new head of the project's Copies (with daveva)
//   home <folder>             run with that folder as HOME: the computer's own git identity,
//                             agents' transcripts and Control folder
//   control <socket>          once the store runs, connect to the test's Unix socket there and
//                             take its requests (see EngineControl.h)
//   stop-at <n>               stop for good at the n-th point (from 0) of this store's part in
//                             a move: each transfer state written, each message sent and reply
//                             taken, each arriving chunk half written
// Prints one line per event: "up <host>" once it runs, "held" at the hold or the stall,
// "moved" or "failed <message>" if the move ends, "copy <stream> <session|-> <manifest>"
// for each new head, and with stop-at "point <n> <what>" for each point passed.

#include <execinfo.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MeshStoreSupport/MoveLinkHooks.h"
#include "MeshStoreSupport/RemoteReadsTestAccess.h"
#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Session/ScriptedBackend.h"
#include "StoreCrashChild/EngineControl.h"

namespace morvane::testing {
namespace {

void say(const std::string& line) {
    static std::mutex one;
    std::lock_guard guard(one);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void stopHere() {
    // Nothing of this process runs on; the test's SIGKILL ends it.
    std::promise<void> never;
    never.get_future().wait();
    std::abort();
}

struct Plan {
    std::filesystem::path folder;
    std::string label;
    std::optional<std::pair<std::string, std::string>> move; // session, device
    std::optional<std::pair<std::string, int>> hold;
    bool holdOnceSent = false;
    std::optional<std::pair<std::string, int>> holdReply;
    int afterAcks = 0;
    std::optional<SessionTransferState> stallState;
    std::optional<std::pair<TransferItemKind, std::int64_t>> stallChunk;
    std::optional<std::pair<std::filesystem::path, std::chrono::milliseconds>> daveva; // escrow, tick
    std::optional<std::string> reportCopies;                                           // project UUID
    std::optional<int> stopAt;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> control;
};

Plan parse(int argc, char** argv) {
    if (argc < 3) throw std::invalid_argument("usage: <folder> <label> [option]...");
    Plan plan;
    plan.folder = argv[1];
    plan.label = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        const auto next = [&] {
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + option);
            return std::string(argv[++i]);
        };
        if (option == "move") {
            std::string session = next();
            plan.move = std::pair{std::move(session), next()};
        } else if (option == "hold") {
            std::string step = next();
            plan.hold = std::pair{std::move(step), std::stoi(next())};
        } else if (option == "hold-sent") {
            std::string step = next();
            plan.hold = std::pair{std::move(step), std::stoi(next())};
            plan.holdOnceSent = true;
        } else if (option == "stall-chunk") {
            const auto kind = enumFromRaw<TransferItemKind>(next());
            if (!kind) throw std::invalid_argument("no such transfer item");
            plan.stallChunk = std::pair{*kind, std::stoll(next())};
        } else if (option == "hold-reply") {
            std::string kind = next();
            plan.holdReply = std::pair{std::move(kind), std::stoi(next())};
        } else if (option == "daveva") {
            std::filesystem::path escrow = next();
            plan.daveva = std::pair{std::move(escrow), std::chrono::milliseconds(std::stoi(next()))};
        } else if (option == "report-copies") {
            plan.reportCopies = next();
        } else if (option == "home") {
            plan.home = next();
        } else if (option == "control") {
            plan.control = next();
        } else if (option == "after-acks") {
            plan.afterAcks = std::stoi(next());
        } else if (option == "stop-at") {
            plan.stopAt = std::stoi(next());
            if (*plan.stopAt < 0) throw std::invalid_argument("stop-at needs a point from 0");
        } else if (option == "stall-state") {
            plan.stallState = enumFromRaw<SessionTransferState>(next());
            if (!plan.stallState) throw std::invalid_argument("no such transfer state");
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (plan.reportCopies && !plan.daveva) throw std::invalid_argument("report-copies needs daveva");
    return plan;
}

// The store's metadata, whose write of one transfer state starts and never ends: the row is
// changed inside a write transaction on the same file that is left open when the process dies.
class StallingMetadataStore final : public transfer_rig::ForwardingMetadataStore {
public:
    StallingMetadataStore(std::shared_ptr<SessionMetadataStore> inner, std::filesystem::path file,
                          SessionTransferState stalled)
        : ForwardingMetadataStore(std::move(inner)), file_(std::move(file)), stalled_(stalled) {}

    void updateTransferState(const std::string& id, SessionTransferState state, Date at) override {
        if (state != stalled_) {
            inner_->updateTransferState(id, state, at);
            return;
        }
        stall({}, id, state);
    }

    // The tombstone is written inside the same transaction, which is left open just the same.
    void tombstoneTransferredSession(const SessionID& session, const std::string& to, const std::string& id,
                                     Date at) override {
        if (stalled_ != SessionTransferState::tombstoned) {
            inner_->tombstoneTransferredSession(session, to, id, at);
            return;
        }
        stall(session, id, stalled_);
    }

private:
    [[noreturn]] void stall(const std::optional<SessionID>& tombstoned, const std::string& id,
                            SessionTransferState state) {
        sqlite3* db = nullptr;
        if (sqlite3_open(file_.c_str(), &db) != SQLITE_OK) throw StoreError("could not open the database");
        sqlite3_busy_timeout(db, 20000);
        const auto run = [db](const char* sql, const std::vector<std::string>& values) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
            for (std::size_t i = 0; i < values.size(); ++i)
                if (sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1,
                                      SQLITE_TRANSIENT) != SQLITE_OK)
                    return false;
            return sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
        };
        bool changed = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (changed && tombstoned)
            changed = run("UPDATE session SET archived = 1 WHERE id = ?", {tombstoned->rawValue()});
        changed = changed && run("UPDATE session_transfer SET state = ? WHERE transfer_id = ?",
                                 {std::string(rawValue(state)), id});
        say(changed ? "held" : std::string("stall failed: ") + sqlite3_errmsg(db));
        stopHere();
    }

    std::filesystem::path file_;
    SessionTransferState stalled_;
};

// The points of this store's part in a move, counted from 0 in the order the store reaches
// them; the one asked for stops the thread that reached it for good, before anything after it.
class MovePoints {
public:
    explicit MovePoints(int stopAt) : stopAt_(stopAt) {}

    void pass(const std::string& what) {
        const int reached = next_++;
        say("point " + std::to_string(reached) + " " + what);
        if (reached != stopAt_) return;
        say("held");
        stopHere();
    }

private:
    const int stopAt_;
    std::atomic<int> next_{0};
};

// The store's metadata, each transfer state a point once it has landed.
class PointingMetadataStore final : public transfer_rig::ForwardingMetadataStore {
public:
    PointingMetadataStore(std::shared_ptr<SessionMetadataStore> inner, std::shared_ptr<MovePoints> points)
        : ForwardingMetadataStore(std::move(inner)), points_(std::move(points)) {}

    void beginTransfer(const SessionTransferLock& lock) override {
        inner_->beginTransfer(lock);
        points_->pass("wrote " + std::string(rawValue(lock.state)));
    }
    void updateTransferState(const std::string& id, SessionTransferState state, Date at) override {
        inner_->updateTransferState(id, state, at);
        points_->pass("wrote " + std::string(rawValue(state)));
    }
    void tombstoneTransferredSession(const SessionID& session, const std::string& to, const std::string& id,
                                     Date at) override {
        inner_->tombstoneTransferredSession(session, to, id, at);
        points_->pass("wrote tombstoned");
    }
    // Also before: the commit has arrived and the chat is not this store's yet.
    void activateTransferredSession(const Session& session, const std::string& id) override {
        points_->pass("activating");
        inner_->activateTransferredSession(session, id);
        points_->pass("wrote activated");
    }
    void clearTransfer(const std::string& id) override {
        inner_->clearTransfer(id);
        points_->pass("cleared");
    }

private:
    std::shared_ptr<MovePoints> points_;
};

boost::asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Says each new head of the project's Copies, for as long as the process runs: the test knows
// from them which Copies another computer has to hold before this one may go.
boost::asio::awaitable<void> reportCopies(std::weak_ptr<AppStore> weak, std::string projectUUID) {
    std::map<std::pair<DavevaStreamKind, std::string>, std::string> said;
    for (;;) {
        std::shared_ptr<DavevaService> service;
        if (const auto store = weak.lock()) service = store->davevaService();
        if (!service) co_return;
        for (const DavevaHead& head : co_await service->headsSnapshot(projectUUID)) {
            const std::string session = head.key.sessionID.value_or("-");
            std::string& manifest = said[{head.key.stream, session}];
            if (manifest == head.manifestID) continue;
            manifest = head.manifestID;
            say("copy " + std::string(rawValue(head.key.stream)) + " " + session + " " + manifest);
        }
        co_await pause(std::chrono::milliseconds(50));
    }
}

// Says "held" once the move waits at its hold, with `afterAcks` chunk acks back. A plain coroutine:
// g++ 12 destroys the captures of a lambda coroutine given to co_spawn twice, and this process
// goes on serving its control channel after the hold.
boost::asio::awaitable<void> reportHold(std::shared_ptr<MoveLinkHooks> hooks, int afterAcks) {
    for (;;) {
        const bool reached = hooks->reached || hooks->replyReached;
        if (reached && hooks->repliesSeen("ack") >= afterAcks) break;
        co_await pause(std::chrono::milliseconds(10));
    }
    say("held");
}

boost::asio::awaitable<void> runChild(std::shared_ptr<AppStore> store, Plan plan,
                                      std::shared_ptr<MoveLinkHooks> hooks,
                                      std::shared_ptr<MovePoints> points,
                                      std::shared_ptr<EngineAgents> agents,
                                      boost::asio::io_context* context) {
    // As the application starts: with Daveva, the lock manager's hooks before the projects load
    // and the snapshot producer as the step that starts remote access.
    if (plan.daveva) co_await store->fileLocks().activateConflictArbitration();
    co_await store->loadProjects();
    co_await store->loadSessions(false);
    if (plan.daveva)
        co_await store->resumeRemoteAccess();
    else
        co_await store->remoteAccess().startSyncServer();
    if (plan.reportCopies)
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              reportCopies(store, *plan.reportCopies), boost::asio::detached);
    AppStoreTransfersTestAccess::shortenWaits(*store);
    AppStoreTransfersTestAccess::hook(*store, hooks);
    if (points)
        AppStoreTransfersTestAccess::splitChunkWrites(
            *store, [points](TransferItemKind kind, std::int64_t index) {
                points->pass("half of " + std::string(rawValue(kind)) + " chunk " + std::to_string(index));
            });
    if (plan.stallChunk)
        AppStoreTransfersTestAccess::splitChunkWrites(
            *store, [stalled = *plan.stallChunk](TransferItemKind kind, std::int64_t index) {
                if (kind != stalled.first || index != stalled.second) return;
                say("held");
                stopHere();
            });
    say("up " + store->remoteAccess().syncHostID().value_or(std::string()));
    if (plan.control) serveEngineControl(*context, store, agents, *plan.control);
    if (!plan.move) co_return;
    const std::string device = plan.move->second;
    // The link comes up on its own once both stores run.
    while (!co_await AppStoreTransfersTestAccess::canTransfer(store->weak_from_this(), device))
        co_await pause(std::chrono::milliseconds(20));
    // The hold is reported from here, while the move waits at it.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reportHold(hooks, plan.afterAcks),
                          boost::asio::detached);
    std::string outcome = "moved";
    try {
        co_await store->transfers().moveSession(SessionID(plan.move->first), device);
    } catch (...) {
        outcome = "failed " + Transfers::transferErrorMessage(std::current_exception(), "the other computer");
    }
    say(outcome);
}

int childMain(int argc, char** argv) {
    const Plan plan = parse(argc, argv);
    // Before anything reads it: git, the agents and the Control folder all go by HOME.
    if (plan.home) ::setenv("HOME", plan.home->c_str(), 1);
    std::filesystem::create_directories(plan.folder / "sessions");
    boost::asio::io_context context;
    boost::asio::thread_pool blocking(2);
    JSONFileSettingsStore settings(plan.folder / "settings.json");
    std::shared_ptr<SessionMetadataStore> database =
        SQLiteMetadataStore::open(plan.folder / "metadata.sqlite");
    if (plan.stallState)
        database = std::make_shared<StallingMetadataStore>(database, plan.folder / "metadata.sqlite",
                                                           *plan.stallState);
    std::shared_ptr<MovePoints> points;
    if (plan.stopAt) {
        points = std::make_shared<MovePoints>(*plan.stopAt);
        database = std::make_shared<PointingMetadataStore>(database, points);
    }

    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.transcriptsDir = plan.folder / "sessions";
    arguments.now = [] { return Date::now(); };
    arguments.engineExecutor = context.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    arguments.blockingWidth = 2;
    arguments.secrets = std::make_shared<FileKeychain>(plan.folder / "keychain");
    auto agents = std::make_shared<EngineAgents>();
    arguments.backendFactory = [agents](const Session& session) { return agents->make(session.id); };
    arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    AppStore::LazyBuilders lazy;
    lazy.localDeviceFingerprint = [label = plan.label] { return label; };
    if (plan.daveva) {
        lazy.davevaService = [executor = blocking.get_executor(), root = plan.folder / "daveva",
                              escrow = std::make_shared<FileKeychain>(plan.daveva->first)] {
            DavevaService::Configuration configuration;
            configuration.root = root;
            configuration.blocking = executor;
            configuration.escrow = DavevaKeyEscrow::escrowInto(escrow);
            configuration.recover = DavevaKeyEscrow::recoverFrom(escrow);
            configuration.probe = davevaRepoProbe();
            configuration.now = [] { return Date::now(); };
            return std::make_shared<DavevaService>(std::move(configuration));
        };
    }
    auto hooks = std::make_shared<MoveLinkHooks>();
    if (plan.hold) hooks->hold(plan.hold->first, plan.hold->second, true, plan.holdOnceSent);
    if (plan.holdReply)
        hooks->holdReply(plan.holdReply->first, plan.holdReply->second, MoveLinkHooks::ReplyHold::park);
    if (points) hooks->onPoint = [points](const std::string& what) { points->pass(what); };

    // The store is made and run on its main thread, the one that runs the loop.
    std::shared_ptr<AppStore> store;
    boost::asio::post(context, [&] {
        store = AppStore::create(makeIOContextMainExecutor(context), settings, std::move(arguments),
                                 std::move(lazy));
        store->remoteAccess().stateForTesting().setSyncHostName(plan.label);
        if (plan.daveva) AppStoreRemoteReadsTestAccess::setDavevaTickInterval(*store, plan.daveva->second);
        boost::asio::co_spawn(context, runChild(store, plan, hooks, points, agents, &context),
                              [](std::exception_ptr error) {
                                  if (!error) return;
                                  try {
                                      std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                      say(std::string("error ") + e.what());
                                  }
                              });
    });
    // Runs until the test kills it.
    auto work = boost::asio::make_work_guard(context);
    context.run();
    return 0;
}

} // namespace
} // namespace morvane::testing

// A crash of the store says where it happened on the log before the process ends, so that the
// test that saw its engine end can tell why.
extern "C" void morvaneStoreChildCrashed(int signal) {
    static const char said[] = "crashed; the stack:\n";
    (void)!::write(2, said, sizeof said - 1);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int main(int argc, char** argv) {
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        std::signal(signal, morvaneStoreChildCrashed);
    try {
        return morvane::testing::childMain(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvane-store-crash-child: %s\n", error.what());
        return 2;
    }
}
