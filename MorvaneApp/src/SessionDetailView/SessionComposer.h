#pragma once

// The bottom region of the open chat's column: the messages waiting in the chat's queue, the
// files about to go, the notice while another device types into the chat, the input field with
// its one trailing control (send or queue, interrupt, unarchive), and the run controls. What it
// holds lives in a `FollowUpComposer`, so an unsent text and its files stay when the user opens
// another chat; what it shows and allows is decided by ComposerRules.h for the store's values
// as they are now. Store operations run as main-thread tasks that nothing here waits for. Main
// thread only.

#include <QFrame>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "MorvaneAppRules/ComposerRules.h"
#include "MorvaneAppRules/ComposerTypingBroadcast.h"
#include "MorvaneAppRules/SendRules.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace morvane {

class AppStoreState;
class ChatInputField;
class Chats;
class ComposerTyping;
class Dashboards;
class KnownProviders;
class OpenChat;
class SlideFadeReveal;
class ComposerAttachButton;
class ComposerAttachmentBar;
class OrchestraGlow;
class QueuedMessagesBar;
class QuotaIndicator;
class RemoteTypingNoticeView;
class RunControlActions;
class RunControlMenus;
class ShipControl;
class StatusFeedIndicator;
class SubmitKeyIcon;
class TrackedReader;
class UserDefaults;

// The application store's typing broadcast: each change goes to the store's mesh operations,
// while the state can be held.
std::shared_ptr<ComposerTypingBroadcast> storeComposerTypingBroadcast(std::weak_ptr<AppStoreState> store,
                                                                      ComposerTyping& typing);

// What the open chat's composer reads and asks of the store: the state, which the composer holds
// as it held the store, the open chat it sends to and stops, the chats' archive and run
// settings, the typing shown across computers and the status feeds and usage of its indicators.
struct SessionComposerParts {
    std::shared_ptr<AppStoreState> state;
    OpenChat& openChat;
    Chats& chats;
    ComposerTyping& typing;
    Dashboards& dashboards;
};

// The rounded field the input sits in; a drag over the field draws its accent border inside.
class ComposerFieldFrame final : public QFrame {
public:
    static constexpr double cornerRadius = 8;
    static constexpr int dropBorderWidth = 2;

    using QFrame::QFrame;
    void setMarks(const QColor& accent, bool dropTargeted);
    bool showsDropBorder() const { return dropTargeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor accent_;
    bool dropTargeted_ = false;
};

class SessionComposer : public QWidget {
    Q_OBJECT
public:
    static constexpr int topPadding = 22;
    static constexpr int bottomPadding = 12;
    static constexpr int spacing = 8;

    // What the composer acts through; each left empty is the application store's.
    struct Services {
        std::shared_ptr<FollowUpServices<ComposerAttachment>> followUp;
        std::shared_ptr<ComposerTypingBroadcast> typing;
        std::shared_ptr<RunControlActions> runControls;
        // What the agent tools' probe found, for the model menu to mark the models that cannot
        // run here; none: every model counts as able to run.
        std::shared_ptr<KnownProviders> providers;
    };

    // `scrollToBottom` shows the transcript's end once a message goes (with the store's
    // services; given services scroll by themselves).
    SessionComposer(SessionComposerParts store, UserDefaults& defaults, std::function<void()> scrollToBottom,
                    Services services = {}, QWidget* parent = nullptr);
    ~SessionComposer() override;

    // Hands what the composer holds to the open chat, as the send key and button do.
    void send();
    // Replaces the text being written, as a message taken back into the composer does.
    void setDraft(const std::string& draft);
    // The user's files, appended as the field's paste or drop and the attach button add them.
    void addAttachments(std::vector<ComposerAttachment> attachments);

    // What the agent tools' probe found, handed over by the window that shows this composer;
    // the model menu marks the models it reports as unable to run.
    void setKnownProviders(std::shared_ptr<KnownProviders> providers);
    const std::shared_ptr<KnownProviders>& knownProviders() const { return providers_; }
    // Why the open chat's agent cannot run on this computer: its sandbox container's default image
    // has no tool for its agent, or the last probe found its tool missing; none when it can, when
    // another computer runs the chat, or with nothing probed.
    std::optional<std::string> openChatCannotRun() const;
    // Whether the open chat's orchestrated turn is over (the detail view follows the chat's turns):
    // the orchestration glow shows only until then.
    void setOrchestraTurnElapsed(bool elapsed);

