#pragma once

// The window of one scratch chat: a header with its title and the save, stop and discard
// controls, the chat's transcript drawn as the main window draws it, the bar of its oldest
// unanswered request, and a composer for follow-ups. It follows the chat while it is shown.

#include <QWidget>
#include <memory>
#include <optional>

#include "MorvaneProtocol/Identifiers.h"
#include "Views/EphemeralChatWindowController.h"

class QLabel;
class QToolButton;

namespace morvane {

class ChatInputField;
class ElidedLineLabel;
class EphemeralChatModel;
class SubmitKeyIcon;
class TrackedReader;
class TranscriptListView;
class UserDefaults;
struct ChatTranscriptKinds;

class EphemeralChatWindow : public QWidget {
    Q_OBJECT
public:
    // `defaults`: the user's defaults the rows and the submit key read; none: an empty store of
    // the window's own, read with every default.
    EphemeralChatWindow(SessionID sessionID, EphemeralChatParts parts, UserDefaults* defaults);
    ~EphemeralChatWindow() override;

    const SessionID& sessionID() const { return sessionID_; }
    EphemeralChatModel& model() const { return *model_; }
    TranscriptListView* transcript() const { return transcript_; }
    ElidedLineLabel* title() const { return title_; }
    QToolButton* saveToggle() const { return save_; }
    QToolButton* stopButton() const { return stop_; }
    QToolButton* discardButton() const { return discard_; }
    // The bar of the oldest pending request, or null while none is pending.
    QWidget* approvalBar() const { return bar_; }
    ChatInputField* input() const { return input_; }
    QToolButton* sendButton() const { return sendButton_; }
    // Closed by the controller: the store is not told.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct OwnDefaults;

    QWidget* makeHeader();
    QWidget* makeComposer();
    void renderHeader();
    void renderTranscript();
    void renderApprovals();
    void renderComposer();
    void send();
    void logIn();
    void discard();
    bool busy() const;

    SessionID sessionID_;
    EphemeralChatParts parts_;
    std::unique_ptr<OwnDefaults> ownDefaults_;
    UserDefaults* defaults_ = nullptr;
    std::unique_ptr<EphemeralChatModel> model_;
    std::unique_ptr<ChatTranscriptKinds> kinds_;
    std::unique_ptr<TrackedReader> headerReader_;
    std::unique_ptr<TrackedReader> transcriptReader_;
    QLabel* bolt_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    QToolButton* save_ = nullptr;
    QToolButton* stop_ = nullptr;
    QToolButton* discard_ = nullptr;
    TranscriptListView* transcript_ = nullptr;
    QWidget* approvalArea_ = nullptr;
    QWidget* bar_ = nullptr;
    std::optional<ApprovalID> barRequest_;
    ChatInputField* input_ = nullptr;
    QToolButton* sendButton_ = nullptr;
    SubmitKeyIcon* sendIcon_ = nullptr;
    std::size_t shownEvents_ = 0;
    bool quiet_ = false;
};

} // namespace morvane
