#include "SessionDetailView/SessionDetailView.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Foundation/QtText.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/DetailHeaderRules.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/ProgressWording.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptScrollController.h"
#include "MorvaneAppRules/TranscriptScrollRules.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "Panels/PanelLayoutStore.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/AskUserQuestionBar.h"
#include "SessionDetailView/ChatTranscriptKinds.h"
#include "SessionDetailView/ConversationSummaryCard.h"
#include "SessionDetailView/DetailHeaderActions.h"
#include "SessionDetailView/DetailStatusLine.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/JumpToBottomButton.h"
#include "SessionDetailView/LockContentionBannerRowKind.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/TranscriptScrollClock.h"
#include "SessionDetailView/WorkingLineRowKind.h"
#include "SignIn/AgentSignIn.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {

namespace {

// The rows' actions and the poll's refreshes run as main-thread tasks that do not hold the
// store; each reaches its domain only while the state can be held.
boost::asio::awaitable<void> skipToolCall(std::weak_ptr<AppStoreState> weak, OpenChat& openChat,
                                          ToolCall call) {
    if (const auto store = weak.lock()) co_await openChat.skipOpenSessionToolCall(std::move(call));
}

boost::asio::awaitable<void> releaseHolderLocks(std::weak_ptr<AppStoreState> weak, FileLocks& fileLocks,
                                                SessionID holder) {
    if (const auto store = weak.lock()) co_await fileLocks.forceReleaseLocks(std::move(holder));
}

boost::asio::awaitable<void> resolveStall(std::weak_ptr<AppStoreState> weak, OpenChat& openChat,
                                          std::string stallID, bool kill) {
    if (const auto store = weak.lock()) co_await openChat.resolveOpenSessionStall(std::move(stallID), kill);
}

boost::asio::awaitable<void> refreshDownload(std::weak_ptr<AppStoreState> weak, OpenChat& openChat) {
    if (const auto store = weak.lock()) co_await openChat.refreshContainerDownload();
}

// Brings `kept` up to `now`, copying only the calls' lines that differ, and gives those calls
// in order. A lock note changes the lines of one call or two; copying every call's lines
// again on each note would cost a pass over the whole chat.
std::vector<std::string> takeChangedLockLines(LockLines& kept, const LockLines& now) {
    std::vector<std::string> changed;
    auto k = kept.begin();
    auto n = now.begin();
    while (k != kept.end() || n != now.end()) {
        if (n == now.end() || (k != kept.end() && k->first < n->first)) {
            changed.push_back(k->first);
            k = kept.erase(k);
        } else if (k == kept.end() || n->first < k->first) {
            changed.push_back(n->first);
            kept.emplace_hint(k, *n);
            ++n;
        } else {
            if (k->second != n->second) {
                changed.push_back(k->first);
                k->second = n->second;
            }
            ++k;
            ++n;
        }
    }
    return changed;
}

// The first of the first `end` items whose row draws the lock lines of one of `calls` (in
// order): a row draws those of its own call and of the calls of its group, never those of
// calls nested deeper. `end` when none does.
std::size_t firstRowDrawingLockLines(std::span<const TranscriptItem> items,
                                     const std::vector<std::string>& calls, std::size_t end) {
    const auto listed = [&](const std::shared_ptr<const ToolCall>& call) {
        return call && std::binary_search(calls.begin(), calls.end(), call->toolCallID);
    };
    end = std::min(end, items.size());
    for (std::size_t i = 0; i < end; ++i) {
        const TranscriptItem& item = items[i];
        if (const auto* tool = item.as<TranscriptItem::Tool>()) {
            if (listed(tool->call)) return i;
        } else if (const auto* group = item.as<TranscriptItem::ToolGroup>()) {
            for (const TranscriptToolEntry& entry : group->calls)
                if (listed(entry.call)) return i;
        }
    }
    return end;
}

void logFailedAction(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A detail column's action raised", error);
}

// Lays its one widget out in the chat column: at most the content width, inset on both
// sides, centred in what the column has.
class ChatColumnLayout : public QLayout {
public:
    explicit ChatColumnLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~ChatColumnLayout() override { delete item_; }

