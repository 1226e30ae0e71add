/*
 * Finds the commands a project's manifests propose, runs them and remembers how they ended.
 * Detection is cached per root path; runs, last runs and exit codes are kept under a key of root
 * path and command id. `start` gathers what a run needs from the services, hands it to a new
 * runner, and the runner's phase signal later moves the entry from running to finished. The
 * services read the application's store through a weak pointer and fall back to empty answers once
 * it is gone.
 */
#include "ProjectView/DetectedBuildRunCommands.h"

#include <QWidget>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "WorkPanels/BuildRunConsoleView.h"

namespace morvane {

namespace {

constexpr std::string_view buildRunOrigin = "buildrun:";

// The application's shell-event listener behind the runner's least interface: its answers come
// back on the store's main executor, which is the interface's thread.
class BuildRunListenerHooks final : public ShellEventHooks {
public:
    BuildRunListenerHooks(std::shared_ptr<HostShellEventListener> listener, boost::asio::any_io_executor main)
        : listener_(std::move(listener)), main_(std::move(main)) {}

    // The coroutine runs after this call may have returned, so it holds its own copies of the
    // listener pointer and the origin rather than referring to this object or the argument.
    void registerShell(const std::string& origin,
                       std::function<void(std::optional<ShellEventHook>)> done) override {
        boost::asio::co_spawn(
            main_,
            [listener = listener_, origin]() -> boost::asio::awaitable<std::optional<ShellEventHook>> {
                std::optional<HostShellEventListener::Registration> made =
                    co_await listener->register_(origin);
                if (!made) co_return std::nullopt;
                co_return ShellEventHook{made->hookURL, made->token};
            },
            [done = std::move(done)](std::exception_ptr error, std::optional<ShellEventHook> hook) {
                // An exception and a refused registration look the same to the caller: no hook.
                done(error ? std::nullopt : std::move(hook));
            });
    }

    void unregisterShell(const std::string& token) override {
        // Nobody waits for the result, and `detached` drops an exception the coroutine ends with.
        boost::asio::co_spawn(main_, listener_->unregister(token), boost::asio::detached);
    }

private:
    std::shared_ptr<HostShellEventListener> listener_;
    boost::asio::any_io_executor main_;
};

// The store's: what it holds now, each time a run asks. The store is not kept alive by it.
class BuildRunStoreServices final : public DetectedBuildRunCommands::RunServices {
public:
    // Needs a non-null store, which `servicesOf` checks. The hooks are made once here and stay
    // null if the store has no listener at this moment; the other answers are read from the store
    // at each call.
    explicit BuildRunStoreServices(const std::shared_ptr<AppStoreState>& store) : store_(store) {
        if (store->hostShellEvents())
            hooks_ = std::make_shared<BuildRunListenerHooks>(store->hostShellEvents(),
                                                             store->mainExecutor()->asioExecutor());
    }

    std::optional<Project> currentProject(const ProjectID& id) override {
        const std::shared_ptr<AppStoreState> alive = store_.lock();
        return alive ? resolvedProject(*alive, id) : std::nullopt;
    }

    // The access of the moment, as the host runs of the agents get it.
    BuildRunRunner::Provision gitHubCredentials() override {
        const std::shared_ptr<AppStoreState> alive = store_.lock();
        // An empty provision, with neither environment nor cleanup, when the store is gone.
        if (!alive) return {};
        GitHubCredentialProvisioner::Provision provision = GitHubCredentialProvisioner::provisionHost(
            GitHubCredentialConfig::current(alive->userDefaults(), GitHubCredentialStore(alive->secrets())));
        // The cleanup travels with the environment it belongs to, so the receiver of one also gets
        // the other.
        return {std::move(provision.env), std::move(provision.cleanup)};
    }

    std::vector<std::string> shellArgv(const std::string& command) override {
        const std::shared_ptr<AppStoreState> alive = store_.lock();
        if (!alive) return {};
        return CommandInterceptor::hostShellArgv(command, false, alive->userDefaults());
    }

    std::shared_ptr<ShellEventHooks> hooks() override { return hooks_; }

