/*
 * Builds the rows that can ask the user to act: a failed sign-in, a note about the guest and a
 * stalled process. Each constructor creates the widgets and connects the buttons once, and each
 * `bind` then stores the callbacks, fills in texts and colours and decides which buttons show.
 * Buttons read the stored callback when clicked, so a row can be bound again without connecting
 * twice. `styleRowButton` gives the action buttons their common look.
 */
#include "TranscriptRows/StatusRowViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "MorvaneAppRules/StatusRows.h"
#include "TranscriptRows/RowPieces.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QFont buttonFont() {
    QFont f = TextStyles::font(TextStyle::caption);
    f.setWeight(QFont::DemiBold);
    return f;
}

// Sets no colour: the caller has to style the button when it binds, as `AuthErrorRow::bind` does
// for the details button.
QPushButton* plainTextButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(TextStyles::font(TextStyle::caption));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

} // namespace

// A prominent button is a white label on a fill of `tint`; a plain one is an outline in the
// widget's own text colours and ignores `tint`. The plain style's 1-pixel border and 1-pixel
// padding add up to the 2-pixel vertical padding of the prominent one, so both are equally tall
// side by side.
void styleRowButton(QPushButton& button, std::string_view symbol, const QColor& tint, bool prominent) {
    button.setFont(buttonFont());
    button.setCursor(Qt::PointingHandCursor);
    button.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const QColor label = prominent ? QColor(Qt::white) : TextColours::primary(button);
    // An empty symbol leaves the button's icon as it is and does not remove an earlier one.
    if (!symbol.empty()) {
        button.setIconSize(QSize(11, 11));
        button.setIcon(QIcon(SymbolIcons::tinted(symbol, 11, label, button.devicePixelRatioF())));
    }
    QColor border = TextColours::tertiary(button);
    const QString style =
        prominent ? QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                                   " border-radius: 5px; padding: 2px 8px; }")
                        .arg(styleSheetColour(label), styleSheetColour(tint))
                  : QStringLiteral("QPushButton { color: %1; background: transparent;"
                                   " border: 1px solid %2; border-radius: 5px; padding: 1px 8px; }")
                        .arg(styleSheetColour(label), styleSheetColour(border));
    button.setStyleSheet(style);
}

// --- Sign-in failure ---

AuthErrorRow::AuthErrorRow(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    icon_ = new SymbolLabel(16, 12, this);
    text_ = new QLabel(rowText(StatusRows::unauthenticatedText), this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    first->addWidget(icon_);
    first->addWidget(text_, 1);
    column->addLayout(first);

    auto* buttons = new QHBoxLayout;
    // The indent of 22 is the 16-pixel symbol column plus the spacing of 6, which lines the
    // buttons up under the text. The raw message below uses the same value.
    buttons->setContentsMargins(22, 0, 0, 0);
    buttons->setSpacing(8);
    login_ = new QPushButton(rowText(StatusRows::logInTitle), this);
    details_ = plainTextButton(this);
    buttons->addWidget(login_);
    buttons->addWidget(details_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    raw_ = new ClampedLabel(4, this);
    raw_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    raw_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    raw_->setContentsMargins(22, 0, 0, 0);
    column->addWidget(raw_);

    // Looks up `onLogin_` at the click, so it runs the callback of the latest bind, or nothing
    // when that was empty.
    connect(login_, &QPushButton::clicked, this, [this] {
        if (onLogin_) onLogin_();
    });
    connect(details_, &QPushButton::clicked, this, [this] { setShowingDetails(!showingDetails_); });
}

void AuthErrorRow::bind(const AppPalette& palette, const std::string& rawMessage,
                        std::function<void()> onLogin) {
    const QString message = rowText(rawMessage);
    // Details the user opened stay open when the same message is bound again, and close when a
    // different one arrives. The comparison must come before `boundMessage_` is overwritten.
    if (message != boundMessage_) showingDetails_ = false;
    boundMessage_ = message;
    onLogin_ = std::move(onLogin);
    const QColor attention = TextColours::resolved(palette.attention);
    icon_->setSymbol("lock.fill", attention);
    TextColours::setTextColour(*text_, attention);
    // Tests the member, because the parameter has been moved from by now.
    login_->setVisible(static_cast<bool>(onLogin_));
    styleRowButton(*login_, "key.fill", TextColours::resolved(palette.accent), true);
    TextColours::setTextColour(*details_, TextColours::secondary(*this));
    details_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 1px 2px; }")
                                .arg(styleSheetColour(TextColours::secondary(*this))));
    raw_->setText(message);
    TextColours::setTextColour(*raw_, TextColours::secondary(*this));
    // Applies the kept or reset state again, so that the button's title and the raw text's
    // visibility agree with it after every bind.
    setShowingDetails(showingDetails_);
}