    void addItem(QLayoutItem* item) override {
        delete item_;
        item_ = item;
    }
    int count() const override { return item_ ? 1 : 0; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
    QLayoutItem* takeAt(int index) override {
        if (index != 0) return nullptr;
        QLayoutItem* taken = item_;
        item_ = nullptr;
        return taken;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return item_ && item_->hasHeightForWidth(); }
    int heightForWidth(int width) const override {
        return item_ ? item_->heightForWidth(column(width).width) : 0;
    }
    QSize sizeHint() const override { return padded(item_ ? item_->sizeHint() : QSize()); }
    QSize minimumSize() const override { return padded(item_ ? item_->minimumSize() : QSize()); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (!item_) return;
        const SessionDetail::ChatColumn placed = column(rect.width());
        item_->setGeometry(QRect(rect.x() + placed.x, rect.y(), placed.width, rect.height()));
    }

private:
    static SessionDetail::ChatColumn column(int width) {
        return SessionDetail::chatColumn(width, SessionDetail::contentMaxWidth,
                                         SessionDetail::transcriptInset, false);
    }
    static QSize padded(QSize size) {
        return {std::min(size.width(), SessionDetail::contentMaxWidth) + 2 * SessionDetail::transcriptInset,
                size.height()};
    }

    QLayoutItem* item_ = nullptr;
};

QFrame* sectionDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A slot in the chat column holding a divider above whatever is put in it, `gap` away from
// the divider and the column's end.
QWidget* columnSlot(QWidget* parent, QWidget** content, int gap) {
    auto* slot = new QWidget(parent);
    auto* column = new ChatColumnLayout(slot);
    auto* inner = new QWidget(slot);
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, gap);
    stack->setSpacing(gap);
    stack->addWidget(sectionDivider(inner));
    *content = inner;
    column->addWidget(inner);
    return slot;
}

class PollPause : public SessionDetail::ContainerDownloadPoll::Pause {
public:
    explicit PollPause(std::unique_ptr<TimerHandle> timer) : timer_(std::move(timer)) {}

private:
    std::unique_ptr<TimerHandle> timer_;
};

// Moves the controls inside `group` that Tab reaches, in their own order, to just before
// `next` in the window's Tab chain.
void placeInTabChainBefore(QWidget& group, QWidget& next) {
    std::vector<QWidget*> members;
    for (QWidget* w = group.nextInFocusChain(); w && w != &group; w = w->nextInFocusChain())
        if (group.isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) members.push_back(w);
    if (members.empty()) return;
    // A control Tab reaches (the chain is only ever reordered after one), and not a frame around
    // `next`: the members would go after everything inside the frame.
    const auto anchors = [&](QWidget* w) {
        return (w->focusPolicy() & Qt::TabFocus) && !group.isAncestorOf(w) && !w->isAncestorOf(&next);
    };
    QWidget* before = next.previousInFocusChain();
    while (before && before != &next && !anchors(before))
        before = before->previousInFocusChain();
    if (!before || before == &next) return;
    for (QWidget* member : members) {
        QWidget::setTabOrder(before, member);
        before = member;
    }
}

} // namespace

struct SessionDetailView::Seen {
    std::optional<SessionID> open;
    std::optional<SessionStatus> status;
    bool busy = false;
    bool shown = false;
    // The chat whose rows the list shows; another one starts with every row as first shown.
    std::optional<std::optional<SessionID>> listChat;
    // The request the bar was made for, and which bar.
    std::optional<ApprovalID> barRequest;
    SessionDetail::ApprovalRegion::Bar bar = SessionDetail::ApprovalRegion::Bar::none;
};

// What the list's rows are drawn from besides the store.
struct SessionDetailView::Rows {
    std::unique_ptr<ToolCallDisplay::StoreSummaryLines> summaryLines;
    ObservedSettingsStore::Subscription settingsWatch;
    bool redrawQueued = false;
    // Counts the changes of the store's summary lines, which may belong to any row. The store
    // writes them again after many an event, mostly as they were: only a line that differs
    // from these copies counts.
    std::uint64_t summaryLinesGeneration = 0;
    std::unique_ptr<TrackedReader> summaryLinesWatch;
    std::map<std::string, std::string> bashBlockLines;
    std::map<std::int64_t, std::vector<std::string>> familySummaryLines;

    // What the rows the list shows now were made from. While all of it but the items and the
    // lock lines holds, the rows before the cache's unchanged prefix and before the first row
    // with changed lock lines are the ones shown, and only the rows from there on are made and
    // handed to the list.
    struct Shown {
        std::uint64_t computations = 0; // the cache's, when the rows were made
        std::size_t items = 0;
        TranscriptRowActions actions; // compared by presence
        TranscriptRowSurroundings surroundings;
        LockLines lockLines;
        std::uint64_t summaryLinesGeneration = 0;
    };
    std::optional<Shown> shown;
    // The store's values behind following, as last handed to the scroll controller.
    TranscriptFollowInputs followed;
};

