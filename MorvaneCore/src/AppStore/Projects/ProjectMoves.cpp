// The registry's side of a project folder's move or conversion: the move job itself, where its
// progress lives, how a phase is reported, how a cancel request is recorded and passed on, and
// the heartbeat that keeps the bar moving through the copy, the one phase that reports no
// progress of its own.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/ProjectRelocator.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "ProjectRootPaths.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

namespace fs = std::filesystem;

// Once a cancel is requested, reportMove shows this text in place of whatever phase the job
// reports.
constexpr std::string_view cancelingPhase = "Canceling\u2026";
constexpr std::string_view moveICloudPhase = "Downloading from the cloud drive\u2026";
constexpr std::string_view moveCanceled = "Move canceled \u2014 the original is unchanged.";
constexpr std::string_view moveFailedUntouched = "Move failed; the original was left untouched. ";
// The share of the bar that belongs to the copy. It begins where the download ends, since 0.1 +
// 0.35 * 1 = 0.45, and the next phase reports 0.75, just past its top, so the bar does not jump
// back between phases.
constexpr std::pair<double, double> copyBand{0.45, 0.72};
// One and a half seconds between two looks at the destination. The walk that measures it comes on
// top of this.
constexpr std::uint64_t heartbeatNanos = 1'500'000'000;
// Each growth of the destination closes this share of the bar's distance to the band's top.
constexpr double heartbeatStep = 0.2;

// A fraction as the whole percentage the logs show, truncated. A fraction no report should
// carry (not a number, out of all range) reads 0 rather than being converted unchecked.
long long wholePercent(double fraction) {
    // Truncation works on the binary value, so 0.504 gives 50, and 0.29 gives 28 because 0.29 *
    // 100 comes out just under 29.
    const double percent = std::trunc(fraction * 100);
    if (!std::isfinite(percent) || std::fabs(percent) > 1e15) return 0;
    return static_cast<long long>(percent);
}

