#pragma once

// The content of one panel for the open chat: the subagents and model panels over the store, a
// terminal, the guest's monitor, and the explorer and editor over the window's environment
// (`EditorPanels`). A panel without what its view works on (no store, no environment) shows a
// stand-in that says what the content would work on (the worktree, the chat) or what it waits for. The
// content is kept while the same panel shows the same chat and built afresh when the chat changes to another
// or to none. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>

#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneCore/Store/Session.h"

class QLabel;

namespace morvane {

class AppStoreState;
class OpenChat;
class ProjectRegistry;
class PanelEnvironment;
class TerminalCommandBus;

class PanelHost : public QWidget {
    Q_OBJECT
public:
    // `terminalCommands`: the window's bus, typed into by a terminal panel (none: nothing is).
    // `environment`: the window's shared objects the explorer and the editor work on (none: they
    // show the stand-in).
    PanelHost(PanelInstance instance, const Session* session, QWidget* parent = nullptr,
              TerminalCommandBus* terminalCommands = nullptr, PanelEnvironment* environment = nullptr);
    ~PanelHost() override;

    const PanelInstance& instance() const { return instance_; }
    PanelIdentity identity() const { return PanelIdentity::of(instance_, session_ ? &*session_ : nullptr); }
    // The open chat, or none. Another chat (or none) replaces the content; the same chat's newer
    // record only updates it.
    void setSession(const Session* session);
    // The store's state and the domains the subagents and agent-shell panels read; until they
    // are given the panels show the stand-in.
    void setStore(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects, OpenChat& openChat);

    // The content view now shown.
    QWidget* content() const { return content_; }
    QLabel* placeholderLabel() const { return placeholder_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void refresh();

    PanelInstance instance_;
    std::optional<Session> session_;
    std::shared_ptr<AppStoreState> store_;
    ProjectRegistry* projects_ = nullptr;
    OpenChat* openChat_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* placeholder_ = nullptr;
    bool restyling_ = false;
    TerminalCommandBus* terminalCommands_ = nullptr;
    PanelEnvironment* environment_ = nullptr;
};

} // namespace morvane