SessionDetailView::SessionDetailView(SessionDetailParts store, UserDefaults& defaults,
                                     std::shared_ptr<AgentSignIn> signIn,
                                     std::shared_ptr<PanelLayoutStore> panels, QWidget* parent)
    : QWidget(parent), parts_(std::move(store)), store_(parts_.state), defaults_(defaults),
      signIn_(signIn ? std::move(signIn) : AgentSignIn::off()), panels_(std::move(panels)),
      state_(std::make_unique<SessionDetail::ViewState>(ChatInputField::restingHeight())),
      cache_(std::make_unique<SessionDetail::ProjectionCache>()), seen_(std::make_unique<Seen>()),
      rows_(std::make_unique<Rows>()) {
    setAccessibleName(QStringLiteral("Chat"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(SessionDetail::transcriptInset, 12, SessionDetail::transcriptInset, 10);
    // The chat's toolbar heads the column, as a window's toolbar would, so the title keeps the
    // row below to itself.
    toolbar_ = new DetailToolbar(
        store_, parts_.openChat, parts_.fileLocks, parts_.shipping,
        [this]() -> SessionDetail::ViewState& { return *state_; }, [this] { return isBusy(); }, header);
    headerLayout->addWidget(toolbar_, 0, Qt::AlignRight);
    title_ = new QLabel(header);
    title_->setTextFormat(Qt::PlainText);
    title_->setAccessibleName(QStringLiteral("Chat title"));
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    // A long title wraps rather than widening the column.
    title_->setWordWrap(true);
    auto* titleRow = new QHBoxLayout();
    auto* titleStack = new QVBoxLayout();
    titleStack->setSpacing(2);
    titleStack->addWidget(title_);
    statusLine_ = new DetailStatusLine(
        store_, storeOwned(store_, parts_.openChat), storeOwned(store_, parts_.fileLocks),
        [this] { return isBusy(); }, AppPalette::make(ColorVisionMode::standard, false), header);
    titleStack->addWidget(statusLine_);
    titleRow->addLayout(titleStack, 1);
    headerActions_ = new DetailHeaderActions(
        store_, storeOwned(store_, parts_.openChat),
        [this]() -> SessionDetail::ViewState& { return *state_; },
        [this](const std::string& message) { composer_->setDraft(message); }, header);
    titleRow->addWidget(headerActions_, 0, Qt::AlignVCenter);
    headerLayout->addLayout(titleRow);
    stack->addWidget(header);
    stack->addWidget(sectionDivider(this));

    transcript_ = new TranscriptListView(this);
    transcript_->setAccessibleName(QStringLiteral("Transcript"));
    transcript_->setFrameShape(QFrame::NoFrame);
    ChatTranscriptKinds kinds =
        registerChatTranscriptKinds(*transcript_, *store_, parts_.openChat, defaults_);
    rows_->summaryLines = std::move(kinds.summaryLines);
    const TranscriptRowEnvironment environment = kinds.environment;
    transcript_->registerKind(
        LockContentionBannerRowKind::name,
        std::make_unique<LockContentionBannerRowKind>(
            environment.palette, [weak = std::weak_ptr<AppStoreState>(store_), &fileLocks = parts_.fileLocks,
                                  executor = store_->mainExecutor()->asioExecutor()](
                                     const LockContentionBanner::LockWaitInfo::Holder& holder) {
                boost::asio::co_spawn(executor, releaseHolderLocks(weak, fileLocks, holder.sessionID),
                                      logFailedAction);
            }));
    // The list hides while the chat has no events; the area it leaves stays, empty and clear.
    auto* transcriptArea = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(transcriptArea);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    transcript_->setParent(transcriptArea);
    areaLayout->addWidget(transcript_);
    stack->addWidget(transcriptArea, 1);
    // The card floats over the area, not the list: it stays while the list hides.
    summaryCard_ = new ConversationSummaryCard(
        environment.palette,
        [this](bool expanded) {
            state_->summaryExpanded = expanded;
            renderSummaryCard();
        },
        [weak = std::weak_ptr<AppStoreState>(store_), &openChat = parts_.openChat] {
            if (const auto store = weak.lock()) openChat.regenerateOpenSummary();
        },
        transcriptArea);
    summaryCard_->hide();
    transcriptArea->installEventFilter(this);
    // The card grows by itself once its text is laid out at its width, after it was placed: the
    // band the list leaves it follows, or the card covers the list's first rows.
    summaryCard_->installEventFilter(this);

    jump_ = new JumpToBottomButton([this] { transcript_->scrollToEnd(true); }, transcript_);
    jump_->setColours(environment.palette);
    jump_->hide();
    transcript_->installEventFilter(this);
    connect(transcript_, &TranscriptListView::distanceFromEndChanged, this,
            [this](int distance) { scroll_->scrollGeometryChanged(double(distance)); });
    connect(transcript_, &TranscriptListView::contentHeightChanged, this,
            [this](qint64 height) { scroll_->contentHeightChanged(double(height)); });
    scrollClock_ = std::make_shared<AnimationTimerScrollClock>();
    makeScrollController();

    // A question the agent asks is answered in the column's own question bar, made anew for
    // each request and without a chat of its own: it answers the open chat's request.
    questionBarMaker_ = [store = store_, &openChat = parts_.openChat, palette = environment.palette](
                            const ApprovalRequest& request,
                            const std::vector<AskUserQuestion::Question>& questions,
                            QWidget* parent) -> QWidget* {
        return new AskUserQuestionBar(
            request, questions, palette,
            makeStoreApprovalResponder(storeOwned(store, openChat), store->mainExecutor(), std::nullopt),
            parent);
    };

    // Any other request is answered in the approval bar, explained with the open chat's
    // folders and checked by the store's intelligence, as the request stands when it is made.
    approvalBarMaker_ = [this, palette = environment.palette](const ApprovalRequest& request,
                                                              QWidget* parent) -> QWidget* {
        ApprovalBarEnvironment bar;
        bar.palette = palette;
        if (const Session* session = openSession()) {
            bar.chatTitle = session->title;
            bar.roots.worktreeRoot = session->worktreePath;
            if (const std::optional<Project> project = resolvedProject(*store_, session->projectID))
                bar.roots.projectRoot = project->rootPath;
        }
        bar.responder = makeStoreApprovalResponder(storeOwned(store_, parts_.openChat),
                                                   store_->mainExecutor(), std::nullopt);
        bar.operatorAssist = sharedMacVMOperatorAssist();
        bar.intelligence = store_->intelligence();
        bar.mainExecutor = store_->mainExecutor()->asioExecutor();
        return new ApprovalBar(request, std::move(bar), parent);
    };

    approvalRegion_ = columnSlot(this, &barSlot_, 8);
    approvalRegion_->setAccessibleName(QStringLiteral("Pending request"));
    approvalRegion_->hide();
    stack->addWidget(approvalRegion_);
    QWidget* composerColumn = columnSlot(this, &composerSlot_, 0);
    stack->addWidget(composerColumn);
    composer_ = new SessionComposer(
        {store_, parts_.openChat, parts_.chats, parts_.typing, parts_.dashboards}, defaults_,
        [this] { requestScrollToBottom(); }, {}, this);
    setComposer(composer_);

    const std::weak_ptr<AppStoreState> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    OpenChat& openChat = parts_.openChat;
    poll_ = std::make_unique<SessionDetail::ContainerDownloadPoll>(
        [](std::chrono::milliseconds delay, std::function<void()> action) {
            return std::make_unique<PollPause>(AnimationTimer::shared().after(delay, std::move(action)));
        },
        [weak, &openChat, executor](std::function<void()> ended) {
            boost::asio::co_spawn(executor, refreshDownload(weak, openChat),
                                  [ended](std::exception_ptr error) {
                                      logFailedAction(error);
                                      ended();
                                  });
        },
        [this] { return isBusy(); });

    // A summary line that arrives may belong to any row, not only to the newest ones.
    rows_->summaryLinesWatch = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        const auto& bash = parts_.openChat.bashBlockLines();
        const auto& family = parts_.openChat.familySummaryLines();
        if (bash == rows_->bashBlockLines && family == rows_->familySummaryLines) return;
        rows_->bashBlockLines = bash;
        rows_->familySummaryLines = family;
        ++rows_->summaryLinesGeneration;
        redrawTranscriptSoon();
    });
    // The card reads the expansion the handlers have just set.
    readers_.push_back(std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        renderChanges();
        renderSummaryCard();
    }));
    readers_.push_back(std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { renderHeader(); }));
    readers_.push_back(
        std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { renderTranscript(); }));
    readers_.push_back(
        std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { renderApprovals(); }));

    // A write of a setting the rows depend on draws them again, on the main thread whoever
    // wrote it.
    if (auto* observed = dynamic_cast<ObservedSettingsStore*>(&defaults_.store()))
        rows_->settingsWatch = observed->listen([this](std::string_view key) {
            if (SessionDetail::isTranscriptSetting(key)) redrawTranscriptSoon();
        });
    else
        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            if (SessionDetail::isTranscriptSetting(key.toStdString())) redrawTranscriptSoon();
        });
}

