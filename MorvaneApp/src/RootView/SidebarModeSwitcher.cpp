/*
 * Draws a row of three mode buttons with a pill behind the chosen one and icons that can glow. The
 * switcher holds the mode, activity and palette; its render() works out every button's look from
 * them and pushes it down, and the setters skip that when nothing changed. A click only calls the
 * owner's callback, so the pill moves when the owner answers with setMode(). One endless animation
 * feeds all buttons the same pulse phase, while each button fades its own glow strength. The
 * buttons are placed by hand, not by a layout, on a resize or a font change.
 */
#include "RootView/SidebarModeSwitcher.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "AFMQueueView/AFMActivityMonitor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

using SidebarModeSwitcherRules::GlowColour;
using SidebarModeSwitcherRules::Symbol;
using SidebarModeSwitcherRules::Tint;

constexpr int iconSide = 12;
constexpr int labelSpacing = 5;
constexpr int padTopBottom = 5;
constexpr int padSides = 10;
// The narrowest padding a title keeps before its font is made smaller.
constexpr int narrowPadSides = 3;
// The titles' font gives way down to this share of its size, in steps.
constexpr double smallestTitleScale = 0.5;
constexpr double titleScaleStep = 0.05;
constexpr int switcherInset = 3;
constexpr int switcherSpacing = 2;

std::string_view symbolName(Symbol symbol) {
    switch (symbol) {
    case Symbol::clock:
        return "clock";
    case Symbol::sparkles:
        return "sparkles";
    case Symbol::snowflake:
        return "snowflake";
    case Symbol::atom:
        return "atom";
    }
    return "clock";
}

QColor rgb(const std::array<double, 3>& c) {
    return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]));
}

// The lower bound of 7 points applies before `scale`: a 13-point widget font gives 11.5, and at
// scale 0.5 it gives 5.75.
QFont segmentFont(const QWidget& widget, double scale = 1) {
    QFont font = widget.font();
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.5) * scale);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

SidebarModeSegment::SidebarModeSegment(SidebarMode mode, QWidget* parent)
    : QAbstractButton(parent), mode_(mode), glowFade_(new QVariantAnimation(this)) {
    // A string_view need not end in a null, so its length is passed along.
    setText(QString::fromUtf8(SidebarModes::title(mode).data(),
                              static_cast<int>(SidebarModes::title(mode).size())));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    glowFade_->setDuration(static_cast<int>(SidebarModeSwitcherRules::glowChangeSeconds * 1000));
    glowFade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(glowFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        glowStrength_ = value.toDouble();
        update();
    });
}

QColor SidebarModeSegment::foreground() const {
    switch (tint_) {
    case Tint::primary:
        return TextColours::primary(*this);
    case Tint::secondary:
        return TextColours::secondary(*this);
    case Tint::attention:
        return qColor(palette_.attention);
    case Tint::frozenBlue:
        return rgb(isDarkAppearance() ? SidebarModeSwitcherRules::frozenTintDarkRGB
                                      : SidebarModeSwitcherRules::frozenTintLightRGB);
    }
    return TextColours::secondary(*this);
}

void SidebarModeSegment::render(bool selected, const SidebarModeSwitcherRules::Icon& icon, Tint tint,
                                const QString& help, const AppPalette& palette) {
    // Read before icon_ is overwritten below, or the change would be lost.
    const bool glowChanged = icon.glowing != icon_.glowing;
    selected_ = selected;
    icon_ = icon;
    tint_ = tint;
    palette_ = palette;
    setToolTip(help);
    setAccessibleDescription(help);
    // A render that leaves the flag alone lets a running fade go on. The second test catches a
    // strength that stands still at the wrong value. A new fade starts from the present strength,
    // so turning off at 0.4 goes from 0.4 to 0 without a jump.
    if (glowChanged ||
        (glowFade_->state() != QAbstractAnimation::Running && glowStrength_ != (icon.glowing ? 1 : 0))) {
        glowFade_->stop();
        glowFade_->setStartValue(glowStrength_);
        glowFade_->setEndValue(icon.glowing ? 1.0 : 0.0);
        // A hidden segment takes the end value at once, so it does not start fading only when it
        // is shown.
        if (isVisible()) {
            glowFade_->start();
        } else {
            glowStrength_ = icon.glowing ? 1 : 0;
        }
    }
    update();
}

