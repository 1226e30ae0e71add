#pragma once

// The page of one project of this computer, shown in the detail column while that project is open
// and no chat is: its name and badges, four statistics, the chats that wait for the user and
// the recent work with a digest of each chat. Every chat shown opens with one click. The chats
// are read once each time the page is shown or shows another project; nothing else refreshes
// them while it stays up. Main thread only.

#include <memory>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Identifiers.h"
#include "ProjectView/ProjectPage.h"

namespace morvane {

class BuildRunControls;
class Chats;
class OpenChat;
class ProjectRegistry;
class Shipping;
class TodoList;
class DetectedBuildRunCommands;
class ProjectTodoSection;

// What a project's page calls of the store besides its state: the chats it lists and opens, the
// new chat it starts, the project's ideas, and the registry and shipping its settings sheet uses.
struct ProjectViewParts {
    std::shared_ptr<AppStoreState> state;
    OpenChat& openChat;
    Chats& chats;
    TodoList& todos;
    ProjectRegistry& projects;
    Shipping& shipping;
};

class ProjectView : public ProjectPage {
    Q_OBJECT
public:
    ProjectView(ProjectViewParts store, ProjectID project, UserDefaults& defaults, QWidget* parent = nullptr);
    ~ProjectView() override;

    // Shows another project in place: its chats are loaded afresh.
    void setProjectID(ProjectID project);
    const ProjectID& projectID() const { return projectID_; }

    // The chats as last loaded.
    const std::vector<Session>& sessions() const { return sessions_; }
    // How many loads have finished since the page was made (tests wait on it).
    int loadsFinished() const { return loadsFinished_; }

    QPushButton* settingsButton() const { return settings_; }
    // The Control or sandbox badge; hidden when the project has neither.
    QLabel* badgeLabel() const { return badge_; }
    // The folder, or "Morvane Control active" for a controlled project; the default branch.
    ElidedLineLabel* locationLabel() const { return location_; }
    ElidedLineLabel* branchLabel() const { return branch_; }
    // The settings sheet while it is up, else null.
    QWidget* settingsSheet() const { return sheet_; }
    ProjectTodoSection* todoSection() const { return todos_; }
    BuildRunControls* buildRunControls() const { return buildRun_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend struct ProjectViewTasks;
    void build();
    void load();
    void renderHeader() override;
    void renderLists();
    void openSettings();

    ProjectViewParts parts_;
    ProjectID projectID_;
    std::vector<Session> sessions_;
    // Bumped by every load started; a load that finishes after a newer one began is dropped.
    std::shared_ptr<int> loadGeneration_;
    int loadsFinished_ = 0;

    QLabel* locationIcon_ = nullptr;
    ElidedLineLabel* location_ = nullptr;
    QLabel* branchIcon_ = nullptr;
    ElidedLineLabel* branch_ = nullptr;
    QWidget* sheet_ = nullptr;
    QPushButton* settings_ = nullptr;
    QWidget* recentSection_ = nullptr;
    ProjectTodoSection* todos_ = nullptr;
    BuildRunControls* buildRun_ = nullptr;
    QHBoxLayout* buildRunSlot_ = nullptr;
    std::shared_ptr<DetectedBuildRunCommands> buildRunCommands_;
};

} // namespace morvane
