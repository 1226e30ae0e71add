#pragma once

// The detail column of the main window: the open chat, top to bottom its header, the
// transcript, the bar that answers the agent's first pending request, and the composer. One
// column serves every chat the user opens in turn; a switch only changes what the store
// reports as open, and the column resets its per-chat state itself. What it shows is decided
// by the Qt-free rules of SessionDetailState.h and SessionDetailProjectionCache.h; the column
// draws again through the store's observation whenever something it read changes, and when a
// display setting is written.
//
// The transcript opens a chat invisible and shows it once its first layout has settled at its
// end (TranscriptScrollController.h), follows the end while the user stays within 24 pixels of
// it, keeps the first row in view otherwise and then offers the jump button over its bottom.
// While the chat works, its last row is the working line. A new event hands the list only the
// rows from the first one that changed.
//
// The bars and the composer are made by their own views: the column asks its bar makers for
// a bar whenever the first pending request changes (the question bar by default; no approval
// bar until one is given), and hosts the composer it is given. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/SessionDetailContainerPoll.h"
#include "MorvaneAppRules/SessionDetailProjectionCache.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/TranscriptRowInput.h"

class QLabel;
class QFrame;

namespace morvane {

class AgentSignIn;
class AppStoreState;
class Chats;
class ComposerTyping;
class Dashboards;
class FileLocks;
class OpenChat;
class Shipping;
class ConversationSummaryCard;
class DetailHeaderActions;
class DetailStatusLine;
class DetailToolbar;
struct DetailToolbarServices;
class JumpToBottomButton;
class PanelLayoutStore;
class SessionComposer;
class TrackedReader;
class TranscriptListView;
class TranscriptScrollClock;
class TranscriptScrollController;
struct TranscriptScrollState;
class UserDefaults;

// What the open chat's column reads and asks of the store: the state, which the column holds as
// it held the store, and the domains its rows, bars, toolbar and composer call.
struct SessionDetailParts {
    std::shared_ptr<AppStoreState> state;
    OpenChat& openChat;
    FileLocks& fileLocks;
    Shipping& shipping;
    Chats& chats;
    ComposerTyping& typing;
    Dashboards& dashboards;
};

class SessionDetailView : public QWidget {
    Q_OBJECT
public:
    // `signIn` starts the agents' sign-in from a row's "Log in" (none: nothing starts);
    // `panels` reveals the guest monitor for a row that offers it (none: no row offers it).
    SessionDetailView(SessionDetailParts store, UserDefaults& defaults,
                      std::shared_ptr<AgentSignIn> signIn = nullptr,
                      std::shared_ptr<PanelLayoutStore> panels = nullptr, QWidget* parent = nullptr);
    ~SessionDetailView() override;

    // Makes the bar for a pending request, parented to `parent`. The question bar's maker is
    // given the questions read from the request.
    using ApprovalBarMaker = std::function<QWidget*(const ApprovalRequest&, QWidget* parent)>;
    using QuestionBarMaker = std::function<QWidget*(
        const ApprovalRequest&, const std::vector<AskUserQuestion::Question>&, QWidget* parent)>;
    void setApprovalBarMaker(ApprovalBarMaker maker);
    void setQuestionBarMaker(QuestionBarMaker maker);
    // Hosts `composer` below the transcript, in the chat column; the column owns it.
    void setComposer(QWidget* composer);

    // The state of a column made anew, for the window that shows the column again after no
    // chat was open: the view state and the cached rows start over.
    void startAfresh();

    // Gives the keyboard to the open chat: the prominent answer of its pending request when one
    // is pending, else its composer's message field.
    void focusChat();

    // Scrolls the transcript to its end wherever the user was, as a message just sent does.
    void requestScrollToBottom();

    // The transcript's pauses (settling, revealing) run on `clock`; by default on the views'
    // timers. The open chat's reveal starts over on it.
    void setScrollClock(std::shared_ptr<TranscriptScrollClock> clock);
    const TranscriptScrollState& scrollState() const;
    // The working line's text while the open chat is busy.
    std::string progressText() const;
    // Whether a token of the open chat, one of this computer's, waits for a sign-in under way.
    bool waitsForSignIn() const;