// Phases keep arriving for as long as the pulse runs, so a repaint is asked for only while there
// is a glow to see. The phase is stored regardless, ready for the next fade.
void SidebarModeSegment::setPulse(double phase) {
    pulse_ = phase;
    if (glowStrength_ > 0) update();
}

int SidebarModeSegment::labelWidth(double scale) const {
    // One pixel more than the advance: the last glyph's antialiased edge.
    return iconSide + labelSpacing + QFontMetrics(segmentFont(*this, scale)).horizontalAdvance(text()) + 1;
}

// No updateGeometry() here: both size hints ignore titleScale_, so placing the segments cannot
// change the hints that their room was based on.
void SidebarModeSegment::setTitleScale(double scale) {
    if (scale == titleScale_) return;
    titleScale_ = scale;
    update();
}

QSize SidebarModeSegment::sizeHint() const {
    const QFontMetrics metrics(segmentFont(*this));
    const int height = std::max(iconSide, metrics.height()) + 2 * padTopBottom;
    return {labelWidth() + 2 * padSides, height};
}

// The width at which the title at its smallest scale still shows whole. The height stays that of
// the full-size font, so shrinking the titles does not lower the control.
QSize SidebarModeSegment::minimumSizeHint() const {
    return {labelWidth(smallestTitleScale) + 2 * narrowPadSides, sizeHint().height()};
}

void SidebarModeSegment::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    if (selected_) {
        QColor pill = TextColours::primary(*this);
        pill.setAlphaF(0.12f);
        QPainterPath path;
        path.addRoundedRect(area, 6, 6);
        painter.fillPath(path, pill);
    }
    const QFont font = segmentFont(*this, titleScale_);
    const QFontMetrics metrics(font);
    // Icon and title are centred as one block: 61 wide in a segment of 100 leaves 39, and half of
    // that, 19.5, rounds to 20.
    const int left = static_cast<int>(std::round((area.width() - labelWidth(titleScale_)) / 2));
    const int iconTop = static_cast<int>(std::round((area.height() - iconSide) / 2));
    const QColor colour = foreground();
    const std::string_view symbol = symbolName(icon_.symbol);
    // The fade's strength, the pulse and the peak multiply, so full strength at half phase gives
    // half the peak.
    const double glow = glowStrength_ * pulse_ * SidebarModeSwitcherRules::glowPeakOpacity;
    if (glow > 0) {
        QColor glowColour = Qt::white;
        if (icon_.glow == GlowColour::frozenBlue) glowColour = rgb(SidebarModeSwitcherRules::frozenGlowRGB);
        if (icon_.glow == GlowColour::attention) glowColour = qColor(palette_.attention);
        const QPixmap halo = SymbolIcons::tinted(symbol, iconSide, glowColour, devicePixelRatioF());
        painter.setOpacity(glow);
        // Four faint copies, each one pixel off to another side, show as a rim around the icon
        // drawn over them next.
        for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)})
            painter.drawPixmap(QPoint(left, iconTop) + offset, halo);
        // Back to opaque, or the icon and title would be drawn at the glow's opacity.
        painter.setOpacity(1);
    }
    painter.drawPixmap(left, iconTop, SymbolIcons::tinted(symbol, iconSide, colour, devicePixelRatioF()));
    painter.setFont(font);
    painter.setPen(colour);
    const QRect textRect(left + iconSide + labelSpacing, 0, metrics.horizontalAdvance(text()) + 1, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    // The ring shows only for focus reached from the keyboard, never after a click.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor ring = qColor(palette_.accent);
        painter.setPen(QPen(ring, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
}

SidebarModeSwitcher::SidebarModeSwitcher(SidebarMode mode, bool afmActive, std::int64_t afmWaiting,
                                         bool afmFrozen, bool deadlocked,
                                         std::function<void(SidebarMode)> onSelect, QWidget* parent)
    : QWidget(parent), mode_(mode), activity_{afmActive, afmWaiting, afmFrozen, deadlocked},
      onSelect_(std::move(onSelect)), pulse_(new QVariantAnimation(this)) {
    // segments_ has three places and the later loops dereference each of them, so
    // SidebarModes::all must hold exactly three modes.
    for (std::size_t i = 0; i < SidebarModes::all.size(); ++i) {
        const SidebarMode segmentMode = SidebarModes::all[i];
        auto* segment = new SidebarModeSegment(segmentMode, this);
        segment->setObjectName(QString::fromUtf8(SidebarModes::rawValue(segmentMode).data()));
        // Every click is reported, the selected segment's too; the owner decides.
        connect(segment, &QAbstractButton::clicked, this, [this, segmentMode] {
            if (onSelect_) onSelect_(segmentMode);
        });
        segments_[i] = segment;
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // One phase of the pulse each way, eased, forever.
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(static_cast<int>(2 * SidebarModeSwitcherRules::pulseSeconds * 1000));
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        // One loop goes up and back: t = 0.25 and t = 0.75 both give 0.5, and t = 0.5 gives 1.
        // Both ends are 0, so the loop joins without a jump.
        const double triangle = t < 0.5 ? 2 * t : 2 * (1 - t);
        const double phase = QEasingCurve(QEasingCurve::InOutSine).valueForProgress(triangle);
        for (auto* segment : segments_)
            segment->setPulse(phase);
    });
    pulse_->start();
    render();
}

// Defined here because the header only declares TrackedReader, and destroying binding_ needs its
// full type.
SidebarModeSwitcher::~SidebarModeSwitcher() = default;

void SidebarModeSwitcher::setMode(SidebarMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    render();
}

// Comparing first spares the tooltips and repaints when the same values are reported again.
void SidebarModeSwitcher::setActivity(const Activity& activity) {
    if (activity == activity_) return;
    activity_ = activity;
    render();
}

void SidebarModeSwitcher::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    render();
}

