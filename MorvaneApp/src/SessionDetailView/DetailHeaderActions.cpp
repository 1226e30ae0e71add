/*
 * Runs the rename and revert dialogs of the open chat and starts the matching store task when one
 * is confirmed. Each dialog is tracked by a guarded pointer, which stops a second one of its kind
 * from opening and turns null when the dialog is deleted. What the dialogs are doing is mirrored
 * in the view state, fetched through `state_()` whenever it is needed. The tasks are spawned on
 * the store's main executor, and their completion handlers log an error or put the reverted
 * message back.
 */
#include "SessionDetailView/DetailHeaderActions.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/DetailHeaderRules.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "Widgets/RootViewDialogs.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// The tasks hold the store weakly: a window closing meanwhile does not keep it.
asio::awaitable<void> renameOpenChat(std::weak_ptr<OpenChat> weak, std::string title) {
    // Both parameters are taken by value, so they live in the coroutine's frame after the click
    // handler has returned. Once locked, the chat is held until the awaited rename ends; a chat
    // already gone makes this do nothing.
    if (const auto openChat = weak.lock()) co_await openChat->renameOpenSession(std::move(title));
}

asio::awaitable<std::optional<std::string>> revertOpenChat(std::weak_ptr<OpenChat> weak, std::uint64_t seq) {
    if (const auto openChat = weak.lock()) co_return co_await openChat->revertOpenSession(seq);
    // A chat that is gone gives no message, so the composer is left as it is.
    co_return std::nullopt;
}

void logFailedHeaderAction(std::exception_ptr error) {
    // The completion handler also runs after a normal end, with a null error, and then logs
    // nothing.
    if (error) logDroppedError(LogCategory::session, "A chat header action raised", error);
}

QToolButton* headerButton(QWidget* parent, const QString& name) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setAccessibleName(name);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

void setButtonIcon(QToolButton& button, std::string_view symbol, const QColor& colour) {
    const int side = button.fontMetrics().height();
    button.setIcon(QIcon(SymbolIcons::tinted(symbol, side, colour, button.devicePixelRatioF())));
}

} // namespace

DetailHeaderActions::DetailHeaderActions(std::shared_ptr<AppStoreState> store,
                                         std::shared_ptr<OpenChat> openChat,
                                         std::function<SessionDetail::ViewState&()> state,
                                         std::function<void(const std::string&)> putBackDraft,
                                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), openChat_(std::move(openChat)), state_(std::move(state)),
      putBackDraft_(std::move(putBackDraft)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    rename_ = headerButton(this, qs(DetailHeader::renameHelp));
    rename_->setToolTip(qs(DetailHeader::renameHelp));
    rename_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    row->addWidget(rename_);
    connect(rename_, &QToolButton::clicked, this, [this] { startRename(); });
    render();
}

DetailHeaderActions::~DetailHeaderActions() = default;

void DetailHeaderActions::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) render();
}

void DetailHeaderActions::render() {
    setButtonIcon(*rename_, "pencil", TextColours::secondary(*this));
}

void DetailHeaderActions::startRename() {
    const std::optional<Session>& session = store_->openSession();
    if (renameAlert_) return;
    // This reference is used only until the dialog is built. The handlers below call `state_()`
    // again, since the column may have replaced its state by the time they run.
    SessionDetail::ViewState& state = state_();
    // With no open session the draft starts empty rather than keeping the text of an earlier
    // rename.
    state.renameDraft = session ? session->title : std::string();
    state.renaming = true;
    auto* alert = new RenameAlert(qs(DetailHeader::renameTitle), qs(state.renameDraft), window());
    alert->setAttribute(Qt::WA_DeleteOnClose);
    renameAlert_ = alert;
    connect(alert, &RenameAlert::draftEdited, this,
            [this](const QString& draft) { state_().renameDraft = draft.toStdString(); });
    // The draft is read when the rename is asked for: the last edit, or the title set above if
    // nothing was typed.
    connect(alert, &RenameAlert::renameRequested, this, [this] {
        // The title goes as typed; the store trims it for a chat of this computer.
        asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                       renameOpenChat(openChat_, state_().renameDraft), logFailedHeaderAction);
    });
    // `finished` comes for an accepted and for a dismissed dialog alike, so the flag is cleared
    // either way.
    connect(alert, &QDialog::finished, this, [this] { state_().renaming = false; });
    alert->open();
}

void DetailHeaderActions::askToRevert(std::uint64_t seq) {
    if (revertConfirmation_) return;
    state_().revertSeq = seq;
    // The button's "&" is its own, not a mnemonic.
    auto* dialog =
        new ConfirmationDialog(qs(DetailHeader::revertTitle), qs(DetailHeader::revertMessage),
                               qs(DetailHeader::revertConfirm).replace(u'&', QStringLiteral("&&")), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    revertConfirmation_ = dialog;
    connect(dialog, &ConfirmationDialog::confirmed, this, [this, seq] {
        state_().revertSeq.reset();
        // The revert may end after this widget has been deleted, so its handler checks a guarded
        // pointer instead of using `this`. If the task raises, the message arrives empty and the
        // composer is not touched.
        QPointer<DetailHeaderActions> self(this);
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), revertOpenChat(openChat_, seq),
                       [self](std::exception_ptr error, std::optional<std::string> message) {
                           logFailedHeaderAction(error);
                           if (self && message) self->putBackDraft_(*message);
                       });
    });
    // Covers the dismissed dialog; the confirmed path resets the mark itself and works on its own
    // copy of `seq`.
    connect(dialog, &QDialog::rejected, this, [this] { state_().revertSeq.reset(); });
    dialog->open();
}

} // namespace morvane
