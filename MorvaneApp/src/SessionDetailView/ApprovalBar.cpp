/*
 * Turns one approval request into a header, an explaining card and answer buttons, and passes the
 * pressed answer to the responder or to the operator-assist controller. The rules compute content_
 * from the request, and rebuild() replaces the whole body from it, once at construction and again
 * for each new request id. If the content asks for a check of a command's reason, that check runs
 * as a coroutine and its verdict comes back through auditArrived(), which replaces only the card.
 * Pointers to widgets inside the body hold only until the next rebuild.
 */
#include "SessionDetailView/ApprovalBar.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/QtText.h"
#include "HostCards/HostCommandConflictCard.h"
#include "HostCards/HostExecCard.h"
#include "MorvaneCore/Platform/Log.h"
#include "SessionDetailView/ApprovalAreaLook.h"
#include "SessionDetailView/ApprovalDetailBox.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/MacVMOperatorRequestCard.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/CommandStepsCard.h"
#include "WorkCards/ExitPlanModeCard.h"
#include "WorkCards/GitBlockCard.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace AB = ApprovalBarRules;

// The parameters are taken by value because the coroutine may be suspended long after the caller
// has returned; its frame then owns the strings and keeps the provider alive. If the check throws,
// `done` is not called and the exception goes to the completion handler given to co_spawn.
asio::awaitable<void> auditReason(std::shared_ptr<const IntelligenceProviding> provider, std::string command,
                                  std::string reason, std::optional<AFMSessionRef> chat,
                                  std::function<void(HostExecReasonAudit)> done) {
    asio::awaitable<HostExecReasonAudit> asking =
        provider->auditHostExecReason(std::move(command), std::move(reason), std::move(chat));
    HostExecReasonAudit audit = co_await std::move(asking);
    done(std::move(audit));
}

// Return belongs to whatever the user is typing into, never to the bar.
bool typingHasFocus() {
    // A read-only field does not count as typing, so Return still answers while, say, selectable
    // text in such a field has the focus.
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    if (auto* line = qobject_cast<QLineEdit*>(focus)) return !line->isReadOnly();
    if (auto* edit = qobject_cast<QTextEdit*>(focus)) return !edit->isReadOnly();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) return !plain->isReadOnly();
    return false;
}

void styleProminent(QPushButton& button, const AppPalette& palette) {
    QPalette p = button.palette();
    const QColor accent = TextColours::resolved(palette.accent);
    p.setColor(QPalette::Button, accent);
    p.setColor(QPalette::ButtonText, Qt::white);
    button.setPalette(p);
    QFont font = button.font();
    font.setWeight(QFont::DemiBold);
    button.setFont(font);
}

} // namespace

ApprovalBar::ApprovalBar(const ApprovalRequest& request, ApprovalBarEnvironment environment, QWidget* parent)
    : QWidget(parent), request_(request), environment_(std::move(environment)) {
    setObjectName("approvalBar");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(ApprovalAreaLook::padding, ApprovalAreaLook::padding, ApprovalAreaLook::padding,
                              ApprovalAreaLook::padding);
    outer->setSpacing(0);
    // One window shortcut each for the two Return keys, held by the bar so that it goes with
    // the bar; the button they press is chosen per request.
    for (QShortcut** shortcut : {&returnShortcut_, &enterShortcut_}) {
        *shortcut =
            new QShortcut(QKeySequence(shortcut == &returnShortcut_ ? Qt::Key_Return : Qt::Key_Enter), this);
        (*shortcut)->setContext(Qt::WindowShortcut);
        connect(*shortcut, &QShortcut::activated, this, &ApprovalBar::pressReturn);
    }
    // Comes last because rebuild() adds the body to the layout installed above.
    rebuild();
}

ApprovalBar::~ApprovalBar() = default;

void ApprovalBar::setRequest(const ApprovalRequest& request) {
    // The id alone decides: the same id with other contents changes nothing, which keeps the card,
    // the verdict and the focus on a button.
    if (request.id == request_.id) return;
    request_ = request;
    // A verdict belongs to the reason it checked.
    reasonAudit_.reset();
    rebuild();
}