void AuthErrorRow::setShowingDetails(bool showing) {
    showingDetails_ = showing;
    details_->setText(rowText(StatusRows::detailsTitle(showing)));
    raw_->setVisible(showing);
    // Opening or closing the raw message changes the row's height, so the parent layout must
    // measure again.
    updateGeometry();
}

int AuthErrorRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

// --- Guest note ---

VMMonitorNoteRow::VMMonitorNoteRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    icon_ = new SymbolLabel(16, 12, this);
    text_ = new ClampedLabel(2, this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    open_ = new QPushButton(rowText(StatusRows::openVMMonitorTitle), this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    // Added without a stretch factor: the text takes the width of its longest line, the button
    // follows directly, and the stretch at the end absorbs the rest. The text wraps, onto 2 lines
    // at most, when the row is narrower.
    row->addWidget(text_);
    row->addWidget(open_, 0, Qt::AlignTop);
    row->addStretch(1);
    connect(open_, &QPushButton::clicked, this, [this] {
        if (onOpen_) onOpen_();
    });
}

void VMMonitorNoteRow::bind(const AppPalette& palette, const std::string& text, const std::string& icon,
                            std::function<void()> onOpen) {
    onOpen_ = std::move(onOpen);
    icon_->setSymbol(icon, TextColours::secondary(*this));
    text_->setText(rowText(text));
    TextColours::setTextColour(*text_, TextColours::secondary(*this));
    // A note without a callback is shown as text alone.
    open_->setVisible(static_cast<bool>(onOpen_));
    styleRowButton(*open_, "display", TextColours::resolved(palette.accent), true);
}

int VMMonitorNoteRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

// --- Stalled process ---

ProcessStallRow::ProcessStallRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    icon_ = new SymbolLabel(16, 12, this);
    // No line limit here, unlike the guest note, so the whole description of the stall is
    // readable.
    text_ = new ClampedLabel(0, this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resolved_ = new QLabel(rowText(StatusRows::resolvedText), this);
    resolved_->setFont(TextStyles::font(TextStyle::caption));
    kill_ = new QPushButton(this);
    keepWaiting_ = new QPushButton(rowText(StatusRows::keepWaitingTitle), this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_);
    row->addWidget(resolved_, 0, Qt::AlignTop);
    row->addWidget(kill_, 0, Qt::AlignTop);
    row->addWidget(keepWaiting_, 0, Qt::AlignTop);
    row->addStretch(1);
    connect(kill_, &QPushButton::clicked, this, [this] {
        if (onKill_) onKill_();
    });
    connect(keepWaiting_, &QPushButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
}

// `onKill` and `onDismiss` may be empty. They are moved into the members first, and the choice of
// buttons below is made from the members.
void ProcessStallRow::bind(const AppPalette& palette, const std::string& text, std::int64_t pidCount,
                           bool resolved, std::function<void()> onKill, std::function<void()> onDismiss) {
    onKill_ = std::move(onKill);
    onDismiss_ = std::move(onDismiss);
    icon_->setSymbol("exclamationmark.triangle.fill", TextColours::resolved(palette.attention));
    text_->setText(rowText(text));
    resolved_->setVisible(resolved);
    TextColours::setTextColour(*resolved_, TextColours::secondary(*this));
    const bool buttons =
        StatusRows::offersStallButtons(resolved, static_cast<bool>(onKill_), static_cast<bool>(onDismiss_));
    // Both buttons share one condition, so they appear and disappear together.
    kill_->setVisible(buttons);
    keepWaiting_->setVisible(buttons);
    // The title depends on the process count and is set on each bind, whereas the other button's
    // title is fixed in the constructor.
    kill_->setText(rowText(StatusRows::killTitle(pidCount)));
    styleRowButton(*kill_, "xmark.octagon", TextColours::resolved(palette.danger), true);
    // The empty symbol means no icon, and the invalid colour is never read because the button is
    // not prominent.
    styleRowButton(*keepWaiting_, {}, QColor(), false);
}

// Reads the label's own hidden flag, so it reports what `bind` set even before the row is on
// screen.
bool ProcessStallRow::showsResolved() const {
    return !resolved_->isHidden();
}

int ProcessStallRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

} // namespace morvane