SidebarModeSegment* SidebarModeSwitcher::segment(SidebarMode mode) const {
    for (auto* segment : segments_)
        if (segment->mode() == mode) return segment;
    return nullptr;
}

void SidebarModeSwitcher::render() {
    for (auto* segment : segments_) {
        const SidebarMode m = segment->mode();
        const std::string help = SidebarModeSwitcherRules::helpText(m, activity_);
        segment->render(m == mode_, SidebarModeSwitcherRules::icon(m, activity_),
                        SidebarModeSwitcherRules::foreground(m, mode_, activity_),
                        QString::fromStdString(help), palette_);
    }
}

QSize SidebarModeSwitcher::sizeHint() const {
    int width = 2 * switcherInset + switcherSpacing * (int(segments_.size()) - 1);
    int height = 0;
    for (const auto* segment : segments_) {
        width += segment->sizeHint().width();
        height = std::max(height, segment->sizeHint().height());
    }
    return {width, height + 2 * switcherInset};
}

QSize SidebarModeSwitcher::minimumSizeHint() const {
    int width = 2 * switcherInset + switcherSpacing * (int(segments_.size()) - 1);
    for (const auto* segment : segments_)
        width += segment->minimumSizeHint().width();
    return {width, sizeHint().height()};
}

void SidebarModeSwitcher::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeSegments();
}

