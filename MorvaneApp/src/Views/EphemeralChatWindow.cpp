#include "Views/EphemeralChatWindow.h"

#include <QCloseEvent>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Views/EphemeralChatWindowController.h"
#include "Views/ListSync.h"
#include "Views/RootViewRows.h"
#include "Views/TranscriptRows.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr int windowWidth = 640;
constexpr int windowHeight = 560;

asio::awaitable<std::vector<AgentEvent>> transcriptOf(std::shared_ptr<AppStore> store, SessionID id) {
    co_return co_await store->liveTranscript(std::move(id));
}

asio::awaitable<void> windowClosed(std::shared_ptr<AppStore> store, SessionID id) {
    co_await store->handleEphemeralWindowClosed(std::move(id));
}

} // namespace

EphemeralChatWindow::EphemeralChatWindow(SessionID sessionID, std::shared_ptr<AppStore> store)
    : QWidget(nullptr), sessionID_(std::move(sessionID)), store_(std::move(store)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Scratch chat"));
    resize(windowWidth, windowHeight);
    auto* layout = new QVBoxLayout(this);
    transcript_ = new QListWidget(this);
    transcript_->setAccessibleName(QStringLiteral("Transcript"));
    transcript_->setWordWrap(true);
    transcript_->setSelectionMode(QAbstractItemView::NoSelection);
    transcript_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(transcript_);
    // The chat's row changes with every batch of its events: each change fetches the history.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        (void)store_->summaries();
        refresh();
    });
}

EphemeralChatWindow::~EphemeralChatWindow() {
    reader_.reset();
    EphemeralChatWindowController::shared().forget(sessionID_, this);
}

void EphemeralChatWindow::closeQuietly() {
    quiet_ = true;
    close();
}

void EphemeralChatWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Gone for the controller at once; the widget itself goes on the next loop turn.
    EphemeralChatWindowController::shared().forget(sessionID_, this);
    if (quiet_) return;
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), windowClosed(store_, sessionID_),
                   [](std::exception_ptr e) {
                       if (e) logDroppedError(LogCategory::store, "Closing a scratch chat failed", e);
                   });
}

void EphemeralChatWindow::refresh() {
    if (fetching_) {
        stale_ = true;
        return;
    }
    fetching_ = true;
    QPointer<EphemeralChatWindow> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), transcriptOf(store_, sessionID_),
                   [self](std::exception_ptr e, std::vector<AgentEvent> events) {
                       if (e) logDroppedError(LogCategory::store, "Could not read a scratch chat", e);
                       if (!self) return;
                       self->fetching_ = false;
                       const std::vector<SharedAgentEvent> shared = shareEvents(std::move(events));
                       std::vector<ListRow> rows;
                       for (const PlainTranscriptRow& row : plainTranscriptRows(shared, {}, std::nullopt))
                           rows.push_back({QString::fromStdString(row.id),
                                           QString::fromStdString(transcriptRowText(row))});
                       syncList(*self->transcript_, rows);
                       self->transcript_->scrollToBottom();
                       if (self->stale_) {
                           self->stale_ = false;
                           self->refresh();
                       }
                   });
}

} // namespace morvane
