// Bringing an existing project under Morvane Control: moving its own folder into the Control
// folder, or cloning its repository there as a second project beside the untouched original.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/ProjectRelocator.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "ProjectRootPaths.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view controlNeedsContainers =
    "Morvane Control needs the container service \u2014 enable it in Settings \u2192 Sandbox first.";
constexpr std::string_view conversionCanceled = "Convert canceled \u2014 the original is unchanged.";
constexpr std::string_view iCloudPhase = "Downloading from the cloud drive\u2026";
constexpr std::pair<double, double> cloneBand{0.45, 0.82};

std::string alreadyControlled(const std::string& name) {
    return "\u201c" + name + "\u201d is already a Morvane Control repo.";
}

// What both ways refuse before anything is touched; none when the conversion may go ahead.
std::optional<std::string> conversionRefusal(const Project& project, const SettingsStore& defaults) {
    if (ProjectCloner::isControlled(project.rootPath)) return alreadyControlled(project.name);
    if (!ContainerServiceSettings::serviceEnabled(defaults)) return std::string(controlNeedsContainers);
    return std::nullopt;
}

// A missing Control folder is made here; when that fails, the clone or move that needs it
// reports the failure with its own sentence.
void makeControlFolder() {
    std::error_code ignored;
    fs::create_directories(ProjectCloner::controlBase(), ignored);
}

// The first free name in the Control folder, made at once as an empty folder: a clone of
// another project with the same folder name that starts meanwhile then takes the next name
// instead of cloning into this one, and a failure there can never remove this clone. Git
// clones into an empty folder as into a missing one. When the folder cannot be made, the name
// is handed on and the clone reports why.
std::string claimCloneDestination(const std::string& base, const std::string& folder) {
    for (;;) {
        std::string candidate = ProjectCloner::uniqueDestination(base, folder);
        std::error_code error;
        if (fs::create_directory(candidate, error) || error) return candidate;
    }
}

void removeAbandonedClone(const std::string& destination) {
    std::error_code error;
    fs::remove_all(destination, error);
    if (error)
        logDroppedError(LogCategory::store, "Could not remove the abandoned Control clone " + destination,
                        std::make_exception_ptr(fs::filesystem_error("remove", destination, error)));
}

// Where the iCloud preparation looks: only the repository itself, which is all a clone reads.
std::string preparationRoot(const std::string& source) {
    const fs::path git = fs::path(source) / ".git";
    std::error_code error;
    if (fs::exists(fs::symlink_status(git, error))) return git.string();
    return source;
}

} // namespace

struct ControlConversionBodies {
    // The store is held while the job runs; the registry lives as long as it does.
    static asio::awaitable<void> job(std::shared_ptr<AppStoreState> state, ProjectRegistry* self,
                                     ProjectID id, Project project, std::shared_ptr<MoveLog> log,
                                     std::shared_ptr<std::optional<Project>> result, TaskHandle task) {
        *result = co_await self->runCloneIntoControl(std::move(id), std::move(project), std::move(log),
                                                     std::move(task));
        state.reset();
    }

    static asio::awaitable<void> prepare(ProjectRelocator relocator, std::string root,
                                         ProjectRelocator::Progress progress) {
        co_await relocator.prepareICloud(std::move(root), std::move(progress));
    }
};

asio::awaitable<void> ProjectRegistry::convertProjectToControl(ProjectID id) {
    auto self = state_.sharedState();
    const auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return;
    if (std::optional<std::string> refusal = conversionRefusal(found->second, state_.userDefaults())) {
        state_.setLastError(std::move(*refusal));
        co_return;
    }
    makeControlFolder();
    co_await moveProject(std::move(id), ProjectCloner::controlBase());
}

asio::awaitable<std::optional<Project>> ProjectRegistry::cloneProjectIntoControl(ProjectID id) {
    auto self = state_.sharedState();
    if (state_.moves().contains(id)) co_return std::nullopt;
    const auto found = state_.projectsByID().find(id);
    if (found == state_.projectsByID().end()) co_return std::nullopt;
    const Project project = found->second;
    if (std::optional<std::string> refusal = conversionRefusal(project, state_.userDefaults())) {
        state_.setLastError(std::move(*refusal));
        co_return std::nullopt;
    }

    auto log = std::make_shared<MoveLog>("convert " + project.name, state_.userDefaults());
    log->line("convert-to-control requested for " + project.rootPath);
    table_.modifyMoveLogs([&](auto& logs) { logs[id] = log; });
    state_.modifyMoves([&](std::map<ProjectID, MoveProgress>& all) {
        all[id] = MoveProgress{
            .fraction = 0, .phase = "Preparing\u2026", .updatedAt = state_.now()(), .canceling = false};
    });

    auto result = std::make_shared<std::optional<Project>>();
    auto body = [self, registry = this, id, project, log, result](TaskHandle task) {
        return ControlConversionBodies::job(self, registry, id, project, log, result, std::move(task));
    };
    const TaskHandle task = state_.startMainTask(std::move(body));
    table_.modifyMoveTasks([&](auto& tasks) { tasks[id] = [task] { task.cancel(); }; });
    co_await task.completion();

    table_.modifyMoveTasks([&](auto& tasks) { tasks.erase(id); });
    state_.modifyMoves([&](std::map<ProjectID, MoveProgress>& all) { all.erase(id); });
    std::optional<Project> made = *result;
    if (made)
        log->finish("converted to " + made->rootPath);
    else
        log->finish(state_.lastError().value_or("failed/canceled"));
    table_.modifyMoveLogs([&](auto& logs) { logs.erase(id); });
    co_return made;
}

