#include "ProjectView/DetectedBuildRunCommands.h"

#include <QWidget>

#include "WorkPanels/BuildRunConsoleView.h"

namespace morvane {

DetectedBuildRunCommands::DetectedBuildRunCommands(QObject* parent) : QObject(parent) {}

std::shared_ptr<DetectedBuildRunCommands> DetectedBuildRunCommands::shared() {
    static std::weak_ptr<DetectedBuildRunCommands> one;
    std::shared_ptr<DetectedBuildRunCommands> held = one.lock();
    if (!held) {
        held = std::make_shared<DetectedBuildRunCommands>();
        one = held;
    }
    return held;
}

std::string DetectedBuildRunCommands::runKey(const Project& project, const std::string& command) {
    return project.rootPath + '\0' + command;
}

DetectedBuildRunCommands::~DetectedBuildRunCommands() {
    // What still runs ends with its runner: the group is asked to end.
    for (auto& [key, runner] : running_)
        runner->disconnect(this);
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
        out.push_back(Command{command.id(), command.label, running_.contains(runKey(project, command.id()))});
    return out;
}

void DetectedBuildRunCommands::start(const Project& project, const std::string& id,
                                     const std::optional<std::string>& workingDirectory) {
    const std::string key = runKey(project, id);
    if (running_.contains(key)) return;
    const BuildRunCommand* chosen = nullptr;
    for (const BuildRunCommand& command : detected(project))
        if (command.id() == id) chosen = &command;
    // Only a command the project's own manifests proposed runs.
    if (!chosen) return;
    auto runner = std::make_shared<BuildRunRunner>();
    running_[key] = runner;
    lastRuns_[key] = runner;
    exitCodes_.erase(key);
    connect(runner.get(), &BuildRunRunner::phaseChanged, this, [this, key, raw = runner.get()] {
        const BuildRunRunner::Phase& phase = raw->phase();
        if (raw->isActive()) return;
        if (const auto* finished = std::get_if<BuildRunRunner::Finished>(&phase))
            exitCodes_[key] = finished->bySignal ? 128 + finished->status : finished->status;
        else
            exitCodes_[key] = 127;
        const auto found = running_.find(key);
        if (found != running_.end() && found->second.get() == raw) running_.erase(found);
        Q_EMIT changed();
    });
    runner->start(chosen->command, workingDirectory.value_or(project.rootPath));
    Q_EMIT changed();
}

void DetectedBuildRunCommands::stop(const Project& project, const std::string& id) {
    auto found = running_.find(runKey(project, id));
    if (found != running_.end()) found->second->stop();
}

void DetectedBuildRunCommands::showConsole(const Project& project, const std::string& id, QWidget* parent) {
    const std::string key = runKey(project, id);
    const auto found = lastRuns_.find(key);
    if (found == lastRuns_.end()) return;
    for (const BuildRunCommand& command : detected(project)) {
        if (command.id() != id) continue;
        auto* console = new BuildRunConsoleView(command, found->second,
                                                AppPalette::make(ColorVisionMode::standard, false),
                                                parent ? parent->window() : nullptr);
        console->setAttribute(Qt::WA_DeleteOnClose);
        console->show();
        return;
    }
}

std::optional<int> DetectedBuildRunCommands::lastExitCode(const Project& project,
                                                          const std::string& id) const {
    auto found = exitCodes_.find(runKey(project, id));
    if (found == exitCodes_.end()) return std::nullopt;
    return found->second;
}

} // namespace morvane