SessionDetailView::~SessionDetailView() {
    // The readers, the listener, the poll and the list's reports call into the widgets and
    // the scroll controller: they go first.
    rows_->settingsWatch.reset();
    rows_->summaryLinesWatch.reset();
    readers_.clear();
    poll_.reset();
    transcript_->removeEventFilter(this);
    summaryCard_->parentWidget()->removeEventFilter(this);
    summaryCard_->removeEventFilter(this);
    disconnect(transcript_, nullptr, this, nullptr);
}

void SessionDetailView::setApprovalBarMaker(ApprovalBarMaker maker) {
    approvalBarMaker_ = std::move(maker);
    seen_->barRequest.reset();
    renderApprovals();
}

void SessionDetailView::setQuestionBarMaker(QuestionBarMaker maker) {
    questionBarMaker_ = std::move(maker);
    seen_->barRequest.reset();
    renderApprovals();
}

void SessionDetailView::setToolbarServices(DetailToolbarServices services) {
    toolbar_->setServices(std::move(services));
}

void SessionDetailView::setComposer(QWidget* composer) {
    composer->setParent(composerSlot_);
    composerSlot_->layout()->addWidget(composer);
}

void SessionDetailView::startAfresh() {
    state_ = std::make_unique<SessionDetail::ViewState>(ChatInputField::restingHeight());
    cache_ = std::make_unique<SessionDetail::ProjectionCache>();
    seen_->shown = false;
    seen_->listChat.reset();
    transcript_->reset();
    renderChanges();
    renderTranscript();
}

