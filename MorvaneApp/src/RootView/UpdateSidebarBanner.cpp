/*
 * Turns the updater's sidebar state into a small card that slides in, changes its wording by a
 * cross-fade and slides out again. render compares the new state with shown_, takes a picture of
 * the old card through crossOver if the wording changes, fills in the new content and then starts
 * reveal if the card comes or goes. Two numbers from 0 to 1 drive the drawing: revealed_ for the
 * slide and blend_ for the cross-fade. Both feed the card's opacity and the widget's height, so
 * setRevealed and setBlend each recompute the two together.
 */
#include "RootView/UpdateSidebarBanner.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "Foundation/UserDefaults.h"
#include "Theme/ThemeQt.h"
#include "Updates/AppUpdater.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Outside the card.
constexpr int bannerSideMargin = 13;
// Counted above and below the card, so a card 40 high asks for 56 in all.
constexpr int bannerEdgeMargin = 8;
// Inside the card.
constexpr int chromeSideInset = 10;
constexpr int chromeEdgeInset = 7;
constexpr double chromeCornerRadius = 9;
constexpr int bannerRowSpacing = 8;
constexpr int bannerSpinnerDiameter = 14;
// Shared by the slide and the cross-fade. In steps of 16 ms the twelfth call stands at 192 ms and
// the thirteenth at 208, which is cut to the end value, so a run takes thirteen calls.
constexpr std::chrono::milliseconds revealDuration{200};
constexpr std::chrono::milliseconds revealStep{16};

// The labels let the mouse through, so a click on the text or an icon lands on the card beneath,
// which is the button.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// Slow at both ends: 0.25 gives 0.125, 0.5 gives 0.5 and 0.75 gives 0.875. The two halves meet at
// 0.5, so there is no jump where the formula changes.
double easedInOut(double t) {
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

} // namespace

BannerChrome::BannerChrome(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("updateBannerCard"));
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(chromeSideInset, chromeEdgeInset, chromeSideInset, chromeEdgeInset);
    row_->setSpacing(bannerRowSpacing);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

void BannerChrome::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

// The button is not disabled when it cannot be clicked; hitButton refuses the mouse instead.
void BannerChrome::setClickable(bool clickable) {
    clickable_ = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QSize BannerChrome::sizeHint() const {
    return layout()->sizeHint();
}

// Width zero lets a narrow sidebar squeeze the card, while the height stays what the row needs.
QSize BannerChrome::minimumSizeHint() const {
    return {0, layout()->minimumSize().height()};
}

void BannerChrome::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = tint_;
    fill.setAlphaF(0.10f);
    QColor border = tint_;
    border.setAlphaF(0.30f);
    QPainterPath outer;
    outer.addRoundedRect(QRectF(rect()), chromeCornerRadius, chromeCornerRadius);
    painter.fillPath(outer, fill);
    // Stroked inside its edge: the half-point inset keeps the whole line within the card.
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks by the same half point as the rectangle, to 8.5, so the line stays
    // parallel to the fill's rounded corner.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), chromeCornerRadius - 0.5,
                            chromeCornerRadius - 0.5);
}

// QAbstractButton asks this before it takes a mouse press, so a false answer means no press and no
// clicked signal.
bool BannerChrome::hitButton(const QPoint& position) const {
    return clickable_ && rect().contains(position);
}

