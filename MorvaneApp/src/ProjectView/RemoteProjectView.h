#pragma once

// The page of a project that lives on another computer of the mesh, from its summary row: the
// same frame as a local project's page, but every count and list comes from the store's live
// chat rows of that project, so the page follows the other Mac as its changes arrive. "New
// chat" asks that Mac to start the chat. Main thread only.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Project.h"
#include "ProjectView/ProjectPage.h"

namespace morvane {

class OpenChat;
class RemoteAccess;

class RemoteProjectView : public ProjectPage {
    Q_OBJECT
public:
    // The store's start of a chat in another computer's project (no domain's: the store asks that
    // computer over its link); it does nothing once the store is gone.
    using StartRemoteChat = std::function<boost::asio::awaitable<void>(ProjectSummary)>;

    RemoteProjectView(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess, OpenChat& openChat,
                      StartRemoteChat startChat, ProjectSummary project, UserDefaults& defaults,
                      QWidget* parent = nullptr);
    ~RemoteProjectView() override;

    // Shows another project in place.
    void setProject(ProjectSummary project);
    const ProjectSummary& project() const { return project_; }

    // The Control badge, hidden for a project that is not one.
    QLabel* controlBadge() const { return badge_; }
    // The globe after the name, whose tooltip names the Mac.
    QLabel* globeLabel() const { return globe_; }
    // "Lives on <Mac>".
    ElidedLineLabel* hostLine() const { return host_; }

private:
    friend struct RemoteProjectViewTasks;
    void build();
    void render();
    void renderHeader() override;
    void renderLists();

    RemoteAccess& remote_;
    OpenChat& openChat_;
    StartRemoteChat startChat_;
    ProjectSummary project_;
    QLabel* globe_ = nullptr;
    QLabel* controlSeparator_ = nullptr;
    QLabel* hostIcon_ = nullptr;
    ElidedLineLabel* host_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
};

} // namespace morvane