void SessionDetailView::requestScrollToBottom() {
    ++state_->scrollToBottomRequest;
    rows_->followed.scrollToBottomRequest = state_->scrollToBottomRequest;
    scroll_->inputsChanged(rows_->followed);
}

void SessionDetailView::setScrollClock(std::shared_ptr<TranscriptScrollClock> clock) {
    // The pauses under way go with the controller that took them.
    scroll_.reset();
    scrollClock_ = clock ? std::move(clock) : std::make_shared<AnimationTimerScrollClock>();
    makeScrollController();
    seen_->listChat.reset();
    renderTranscript();
}

void SessionDetailView::makeScrollController() {
    TranscriptScrollController::Actions actions;
    // Nothing glides before the list is drawn.
    actions.scrollToEnd = [this](bool animated) {
        transcript_->scrollToEnd(animated && scroll_ && scroll_->state().revealed);
    };
    actions.stateChanged = [this] { applyScrollState(); };
    scroll_ = std::make_unique<TranscriptScrollController>(*scrollClock_, std::move(actions));
    applyScrollState();
}

const TranscriptScrollState& SessionDetailView::scrollState() const {
    return scroll_->state();
}

void SessionDetailView::applyScrollState() {
    const TranscriptScrollState& scroll = scroll_->state();
    state_->isScrolledToBottom = scroll.isScrolledToBottom;
    state_->transcriptSettling = scroll.settling;
    state_->transcriptRevealed = scroll.revealed;
    state_->transcriptContentHeight = scroll.contentHeight;
    transcript_->setHoldsEnd(scroll.isScrolledToBottom);
    // Width changes glide only once the first layout has settled and shows.
    transcript_->setAnimated(scroll.revealed && !scroll.settling);
    // Until it is revealed the list lays its rows out but draws nothing; the card over it
    // neither.
    for (QWidget* veiled : {static_cast<QWidget*>(transcript_), static_cast<QWidget*>(summaryCard_)}) {
        if (!veiled) continue;
        if (scroll.revealed) {
            if (veiled->graphicsEffect()) veiled->setGraphicsEffect(nullptr);
        } else if (!veiled->graphicsEffect()) {
            auto* veil = new QGraphicsOpacityEffect(veiled);
            veil->setOpacity(0);
            veiled->setGraphicsEffect(veil);
        }
    }
    const bool jump = scroll_->jumpButtonShown();
    if (jump) {
        placeJumpButton();
        jump_->raise();
    }
    // It slides in and out over a list already drawn; with another chat's it simply goes.
    jump_->setPresented(jump, scroll.revealed);
}

void SessionDetailView::placeJumpButton() {
    // It floats beside the list rather than inside it: a scroll area shows a screen reader only
    // its viewport and scroll bars, never another child laid over them.
    QWidget* holder = transcript_->parentWidget();
    if (holder && jump_->parentWidget() != holder) {
        jump_->setParent(holder);
        jump_->setPresented(false, false);
    }
    QWidget* viewport = transcript_->viewport();
    const QRect port(holder ? viewport->mapTo(holder, QPoint(0, 0)) : viewport->pos(), viewport->size());
    const QSize size = jump_->sizeHint();
    // The circle ends 12 above the list's bottom; the widget has room for its shadow around it.
    const int y = port.y() + port.height() - JumpToBottomButton::bottomGap - JumpToBottomButton::diameter -
                  JumpToBottomButton::shadowRoom;
    jump_->setRestingGeometry(
        QRect(port.x() + (port.width() - size.width()) / 2, y, size.width(), size.height()));
}

bool SessionDetailView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transcript_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        placeJumpButton();
    if (summaryCard_ && (watched == summaryCard_->parentWidget() || watched == summaryCard_) &&
        event->type() == QEvent::Resize)
        placeSummaryCard();
    return QWidget::eventFilter(watched, event);
}

void SessionDetailView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The column went away: a reveal under way ends now rather than on a later pause.
    if (!event->spontaneous()) scroll_->stop();
}

