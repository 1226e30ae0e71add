#include "ProjectView/DetectedBuildRunCommands.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>

namespace morvane {

namespace {

// The group leader's id names the whole group for kill(2).
void interruptGroup(QProcess& process) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGINT);
}

} // namespace

DetectedBuildRunCommands::DetectedBuildRunCommands(QObject* parent) : QObject(parent) {}

DetectedBuildRunCommands::~DetectedBuildRunCommands() {
    // What still runs is interrupted and left to end in its own time.
    for (auto& [id, process] : running_) {
        process->disconnect(this);
        interruptGroup(*process);
        process->setParent(QCoreApplication::instance());
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
    }
}

const std::vector<BuildRunCommand>& DetectedBuildRunCommands::detected(const Project& project) {
    auto found = detections_.find(project.rootPath);
    if (found == detections_.end())
        found = detections_.emplace(project.rootPath, BuildRunDetector::detect(project.rootPath)).first;
    return found->second;
}

void DetectedBuildRunCommands::forget(const Project& project) {
    detections_.erase(project.rootPath);
}

std::vector<BuildRunCommands::Command> DetectedBuildRunCommands::commands(const Project& project) {
    std::vector<Command> out;
    for (const BuildRunCommand& command : detected(project))
        out.push_back(Command{command.id(), command.label, running_.contains(command.id())});
    return out;
}

void DetectedBuildRunCommands::start(const Project& project, const std::string& id,
                                     const std::optional<std::string>& workingDirectory) {
    if (running_.contains(id)) return;
    const BuildRunCommand* chosen = nullptr;
    for (const BuildRunCommand& command : detected(project))
        if (command.id() == id) chosen = &command;
    // Only a command the project's own manifests proposed runs.
    if (!chosen) return;
    auto* process = new QProcess(this);
    process->setWorkingDirectory(QString::fromStdString(workingDirectory.value_or(project.rootPath)));
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    running_[id] = process;
    exitCodes_.erase(id);
    connect(process, &QProcess::finished, this, [this, id, process](int code, QProcess::ExitStatus status) {
        exitCodes_[id] = status == QProcess::NormalExit ? code : 128 + SIGINT;
        running_.erase(id);
        process->deleteLater();
        Q_EMIT changed();
    });
    connect(process, &QProcess::errorOccurred, this, [this, id, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        exitCodes_[id] = 127;
        running_.erase(id);
        process->deleteLater();
        Q_EMIT changed();
    });
    process->start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QString::fromStdString(chosen->command)});
    Q_EMIT changed();
}

void DetectedBuildRunCommands::stop(const Project&, const std::string& id) {
    auto found = running_.find(id);
    if (found != running_.end()) interruptGroup(*found->second);
}

std::optional<int> DetectedBuildRunCommands::lastExitCode(const std::string& id) const {
    auto found = exitCodes_.find(id);
    if (found == exitCodes_.end()) return std::nullopt;
    return found->second;
}

} // namespace morvane
