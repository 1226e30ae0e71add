#pragma once

// The build and run commands of a project as its manifests propose them (BuildRunDetector),
// each run by the shell in the project's folder (or the working directory given) in a process
// group of its own, so that stopping it interrupts (SIGINT) what it started as well. The
// detection is read once per folder and kept; a command's end is announced so that the
// controls draw again. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"
#include "SessionDetailView/BuildRunControls.h"

class QProcess;

namespace morvane {

class DetectedBuildRunCommands final : public QObject, public BuildRunCommands {
    Q_OBJECT
public:
    explicit DetectedBuildRunCommands(QObject* parent = nullptr);
    ~DetectedBuildRunCommands() override;

    std::vector<Command> commands(const Project& project) override;
    void start(const Project& project, const std::string& command,
               const std::optional<std::string>& workingDirectory) override;
    void stop(const Project& project, const std::string& command) override;

    // Reads the project's manifests again on the next `commands`.
    void forget(const Project& project);
    // The exit status of the command's last run; none while it runs or before its first.
    std::optional<int> lastExitCode(const std::string& command) const;

Q_SIGNALS:
    // A command started or ended.
    void changed();

private:
    const std::vector<BuildRunCommand>& detected(const Project& project);

    std::map<std::string, std::vector<BuildRunCommand>> detections_;
    std::map<std::string, QProcess*> running_;
    std::map<std::string, int> exitCodes_;
};

} // namespace morvane