std::string SessionDetailView::progressText() const {
    TranscriptScroll::ProgressWording wording;
    wording.gerund = [](std::string_view toolName) { return ProgressWording::gerund(toolName); };
    if (const std::optional<ContainerDownloadProgress>& download = parts_.openChat.containerDownload())
        wording.downloadText = ProgressWording::downloadText(*download);
    if (waitsForSignIn()) wording.waitText = std::string(ClaudeCredentialBroker::signInWaitNote);
    return TranscriptScroll::progressText(store_->openApprovals(), parts_.openChat.openTranscript(), wording);
}

bool SessionDetailView::waitsForSignIn() const {
    const std::optional<SessionID> open = store_->openSessionID();
    return open && !store_->openHostID() && parts_.openChat.waitsForSignIn(*open);
}

const Session* SessionDetailView::openSession() const {
    const std::optional<Session>& session = store_->openSession();
    return session ? &*session : nullptr;
}

bool SessionDetailView::isBusy() const {
    return SessionDetail::isBusy(openSession());
}

std::string SessionDetailView::effectiveModel() const {
    return SessionDetail::effectiveModel(openSession(), store_->defaultModel());
}

bool SessionDetailView::isControlProject() const {
    const Session* session = openSession();
    return session && SessionDetail::isControlProject(projectSummary(*store_, session->projectID));
}

std::string SessionDetailView::effectiveEffort() const {
    return SessionDetail::effectiveEffort(openSession(), store_->defaultEffort(), effectiveModel(),
                                          isControlProject());
}

std::optional<SessionDetail::ContextWindowUsage> SessionDetailView::contextUsage() const {
    if (!openSession()) return std::nullopt;
    return SessionDetail::contextUsage(parts_.openChat.openTranscript(), effectiveModel());
}

SessionDetail::ProjectionCache::Value SessionDetailView::projectedTranscript() {
    const Session* session = openSession();
    const SessionDetail::Settings settings = SessionDetail::storedSettings(defaults_.store());
    SessionDetail::ProjectionToken token{store_->openSessionID(), parts_.openChat.openTranscriptVersion(),
                                         session ? session->worktreePath : std::nullopt,
                                         settings.showDebugLines, settings.showLockEvents};
    return cache_->projected(token, parts_.openChat.openTranscript());
}

TranscriptRowActions SessionDetailView::rowActions() const {
    TranscriptRowActions actions;
    actions.onLogin = [this] { startClaudeLogin(); };
    if (panels_) actions.onOpenVMMonitor = [panels = panels_] { panels->revealVMMonitor(); };
    const Session* session = openSession();
    // A turn under way or an archived chat cannot be rewound; the store answers another computer's
    // chat with nothing.
    if (!(session && session->archived) && !isBusy())
        actions.onRevert = [header = QPointer<DetailHeaderActions>(headerActions_)](std::uint64_t seq) {
            if (header) header->askToRevert(seq);
        };
    if ((session && session->archived) || store_->openHostID()) return actions;
    const std::weak_ptr<AppStoreState> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    OpenChat& openChat = parts_.openChat;
    actions.onSkip = [weak, &openChat, executor](const ToolCall& call) {
        boost::asio::co_spawn(executor, skipToolCall(weak, openChat, call), logFailedAction);
    };
    actions.onResolveStall = [weak, &openChat, executor](const std::string& stallID, bool kill) {
        boost::asio::co_spawn(executor, resolveStall(weak, openChat, stallID, kill), logFailedAction);
    };
    return actions;
}

void SessionDetailView::startClaudeLogin() const {
    const Session* session = openSession();
    if (session && isCodexFamily(session->backend))
        signIn_->loginCodex();
    else
        signIn_->loginClaude();
}

void SessionDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    state_->columnWidth = event->size().width();
}

void SessionDetailView::renderChanges() {
    const std::optional<SessionID> open = store_->openSessionID();
    const Session* session = openSession();
    const std::optional<SessionStatus> status =
        session ? std::optional<SessionStatus>(session->status) : std::nullopt;
    const bool busy = SessionDetail::isBusy(session);
    Seen& seen = *seen_;
    if (!seen.shown) {
        // The column is shown: its handlers' first run.
        SessionDetail::columnShown(*state_, open, SessionDetail::summaryShouldRestExpanded(session));
        seen.shown = true;
        seen.open = open;
        seen.status = status;
        seen.busy = busy;
        poll_->restart();
        composer_->setOrchestraTurnElapsed(state_->orchestraTurnElapsed);
        return;
    }
    if (open != seen.open) {
        seen.open = open;
        SessionDetail::openChatChanged(*state_, open, SessionDetail::summaryShouldRestExpanded(session));
    }
    if (status != seen.status) {
        seen.status = status;
        SessionDetail::openStatusChanged(*state_, open, status);
    }
    if (busy != seen.busy) {
        seen.busy = busy;
        SessionDetail::busyChanged(*state_, open, busy, effectiveEffort());
        poll_->restart();
    }
    composer_->setOrchestraTurnElapsed(state_->orchestraTurnElapsed);
}

