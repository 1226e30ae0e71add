#pragma once

// The subagents panel: the chats the workspace's chat spawned (and, for the first chat of a
// spawn tree, every chat of that tree), oldest first, as the sidebar's chat rows; a click opens
// one as the window's open chat. It keeps nothing between renderings and follows the store.
// Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class OpenChat;
class ProjectRegistry;
class SessionRow;
class TrackedReader;

class SubagentsPanel final : public QWidget {
    Q_OBJECT
public:
    SubagentsPanel(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects, OpenChat& openChat,
                   const Session* session, QWidget* parent = nullptr);
    ~SubagentsPanel() override;

    void setSession(const Session* session);

    // Whether a row is the open chat: the same id on the same Mac (two absent hosts are equal).
    static bool isOpen(const SessionSummary& row, const std::optional<SessionID>& openID,
                       const std::optional<std::string>& openHost);

    std::vector<SessionRow*> rows() const;
    int dividerCount() const;
    QLabel* placeholderLabel() const { return placeholderText_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    std::shared_ptr<AppStoreState> store_;
    ProjectRegistry& projects_;
    OpenChat& openChat_;
    std::optional<SessionID> chat_;
    QStackedLayout* stack_ = nullptr;
    QLabel* placeholderSymbol_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
    bool rendering_ = false;
};

} // namespace morvane