// A size the way file managers show one: decimal units, whole kilobytes, a tenth of a
// megabyte, a hundredth of anything larger.
std::string fileStyleByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const double size = static_cast<double>(bytes);
    // The limits sit where rounding would reach 1000 of a unit. 999,499 bytes read "999 KB", while
    // 999,500 would round to "1000 KB" and so become "1.0 MB". The megabyte and gigabyte limits
    // follow the same rule at their own precision: 999,950,000 bytes read "1.00 GB".
    if (size < 999'500) return fmt::format("{:.0f} KB", size / 1e3);
    if (size < 999'950'000) return fmt::format("{:.1f} MB", size / 1e6);
    if (size < 999'995'000'000) return fmt::format("{:.2f} GB", size / 1e9);
    return fmt::format("{:.2f} TB", size / 1e12);
}

// Awaits nothing itself. It is a coroutine so that the heartbeat can spawn it on the blocking
// executor, and it takes the path by value so that its frame owns the string there.
asio::awaitable<std::int64_t> measureDestination(std::string dest) {
    co_return ProjectRelocator::directoryAllocatedSize(dest);
}

std::string quotedName(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// A folder path as the user typed or chose it, without the trailing separators that would make
// two spellings of one destination differ.
std::string withoutTrailingSlash(std::string path) {
    // The size check keeps the root folder: "/b//" becomes "/b", but "/" stays "/". An empty path
    // is returned as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

struct CopyOutcome {
    std::exception_ptr failure;
    // Whether the destination is the copy's own: a copy refused before it made the folder (one
    // that appeared at the destination meanwhile, say) leaves it to whoever made it.
    bool madeDestination = false;
};

// Hands a failure back as a value instead of throwing, together with the answer to whether the
// destination may be deleted. runMove removes the destination only when madeDestination is set, so
// a wrong true here would delete a folder that belongs to someone else.
CopyOutcome copyProjectTree(const ProjectRelocator& relocator, const std::string& from,
                            const std::string& to) {
    try {
        relocator.copyTree(from, to);
        // The null failure marks success. The flag stays false here, and the caller reads it only
        // after a failure.
        return {};
    } catch (const fs::filesystem_error& error) {
        // The refusals before the folder is made name the two roots; every later failure names
        // an item inside them.
        const bool refused = error.path1() == fs::path(from) && error.path2() == fs::path(to);
        return {std::current_exception(), !refused};
    } catch (...) {
        // An exception that carries no paths is counted as a failure after the folder was made, so
        // the caller clears the destination.
        return {std::current_exception(), true};
    }
}

// The native transcript file of a chat that ran in `workingDirectory`.
fs::path nativeTranscriptFile(const fs::path& projects, const std::string& workingDirectory,
                              const std::string& backendSessionID) {
    return projects / SessionController::claudeProjectDirName(workingDirectory) /
           (backendSessionID + ".jsonl");
}

} // namespace

// The awaited steps of a move and the heartbeat beside it. Steps that take the registry by
// reference rely on runMove holding the store while it awaits them. The heartbeat is not awaited
// by anyone, so it gets a weak reference and checks it on each round.
struct ProjectMovesBodies {
    // Everything is taken by value, so the relocator lives in this coroutine's frame for as long
    // as its own prepareICloud is running on the other executor.
    static asio::awaitable<void> prepare(ProjectRelocator relocator, std::string root,
                                         ProjectRelocator::Progress progress) {
        co_await relocator.prepareICloud(std::move(root), std::move(progress));
    }

    // The folder removed off the main thread; a failure is only logged, the move goes on.
    static asio::awaitable<void> removeQuietly(ProjectRegistry& registry, const ProjectRelocator& relocator,
                                               std::string path) {
        // The exception comes back as a value, with null for success, so the outcome can be tested
        // in the same expression that awaits it. The relocator and the path are copied, as the
        // lambda runs on another executor.
        auto remove = [relocator, path]() -> std::exception_ptr {
            try {
                relocator.remove(path);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        };
        if (std::exception_ptr failure =
                co_await callOn(registry.state_.blockingExecutor(), std::move(remove)))
            logDroppedError(LogCategory::store, "Could not remove the copy of a project at " + path, failure);
    }

    // A worktree outside the project folder does not travel with the copy, so the repair has
    // pointed it at the copy; once the copy is given up it is pointed back at the original.
    static asio::awaitable<void> relinkOutsideToOriginal(ProjectRegistry& registry,
                                                         const ProjectRelocator& relocator,
                                                         std::string oldRoot,
                                                         std::vector<std::string> outside) {
        // Worktrees inside the project were repaired only in the copy, which is gone by now, so
        // with none outside there is nothing to point back.
        if (outside.empty()) co_return;
        auto relink = [relocator, oldRoot, outside]() -> std::exception_ptr {
            try {
                relocator.repairGit(oldRoot, outside);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        };
        if (std::exception_ptr failure =
                co_await callOn(registry.state_.blockingExecutor(), std::move(relink)))
            logDroppedError(LogCategory::store, "Could not re-link worktrees to the original at " + oldRoot,
                            failure);
    }

    // What the heartbeat needs without touching the store: it sleeps and measures with these
    // values alone, and locks the store only to report.
    struct Heartbeat {
        ProjectID project;
        std::string dest;
        std::pair<double, double> band;
        std::shared_ptr<MoveLog> log;
        std::shared_ptr<MonotonicClock> clock;
        asio::any_io_executor blocking;
    };

    static asio::awaitable<void> heartbeat(std::weak_ptr<AppStoreState> weak, ProjectRegistry* self,
                                           Heartbeat beat, TaskHandle task) {
        // Below any real size, so the first measurement counts as growth even when the destination
        // is still empty or missing and measures 0.
        std::int64_t lastSize = -1;
        while (!task.isCancelled()) {
            co_await sleepFor(*beat.clock, heartbeatNanos);
            // The task is checked after each wait, because the copy may have ended during the
            // sleep or the walk. A late beat would otherwise pull the bar back from a later phase.
            if (task.isCancelled()) co_return;
            // Walking a large tree takes long; the main thread goes on meanwhile. A cancel that
            // arrives during the walk must not abandon it halfway, only discard its answer.
            auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
            const std::int64_t size =
                co_await asio::co_spawn(beat.blocking, measureDestination(beat.dest), std::move(uncancelled));
            if (task.isCancelled()) co_return;
            // The reference is taken only for the rest of this round and released before the next
            // sleep, so a waiting heartbeat does not keep the store alive. `self` is a plain
            // pointer and may be used only while this reference is held.
            const auto state = weak.lock();
            if (!state) co_return;
            const std::optional<MoveProgress> entry = self->moveProgress(beat.project);
            // No entry means that the move is over, so the heartbeat ends even if nobody cancelled
            // it.
            if (!entry) co_return;
            // An unchanged size (a large file written into space already allocated) is no news,
            // so an idle copy re-renders nothing.
            if (size <= lastSize) continue;
            lastSize = size;
            // The entry is there, so the bar goes on from its fraction.
            const double upper = beat.band.second;
            const double current = entry->fraction;
            // From 0.45 the first growth gives 0.45 + 0.27 * 0.2 = 0.504, and the second 0.504 +
            // 0.216 * 0.2 = 0.5472. The steps shrink, so the bar keeps moving without passing 0.72
            // however long the copy takes.
            const double next = std::min(current + (upper - current) * heartbeatStep, upper);
            self->reportMove(beat.project, next, entry->phase);
            if (beat.log)
                beat.log->line("copy heartbeat: destination grew to " + fileStyleByteCount(size) + " (" +
                               std::to_string(wholePercent(next)) + "%)");
        }
    }
};

bool ProjectRegistry::moving() const {
    return !state_.moves().empty();
}

// Returns a copy, so the answer stays valid when the map is replaced by the next report.
std::optional<MoveProgress> ProjectRegistry::moveProgress(const ProjectID& project) const {
    const auto& running = state_.moves();
    const auto found = running.find(project);
    if (found == running.end()) return std::nullopt;
    return found->second;
}

// Only asks for the stop. The entry stays until the job has ended, and runMove decides where it
// can still give up. A project without a running task is ignored.
void ProjectRegistry::cancelMove(const ProjectID& project) {
    const auto task = table_.moveTasks().find(project);
    if (task == table_.moveTasks().end()) return;
    // The function is copied out of the table, so the call at the end does not depend on the table
    // staying as it is through the changes in between.
    const std::function<void()> cancel = task->second;
    const std::optional<MoveProgress> current = moveProgress(project);
    const auto log = table_.moveLogs().find(project);
    if (log != table_.moveLogs().end() && log->second)
        log->second->line("cancel requested by user at " +
                          std::to_string(current ? wholePercent(current->fraction) : 0) + "% (" +
                          (current ? current->phase : std::string("?")) + ")");
    if (current) {
        // The entry is marked before the cancel is sent, so every report the job makes from here
        // on already finds the flag and keeps the canceling text. The fraction stays where it was.
        MoveProgress canceling{.fraction = current->fraction,
                               .phase = std::string(cancelingPhase),
                               .updatedAt = state_.now()(),
                               .canceling = true};
        state_.modifyMoves(
            [&](std::map<ProjectID, MoveProgress>& all) { all[project] = std::move(canceling); });
    }
    if (cancel) cancel();
}

void ProjectRegistry::reportMove(const ProjectID& project, double fraction, std::string phase) {
    const auto found = state_.moves().find(project);
    // A report can arrive after the move has ended, since download progress is posted from another
    // executor. It is dropped, as storing it would bring back an entry that nobody would remove.
    if (found == state_.moves().end()) return;
    // The flag is carried over from the old entry, so no later report can undo a cancel request.
    // The fraction still follows the job while it winds down.
    const bool canceling = found->second.canceling;
    std::map<ProjectID, MoveProgress> updated = state_.moves();
    updated[project] = MoveProgress{.fraction = fraction,
                                    .phase = canceling ? std::string(cancelingPhase) : std::move(phase),
                                    .updatedAt = state_.now()(),
                                    .canceling = canceling};
    state_.setMoves(std::move(updated));
}

// Starts the heartbeat and returns its handle. The caller has to cancel it when the copy ends,
// since nothing in the loop notices that the copy is done.
TaskHandle ProjectRegistry::startCopyHeartbeat(const ProjectID& project, std::string dest,
                                               std::pair<double, double> band, std::shared_ptr<MoveLog> log) {
    ProjectMovesBodies::Heartbeat beat{.project = project,
                                       .dest = std::move(dest),
                                       .band = band,
                                       .log = std::move(log),
                                       .clock = state_.sharedMonotonicClock(),
                                       .blocking = state_.blockingExecutor()};
    // The store is captured weakly. A strong reference here would keep it alive for as long as the
    // heartbeat runs.
    auto body = [weak = state_.weakState(), self = this, beat = std::move(beat)](TaskHandle task) {
        return ProjectMovesBodies::heartbeat(weak, self, beat, std::move(task));
    };
    return state_.startMainTask(std::move(body));
}

// Checks the request, records the move, runs the job and clears the records again. The progress
// entry, the cancel function and the log exist only while this coroutine waits for the job. Each
// refusal happens before anything is recorded, so it leaves only an error message behind.
asio::awaitable<void> ProjectRegistry::moveProject(ProjectID id, std::string toParent) {
    auto self = state_.sharedState();
    // The caller's cancel must not cut the wait short: the entries below have to outlive the job.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // Nothing suspends between this check and the entry made below. Two requests for one project
    // on the main executor therefore cannot both pass, and the second returns without an error.
    if (state_.moves().contains(id)) co_return;
    const auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return;
    const Project project = found->second;
    if (ProjectCloner::isControlled(project.rootPath)) {
        state_.setLastError(quotedName(project.name) +
                            " is a Morvane Control project and can't be moved or released.");
        co_return;
    }

    const std::string oldRoot = app_store_paths::resolvedProjectRoot(project.rootPath);
    // The folder keeps its name under the new parent: "/a/app" moved to "/b/" goes to "/b/app".
    const std::string destination =
        (fs::path(withoutTrailingSlash(std::move(toParent))) / fs::path(oldRoot).filename()).string();
    const std::string resolvedDestination = app_store_paths::resolvedProjectRoot(destination);
    std::error_code statusError;
    // The status is read without following links, so a symbolic link at the destination counts as
    // existing even when its target is gone.
    if (fs::exists(fs::symlink_status(destination, statusError))) {
        state_.setLastError("Can't move: " + quotedName(destination) + " already exists.");
        co_return;
    }
    // The added separator limits the test to real subfolders. For "/a/app" it refuses
    // "/a/app/x/app" but allows "/a/app2/app".
    if (resolvedDestination == oldRoot || resolvedDestination.starts_with(oldRoot + "/")) {
        state_.setLastError("Can't move a project inside its own folder.");
        co_return;
    }
    // A registered project claims its location even when its folder is missing from disk, a case
    // the check for an existing path cannot see.
    for (const Project& other : state_.projects()) {
        if (other.id == id) continue;
        if (app_store_paths::resolvedProjectRoot(other.rootPath) == resolvedDestination) {
            state_.setLastError(quotedName(other.name) + " already uses that location.");
            co_return;
        }
    }

    auto log = std::make_shared<MoveLog>("move " + project.name, state_.userDefaults());
    log->line("move requested: " + oldRoot + " \u2192 " + destination);
    table_.modifyMoveLogs([&](auto& logs) { logs[id] = log; });
    // The entry has to exist before the job starts, because reportMove drops reports for a project
    // that has none.
    state_.modifyMoves([&](std::map<ProjectID, MoveProgress>& all) {
        all[id] = MoveProgress{
            .fraction = 0, .phase = "Preparing\u2026", .updatedAt = state_.now()(), .canceling = false};
    });

    // The lambda holds the store through `self`, which keeps the raw registry pointer valid for
    // the job.
    auto body = [self, registry = this, id, project, oldRoot, destination, log](TaskHandle task) {
        return registry->runMove(id, project, oldRoot, destination, log, std::move(task));
    };
    const TaskHandle task = state_.startMainTask(std::move(body));
    // Only from here on can cancelMove reach the job, since it looks the project up in this table.
    table_.modifyMoveTasks([&](auto& tasks) { tasks[id] = [task] { task.cancel(); }; });
    co_await task.completion();

    // The cancel function goes first, so a cancel that comes now finds no task and does nothing.
    table_.modifyMoveTasks([&](auto& tasks) { tasks.erase(id); });
    state_.modifyMoves([&](std::map<ProjectID, MoveProgress>& all) { all.erase(id); });
    log->finish(state_.lastError().value_or("moved to " + destination));
    table_.modifyMoveLogs([&](auto& logs) { logs.erase(id); });
}

// The job in its order: pause the chats, fetch cloud files, copy, repair git, save the new paths,
// reload, remove the original. Until the project is saved at its new root, every way out undoes
// what was done and reloads the sessions. After that save the move stands, and later failures are
// only logged or shown. A cancel is looked at twice, before the copy and right after it.
asio::awaitable<void> ProjectRegistry::runMove(ProjectID id, Project project, std::string oldRoot,
                                               std::string newRoot, std::shared_ptr<MoveLog> log,
                                               TaskHandle task) {
    auto self = state_.sharedState();
    // The job looks at its cancel only where it can still stop cleanly; an await cut short would
    // leave chats half paused or a copy that no one removes.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const ProjectRelocator relocator(GitRunner("git"), log, nullptr, state_.sharedMonotonicClock());
    const std::shared_ptr<SessionMetadataStore> db = state_.database();
    // The chats are stopped below, so each exit from there on has to await this, or they would
    // stay stopped.
    auto restore = [this]() { return hooks_.reloadSessions(); };

    reportMove(id, 0.05, "Pausing chats\u2026");
    std::vector<Session> chats;
    try {
        auto read = [db, id] { return db ? db->loadSessions(id) : std::vector<Session>{}; };
        chats = co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read the chats of a project to move");
        chats.clear();
    }
    log->line("phase: Pausing " + std::to_string(chats.size()) + " chat(s)");
    // The chats are stopped before anything is read or copied from the folder, so agents do not
    // change files under the copy.
    co_await stopSessions(chats);

    std::vector<std::string> worktreePaths;
    std::vector<std::string> outsideWorktrees;
    try {
        auto list = [relocator, oldRoot] { return relocator.linkedWorktrees(oldRoot); };
        const std::vector<std::string> linked = co_await callOn(state_.blockingExecutor(), std::move(list));
        for (const std::string& path : linked) {
            // With "/a/app" moving to "/b/app", a worktree at "/a/app/wt" becomes "/b/app/wt". One
            // at "/w/x" comes back unchanged, which marks it as outside the project. Both kinds go
            // into the list to repair, and the outside ones are also kept apart, since they must
            // be pointed back if the move fails.
            worktreePaths.push_back(ProjectRelocator::rewrite(path, oldRoot, newRoot));
            if (worktreePaths.back() == path) outsideWorktrees.push_back(path);
        }
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not list the worktrees of a project to move");
        // Both lists are emptied together, so that the later steps never work from half a listing.
        worktreePaths.clear();
        outsideWorktrees.clear();
    }
    log->line("linked worktrees: " + std::to_string(worktreePaths.size()));

    reportMove(id, 0.1, std::string(moveICloudPhase));
    log->line("phase: Downloading from the cloud drive (source " + oldRoot + ")");
    {
        // Of all the job's waits only the preparation stops early on a cancel: it copies nothing.
        auto stop = std::make_shared<asio::cancellation_signal>();
        task.onCancel([main = mainAsio_, stop] {
            // The signal is emitted on the main executor, where the wait below was started, since
            // a cancellation signal must not be used from two threads at once.
            asio::post(main, [stop] { stop->emit(asio::cancellation_type::all); });
        });
        auto progress = [weak = state_.weakState(), self = this, main = mainAsio_, id](double fraction) {
            // Progress comes from the blocking executor, while the move's entry belongs to the
            // main one. The download fills the bar from 0.1 to 0.45, so a fraction of 0.5 shows as
            // 0.275.
            asio::post(main, [weak, self, id, fraction] {
                if (weak.lock()) self->reportMove(id, 0.1 + 0.35 * fraction, std::string(moveICloudPhase));
            });
        };
        try {
            // The preparation is spawned as a coroutine of its own with its own cancellation slot.
            // Awaited directly, it would share this job's cancellation state, which is switched
            // off above.
            co_await asio::co_spawn(
                mainAsio_,
                runOn(state_.blockingExecutor(),
                      ProjectMovesBodies::prepare(relocator, oldRoot, std::move(progress))),
                asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
        } catch (...) {
            // The preparation never fails; a cancel that reached it is looked at below.
        }
        // Detaches the finished wait, so a cancel later in the move has nothing left to reach
        // through this signal.
        stop->slot().clear();
    }
    // Nothing has been copied yet, so there is no folder to remove.
    if (task.isCancelled()) {
        log->line("cancelled before copy; restoring sessions");
        co_await restore();
        state_.setLastError(std::string(moveCanceled));
        co_return;
    }

    reportMove(id, copyBand.first, "Copying files\u2026");
    log->line("phase: Copying files \u2192 " + newRoot);
    TaskHandle heartbeat = startCopyHeartbeat(id, newRoot, copyBand, log);
    auto copy = [relocator, oldRoot, newRoot] { return copyProjectTree(relocator, oldRoot, newRoot); };
    const CopyOutcome copied = co_await callOn(state_.blockingExecutor(), std::move(copy));
    // The heartbeat is cancelled but not waited for. A walk still in progress finishes and then
    // discards its size.
    heartbeat.cancel();
    // The failure is checked before the cancel, so a copy that failed after a cancel request is
    // reported as failed, with its reason.
    if (copied.failure) {
        if (copied.madeDestination) co_await ProjectMovesBodies::removeQuietly(*this, relocator, newRoot);
        co_await restore();
        const std::string error = describe(copied.failure);
        log->line("copy failed: " + error);
        state_.setLastError(std::string(moveFailedUntouched) + error);
        co_return;
    }
    // The last look at the cancel. From here on a request changes only the text on the bar, and
    // the move runs to its end.
    if (task.isCancelled()) {
        co_await ProjectMovesBodies::removeQuietly(*this, relocator, newRoot);
        co_await restore();
        log->line("cancelled after copy; removed partial copy at " + newRoot);
        state_.setLastError(std::string(moveCanceled));
        co_return;
    }
    log->line("copy complete");

    reportMove(id, 0.75, "Repairing git worktrees\u2026");
    log->line("phase: Repairing + verifying git worktrees");
    // Verification directly follows the repair, and either one's failure counts the same: the copy
    // is not usable as a project, so the move is given up.
    auto relink = [relocator, newRoot, worktreePaths]() -> std::exception_ptr {
        try {
            relocator.repairGit(newRoot, worktreePaths);
            relocator.verify(newRoot, worktreePaths);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    if (std::exception_ptr failure = co_await callOn(state_.blockingExecutor(), std::move(relink))) {
        // First the copy goes, then the outside worktrees are linked back to the original, and
        // only then are the sessions reloaded, so the chats return to worktrees that point at the
        // right place.
        co_await ProjectMovesBodies::removeQuietly(*this, relocator, newRoot);
        co_await ProjectMovesBodies::relinkOutsideToOriginal(*this, relocator, oldRoot, outsideWorktrees);
        co_await restore();
        const std::string error = describe(failure);
        log->line("repair/verify failed: " + error);
        state_.setLastError(std::string(moveFailedUntouched) + error);
        co_return;
    }

    reportMove(id, 0.85, "Updating Morvane\u2026");
    log->line("phase: Updating Morvane (rewriting stored paths)");
    // The new root is set on a copy, so the record in memory changes only with the reload after
    // the save.
    Project moved = project;
    moved.rootPath = newRoot;
    if (moved.worktreeBase)
        moved.worktreeBase = ProjectRelocator::rewrite(*moved.worktreeBase, oldRoot, newRoot);
    std::exception_ptr saveFailure;
    // This save is the turning point. Before it the store names the old root and the copy can be
    // thrown away; after it the store names the new one and the copy must stay.
    try {
        auto save = [db, moved] {
            // Without a store the new root could not be kept, so this counts as a failed save and
            // the copy is removed.
            if (!db) throw std::runtime_error("The metadata store is not available.");
            db->saveProject(moved);
        };
        co_await callOn(state_.blockingExecutor(), std::move(save));
    } catch (...) {
        // The undo steps have to be awaited, which C++ does not allow inside a handler, so the
        // exception is kept for afterwards.
        saveFailure = std::current_exception();
    }
    if (saveFailure) {
        co_await ProjectMovesBodies::removeQuietly(*this, relocator, newRoot);
        co_await ProjectMovesBodies::relinkOutsideToOriginal(*this, relocator, oldRoot, outsideWorktrees);
        co_await restore();
        const std::string error = describe(saveFailure);
        log->line("save failed: " + error);
        state_.setLastError("Move failed saving the project; the original was left untouched. " + error);
        co_return;
    }

    // Each chat's row as it stands now: pausing it may have saved its last state after the list
    // above was read, and that state must not be written over with the older copy.
    std::map<SessionID, Session> current;
    try {
        // The store needs no check here: a null one has already ended the job at the save above.
        auto reread = [db, id] { return db->loadSessions(id); };
        std::vector<Session> stored = co_await callOn(state_.blockingExecutor(), std::move(reread));
        for (Session& chat : stored)
            current.emplace(chat.id, std::move(chat));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read back the chats of a moved project");
    }
    for (const Session& chat : chats) {
        const auto fresh = current.find(chat.id);
        // A chat missing from the second read, or every chat if that read failed, falls back to
        // the record read at the start, so its paths are still rewritten.
        Session rewritten = fresh == current.end() ? chat : fresh->second;
        if (rewritten.worktreePath)
            rewritten.worktreePath = ProjectRelocator::rewrite(*rewritten.worktreePath, oldRoot, newRoot);
        if (rewritten.nativeTranscriptPath)
            rewritten.nativeTranscriptPath =
                ProjectRelocator::rewrite(*rewritten.nativeTranscriptPath, oldRoot, newRoot);
        // Each chat is saved on its own. A failure is logged and the remaining chats still get
        // their new paths.
        try {
            auto save = [db, rewritten] { db->saveSession(rewritten); };
            co_await callOn(state_.blockingExecutor(), std::move(save));
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not save the moved paths of the chat " + chat.id.rawValue());
        }
    }
    // This gets the list from the start of the job, whose worktree paths are still the old ones.
    // They are needed to find the existing transcript files.
    migrateNativeTranscripts(chats, oldRoot, newRoot);

    reportMove(id, 0.92, "Finishing up\u2026");
    log->line("phase: Finishing up (reloading projects + sessions)");
    // Reloading comes before the cleanup, so Morvane already works from the new folder when the
    // old one disappears.
    co_await hooks_.reloadProjects();
    co_await restore();

    reportMove(id, 0.97, "Cleaning up the original\u2026");
    log->line("phase: Cleaning up the original at " + oldRoot);
    // The original is removed last, when the copy is verified and the store points to it. A
    // failure here leaves both folders in place and does not undo the move; the user is told where
    // the old one is.
    auto removeOriginal = [relocator, oldRoot]() -> std::exception_ptr {
        try {
            relocator.remove(oldRoot);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    if (std::exception_ptr failure = co_await callOn(state_.blockingExecutor(), std::move(removeOriginal))) {
        const std::string error = describe(failure);
        log->line("could not remove original: " + error);
        state_.setLastError("Moved to " + newRoot + ", but the original at " + oldRoot + " couldn't be " +
                            "removed: " + error + ". Delete it manually.");
    } else {
        log->line("removed original source");
    }
}

// Transcripts are stored in a folder named after the chat's working directory, so a moved worktree
// would look for its transcript in a new, empty folder. Each file is copied there under the same
// name, and the old one is left in place. Errors are not reported, and a chat whose file cannot be
// copied does not hold up the others.
void ProjectRegistry::migrateNativeTranscripts(const std::vector<Session>& sessions,
                                               const std::string& oldRoot, const std::string& newRoot) {
    const fs::path projects = fs::path(homeDirectory()) / ".claude" / "projects";
    for (const Session& chat : sessions) {
        // Without a session ID there is no file name to look for, and without a worktree path no
        // folder.
        if (!chat.backendSessionID || chat.backendSessionID->empty() || !chat.worktreePath) continue;
        const std::string& backendID = *chat.backendSessionID;
        const std::string newPath = ProjectRelocator::rewrite(*chat.worktreePath, oldRoot, newRoot);
        const fs::path newFolder = projects / SessionController::claudeProjectDirName(newPath);
        // The folder name depends on how the path was spelled, so the stored path and the one with
        // links resolved are both tried. If "/link/app" leads to "/data/app", the file may lie
        // under either name.
        std::vector<std::string> oldPaths{*chat.worktreePath};
        std::error_code resolveError;
        const std::string resolved = fs::weakly_canonical(*chat.worktreePath, resolveError).string();
        if (!resolveError && resolved != oldPaths.front()) oldPaths.push_back(resolved);
        for (const std::string& oldPath : oldPaths) {
            const fs::path oldFile = nativeTranscriptFile(projects, oldPath, backendID);
            std::error_code error;
            if (!fs::exists(oldFile, error)) continue;
            fs::create_directories(newFolder, error);
            const fs::path newFile = newFolder / (backendID + ".jsonl");
            // An existing file or link is not overwritten. If both spellings have a transcript,
            // the stored path's copy therefore wins, as it is tried first. A worktree outside the
            // project keeps its path, so its file is found already in place and nothing is copied.
            if (fs::exists(fs::symlink_status(newFile, error))) continue;
            fs::copy_file(oldFile, newFile, error);
        }
    }
}

} // namespace morvane