    std::string shellCapture() override {
        const std::shared_ptr<AppStoreState> alive = store_.lock();
        return alive ? HostShellSettings::shellCapture(alive->userDefaults()) : std::string();
    }

private:
    std::weak_ptr<AppStoreState> store_;
    std::shared_ptr<ShellEventHooks> hooks_;
};

} // namespace

DetectedBuildRunCommands::DetectedBuildRunCommands(QObject* parent) : QObject(parent) {}

// The static pointer is weak, so the object lives only as long as someone holds the result. After
// the last holder lets go, the next call makes a fresh one with no cached detections, runs or exit
// codes. The static is not locked, so calls must come from one thread.
std::shared_ptr<DetectedBuildRunCommands> DetectedBuildRunCommands::shared() {
    static std::weak_ptr<DetectedBuildRunCommands> one;
    std::shared_ptr<DetectedBuildRunCommands> held = one.lock();
    if (!held) {
        held = std::make_shared<DetectedBuildRunCommands>();
        one = held;
    }
    return held;
}

// One origin per project, not per command: for the id "p1" it is "buildrun:p1", whichever of its
// commands runs.
std::string DetectedBuildRunCommands::origin(const Project& project) {
    return std::string(buildRunOrigin) + project.id.rawValue();
}

std::shared_ptr<DetectedBuildRunCommands::RunServices>
DetectedBuildRunCommands::servicesOf(const std::shared_ptr<AppStoreState>& store) {
    if (!store) return nullptr;
    return std::make_shared<BuildRunStoreServices>(store);
}

// The zero byte cannot occur in a path, so it keeps the two parts apart: without it "/a" with "bc"
// and "/ab" with "c" would both give "/abc". Projects with the same root path share their runs.
std::string DetectedBuildRunCommands::runKey(const Project& project, const std::string& command) {
    return project.rootPath + '\0' + command;
}

// The maps are destroyed before QObject's own destructor cuts the connections. Disconnecting first
// keeps a phase change of a dying runner from reaching a handler that writes to them.
DetectedBuildRunCommands::~DetectedBuildRunCommands() {
    // What still runs ends with its runner: the group is asked to end.
    for (auto& [key, runner] : running_)
        runner->disconnect(this);
}

// An empty result is cached too, so a manifest added later shows only after `forget`. The
// reference points into the cache and must not be used past that call.
const std::vector<BuildRunCommand>& DetectedBuildRunCommands::detected(const Project& project) {
    auto found = detections_.find(project.rootPath);
    if (found == detections_.end())
        found = detections_.emplace(project.rootPath, BuildRunDetector::detect(project.rootPath)).first;
    return found->second;
}

// Only the detection goes; running commands, last runs and exit codes stay.
void DetectedBuildRunCommands::forget(const Project& project) {
    detections_.erase(project.rootPath);
}

std::vector<BuildRunCommands::Command> DetectedBuildRunCommands::commands(const Project& project) {
    std::vector<Command> out;
    for (const BuildRunCommand& command : detected(project))
        out.push_back(Command{command.id(), command.label, running_.contains(runKey(project, command.id())),
                              command.kind});
    return out;
}

void DetectedBuildRunCommands::start(const Project& project, const std::string& id,
                                     const std::optional<std::string>& workingDirectory) {
    const std::string key = runKey(project, id);
    // A command already running for this root path is not started a second time.
    if (running_.contains(key)) return;
    // Points into the cached detection, so that entry has to stay in place until the runner has
    // been started below.
    const BuildRunCommand* chosen = nullptr;
    for (const BuildRunCommand& command : detected(project))
        if (command.id() == id) chosen = &command;
    // Only a command the project's own manifests proposed runs.
    if (!chosen) return;
    auto runner = std::make_shared<BuildRunRunner>();
    running_[key] = runner;
    // Kept beyond the end of the run, so that its console can still be opened.
    lastRuns_[key] = runner;
    // While the new run is active there is no exit code, rather than that of the run before.
    exitCodes_.erase(key);
    // The runner is captured as a raw pointer: a shared one, stored in the runner's own
    // connection, would keep it alive for good.
    connect(runner.get(), &BuildRunRunner::phaseChanged, this, [this, key, raw = runner.get()] {
        const BuildRunRunner::Phase& phase = raw->phase();
        if (raw->isActive()) return;
        // Follows the shell's convention: an exit with 2 gives 2, an end by signal 9 gives 137,
        // and an inactive phase other than `Finished` gives 127.
        if (const auto* finished = std::get_if<BuildRunRunner::Finished>(&phase))
            exitCodes_[key] = finished->bySignal ? 128 + finished->status : finished->status;
        else
            exitCodes_[key] = 127;
        const auto found = running_.find(key);
        // Only this runner's own entry is removed, never that of a newer run under the same key.
        // `lastRuns_` still holds the runner, so it is not destroyed inside its own signal.
        if (found != running_.end() && found->second.get() == raw) running_.erase(found);
        Q_EMIT changed();
    });
    BuildRunRunner::Launch launch;
    if (services_) {
        // The caller's copy of the project may be older than the store's, so the credentials
        // switch is read from the store, with the copy as fallback.
        const Project current = services_->currentProject(project.id).value_or(project);
        // Off unless the project asks: the command comes from a manifest an agent may have edited.
        if (current.buildRunGitHubCredentials.value_or(false))
            launch.credentials = [services = services_] { return services->gitHubCredentials(); };
        launch.argv = services_->shellArgv(chosen->command);
        launch.hooks = services_->hooks();
        launch.origin = origin(project);
        launch.shellCapture = services_->shellCapture();
    }
    runner->start(chosen->command, workingDirectory.value_or(project.rootPath), std::move(launch));
    Q_EMIT changed();
}

// The entry is not removed here: it stays in `running_` until the runner reports an inactive
// phase.
void DetectedBuildRunCommands::stop(const Project& project, const std::string& id) {
    auto found = running_.find(runKey(project, id));
    if (found != running_.end()) found->second->stop();
}

// Works for a finished run as well as an active one. Nothing opens if the command was never
// started or is no longer among the detected ones.
void DetectedBuildRunCommands::showConsole(const Project& project, const std::string& id, QWidget* parent) {
    const std::string key = runKey(project, id);
    const auto found = lastRuns_.find(key);
    if (found == lastRuns_.end()) return;
    for (const BuildRunCommand& command : detected(project)) {
        if (command.id() != id) continue;
        auto* console = new BuildRunConsoleView(command, found->second,
                                                AppPalette::make(ColorVisionMode::standard, false),
                                                parent ? parent->window() : nullptr);
        // The window deletes itself when closed, so no pointer to it is kept.
        console->setAttribute(Qt::WA_DeleteOnClose);
        console->show();
        return;
    }
}

// Empty both for a command that never ran and for one that is running now.
std::optional<int> DetectedBuildRunCommands::lastExitCode(const Project& project,
                                                          const std::string& id) const {
    auto found = exitCodes_.find(runKey(project, id));
    if (found == exitCodes_.end()) return std::nullopt;
    return found->second;
}

} // namespace morvane
