#pragma once

// The build and run commands of a project as its manifests propose them (BuildRunDetector),
// each run by a BuildRunRunner in the project's folder (or the working directory given) in a
// process group of its own, so that stopping it interrupts (SIGINT, then SIGTERM and SIGKILL
// after a grace period) what it started as well. Each run's output shows in its console sheet. The
// detection is read once per folder and kept; a command's end is announced so that the
// controls draw again. The project page and the chat's toolbar share one (`shared`), so that a
// command started from either shows as running in both and cannot be started twice; what runs
// is kept per project folder. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"
#include "SessionDetailView/BuildRunControls.h"
#include "WorkPanels/BuildRunRunner.h"

class QWidget;

namespace morvane {

class DetectedBuildRunCommands final : public QObject, public BuildRunCommands {
    Q_OBJECT
public:
    explicit DetectedBuildRunCommands(QObject* parent = nullptr);
    ~DetectedBuildRunCommands() override;

    // The one every view of this process uses, made when the first asks and kept while one
    // holds it.
    static std::shared_ptr<DetectedBuildRunCommands> shared();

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
};

} // namespace morvane
