#pragma once

// The project's build and run commands as compact buttons of the chat's toolbar: a click starts
// a command that is not running, with its console, and stops one that is. The commands, their detection and
// their console belong to the work panels, behind `BuildRunCommands`; without it, or when it finds none for
// the project, one disabled button says why. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Project.h"

class QHBoxLayout;
class QToolButton;

namespace morvane {

class BuildRunCommands {
public:
    struct Command {
        std::string id;
        std::string title;
        bool running = false;
    };
    virtual ~BuildRunCommands() = default;
    // The project's detected commands in the order they are offered.
    virtual std::vector<Command> commands(const Project& project) = 0;
    // Both return at once; the outcome shows in the next `commands`.
    virtual void start(const Project& project, const std::string& command,
                       const std::optional<std::string>& workingDirectory) = 0;
    virtual void stop(const Project& project, const std::string& command) = 0;
    // Shows the console of the command's run; nothing where there is no console.
    virtual void showConsole(const Project& /*project*/, const std::string& /*command*/,
                             QWidget* /*parent*/) {}
};

class BuildRunControls final : public QWidget {
    Q_OBJECT
public:
    BuildRunControls(std::shared_ptr<BuildRunCommands> commands, Project project,
                     std::optional<std::string> workingDirectory, bool compact, QWidget* parent = nullptr);

    // Reads the commands again.
    void render();

    const Project& project() const { return project_; }
    const std::optional<std::string>& workingDirectory() const { return workingDirectory_; }
    // One per command, or the one disabled stand-in.
    std::vector<QToolButton*> buttons() const;

private:
    std::shared_ptr<BuildRunCommands> commands_;
    Project project_;
    std::optional<std::string> workingDirectory_;
    bool compact_;
    QHBoxLayout* row_ = nullptr;
};

} // namespace morvane
