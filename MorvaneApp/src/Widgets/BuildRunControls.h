#pragma once

// The project's build and run commands as at most two controls, "Build" and "Run": a button when
// one command of that kind is proposed (its label the tooltip), a menu of the commands' labels
// when several are. Choosing a command starts it unless it runs already and shows its console,
// where it is stopped. The full form (the project page) is bordered and never compressed; the
// compact form (the chat's toolbar) takes its container's style. The commands, their detection
// and their console belong to the work panels, behind `BuildRunCommands`; without it, or when it
// finds none for the project, one disabled button says why. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"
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
        BuildRunCommand::Kind kind = BuildRunCommand::Kind::build;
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
    // "Build" then "Run", each only when it has a command; or the one disabled stand-in.
    std::vector<QToolButton*> buttons() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void choose(const std::string& id, bool running);
    void tint(QToolButton& button) const;

    std::shared_ptr<BuildRunCommands> commands_;
    Project project_;
    std::optional<std::string> workingDirectory_;
    bool compact_;
    QHBoxLayout* row_ = nullptr;
};

} // namespace morvane
