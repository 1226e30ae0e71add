#pragma once

// The small headers that break up the sidebar's lists: the disclosure header of a project's
// archived chats, the toggle that cuts a long chat list to its first few chats, the disclosure
// header of the archived projects, the row of one archived project with its menu, and the
// header of the to-do search results. Each toggle flips one field of the window's shared state;
// the list decides where each header stands. Main thread only.

#include <QWidget>
#include <cstdint>
#include <memory>

#include "MorvaneAppRules/SidebarHeaderRules.h"
#include "MorvaneCore/Store/Project.h"

class QLabel;
class QMenu;

namespace morvane {

class AppStoreState;
class ProjectRegistry;
class ElidedLineLabel;
class RootViewState;
class TimerHandle;
class TrackedReader;

// A chevron, a caption and the whole row to click; the chevron turns to 90 degrees when open.
class SidebarDisclosureHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int turnMilliseconds = 220;

    ~SidebarDisclosureHeader() override;
    const DisclosureHeaderContent& content() const { return content_; }
    QString text() const;
    // The chevron's angle now, in degrees (0 closed, 90 open, between while it turns).
    double chevronAngle() const { return angle_; }
    // Acts as a click.
    void toggle();

protected:
    SidebarDisclosureHeader(RootViewState& state, QWidget* parent);
    void present(const DisclosureHeaderContent& content);
    virtual void flip() = 0;

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    RootViewState& state_;
    std::unique_ptr<TrackedReader> reader_;

private:
    void turnTo(double angle);

    DisclosureHeaderContent content_;
    QLabel* label_ = nullptr;
    double angle_ = 0;
    double fromAngle_ = 0, toAngle_ = 0;
    int turnStep_ = 0;
    bool shown_ = false;
    bool pressed_ = false;
    std::unique_ptr<TimerHandle> turn_;
};

// "Archived (N)": shows or hides the project's archived chats.
class ArchivedChatsHeader : public SidebarDisclosureHeader {
    Q_OBJECT
public:
    ArchivedChatsHeader(std::shared_ptr<AppStoreState> store, RootViewState& state, ProjectSummary project,
                        std::int64_t count, QWidget* parent = nullptr);
    void setRow(ProjectSummary project, std::int64_t count);

protected:
    void flip() override;

private:
    void render();
    ProjectSummary project_;
    std::int64_t count_;
};

// "Show N more" / "Show less": cuts a project's chat list to its first few chats or shows all.
class CollapseToggle : public SidebarDisclosureHeader {
    Q_OBJECT
public:
    CollapseToggle(std::shared_ptr<AppStoreState> store, RootViewState& state, ProjectSummary project,
                   std::int64_t total, QWidget* parent = nullptr);
    void setRow(ProjectSummary project, std::int64_t total);

protected:
    void flip() override;

private:
    void render();
    ProjectSummary project_;
    std::int64_t total_;
    bool collapsed_ = false; // as the header was last built
};

// "Archived Projects (N)": shows or hides the archived projects.
class ArchivedProjectsHeader : public SidebarDisclosureHeader {
    Q_OBJECT
public:
    ArchivedProjectsHeader(std::shared_ptr<AppStoreState> store, RootViewState& state, std::int64_t count,
                           QWidget* parent = nullptr);
    void setInput(std::int64_t count);

protected:
    void flip() override;

private:
    void render();
    std::int64_t count_;
};

// One archived project: its name, the Control badge when its folder lies in the managed Control
// folder, and a menu to bring it back or delete it.
class ArchivedProjectRow : public QWidget {
    Q_OBJECT
public:
    ArchivedProjectRow(std::shared_ptr<AppStoreState> store, std::shared_ptr<ProjectRegistry> projects,
                       RootViewState& state, Project project, QWidget* parent = nullptr);
    void setRow(Project project);
    const Project& project() const { return project_; }
    bool showsControlBadge() const;
    QMenu* makeMenu(QWidget* parent);
    void perform(const RowAction& action);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void render();
    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<ProjectRegistry> projects_;
    RootViewState& state_;
    Project project_;
    ElidedLineLabel* name_ = nullptr;
    QLabel* badge_ = nullptr;
};

// "To-dos (N)" above the to-do search results.
class TodoResultsHeader : public QWidget {
    Q_OBJECT
public:
    TodoResultsHeader(std::shared_ptr<AppStoreState> store, RootViewState& state, std::int64_t count,
                      QWidget* parent = nullptr);
    void setInput(std::int64_t count);
    QString text() const;

private:
    QLabel* label_ = nullptr;
};

// The recents pane header's summary of `recents`, with the store's count of the last day.
std::string recentsSummaryText(const AppStoreState& store, const ProjectRegistry& projects,
                               const std::vector<SessionSummary>& recents);

} // namespace morvane