void SessionDetailView::renderHeader() {
    const Session* session = openSession();
    title_->setText(session ? qs(session->title) : qs(DetailHeader::noChatTitle));
    statusLine_->setVisible(session != nullptr);
}

void SessionDetailView::redrawTranscriptSoon() {
    if (rows_->redrawQueued) return;
    rows_->redrawQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        rows_->redrawQueued = false;
        renderTranscript();
    });
}

void SessionDetailView::renderTranscript() {
    const std::optional<SessionID> open = store_->openSessionID();
    (void)parts_.openChat.openTranscriptVersion();
    const Session* session = openSession();
    Rows& rows = *rows_;
    if (!seen_->listChat || *seen_->listChat != open) {
        // Row ids repeat from chat to chat: another chat's rows are new rows, opened at the end.
        transcript_->reset();
        seen_->listChat = open;
        rows.shown.reset();
        scroll_->chatOpened();
    }
    const std::span<const SharedAgentEvent> events = parts_.openChat.openTranscript();
    const std::vector<ApprovalRequest>& approvals = store_->openApprovals();
    const bool busy = SessionDetail::isBusy(session);
    TranscriptScroll::TranscriptLayoutInputs inputs;
    inputs.transcriptEmpty = !open || events.empty();
    inputs.isBusy = busy;
    const std::map<SessionID, AppStoreState::LockWaitInfo>& lockWaits = parts_.fileLocks.lockWaits();
    const auto lockWait = session ? lockWaits.find(session->id) : lockWaits.end();
    inputs.hasLockWait = lockWait != lockWaits.end();
    inputs.onAnotherMachine = store_->openHostID().has_value();
    const TranscriptScroll::TranscriptLayout layout = TranscriptScroll::transcriptLayout(inputs);

    if (!layout.showsList) {
        transcript_->setRows({});
        transcript_->hide();
        rows.shown.reset();
    } else {
        TranscriptRowSurroundings surroundings;
        if (session) {
            surroundings.worktreePath = session->worktreePath;
            if (const std::optional<Project> project = resolvedProject(*store_, session->projectID))
                surroundings.projectRoot = project->rootPath;
        }
        surroundings.settings = TranscriptDisplay::storedSettings(defaults_.store());
        surroundings.resolvedStalls = store_->resolvedStalls();
        TranscriptRowActions actions = rowActions();
        const SessionDetail::ProjectionCache::Value shown = projectedTranscript();
        const std::uint64_t computations = cache_->computations();

        // Rows are made again only from the first item that changed or whose lock lines
        // changed, unless something every row draws from changed, or the list holds rows of an
        // answer before the last. The cache's kept answer has the very lock lines the rows were
        // made with; only a new answer's are compared, and only once.
        std::size_t from = 0;
        bool lockLinesTaken = false;
        if (std::optional<Rows::Shown>& before = rows.shown;
            before && before->actions == actions && before->surroundings == surroundings &&
            before->summaryLinesGeneration == rows.summaryLinesGeneration) {
            if (computations == before->computations) {
                from = std::min(before->items, shown.items.size());
                lockLinesTaken = true;
            } else if (computations == before->computations + 1) {
                const std::vector<std::string> changed =
                    takeChangedLockLines(before->lockLines, shown.lockLines);
                lockLinesTaken = true;
                from = changed.empty()
                           ? shown.unchangedPrefix
                           : firstRowDrawingLockLines(shown.items, changed, shown.unchangedPrefix);
            }
        }
        std::vector<TranscriptListRow> tail =
            transcriptListRows(std::span<const TranscriptItem>(shown.items).subspan(from), actions,
                               surroundings, shown.lockLines, rows.summaryLines.get());
        if (layout.workingLine) tail.push_back(WorkingLineRowKind::row(progressText()));
        if (layout.lockBanner)
            tail.push_back(LockContentionBannerRowKind::row(
                lockWait->second, parts_.fileLocks.deadlockedSessions().contains(session->id)));
        if (from == 0)
            transcript_->setRows(std::move(tail));
        else
            transcript_->replaceRowsFrom(int(from), std::move(tail));

        if (!rows.shown) rows.shown.emplace();
        Rows::Shown& now = *rows.shown;
        now.computations = computations;
        now.items = shown.items.size();
        now.actions = std::move(actions);
        now.surroundings = std::move(surroundings);
        if (!lockLinesTaken) takeChangedLockLines(now.lockLines, shown.lockLines);
        now.summaryLinesGeneration = rows.summaryLinesGeneration;
        transcript_->show();
    }

    rows.followed.eventCount = events.size();
    rows.followed.isBusy = busy;
    rows.followed.firstApprovalID =
        approvals.empty() ? std::nullopt : std::optional<std::string>(approvals.front().id.rawValue());
    rows.followed.scrollToBottomRequest = state_->scrollToBottomRequest;
    scroll_->inputsChanged(rows.followed);
}

