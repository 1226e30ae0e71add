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

class AppStore;
class AppUpdater;
class NewChatComposer;
class NewChatComposerSheet;
class TrackedReader;
class TranscriptListView;
class UserDefaults;
struct PlainTranscriptRow;
struct TranscriptListRow;

// The open chat's plain lines as rows of plain text: the conversation in the primary tone,
// tool lines and events in the secondary one.
std::vector<TranscriptListRow> plainTextTranscriptRows(const std::vector<PlainTranscriptRow>& rows);

class RootView : public QWidget {
    Q_OBJECT
public:
    RootView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater* updater,
             QWidget* parent = nullptr);
    ~RootView() override;

    QListWidget* sidebar() const { return sidebar_; }
    TranscriptListView* transcript() const { return transcript_; }
    NewChatComposer* composer() const { return composer_; }
    NewChatComposerSheet* sheet() const { return sheet_; }
    QWidget* errorBanner() const { return banner_; }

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
    QLabel* chatTitle_ = nullptr;
    TranscriptListView* transcript_ = nullptr;
    // The chat whose rows the transcript shows; another one starts with every row as first shown.
    std::optional<std::string> shownChat_;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    NewChatComposerSheet* sheet_ = nullptr;
    bool focusedOnce_ = false;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

} // namespace morvane
