#pragma once

// The page of a project that lives on another Mac of the mesh, from its summary row: the
// same frame as a local project's page, but every count and list comes from the store's live
// chat rows of that project, so the page follows the other Mac as its changes arrive. "New
// chat" asks that Mac to start the chat. Main thread only.

#include <QWidget>
#include <memory>
#include <vector>

#include "MorvaneCore/Store/Project.h"

class QLabel;
class QPushButton;

namespace morvane {

class AppStore;
class ElidedLineLabel;
class PageListCard;
class ProjectStatCard;
class TrackedReader;
class UserDefaults;

class RemoteProjectView : public QWidget {
    Q_OBJECT
public:
    RemoteProjectView(std::shared_ptr<AppStore> store, ProjectSummary project, UserDefaults& defaults,
                      QWidget* parent = nullptr);
    ~RemoteProjectView() override;

    // Shows another project in place.
    void setProject(ProjectSummary project);
    const ProjectSummary& project() const { return project_; }

    QPushButton* newChatButton() const { return newChat_; }
    ElidedLineLabel* nameLabel() const { return name_; }
    // The Control badge, hidden for a project that is not one.
    QLabel* controlBadge() const { return badge_; }
    // The globe after the name, whose tooltip names the Mac.
    QLabel* globeLabel() const { return globe_; }
    QLabel* controlLabel() const { return control_; }
    // "Lives on <Mac>".
    ElidedLineLabel* hostLine() const { return host_; }
    const std::vector<ProjectStatCard*>& statCards() const { return cards_; }
    QWidget* attentionSection() const { return attention_; }
    PageListCard* attentionList() const { return attentionList_; }
    PageListCard* recentList() const { return recentList_; }
    QWidget* emptyState() const { return empty_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    friend struct RemoteProjectViewTasks;
    void build();
    void render();
    void renderHeader();
    void renderLists();

    std::shared_ptr<AppStore> store_;
    ProjectSummary project_;
    UserDefaults& defaults_;
    bool restyling_ = false;

    ElidedLineLabel* name_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* globe_ = nullptr;
    QLabel* control_ = nullptr;
    QLabel* controlSeparator_ = nullptr;
    QLabel* hostIcon_ = nullptr;
    ElidedLineLabel* host_ = nullptr;
    QPushButton* newChat_ = nullptr;
    std::vector<ProjectStatCard*> cards_;
    QWidget* attention_ = nullptr;
    PageListCard* attentionList_ = nullptr;
    PageListCard* recentList_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