QPushButton* ApprovalBar::button(const QString& label) const {
    if (!body_) return nullptr;
    // Answers are direct children of the body, while the card sits deeper, in its slot, so a
    // button inside a card is never found here. The label is given as it reads: "A & B" is
    // compared as "A && B", the form the button stores.
    for (QPushButton* b : body_->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (b->text() == QString(label).replace('&', "&&")) return b;
    return nullptr;
}

void ApprovalBar::rebuild() {
    content_ = AB::content(request_, environment_.roots);
    // Takes the labels, the slot, the card and the buttons with it, as all of them are descendants
    // of the body.
    delete body_;
    // The card has just been destroyed with the body; left set, the pointer would be deleted a
    // second time in rebuildCard().
    card_ = nullptr;
    returnButton_ = nullptr;
    const AppPalette& palette = environment_.palette;
    const QColor attention = TextColours::resolved(palette.attention);

    body_ = new QWidget(this);
    body_->setObjectName("approvalBody");
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new QLabel(body_);
    icon->setObjectName("approvalIcon");
    const int side = TextStyles::pixels(TextStyle::title);
    icon->setPixmap(SymbolIcons::tinted("pause.circle.fill", side, attention, devicePixelRatioF()));
    icon->setFixedSize(side, side);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new QLabel(qs(content_.title), body_);
    title_->setObjectName("approvalTitle");
    // The title is shown literally, even if it contains something that looks like markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont titleFont = TextStyles::font(TextStyle::title3);
    titleFont.setWeight(QFont::Bold);
    title_->setFont(titleFont);
    titles->addWidget(title_);
    // Not every request has a subtitle, and the old label is gone, so the pointer must not keep
    // its former value.
    subtitle_ = nullptr;
    if (content_.subtitle) {
        subtitle_ = new QLabel(qs(*content_.subtitle), body_);
        subtitle_->setObjectName("approvalSubtitle");
        subtitle_->setTextFormat(Qt::PlainText);
        subtitle_->setFont(TextStyles::font(TextStyle::subheadline));
        TextColours::followTextColour(*subtitle_, TextColours::Step::secondary);
        // The tool name verbatim: a name that looks like markup is escaped into rich text.
        const QString tip = qs(content_.subtitleTooltip);
        subtitle_->setToolTip(Qt::mightBeRichText(tip) ? "<qt>" + tip.toHtmlEscaped() + "</qt>" : tip);
        titles->addWidget(subtitle_);
    }
    header->addLayout(titles, 1);
    column->addLayout(header);

    // The slot holds the card's place between header and buttons, so that rebuildCard() can swap
    // the card later without touching the column.
    cardSlot_ = new QWidget(body_);
    cardSlot_->setObjectName("cardSlot");
    auto* slotLayout = new QVBoxLayout(cardSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(cardSlot_);
    rebuildCard();

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    for (const AB::Button& spec : content_.buttons) {
        // Fixed labels; "&" is a mnemonic marker to a button and is doubled to show.
        auto* b = new QPushButton(qs(spec.label).replace('&', "&&"), body_);
        // Inside a dialog, an auto-default button would take Return by itself; here pressReturn()
        // is to choose the button.
        b->setAutoDefault(false);
        if (spec.prominent) styleProminent(*b, palette);
        // If more than one answer carried the flag, the last would win.
        if (spec.returnShortcut) returnButton_ = b;
        // The spec is captured by copy, because the loop's reference points into content_, which
        // the next rebuild overwrites.
        connect(b, &QPushButton::clicked, this, [this, spec] { press(spec); });
        buttons->addWidget(b);
    }
    column->addLayout(buttons);

    static_cast<QVBoxLayout*>(layout())->addWidget(body_);
    // Started from here and not from rebuildCard(), so a request is checked once: the verdict
    // rebuilds the card, and would otherwise set off another check.
    startAudit();
}

void ApprovalBar::rebuildCard() {
    delete card_;
    card_ = makeCard();
    // A hidden slot takes neither height nor spacing in the column, so a request without a card
    // leaves no gap.
    cardSlot_->setVisible(card_ != nullptr);
    if (!card_) return;
    // A card never widens the bar: a command that is one unbroken word would otherwise push the
    // buttons out of the window. What does not fit is cut off at the card's edge.
    card_->setMinimumWidth(1);
    cardSlot_->layout()->addWidget(card_);
    // False during a full rebuild, since the new body has not been shown yet; the normal layout
    // pass then sizes the card. True when a verdict replaces the card in a bar on screen.
    if (cardSlot_->isVisible()) {
        // A card replaced in a shown bar is laid out at the bar's width now, not on a later
        // turn of the loop with the heights its texts had at no width.
        card_->resize(cardSlot_->width(), card_->heightForWidth(cardSlot_->width()));
        card_->show();
        // The new card may differ in height, so the layout around the bar has to ask for its size
        // again.
        updateGeometry();
    }
}

// Builds the one widget that fits the alternative held in content_.card, or returns null when that
// alternative has no card. The widget is created without a parent; rebuildCard() hands it to the
// slot by adding it to the slot's layout.
QWidget* ApprovalBar::makeCard() {
    const AppPalette& palette = environment_.palette;
    const ThemeColour& tint = palette.attention;
    return std::visit(
        [&](const auto& card) -> QWidget* {
            using T = std::decay_t<decltype(card)>;
            if constexpr (std::is_same_v<T, AB::GitCard>) {
                auto* view = new GitBlockCard;
                view->bind(card.block, card.rawCommand, std::nullopt, tint, palette);
                return view;
            } else if constexpr (std::is_same_v<T, AB::ShellCard>) {
                auto* view = new CommandStepsCard;
                view->bind(card.block, card.rawCommand, tint, palette);
                return view;
            } else if constexpr (std::is_same_v<T, HostCards::ConflictInfo>) {
                return new HostCommandConflictCard(card, palette, tint);
            } else if constexpr (std::is_same_v<T, HostCards::ExecCardInput>) {
                HostCards::ExecCardInput input = card;
                // The verdict goes into a copy, so content_ stays as the rules computed it. Before
                // the check has finished the verdict is empty, and the card is built without one.
                input.reasonAudit = reasonAudit_;
                return new HostExecCard(input, palette, tint);
            } else if constexpr (std::is_same_v<T, AB::OperatorCard>) {
                return new MacVMOperatorRequestCard(card.instructions, card.reason, palette, tint);
            } else if constexpr (std::is_same_v<T, ExitPlanMode::Plan>) {
                auto* view = new ExitPlanModeCard;
                view->bind(card, palette);
                return view;
            } else if constexpr (std::is_same_v<T, AB::DetailCard>) {
                return new ApprovalDetailBox(qs(card.text), palette, AB::detailMaxHeight);
            } else {
                return nullptr;
            }
        },
        content_.card);
}

void ApprovalBar::press(const AB::Button& button) {
    // A button without a decision does not answer the request: it hands the whole request to the
    // operator-assist controller. With no controller or no responder set, the press has no effect.
    if (!button.decision) {
        if (environment_.operatorAssist) environment_.operatorAssist->begin(request_);
        return;
    }
    if (environment_.responder) environment_.responder->respond(request_.id, *button.decision);
}

void ApprovalBar::pressReturn() {
    // A request whose every answer takes a click takes no keystroke either; Space still presses
    // the answer that has the focus.
    if (!returnButton_ || !isVisible() || typingHasFocus()) return;
    // An answer the user moved to with Tab is the one Return gives, never the prominent one
    // beside it.
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    // Only a focused answer button counts. A button inside the card has another parent, so with
    // the focus there Return goes to the prominent choice below, not to the card's button.
    if (focused && body_ && focused->parentWidget() == body_) {
        focused->click();
        return;
    }
    returnButton_->click();
}

void ApprovalBar::startAudit() {
    if (!content_.audit || !environment_.intelligence || !environment_.mainExecutor) return;
    // The check can outlast the bar, and a QPointer turns null when the bar is destroyed, so a
    // late verdict is then dropped.
    QPointer<ApprovalBar> bar(this);
    // Copied now, since request_ may hold another request by the time the verdict arrives;
    // auditArrived() compares the two.
    const ApprovalID id = request_.id;
    auto done = [bar, id](HostExecReasonAudit audit) {
        if (bar) bar->auditArrived(id, std::move(audit));
    };
    // A failed check is only logged: the card stays as it was, without a verdict, and the answers
    // keep working.
    asio::co_spawn(environment_.mainExecutor,
                   auditReason(environment_.intelligence, content_.audit->command, content_.audit->reason,
                               AFMSessionRef{request_.sessionID, environment_.chatTitle}, std::move(done)),
                   [](std::exception_ptr e) {
                       if (e)
                           logDroppedError(LogCategory::approval, "Checking a host command's reason failed",
                                           e);
                   });
}

void ApprovalBar::auditArrived(const ApprovalID& id, HostExecReasonAudit audit) {
    // A check of a request the bar no longer shows says nothing about the one it shows.
    if (id != request_.id || !std::holds_alternative<HostCards::ExecCardInput>(content_.card)) return;
    reasonAudit_ = std::move(audit);
    // Only the card is replaced, so the buttons survive and an answer the user has moved the focus
    // to keeps it.
    rebuildCard();
}

void ApprovalBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A repaint is enough for the bar's own background, because its tint is resolved anew at each
    // paint.
    if (event->type() == QEvent::PaletteChange) update();
}

void ApprovalBar::paintEvent(QPaintEvent*) {
    ApprovalAreaLook::paint(*this, environment_.palette.attention);
}

} // namespace morvane
