#pragma once

// The main window's content: the chats on the left, on the right the open chat or, with none
// open, the composer of a new one; the error banner above both, and the composer sheet over
// the window while the store presents it.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace morvane {

class AgentSignIn;
class AppStore;
class AppUpdater;
class NewChatComposer;
class NewChatComposerSheet;
class SessionDetailView;
class TrackedReader;
class TranscriptListView;
class UserDefaults;
struct PlainTranscriptRow;
struct TranscriptListRow;
struct TranscriptRowActions;

// The open chat's plain lines as rows of plain text: the conversation in the primary tone,
// tool lines and events in the secondary one.
std::vector<TranscriptListRow> plainTextTranscriptRows(const std::vector<PlainTranscriptRow>& rows);

class RootView : public QWidget {
    Q_OBJECT
public:
    // `signIn` starts the agents' sign-in from the transcript's "Log in"; none: nothing starts.
    // When the defaults' store announces its writes (ObservedSettingsStore), the transcript
    // draws again as soon as one of its display settings is written. While a chat is open the
    // window shows its detail column in place of the new chat's composer.
    RootView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
             QWidget* parent = nullptr, std::shared_ptr<AgentSignIn> signIn = nullptr);
    ~RootView() override;

    QListWidget* sidebar() const { return sidebar_; }
    // The open chat's column, kept from the first chat opened on; its transcript.
    SessionDetailView* detail() const { return chat_; }
    TranscriptListView* transcript() const;
    NewChatComposer* composer() const { return composer_; }
    NewChatComposerSheet* sheet() const { return sheet_; }
    QWidget* errorBanner() const { return banner_; }

    // The actions the open chat's rows get (the column's).
    TranscriptRowActions rowActions() const;
    // The sign-in of the open chat's agent: Codex for a Codex chat, else Claude.
    void startClaudeLogin() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void renderSidebar();
    void renderOpenChat();
    void renderError();
    void renderSheet();
    void openRow(int row);

    std::shared_ptr<AppStore> store_;
    UserDefaults& defaults_;
    QListWidget* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    NewChatComposer* composer_ = nullptr;
    SessionDetailView* chat_ = nullptr;
    // Whether the column showed a chat at the last render: one shown again after no chat was
    // open starts as a new column would.
    bool chatShown_ = false;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    NewChatComposerSheet* sheet_ = nullptr;
    bool focusedOnce_ = false;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
    std::shared_ptr<AgentSignIn> signIn_;
};

} // namespace morvane
