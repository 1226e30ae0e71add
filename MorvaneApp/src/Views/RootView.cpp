/*
 * Builds the main window's widgets once and then lets the store drive them: each reader runs one
 * render method that copies store state into the widgets. Clicks go the other way, as calls such
 * as goHome, openSession or setLastError, and leave it to the render methods to show the outcome.
 * renderOpenChat and renderSheet remember what they last showed in chatShown_ and sheet_, which
 * lets them tell a change from a repeat. The constructor makes the readers after the widgets, and
 * the destructor drops them before the widgets go.
 */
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

#include "Composer/ChatInputField.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerSheet.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SignIn/AgentSignIn.h"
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

} // namespace

// Order is kept and each row keeps its id; the kind decides only the tone here, while
// transcriptRowText adds the marks.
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
      signIn_(signIn ? std::move(signIn) : AgentSignIn::off()) {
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
    // Error text is shown literally, so markup inside a message is not rendered.
    bannerText_->setTextFormat(Qt::PlainText);
    bannerText_->setWordWrap(true);
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), banner_);
    dismiss->setAccessibleName(QStringLiteral("Dismiss error"));
    // The banner is not hidden here: clearing the store's error is enough, as renderError derives
    // the visibility from it.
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
    // itemClicked fires for the user's clicks only. The setCurrentRow in renderSidebar does not
    // raise it, so marking the open chat cannot open it again.
    connect(sidebar_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { openRow(sidebar_->row(item)); });
    sideLayout->addWidget(sidebar_, 1);

    detail_ = new QStackedWidget(splitter);
    // The order of the two addWidget calls matters: the composer becomes page 0 and the chat
    // column page 1, the indexes renderOpenChat switches between.
    composer_ = new NewChatComposer(store_, defaults_, false, false, false, detail_);
    composer_->setAccessibleName(QStringLiteral("New chat"));
    detail_->addWidget(composer_);

    chat_ = new SessionDetailView(store_, defaults_, signIn_, nullptr, detail_);
    detail_->addWidget(chat_);

    // Only the right side takes up extra width when the window grows; the sidebar starts at 260
    // and keeps its width unless the user drags the handle.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 640});

    // The render methods use the banner, the sidebar, the stack and the chat column without null
    // checks, so the readers come after all of these are made.
    const auto executor = store_->mainExecutor();
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderSidebar(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderOpenChat(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderError(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderSheet(); }));
}

RootView::~RootView() {
    // The readers call into the widgets: they go first.
    readers_.clear();
}

TranscriptListView* RootView::transcript() const {
    return chat_->transcript();
}

TranscriptRowActions RootView::rowActions() const {
    return chat_->rowActions();
}

void RootView::startClaudeLogin() const {
    chat_->startClaudeLogin();
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The focus is placed on the first show only; hiding and showing the window again leaves it
    // where the user had it.
    if (focusedOnce_) return;
    focusedOnce_ = true;
    // Typing goes straight into a new chat's message when the window opens.
    QTimer::singleShot(0, this, [this] {
        // The editor is looked up when the queued call runs, not when it is queued. If the
        // composer has no input field, the composer itself takes the focus.
        if (auto* field = composer_->findChild<ChatInputField*>()) {
            if (field->editor()) field->editor()->setFocus(Qt::ActiveWindowFocusReason);
        } else {
            composer_->setFocus(Qt::ActiveWindowFocusReason);
        }
    });
}

// Syncs the items first and marks the open chat second, because the loop below looks for its id
// among the items syncList has just put in place. Both sides keep the id under Qt::UserRole, so a
// change of role has to be made in ListSync.cpp too.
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
    const bool open = store_->openSessionID().has_value();
    // Runs only on the step from no chat to a chat. Going from chat A straight to chat B leaves
    // chatShown_ true and skips it; going from A to home and back to A runs it.
    if (open && !chatShown_) chat_->startAfresh();
    chatShown_ = open;
    detail_->setCurrentIndex(open ? 1 : 0);
}

void RootView::renderError() {
    // The label is emptied along with hiding the banner, so no old message stays behind in it.
    const std::optional<std::string>& error = store_->lastError();
    banner_->setVisible(error.has_value());
    bannerText_->setText(error ? qs(*error) : QString());
}

// Acts only when the store's flag and sheet_ disagree, so a repeated call neither stacks a second
// sheet nor closes one twice.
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
        // Deletion waits for the event loop, since the store's change may have begun in one of the
        // sheet's own handlers, which must be able to return. sheet_ is cleared at once, so the
        // next presentation builds a new sheet.
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
}

// Turns a row index into a session by rebuilding the sidebar's rows, taking the id at that index
// and searching the summaries for it. Going by id avoids relying on sidebarRows keeping the order
// of the summaries. An index outside the rows, such as the -1 for an item not in the list, does
// nothing.
void RootView::openRow(int row) {
    const std::vector<SessionSummary>& summaries = store_->summaries();
    const std::vector<SidebarRow> rows = sidebarRows(summaries);
    if (row < 0 || row >= int(rows.size())) return;
    for (const SessionSummary& summary : summaries)
        if (summary.id.rawValue() == rows[std::size_t(row)].id) {
            // summaries refers to the store's own vector, so the loop ends right after this call
            // instead of reading on in a list the call may have changed.
            store_->openSession(summary);
            return;
        }
}

} // namespace morvane
