/*
 * Turns a typed join code into one cancellable pairing attempt at a time and shows its progress in
 * a dialog. pair() sets pairing_, spawns the coroutine on the store's main executor and passes its
 * end to finishAttempt(), which accepts the dialog or keeps it open with an error. render()
 * derives the widgets from pairing_, errorText_ and the field's text, so those are changed first
 * and render() is called after. Closing through done() and destroying the sheet both go through
 * cancelAttempt(), which detaches a running attempt before signalling it.
 */
#include "Remote/PairMacSheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace pairingRules = MeshPairingRules;

// A string_view need not end in a null byte, so its length is passed along.
QString pairSheetText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* pairSheetCaption(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(pairSheetText(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    return label;
}

} // namespace

PairMacSheet::PairMacSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<RemoteAccess> remoteAccess,
                           QWidget* parent)
    : QDialog(parent), store_(std::move(store)), remoteAccess_(std::move(remoteAccess)) {
    setObjectName(QStringLiteral("PairMacSheet"));
    setWindowTitle(pairSheetText(pairingRules::joinSheetTitle));
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // The dialog follows its layout's size hint, growing and shrinking as the waiting and error
    // lines come and go.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The 40 is the two side margins of 20 each; the labels of fixed width below subtract the same
    // amount.
    column->addStrut(pairingRules::joinSheetWidth - 40);

    auto* title = new QLabel(pairSheetText(pairingRules::joinSheetTitle), this);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = TextStyles::font(TextStyle::title2);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);

    instructions_ = pairSheetCaption(pairingRules::joinSheetInstructions, this);
    instructions_->setFixedWidth(pairingRules::joinSheetWidth - 40);
    column->addWidget(instructions_);

    code_ = new QLineEdit(this);
    code_->setAccessibleName(pairSheetText(pairingRules::joinFieldTitle));
    code_->setPlaceholderText(pairSheetText(pairingRules::joinFieldPlaceholder));
    code_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    connect(code_, &QLineEdit::textChanged, this, [this] { render(); });
    // Return acts only when "Join" may.
    connect(code_, &QLineEdit::returnPressed, this, &PairMacSheet::pair);
    column->addWidget(code_);

    waiting_ = pairSheetCaption(pairingRules::joinWaiting, this);
    column->addWidget(waiting_);
    error_ = pairSheetCaption({}, this);
    error_->setObjectName(QStringLiteral("pairError"));
    error_->setFixedWidth(pairingRules::joinSheetWidth - 40);
    column->addWidget(error_);

    auto* controls = new QHBoxLayout;
    spinner_ = new BusySpinner(14, {}, this);
    controls->addWidget(spinner_, 0, Qt::AlignVCenter);
    controls->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // An auto-default button takes over Return while it has the focus; without this, Return on
    // Cancel would not reach "Join".
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    controls->addWidget(cancel_);
    join_ = new QPushButton(pairSheetText(pairingRules::joinButtonTitle), this);
    join_->setDefault(true);
    QFont joinFont = join_->font();
    joinFont.setWeight(QFont::DemiBold);
    join_->setFont(joinFont);
    connect(join_, &QPushButton::clicked, this, &PairMacSheet::pair);
    controls->addWidget(join_);
    column->addLayout(controls);

    restyle();
    render();
}

PairMacSheet::~PairMacSheet() {
    cancelAttempt();
}

void PairMacSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // restyling_ stops a palette change raised by restyle() itself from calling it again.
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

void PairMacSheet::restyle() {
    restyling_ = true;
    TextColours::setTextColour(*instructions_, TextColours::secondary(*this));
    TextColours::setTextColour(*waiting_, TextColours::secondary(*this));
    TextColours::setTextColour(*error_, QColor(0xf0, 0x8c, 0x00));
    restyling_ = false;
}

void PairMacSheet::render() {
    const bool blank = pairingRules::isBlankCode(code_->text().toStdString());
    code_->setEnabled(!pairing_);
    join_->setEnabled(!pairing_ && !blank);
    waiting_->setVisible(pairing_);
    spinner_->setVisible(pairing_);
    // Editing the code does not clear an earlier error; it stays until the next pair() resets
    // errorText_.
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    error_->setVisible(errorText_.has_value());
}

void PairMacSheet::pair() {
    // One Return in the field can arrive both from returnPressed and through the default button;
    // pairing_ lets only the first start an attempt.
    if (pairing_ || pairingRules::isBlankCode(code_->text().toStdString())) return;
    pairing_ = true;
    errorText_.reset();
    render();
    // The code goes as typed: the peer client trims it.
    auto attempt = remoteAccess_->pairPeerMac(code_->text().toStdString());
    // Each attempt gets its own signal, which also serves as the attempt's identity in the handler
    // below.
    attemptCancel_ = std::make_shared<asio::cancellation_signal>();
    QPointer<PairMacSheet> self(this);
    // The handler touches the sheet only if it still exists and the handler's own signal is still
    // the current one. If attempt A is cancelled and B started, A's late end holds A's signal,
    // which differs from attemptCancel_, and is dropped. The captured copy also keeps the signal
    // alive until the handler is done with it.
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), std::move(attempt),
                   asio::bind_cancellation_slot(attemptCancel_->slot(),
                                                [self, keep = attemptCancel_](std::exception_ptr error) {
                                                    if (self && self->attemptCancel_ == keep)
                                                        self->finishAttempt(error);
                                                }));
}

void PairMacSheet::finishAttempt(std::exception_ptr error) {
    // Reset before accept(), which runs done(): cancelAttempt() then finds nothing to cancel, and
    // with pairing_ false nothing is rendered again.
    attemptCancel_.reset();
    if (!error) {
        pairing_ = false;
        accept();
        return;
    }
    errorText_ = pairingRules::pairErrorText(error);
    pairing_ = false;
    render();
}

void PairMacSheet::cancelAttempt() {
    if (!attemptCancel_) return;
    // Forgotten first: the cancelled attempt's end must not show anything.
    std::shared_ptr<asio::cancellation_signal> signal = std::move(attemptCancel_);
    // The local pointer keeps the signal alive through emit(), even if the handler runs meanwhile
    // and releases its copy.
    signal->emit(asio::cancellation_type::terminal);
}

void PairMacSheet::done(int result) {
    cancelAttempt();
    // A cancelled attempt's handler no longer reaches finishAttempt(), so the waiting state is
    // undone here.
    if (pairing_) {
        pairing_ = false;
        render();
    }
    QDialog::done(result);
}

} // namespace morvane