void SidebarModeSwitcher::placeSegments() {
    const int count = int(segments_.size());
    const QRect inner = rect().adjusted(switcherInset, switcherInset, -switcherInset, -switcherInset);
    // At a width of 300 the inner rect is 294 wide, and the two gaps leave 290 for the segments.
    const int available = std::max(0, inner.width() - switcherSpacing * (count - 1));
    std::array<int, 3> widths{};
    double scale = 1;
    int titles = 0;
    int widest = 0;
    for (const auto* segment : segments_) {
        titles += segment->labelWidth();
        widest = std::max(widest, segment->labelWidth());
    }
    // Tested against the widest title, as equal shares must suit that one: with 290 to share it
    // may be up to 76 wide, since (76 + 20) * 3 = 288. The leftover pixels go to the first
    // segments, so 290 gives 97, 97 and 96.
    if ((widest + 2 * padSides) * count <= available) {
        for (int i = 0; i < count; ++i)
            widths[i] = available / count + (i < available % count ? 1 : 0);
    } else {
        // Titles of 80, 70 and 60 in 290 need 210 + 18, which fits, so the scale stays 1 and only
        // the padding narrows.
        if (titles + 2 * narrowPadSides * count > available) {
            // Even the narrowest padding is too wide: the titles' font gives way, in steps, so
            // that each still fits after rounding.
            while (scale > smallestTitleScale) {
                // Measured afresh at each scale, since text widths do not shrink in exact
                // proportion to the font size.
                int scaled = 0;
                for (const auto* segment : segments_)
                    scaled += segment->labelWidth(scale);
                if (scaled + 2 * narrowPadSides * count <= available) break;
                scale -= titleScaleStep;
            }
        }
        int used = 0;
        for (int i = 0; i < count; ++i) {
            widths[i] = segments_[i]->labelWidth(scale);
            used += widths[i];
        }
        // What is left is spread evenly over the titles: 80, 70 and 60 leave 80 of 290, so the
        // widths become 107, 97 and 86. It is never negative, so no segment gets narrower than its
        // label.
        const int spare = std::max(0, available - used);
        for (int i = 0; i < count; ++i)
            widths[i] += spare / count + (i < spare % count ? 1 : 0);
    }
    int x = inner.left();
    for (int i = 0; i < count; ++i) {
        segments_[i]->setTitleScale(scale);
        segments_[i]->setGeometry(x, inner.top(), widths[i], inner.height());
        x += widths[i] + switcherSpacing;
    }
}

void SidebarModeSwitcher::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-point inset puts the 1-point outline on whole pixels.
    const QRectF inner = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(inner, 9, 9);
    painter.fillPath(path, qColor(AppTheme::surface()));
    painter.setPen(QPen(qColor(AppTheme::hairline()), 1));
    painter.drawPath(path);
}

void SidebarModeSwitcher::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
    // A new text size measures the titles anew.
    if (event->type() == QEvent::FontChange) {
        // The hints changed, so the parent's layout is told. The segments are also placed here, as
        // no resize event comes if the control keeps its size.
        updateGeometry();
        placeSegments();
    }
}

SidebarModeSwitcher* SidebarModeSwitcher::forRootView(std::shared_ptr<AppStoreState> store,
                                                      std::shared_ptr<FileLocks> fileLocks,
                                                      RootViewState& state, QWidget* parent) {
    RootViewState* shared = &state;
    auto* switcher = new SidebarModeSwitcher(
        state.sidebarMode(), false, 0, false, !fileLocks->deadlockedSessions().empty(),
        [shared](SidebarMode mode) { shared->selectMode(mode); }, parent);
    // Held weakly so that the reader does not keep the file locks alive; once they are gone the
    // switcher keeps its last look.
    std::weak_ptr<FileLocks> weak = fileLocks;
    switcher->binding_ = std::make_unique<TrackedReader>(store->mainExecutor(), [switcher, shared, weak] {
        const auto live = weak.lock();
        if (!live) return;
        switcher->setMode(shared->sidebarMode());
        // Starting from the present activity leaves the queue's three values alone when there is
        // no monitor: they are the zeros given above until a monitor has reported.
        Activity activity = switcher->activity();
        activity.deadlocked = !live->deadlockedSessions().empty();
        if (const AFMActivityMonitor* afm = shared->activityMonitor()) {
            activity.afmActive = afm->hasActivity();
            activity.afmWaiting = afm->waiting();
            activity.afmFrozen = afm->frozen();
        }
        switcher->setActivity(activity);
    });
    return switcher;
}

} // namespace morvane
