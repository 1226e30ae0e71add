#pragma once

// The page of one project of this Mac, shown in the detail column while that project is open
// and no chat is: its name and badges, four statistics, the chats that wait for the user and
// the recent work with a digest of each chat. Every chat shown opens with one click. The chats
// are read once each time the page is shown or shows another project; nothing else refreshes
// them while it stays up. Main thread only.

#include <QFont>
#include <QWidget>
#include <memory>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Identifiers.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace morvane {

class AppStore;
class ElidedLineLabel;
class PageListCard;
class ProjectStatCard;
class TrackedReader;
class UserDefaults;

class ProjectView : public QWidget {
    Q_OBJECT
public:
    ProjectView(std::shared_ptr<AppStore> store, ProjectID project, UserDefaults& defaults,
                QWidget* parent = nullptr);
    ~ProjectView() override;

    // Shows another project in place: its chats are loaded afresh.
    void setProjectID(ProjectID project);
    const ProjectID& projectID() const { return projectID_; }

    // The chats as last loaded.
    const std::vector<Session>& sessions() const { return sessions_; }
    // How many loads have finished since the page was made (tests wait on it).
    int loadsFinished() const { return loadsFinished_; }

    QPushButton* newChatButton() const { return newChat_; }
    QPushButton* settingsButton() const { return settings_; }
    ElidedLineLabel* nameLabel() const { return name_; }
    // The Control or sandbox badge; hidden when the project has neither.
    QLabel* badgeLabel() const { return badge_; }
    // The folder, or "Morvane Control active" for a controlled project; the default branch.
    ElidedLineLabel* locationLabel() const { return location_; }
    QLabel* controlLabel() const { return control_; }
    ElidedLineLabel* branchLabel() const { return branch_; }
    const std::vector<ProjectStatCard*>& statCards() const { return cards_; }
    // The attention section (hidden when no chat needs the user) and the recent work's card.
    QWidget* attentionSection() const { return attention_; }
    PageListCard* attentionList() const { return attentionList_; }
    PageListCard* recentList() const { return recentList_; }
    QWidget* emptyState() const { return empty_; }
    // The settings sheet while it is up, else null.
    QWidget* settingsSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend struct ProjectViewTasks;
    void build();
    void load();
    void renderHeader();
    void renderLists();
    void openSettings();
    static QFont semiboldHeadline();

    std::shared_ptr<AppStore> store_;
    ProjectID projectID_;
    UserDefaults& defaults_;
    std::vector<Session> sessions_;
    // Bumped by every load started; a load that finishes after a newer one began is dropped.
    std::shared_ptr<int> loadGeneration_;
    int loadsFinished_ = 0;
    bool restyling_ = false;

    QScrollArea* scroll_ = nullptr;
    ElidedLineLabel* name_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* control_ = nullptr;
    QLabel* locationIcon_ = nullptr;
    ElidedLineLabel* location_ = nullptr;
    QLabel* branchIcon_ = nullptr;
    ElidedLineLabel* branch_ = nullptr;
    QWidget* sheet_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPushButton* newChat_ = nullptr;
    std::vector<ProjectStatCard*> cards_;
    QWidget* attention_ = nullptr;
    PageListCard* attentionList_ = nullptr;
    PageListCard* recentList_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* recentSection_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