    // The displayed rows of the open chat and their lock lines.
    SessionDetail::ProjectionCache::Value projectedTranscript();

    // The actions the open chat's rows get: sign-in always; revealing the guest monitor when
    // there are panels; skipping a call and resolving a stall only for a chat of this machine
    // that is not archived.
    TranscriptRowActions rowActions() const;
    // The sign-in of the open chat's agent: Codex for a Codex chat, else Claude.
    void startClaudeLogin() const;

    // Derived values, read afresh from the store on every call.
    bool isBusy() const;
    std::string effectiveModel() const;
    std::string effectiveEffort() const;
    bool isControlProject() const;
    std::optional<SessionDetail::ContextWindowUsage> contextUsage() const;

    const SessionDetail::ViewState& viewState() const { return *state_; }
    const SessionDetail::ProjectionCache& projectionCache() const { return *cache_; }
    TranscriptListView* transcript() const { return transcript_; }
    // Over the transcript's bottom while the user is away from its end.
    JumpToBottomButton* jumpButton() const { return jump_; }
    // Over the transcript's top, beside the chat column when there is room for it; shown once
    // the chat has a response or works.
    ConversationSummaryCard* summaryCard() const { return summaryCard_; }
    QLabel* titleLabel() const { return title_; }
    // The open chat's rename, refresh and ship controls, and its revert confirmation.
    DetailHeaderActions* headerActions() const { return headerActions_; }
    // Stop, refresh, build and run, the "Git" menu, export and discard.
    DetailToolbar* toolbar() const { return toolbar_; }
    // The services the toolbar's actions reach beyond the store.
    void setToolbarServices(DetailToolbarServices services);
    // The status line under the title; hidden while no chat is open.
    DetailStatusLine* statusLine() const { return statusLine_; }
    // The divider and bar of the first pending request; hidden while none is pending.
    QWidget* approvalRegion() const { return approvalRegion_; }
    // The bar shown in it now, if any.
    QWidget* approvalBar() const { return bar_; }
    QWidget* composerSlot() const { return composerSlot_; }
    // The open chat's composer, hosted in the composer slot.
    SessionComposer* composer() const { return composer_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renderHeader();
    void renderTranscript();
    void makeScrollController();
    void applyScrollState();
    void placeJumpButton();
    void renderSummaryCard();
    void placeSummaryCard();
    void renderApprovals();
    void renderChanges();
    void redrawTranscriptSoon();
    const Session* openSession() const;

    SessionDetailParts parts_;
    std::shared_ptr<AppStoreState> store_;
    UserDefaults& defaults_;
    std::shared_ptr<AgentSignIn> signIn_;
    std::shared_ptr<PanelLayoutStore> panels_;

    std::unique_ptr<SessionDetail::ViewState> state_;
    std::unique_ptr<SessionDetail::ProjectionCache> cache_;
    std::unique_ptr<SessionDetail::ContainerDownloadPoll> poll_;

    QLabel* title_ = nullptr;
    DetailHeaderActions* headerActions_ = nullptr;
    DetailToolbar* toolbar_ = nullptr;
    DetailStatusLine* statusLine_ = nullptr;
    TranscriptListView* transcript_ = nullptr;
    JumpToBottomButton* jump_ = nullptr;
    ConversationSummaryCard* summaryCard_ = nullptr;
    std::shared_ptr<TranscriptScrollClock> scrollClock_;
    std::unique_ptr<TranscriptScrollController> scroll_;
    QWidget* approvalRegion_ = nullptr;
    QWidget* barSlot_ = nullptr;
    QWidget* bar_ = nullptr;
    QWidget* composerSlot_ = nullptr;
    SessionComposer* composer_ = nullptr;
    ApprovalBarMaker approvalBarMaker_;
    QuestionBarMaker questionBarMaker_;

    // What the handlers last saw, so that they run only on a change; empty before the first
    // render.
    struct Seen;
    std::unique_ptr<Seen> seen_;
    struct Rows;
    std::unique_ptr<Rows> rows_;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

} // namespace morvane
