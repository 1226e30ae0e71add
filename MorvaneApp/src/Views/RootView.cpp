#include "Views/RootView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerSheet.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "SignIn/AgentSignIn.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Views/ListSync.h"
#include "Views/RootViewRows.h"
#include "Views/TranscriptRows.h"

namespace morvane {

namespace {
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The rows' actions run as main-thread tasks that do not hold the store.
boost::asio::awaitable<void> skipToolCall(std::weak_ptr<AppStore> weak, ToolCall call) {
    if (const auto store = weak.lock()) co_await store->skipOpenSessionToolCall(std::move(call));
}

boost::asio::awaitable<void> resolveStall(std::weak_ptr<AppStore> weak, std::string stallID, bool kill) {
    if (const auto store = weak.lock()) co_await store->resolveOpenSessionStall(std::move(stallID), kill);
}

void logFailedAction(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A transcript row's action raised", error);
}
} // namespace

// What the open chat's list is drawn from besides the store.
struct RootView::Transcript {
    IncrementalTranscriptProjection projection;
    std::unique_ptr<ToolCallDisplay::StoreSummaryLines> summaryLines;
    ObservedSettingsStore::Subscription settingsWatch;
};

std::vector<TranscriptListRow> plainTextTranscriptRows(const std::vector<PlainTranscriptRow>& rows) {
    std::vector<TranscriptListRow> out;
    out.reserve(rows.size());
    for (const PlainTranscriptRow& row : rows) {
        const bool aside =
            row.kind == PlainTranscriptRow::Kind::tool || row.kind == PlainTranscriptRow::Kind::event;
        out.push_back(
            PlainTextRowKind::row(row.id, {qs(transcriptRowText(row)), aside ? PlainTextRow::Tone::secondary
                                                                             : PlainTextRow::Tone::primary}));
    }
    return out;
}

RootView::RootView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater*, QWidget* parent,
                   std::shared_ptr<AgentSignIn> signIn)
    : QWidget(parent), store_(std::move(store)), defaults_(defaults),
      signIn_(signIn ? std::move(signIn) : AgentSignIn::off()),
      transcriptState_(std::make_unique<Transcript>()) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    banner_ = new QFrame(this);
    banner_->setObjectName(QStringLiteral("errorBanner"));
    banner_->setAccessibleName(QStringLiteral("Error"));
    banner_->setStyleSheet(QStringLiteral("#errorBanner { background: #7a2a22; } QLabel { color: white; }"));
    auto* bannerLayout = new QHBoxLayout(banner_);
    bannerLayout->setContentsMargins(12, 6, 8, 6);
    bannerText_ = new QLabel(banner_);
    bannerText_->setTextFormat(Qt::PlainText);
    bannerText_->setWordWrap(true);
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), banner_);
    dismiss->setAccessibleName(QStringLiteral("Dismiss error"));
    connect(dismiss, &QPushButton::clicked, this, [this] { store_->setLastError(std::nullopt); });
    bannerLayout->addWidget(bannerText_, 1);
    bannerLayout->addWidget(dismiss, 0, Qt::AlignTop);
    outer->addWidget(banner_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    outer->addWidget(splitter, 1);

    auto* side = new QWidget(splitter);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(8, 8, 0, 8);
    auto* home = new QPushButton(QStringLiteral("New Chat"), side);
    home->setAccessibleName(QStringLiteral("Home"));
    connect(home, &QPushButton::clicked, this, [this] { store_->goHome(); });
    sideLayout->addWidget(home);
    sidebar_ = new QListWidget(side);
    sidebar_->setAccessibleName(QStringLiteral("Chats"));
    sidebar_->setUniformItemSizes(true);
    sidebar_->setTextElideMode(Qt::ElideRight);
    connect(sidebar_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { openRow(sidebar_->row(item)); });
    sideLayout->addWidget(sidebar_, 1);

    detail_ = new QStackedWidget(splitter);
    composer_ = new NewChatComposer(store_, defaults_, false, false, false, detail_);
    composer_->setAccessibleName(QStringLiteral("New chat"));
    detail_->addWidget(composer_);

    auto* chat = new QWidget(detail_);
    auto* chatLayout = new QVBoxLayout(chat);
    chatTitle_ = new QLabel(chat);
    chatTitle_->setTextFormat(Qt::PlainText);
    QFont titleFont = chatTitle_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    chatTitle_->setFont(titleFont);
    transcript_ = new TranscriptListView(chat);
    transcript_->setAccessibleName(QStringLiteral("Transcript"));
    transcriptState_->summaryLines = std::make_unique<ToolCallDisplay::StoreSummaryLines>(*store_);
    TranscriptRowEnvironment environment;
    environment.summaryLines = transcriptState_->summaryLines.get();
    environment.modelLines = std::make_shared<ToolGroup::StoreModelLines>(*store_);
    environment.defaults = &defaults_;
    environment.executor = store_->mainExecutor();
    transcript_->registerKind(TranscriptItemRowKind::name,
                              std::make_unique<TranscriptItemRowKind>(environment));
    chatLayout->addWidget(chatTitle_);
    chatLayout->addWidget(transcript_, 1);
    detail_->addWidget(chat);

    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 640});

    const auto executor = store_->mainExecutor();
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderSidebar(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderOpenChat(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderError(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderSheet(); }));

    // A write of a display setting draws the rows again at once, on the main thread whoever
    // wrote it.
    if (auto* observed = dynamic_cast<ObservedSettingsStore*>(&defaults_.store()))
        transcriptState_->settingsWatch =
            TranscriptDisplay::watchSettings(*observed, [this](const TranscriptDisplay::Settings&) {
                QMetaObject::invokeMethod(this, [this] { renderOpenChat(); });
            });
}