    const ComposerContent<ComposerAttachment>& content() const;
    ComposerSituation situation() const;

    ChatInputField* input() const { return input_; }
    ComposerFieldFrame* fieldFrame() const { return frame_; }
    // Exactly one of the three shows at a time.
    QToolButton* sendButton() const { return sendButton_; }
    SubmitKeyIcon* sendIcon() const { return sendIcon_; }
    QToolButton* interruptButton() const { return interruptButton_; }
    QPushButton* unarchiveButton() const { return unarchiveButton_; }
    QWidget* statusRow() const { return statusRow_; }
    // The open chat's branch, or in its place the Skerrow mode's label; exactly one shows.
    QWidget* branchLabel() const { return branchLabel_; }
    QLabel* branchText() const { return branchText_; }
    QWidget* skerrowLabel() const { return skerrowLabel_; }
    StatusFeedIndicator* statusIndicator() const { return statusIndicator_; }
    OrchestraGlow* orchestraGlow() const { return glow_; }
    QuotaIndicator* quotaIndicator() const { return quota_; }
    QueuedMessagesBar* queuedMessages() const { return queued_; }
    ComposerAttachmentBar* attachmentBar() const { return attachmentBar_; }
    RemoteTypingNoticeView* typingNotice() const { return typingNotice_; }
    QWidget* settingsRow() const { return settingsRow_; }
    ComposerAttachButton* attachButton() const { return attachButton_; }
    RunControlMenus* runControls() const { return runControls_; }
    ShipControl* shipControl() const { return shipControl_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void recolourBranch();
    void interrupt();
    void unarchive();
    void cancelQueued(const QueuedMessage& message);
    void attachmentsEdited(const std::vector<ComposerAttachment>& remaining);

    SessionComposerParts parts_;
    std::shared_ptr<AppStoreState> store_;
    UserDefaults& defaults_;
    std::shared_ptr<ComposerTypingBroadcast> typing_;
    std::shared_ptr<FollowUpComposer<ComposerAttachment>> composer_;
    std::shared_ptr<RunControlActions> runControlActions_;
    std::shared_ptr<KnownProviders> providers_;
    bool orchestraTurnElapsed_ = false;
    bool inView_ = false;
    // The open chat the Control projects' auto-approve was last settled for; outer none: none yet.
    std::optional<std::optional<SessionID>> autoSettledFor_;
    bool dropTargeted_ = false;

    QWidget* statusRow_ = nullptr;
    QWidget* branchLabel_ = nullptr;
    QLabel* branchIcon_ = nullptr;
    QLabel* branchText_ = nullptr;
    QWidget* skerrowLabel_ = nullptr;
    QLabel* skerrowMark_ = nullptr;
    QLabel* skerrowText_ = nullptr;
    StatusFeedIndicator* statusIndicator_ = nullptr;
    OrchestraGlow* glow_ = nullptr;
    QuotaIndicator* quota_ = nullptr;
    QueuedMessagesBar* queued_ = nullptr;
    ComposerAttachmentBar* attachmentBar_ = nullptr;
    RemoteTypingNoticeView* typingNotice_ = nullptr;
    ComposerFieldFrame* frame_ = nullptr;
    ChatInputField* input_ = nullptr;
    QToolButton* sendButton_ = nullptr;
    SubmitKeyIcon* sendIcon_ = nullptr;
    QToolButton* interruptButton_ = nullptr;
    QPushButton* unarchiveButton_ = nullptr;
    QWidget* settingsRow_ = nullptr;
    ComposerAttachButton* attachButton_ = nullptr;
    RunControlMenus* runControls_ = nullptr;
    ShipControl* shipControl_ = nullptr;
    SlideFadeReveal* shipReveal_ = nullptr;
    // What the settings row's slides are keyed on, as last shown: whether the chat runs on its
    // own, and its auto-ship (none without a chat). Outer none: nothing shown yet.
    std::optional<std::pair<bool, std::optional<bool>>> settingsRowKeys_;
    std::unique_ptr<TrackedReader> reader_;
    bool redrawQueued_ = false; // a new appearance's render waits for the next turn
};

} // namespace morvane