UpdateSidebarBanner::UpdateSidebarBanner(AppUpdater* updater, UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), updater_(updater), defaults_(defaults),
      palette_(AppPalette::make(ColorVisionMode::standard, false)) {
    setObjectName(QStringLiteral("updateSidebarBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    card_ = new BannerChrome(this);
    icon_ = plainLabel(card_);
    card_->row()->addWidget(icon_, 0, Qt::AlignVCenter);
    spinner_ = new BusySpinner(bannerSpinnerDiameter, {}, card_);
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    card_->row()->addWidget(spinner_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    title_ = plainLabel(card_);
    title_->setObjectName(QStringLiteral("updateBannerTitle"));
    texts->addWidget(title_);
    detail_ = new ElidedLineLabel(Qt::ElideRight, card_);
    detail_->setObjectName(QStringLiteral("updateBannerDetail"));
    detail_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(detail_);
    card_->row()->addLayout(texts, 1);
    card_->row()->addStretch(0);
    chevron_ = plainLabel(card_);
    card_->row()->addWidget(chevron_, 0, Qt::AlignVCenter);

    // Must exist before the first render, because setRevealed and setBlend use it without a check.
    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setOpacity(1);
    card_->setGraphicsEffect(fade_);

    connect(card_, &QAbstractButton::clicked, this, [this] {
        // Checked again here because a click made through QAbstractButton::click does not pass
        // hitButton.
        if (card_->isClickable() && updater_) updater_->installSidebarUpdate();
    });
    if (updater_) connect(updater_, &AppUpdater::changed, this, &UpdateSidebarBanner::render);
    if (defaults_) connect(defaults_, &UserDefaults::changed, this, [this] { applyPalette(); });
    // Called on its own because render skips applyState, and with it the palette, when there is
    // nothing to show. A null updater is allowed: render then treats the state as none.
    applyPalette();
    render();
}

UpdateSidebarBanner::~UpdateSidebarBanner() = default;

std::string UpdateSidebarBanner::progressText(double fraction) {
    // Written as a negation so that NaN gives the plain text too, along with zero and negative
    // values. A fraction of 0.426 reads as 43%.
    if (!(fraction > 0)) return "Updating\u2026";
    return "Updating\u2026 " + std::to_string(static_cast<long long>(std::round(fraction * 100))) + "%";
}

// The height the card takes up during a cross-fade, moving from the old card's to the new one's.
// From 30 to 44 at a blend of 0.25 the eased share is 0.125, which gives 31.75, rounded to 32.
int UpdateSidebarBanner::cardRoom() const {
    const int now = card_->sizeHint().height();
    if (blend_ >= 1 || previous_.isNull()) return now;
    return static_cast<int>(std::lround(previousHeight_ + (now - previousHeight_) * easedInOut(blend_)));
}

QSize UpdateSidebarBanner::sizeHint() const {
    if (revealed_ <= 0) return {0, 0};
    const int full = cardRoom() + 2 * bannerEdgeMargin;
    // The slide is a change of height: with a full height of 56 and revealed_ at 0.5 the widget
    // asks for 28, and the widgets below it move along.
    return {card_->sizeHint().width() + 2 * bannerSideMargin,
            static_cast<int>(std::lround(revealed_ * full))};
}

QSize UpdateSidebarBanner::minimumSizeHint() const {
    // The same height as the size hint, so a crowded layout cannot press the banner flatter than
    // its slide calls for.
    return {0, sizeHint().height()};
}

void UpdateSidebarBanner::render() {
    const SidebarState state = updater_ ? updater_->sidebar() : SidebarState::none();
    const bool wasShown = shown_.kind != SidebarState::Case::none;
    const bool first = !everRendered_;
    everRendered_ = true;
    // The first pass must go on even when the state equals shown_, since it alone sets the
    // starting visibility without any motion.
    if (!first && state == shown_) return;
    const bool shows = state.kind != SidebarState::Case::none;
    // One shown state after another: the card crosses over from what it said to what it says.
    const bool crosses = !first && wasShown && shows && revealed_ > 0 && wording(state) != wording(shown_);
    // Has to come before applyState, which overwrites the very content that crossOver takes a
    // picture of.
    if (crosses) crossOver();
    // A removal keeps drawing what went until it has slid out.
    if (shows) applyState(state);
    shown_ = state;
    if (first) {
        setRevealed(shows ? 1 : 0);
        return;
    }
    if (shows != wasShown) reveal(shows);
}

std::string UpdateSidebarBanner::wording(const SidebarState& state) {
    switch (state.kind) {
    case SidebarState::Case::none:
        return {};
    case SidebarState::Case::available:
        return "available " + state.version;
    case SidebarState::Case::downloading:
        return progressText(state.fraction);
    case SidebarState::Case::relaunching:
        return "relaunching";
    }
    return {};
}

void UpdateSidebarBanner::crossOver() {
    if (AnimationTimer::reducesMotion()) {
        blendTimer_.reset();
        setBlend(1);
        return;
    }
    // What shows now, a crossing under way included, is what the new content comes in over.
    previousHeight_ = card_->height();
    // Grabs from the banner, not the card, so the picture includes an older one still fading out
    // underneath.
    previous_ = grab(card_->geometry());
    auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
    blendTimer_ = AnimationTimer::shared().every(revealStep, [this, elapsed] {
        *elapsed += revealStep;
        const double t = std::min(1.0, double(elapsed->count()) / double(revealDuration.count()));
        setBlend(t);
        if (t >= 1)
            QMetaObject::invokeMethod(
                this,
                [this, finished = blendTimer_.get()] {
                    // Queued, so the handle is not destroyed inside its own callback. The pointer
                    // check spares a newer timer that a further change may have started in the
                    // meantime.
                    if (blendTimer_.get() == finished) blendTimer_.reset();
                },
                Qt::QueuedConnection);
    });
    // Shows the starting point at once, with the old picture in full and the new card invisible,
    // rather than the finished card until the first step.
    setBlend(0);
}

void UpdateSidebarBanner::setBlend(double amount) {
    blend_ = std::clamp(amount, 0.0, 1.0);
    // Dropping the picture ends the cross-fade for cardRoom and paintEvent alike, and frees its
    // memory.
    if (blend_ >= 1) previous_ = {};
    fade_->setOpacity(revealed_ * easedInOut(blend_));
    // At full opacity the effect is switched off, so the card is drawn directly rather than
    // through an offscreen picture.
    fade_->setEnabled(fade_->opacity() < 1);
    updateGeometry();
    placeCard();
    update();
}

void UpdateSidebarBanner::paintEvent(QPaintEvent*) {
    if (previous_.isNull() || blend_ >= 1 || revealed_ <= 0) return;
    QPainter painter(this);
    painter.setOpacity(revealed_ * (1 - easedInOut(blend_)));
    // The pixmap is measured in device pixels: at a ratio of 2 a picture 400 by 80 covers 200 by
    // 40 here. It sits on the same bottom line as the card in placeCard, so the two stay aligned
    // while the height changes.
    const QSizeF logical = previous_.deviceIndependentSize();
    painter.drawPixmap(QPointF(bannerSideMargin, height() - bannerEdgeMargin - logical.height()), previous_);
}

// Not meant for the none state, which would fall through to the restarting text; render calls it
// only for a state that shows.
void UpdateSidebarBanner::applyState(const SidebarState& state) {
    const bool available = state.kind == SidebarState::Case::available;
    const bool downloading = state.kind == SidebarState::Case::downloading;
    iconSymbol_ = available ? "arrow.down.circle.fill" : (downloading ? "" : "arrow.triangle.2.circlepath");
    card_->setClickable(available);
    card_->setAccessibleName(available ? QStringLiteral("Update available") : QString());
    spinner_->setVisible(downloading);
    icon_->setVisible(!downloading);
    detail_->setVisible(available);
    chevron_->setVisible(available);
    if (available) {
        title_->setText(QStringLiteral("Update available"));
        title_->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold));
        detail_->setText(QStringLiteral("Version ") + QString::fromStdString(state.version) +
                         QStringLiteral(" \u2014 click to update"));
        detail_->setFont(TextStyles::font(TextStyle::caption2));
    } else {
        title_->setText(downloading ? QString::fromStdString(progressText(state.fraction))
                                    : QStringLiteral("Restarting\u2026"));
        title_->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium));
    }
    card_->updateGeometry();
    updateGeometry();
    // Comes last, since it draws the icon from the iconSymbol_ chosen above.
    applyPalette();
}

