#pragma once

// The build and run commands of a project as its manifests propose them (BuildRunDetector),
// each run by a BuildRunRunner in the project's folder (or the working directory given) in a
// process group of its own, so that stopping it interrupts (SIGINT, then SIGTERM and SIGKILL
// after a grace period) what it started as well. Each run's output shows in its console sheet. The
// detection is read once per folder and kept; a command's end is announced so that the
// controls draw again. The project page and the chat's toolbar share one (`shared`), so that a
// command started from either shows as running in both and cannot be started twice; what runs
// is kept per project folder. A command gets the user's GitHub credentials only when its
// project's setting asks for them, and runs under the agent shell, reporting what it executes
// under "buildrun:" and the project's id, when the user enabled that shell. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"
#include "Widgets/BuildRunControls.h"
#include "WorkPanels/BuildRunRunner.h"

class QWidget;

namespace morvane {

class AppStoreState;

class DetectedBuildRunCommands final : public QObject, public BuildRunCommands {
    Q_OBJECT
public:
    explicit DetectedBuildRunCommands(QObject* parent = nullptr);
    ~DetectedBuildRunCommands() override;

    // The one every view of this process uses, made when the first asks and kept while one
    // holds it.
    static std::shared_ptr<DetectedBuildRunCommands> shared();

    // What a run is given besides its command. Without it a run goes by the login shell, with
    // no credentials and no hook.
    class RunServices {
    public:
        virtual ~RunServices() = default;
        // The project as it is stored now: its setting may have changed since the view read it.
        virtual std::optional<Project> currentProject(const ProjectID& id) = 0;
        virtual BuildRunRunner::Provision gitHubCredentials() = 0;
        // The shell's words for a command line (the agent shell's or the login shell's).
        virtual std::vector<std::string> shellArgv(const std::string& command) = 0;
        // None: the agent shell runs without a hook.
        virtual std::shared_ptr<ShellEventHooks> hooks() = 0;
        virtual std::string shellCapture() = 0;
    };
    // The application's: the store's projects, settings, secrets and shell-event listener.
    static std::shared_ptr<RunServices> servicesOf(const std::shared_ptr<AppStoreState>& store);
    // For the runs started after it.
    void setServices(std::shared_ptr<RunServices> services) { services_ = std::move(services); }
    // "buildrun:" and the project's id: where the agent shell's reports of its runs are filed.
    static std::string origin(const Project& project);

    std::vector<Command> commands(const Project& project) override;
    void start(const Project& project, const std::string& command,
               const std::optional<std::string>& workingDirectory) override;
    void stop(const Project& project, const std::string& command) override;
    // The console sheet of the command's current (or last) run, over `parent`'s window.
    void showConsole(const Project& project, const std::string& command, QWidget* parent) override;

    // Reads the project's manifests again on the next `commands`.
    void forget(const Project& project);
    // The exit status of the command's last run in the project; none while it runs or before
    // its first.
    std::optional<int> lastExitCode(const Project& project, const std::string& command) const;

Q_SIGNALS:
    // A command started or ended.
    void changed();

private:
    const std::vector<BuildRunCommand>& detected(const Project& project);
    // Two projects may propose the same command: what runs is told apart by its project's folder.
    static std::string runKey(const Project& project, const std::string& command);

    std::map<std::string, std::vector<BuildRunCommand>> detections_;
    std::map<std::string, std::shared_ptr<BuildRunRunner>> running_;
    // The last run of each command, kept for its console after it ended.
    std::map<std::string, std::shared_ptr<BuildRunRunner>> lastRuns_;
    std::map<std::string, int> exitCodes_;
    std::shared_ptr<RunServices> services_;
};

} // namespace morvane