asio::awaitable<std::optional<Project>> ProjectRegistry::runCloneIntoControl(ProjectID id, Project project,
                                                                             std::shared_ptr<MoveLog> log,
                                                                             TaskHandle task) {
    const std::string source = app_store_paths::resolvedProjectRoot(project.rootPath);
    const std::string folder = fs::path(source).filename().string();
    const std::string base = ProjectCloner::controlBase();
    makeControlFolder();

    const std::string prepRoot = preparationRoot(source);
    reportMove(id, 0.1, std::string(iCloudPhase));
    log->line("phase: Downloading from iCloud (prep root " + prepRoot + ")");
    ProjectRelocator relocator(GitRunner("git"), log, nullptr, state_.sharedMonotonicClock());
    auto progress = [weak = state_.weakState(), self = this, main = mainAsio_, id](double fraction) {
        asio::post(main, [weak, self, id, fraction] {
            if (weak.lock()) self->reportMove(id, 0.1 + 0.35 * fraction, std::string(iCloudPhase));
        });
    };
    // The folder walks block, so they run with the other blocking work. A cancel ends the
    // preparation early; one that came before it started makes the await raise instead.
    try {
        co_await runOn(state_.blockingExecutor(),
                       ControlConversionBodies::prepare(std::move(relocator), prepRoot, std::move(progress)));
    } catch (const boost::system::system_error&) {
        // Only a cancel raises here (the preparation itself never fails); it is looked at below.
    }
    // From here on the job looks at the cancel only once, after the clone: a cancel must not
    // abort an await halfway and leave a clone on disk that no one registers or removes.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (task.isCancelled()) {
        log->line("cancelled before clone");
        state_.setLastError(std::string(conversionCanceled));
        co_return std::nullopt;
    }

    const std::string destination = claimCloneDestination(base, folder);
    reportMove(id, cloneBand.first, "Cloning into Morvane Control\u2026");
    log->line("phase: Cloning into " + destination);
    TaskHandle heartbeat = startCopyHeartbeat(id, destination, cloneBand, log);
    const ProjectCloner cloner{GitRunner("git")};
    auto clone = [cloner, source, destination]() -> std::exception_ptr {
        try {
            cloner.clone(source, destination, std::nullopt);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    const std::exception_ptr cloneFailure = co_await callOn(state_.blockingExecutor(), std::move(clone));
    heartbeat.cancel();
    if (cloneFailure) {
        removeAbandonedClone(destination);
        const std::string error = describe(cloneFailure);
        log->line("clone failed: " + error);
        state_.setLastError("Convert to Morvane Control failed cloning the repo; the original was " +
                            std::string("left untouched. ") + error);
        co_return std::nullopt;
    }
    if (task.isCancelled()) {
        removeAbandonedClone(destination);
        log->line("cancelled after clone; removed partial checkout");
        state_.setLastError(std::string(conversionCanceled));
        co_return std::nullopt;
    }

    log->line("clone complete; adopting upstream remote");
    auto adopt = [cloner, source, destination] { cloner.adoptUpstreamRemote(source, destination); };
    co_await callOn(state_.blockingExecutor(), std::move(adopt));
    reportMove(id, 0.85, "Registering with Morvane\u2026");
    log->line("phase: Registering with Morvane");
    auto detect = [cloner, destination] { return cloner.detectDefaultBranch(destination); };
    GitRef defaultBranch = co_await callOn(state_.blockingExecutor(), std::move(detect));

    Project made;
    made.id = ProjectID::generate();
    made.name = project.name;
    made.rootPath = destination;
    made.defaultBranch = std::move(defaultBranch);
    made.autoShipBranch = project.autoShipBranch;
    made.defaultBackend = project.defaultBackend;
    made.setupScript = project.setupScript;
    made.setupPolicy = project.setupPolicy;
    made.sandbox = project.sandbox;
    made.createdAt = state_.now()();

    std::exception_ptr saveFailure;
    try {
        auto save = [db = state_.database(), made] {
            if (db) db->saveProject(made);
        };
        co_await callOn(state_.blockingExecutor(), std::move(save));
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (saveFailure) {
        removeAbandonedClone(destination);
        const std::string error = describe(saveFailure);
        log->line("register failed: " + error);
        state_.setLastError("Convert to Morvane Control failed registering the project; the " +
                            std::string("original was left untouched. ") + error);
        co_return std::nullopt;
    }
    co_await hooks_.reloadProjects();
    log->line("registered control project at " + destination);
    co_return made;
}

} // namespace morvane