void UpdateSidebarBanner::applyPalette() {
    if (defaults_) palette_ = storedPalette(*defaults_, false);
    const QColor accent = qColor(palette_.accent);
    card_->setTint(accent);
    const qreal ratio = devicePixelRatioF();
    const int iconSide = TextStyles::pixels(TextStyle::body);
    // While downloading there is no symbol, and the hidden icon keeps its old picture until the
    // next state names one.
    if (!iconSymbol_.empty()) icon_->setPixmap(SymbolIcons::tinted(iconSymbol_, iconSide, accent, ratio));
    const QColor secondary = TextColours::secondary(*this);
    detail_->setColour(secondary);
    chevron_->setPixmap(
        SymbolIcons::tinted("chevron.right", TextStyles::pixels(TextStyle::caption2), secondary, ratio));
}

void UpdateSidebarBanner::reveal(bool shown) {
    revealTarget_ = shown ? 1 : 0;
    if (AnimationTimer::reducesMotion()) {
        revealTimer_.reset();
        setRevealed(revealTarget_);
        return;
    }
    // Starting from the present value lets a slide turn around midway without a jump: from 0.4
    // towards 0, half the time gives 0.2.
    const double start = revealed_;
    auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
    revealTimer_ = AnimationTimer::shared().every(revealStep, [this, start, elapsed] {
        *elapsed += revealStep;
        const double t = std::min(1.0, double(elapsed->count()) / double(revealDuration.count()));
        setRevealed(start + (revealTarget_ - start) * easedInOut(t));
        // The timer goes once its own call has returned.
        if (t >= 1)
            QMetaObject::invokeMethod(
                this,
                [this, finished = revealTimer_.get()] {
                    if (revealTimer_.get() == finished) revealTimer_.reset();
                },
                Qt::QueuedConnection);
    });
}

void UpdateSidebarBanner::setRevealed(double amount) {
    revealed_ = std::clamp(amount, 0.0, 1.0);
    fade_->setOpacity(revealed_ * easedInOut(blend_));
    fade_->setEnabled(fade_->opacity() < 1);
    // At zero the widget is hidden as well as flat, so it holds no place in the layout; the first
    // step above zero brings it back.
    setVisible(revealed_ > 0);
    updateGeometry();
    placeCard();
}

void UpdateSidebarBanner::placeCard() {
    // The card hangs from the bottom of the room it has, so that it comes in from the top edge.
    const int cardHeight = card_->sizeHint().height();
    // With a card 40 high and the widget at 28, the top edge lies at -20, and the part above the
    // widget is clipped. The width stops at zero when the widget is narrower than its two side
    // margins.
    card_->setGeometry(bannerSideMargin, height() - bannerEdgeMargin - cardHeight,
                       std::max(0, width() - 2 * bannerSideMargin), cardHeight);
}

void UpdateSidebarBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // updateGeometry only asks for a new layout, so the card is placed again here once the widget
    // has its real size.
    placeCard();
}

void UpdateSidebarBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The tinted pixmaps and the detail colour are fixed when they are made, so they do not follow
    // a theme change unless they are made again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyPalette();
}

} // namespace morvane