RootView::~RootView() {
    // The readers and the settings' listener call into the widgets: they go first.
    transcriptState_->settingsWatch.reset();
    readers_.clear();
}

TranscriptRowActions RootView::rowActions() const {
    TranscriptRowActions actions;
    actions.onLogin = [this] { startClaudeLogin(); };
    const std::optional<Session>& session = store_->openSession();
    const bool archived = session && session->archived;
    if (archived || store_->openHostID()) return actions;
    const std::weak_ptr<AppStore> weak = store_;
    const auto executor = store_->mainExecutor()->asioExecutor();
    actions.onSkip = [weak, executor](const ToolCall& call) {
        boost::asio::co_spawn(executor, skipToolCall(weak, call), logFailedAction);
    };
    actions.onResolveStall = [weak, executor](const std::string& stallID, bool kill) {
        boost::asio::co_spawn(executor, resolveStall(weak, stallID, kill), logFailedAction);
    };
    return actions;
}

void RootView::startClaudeLogin() const {
    const std::optional<Session>& session = store_->openSession();
    if (session && isCodexFamily(session->backend))
        signIn_->loginCodex();
    else
        signIn_->loginClaude();
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focusedOnce_) return;
    focusedOnce_ = true;
    // Typing goes straight into a new chat's message when the window opens.
    QTimer::singleShot(0, this, [this] {
        if (auto* field = composer_->findChild<ChatInputField*>()) {
            if (field->editor()) field->editor()->setFocus(Qt::ActiveWindowFocusReason);
        } else {
            composer_->setFocus(Qt::ActiveWindowFocusReason);
        }
    });
}

void RootView::renderSidebar() {
    std::vector<ListRow> rows;
    for (const SidebarRow& row : sidebarRows(store_->summaries()))
        rows.push_back({qs(row.id), qs(row.text)});
    syncList(*sidebar_, rows);
    if (const auto open = store_->openSessionID()) {
        const QString id = qs(open->rawValue());
        for (int i = 0; i < sidebar_->count(); ++i)
            if (sidebar_->item(i)->data(Qt::UserRole).toString() == id) sidebar_->setCurrentRow(i);
    }
}

void RootView::renderOpenChat() {
    const std::optional<SessionID> open = store_->openSessionID();
    (void)store_->openTranscriptVersion();
    if (!open) {
        shownChat_.reset();
        detail_->setCurrentIndex(0);
        return;
    }
    const std::optional<Session>& session = store_->openSession();
    chatTitle_->setText(session ? qs(session->title) : QString());
    TranscriptRowSurroundings surroundings;
    if (session) {
        surroundings.worktreePath = session->worktreePath;
        if (const std::optional<Project> project = store_->project(session->projectID))
            surroundings.projectRoot = project->rootPath;
    }
    surroundings.settings = TranscriptDisplay::storedSettings(defaults_.store());
    surroundings.resolvedStalls = store_->resolvedStalls();
    // Row ids repeat from chat to chat: another chat's rows are new rows, opened at the end.
    if (shownChat_ != open->rawValue()) {
        transcript_->reset();
        transcriptState_->projection = IncrementalTranscriptProjection();
        shownChat_ = open->rawValue();
    }
    std::optional<std::string_view> root;
    if (surroundings.worktreePath) root = *surroundings.worktreePath;
    const IncrementalTranscriptProjection::Result& projected =
        transcriptState_->projection.update(store_->openTranscript(), root);
    const std::vector<TranscriptItem> items = TranscriptDisplay::hidingResolvedAuthArtifacts(projected.items);
    std::vector<TranscriptListRow> rows = transcriptListRows(
        items, rowActions(), surroundings, projected.lockLines, transcriptState_->summaryLines.get());
    transcript_->setRows(std::move(rows));
    detail_->setCurrentIndex(1);
}

void RootView::renderError() {
    const std::optional<std::string>& error = store_->lastError();
    banner_->setVisible(error.has_value());
    bannerText_->setText(error ? qs(*error) : QString());
}

void RootView::renderSheet() {
    const bool presented = store_->newChatComposerPresented();
    if (presented && !sheet_) {
        QWidget* host = window() ? window() : this;
        sheet_ = new NewChatComposerSheet(store_, defaults_, host);
        sheet_->setAccessibleName(QStringLiteral("New chat sheet"));
        sheet_->show();
        sheet_->raise();
    } else if (!presented && sheet_) {
        sheet_->hide();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
}

void RootView::openRow(int row) {
    const std::vector<SessionSummary>& summaries = store_->summaries();
    const std::vector<SidebarRow> rows = sidebarRows(summaries);
    if (row < 0 || row >= int(rows.size())) return;
    for (const SessionSummary& summary : summaries)
        if (summary.id.rawValue() == rows[std::size_t(row)].id) {
            store_->openSession(summary);
            return;
        }
}

} // namespace morvane
