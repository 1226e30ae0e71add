#pragma once

// The settings window's content: the grouped list of the thirteen panes on the left, the
// selected pane's form on the right. The window opens on the pane chosen last
// ("morvane.settings.selectedPane"), stores the pane each time the user picks another, builds a
// pane's view afresh when it is shown and drops it when another is, and follows the theme and
// text size the application applies. Main thread only.

#include <QWidget>
#include <optional>

#include "Foundation/SettingsContext.h"
#include "Settings/SettingsWindowRules.h"

class QListWidget;
class QListWidgetItem;
class QScrollArea;

namespace morvane {

class SettingsWindowConfigurator;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    // The view keeps `context`, and every pane it builds reaches the services through it.
    explicit SettingsView(SettingsContext context, QWidget* parent = nullptr);
    ~SettingsView() override;

    std::optional<SettingsPane> selection() const { return selection_; }
    // Shows `pane` as a click on its row does, storing it as the pane to open on.
    void select(SettingsPane pane);
    // The shown pane's view; none before the view was first shown.
    QWidget* paneView() const { return paneView_; }
    QListWidget* sidebar() const { return sidebar_; }
    QListWidgetItem* sidebarItem(SettingsPane pane) const;
    SettingsWindowConfigurator* configurator() const { return configurator_; }
    SettingsContext& context() { return context_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fillSidebar();
    void present(SettingsPane pane);
    void rebuildForTheme();

    SettingsContext context_;
    std::optional<SettingsPane> selection_;
    QListWidget* sidebar_ = nullptr;
    QScrollArea* detail_ = nullptr;
    QWidget* paneView_ = nullptr;
    SettingsWindowConfigurator* configurator_ = nullptr;
    bool updatingSidebar_ = false;
    bool themeRebuildPending_ = false;
};

} // namespace morvane