void SessionDetailView::renderApprovals() {
    const std::vector<ApprovalRequest>& pending = store_->openApprovals();
    const SessionDetail::ApprovalRegion region = SessionDetail::approvalRegion(pending);
    approvalRegion_->setVisible(region.request != nullptr);
    const std::optional<ApprovalID> id =
        region.request ? std::optional<ApprovalID>(region.request->id) : std::nullopt;
    // A bar belongs to one request: another one gets a bar of its own, never this one's state.
    if (id == seen_->barRequest && region.bar == seen_->bar) return;
    seen_->barRequest = id;
    seen_->bar = region.bar;
    delete bar_;
    bar_ = nullptr;
    if (!region.request) return;
    if (region.bar == SessionDetail::ApprovalRegion::Bar::question && questionBarMaker_)
        bar_ = questionBarMaker_(*region.request, region.questions, barSlot_);
    else if (region.bar == SessionDetail::ApprovalRegion::Bar::approval && approvalBarMaker_)
        bar_ = approvalBarMaker_(*region.request, barSlot_);
    if (!bar_) return;
    barSlot_->layout()->addWidget(bar_);
    // The bar sits right above the composer, and the focus stays in the composer after a send:
    // Shift+Tab from the message field reaches the answers, the prominent one first.
    if (auto* field = composerSlot_->findChild<ChatInputField*>(); field && field->editor())
        placeInTabChainBefore(*bar_, *field->editor());
}

void SessionDetailView::focusChat() {
    if (auto* bar = qobject_cast<ApprovalBar*>(bar_); bar && bar->isVisibleTo(this) && bar->returnButton()) {
        bar->returnButton()->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (auto* field = composerSlot_->findChild<ChatInputField*>(); field && field->editor())
        field->editor()->setFocus(Qt::OtherFocusReason);
}

void SessionDetailView::renderSummaryCard() {
    const Session* session = openSession();
    const bool busy = SessionDetail::isBusy(session);
    const bool shown = busy || SessionDetail::hasResponse(parts_.openChat.openTranscript());
    SummaryCard::Inputs inputs;
    inputs.text = parts_.openChat.openSummary();
    inputs.summarizing = parts_.openChat.summarizing();
    inputs.completed = session && session->lastTurnDisposition == TurnDisposition::completed;
    inputs.working = busy || SessionDetail::summarySettling(session, inputs.summarizing);
    inputs.waiting = busy && store_->openApprovals().empty() && waitsForSignIn();
    inputs.isExpanded = state_->summaryExpanded;
    summaryCard_->setInputs(inputs);
    summaryCard_->setVisible(shown);
    if (shown) summaryCard_->raise();
    placeSummaryCard();
}

void SessionDetailView::placeSummaryCard() {
    QWidget* area = summaryCard_->parentWidget();
    const TranscriptListView::Geometry rest;
    // Over the column the list begins below the card, as if the card led it; the band is the
    // area's, not the list's, so that rows scrolled up stop below the card instead of passing
    // under it (a long first request scrolled to its answer put its bubble there).
    auto reserve = [&](int band) {
        transcript_->setTopPadding(band > 0 ? 0 : rest.topPadding);
        if (area->layout()->contentsMargins().top() == band) return;
        area->layout()->setContentsMargins(0, band, 0, 0);
    };
    if (summaryCard_->isHidden()) {
        reserve(0);
        return;
    }
    const QSize size = summaryCard_->sizeHint();
    // Measured as the rows are, without the list's scroll bar, so the card lines up with them.
    const int width = transcript_->isVisible() ? transcript_->viewport()->width() : area->width();
    const SummaryCard::Placement place = SummaryCard::placement(
        width, summaryCard_->look().width, SessionDetail::contentMaxWidth, SessionDetail::transcriptInset,
        SessionDetail::summaryCardMaxWidth, SessionDetail::summaryCardColumnGap);
    // The card's edge, not its shadow's room, sits where the column's rules put it.
    summaryCard_->setGeometry(place.x - ConversationSummaryCard::shadowRoom,
                              SummaryCard::topInset - ConversationSummaryCard::shadowRoom, size.width(),
                              size.height());
    // As tall as it came out: a card whose layout wants more than its hint keeps the more.
    const int cardHeight = summaryCard_->height() - 2 * ConversationSummaryCard::shadowRoom;
    reserve(place.beside ? 0 : SummaryCard::topInset + cardHeight + rest.spacing);
}

} // namespace morvane
