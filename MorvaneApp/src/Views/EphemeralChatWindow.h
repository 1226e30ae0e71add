#pragma once

// The window of one scratch chat: its transcript as plain rows, following the chat.

#include <QWidget>
#include <memory>

#include "MorvaneProtocol/Identifiers.h"

class QListWidget;

namespace morvane {

class AppStore;
class TrackedReader;

class EphemeralChatWindow : public QWidget {
    Q_OBJECT
public:
    EphemeralChatWindow(SessionID sessionID, std::shared_ptr<AppStore> store);
    ~EphemeralChatWindow() override;

    const SessionID& sessionID() const { return sessionID_; }
    QListWidget* transcript() const { return transcript_; }
    // Closed by the controller: the store is not told.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    SessionID sessionID_;
    std::shared_ptr<AppStore> store_;
    QListWidget* transcript_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
    bool fetching_ = false;
    bool stale_ = false;
    bool quiet_ = false;
};

} // namespace morvane
