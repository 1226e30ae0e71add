/*
 * Shows usage metrics as a row of icons with short texts. Store changes, a repeating timer and a
 * new clock all lead to refresh, which gathers the inputs, has the rules turn them into metrics,
 * and updates the tooltip, accessible name and size only where something changed. Measuring,
 * painting and the spoken name all go through items, so they agree on the content, placeholder
 * included.
 */
#include "Indicators/QuotaIndicator.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/HomeDashboardRules.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {
namespace {

constexpr int quotaIconGap = 3;

} // namespace

QuotaIndicator::QuotaIndicator(std::shared_ptr<AppStoreState> store, Dashboards& dashboards,
                               const AppPalette& palette, ContextSource context, bool monochrome,
                               QWidget* parent)
    : QWidget(parent), store_(std::move(store)), dashboards_(dashboards), palette_(palette),
      context_(std::move(context)), monochrome_(monochrome), now_([] { return Date::now(); }),
      integers_(std::make_unique<HomeDashboardRules::IntegerFormatter>()) {
    setObjectName(QStringLiteral("quotaIndicator"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { refresh(); });
    // The metrics also depend on the current time, so they can change while the store stays as it
    // is; the timer covers that case.
    timer_ = AnimationTimer::shared().every(refreshInterval, [this] { refresh(); });
}

QuotaIndicator::~QuotaIndicator() {
    // Both callbacks capture this object, so they are dropped before any member that refresh uses
    // is destroyed.
    timer_.reset();
    reader_.reset();
}

void QuotaIndicator::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    update();
}

void QuotaIndicator::setClock(std::function<Date()> now) {
    // The clock must be callable, because refresh calls it without a test, starting right below.
    now_ = std::move(now);
    refresh();
}

void QuotaIndicator::refresh() {
    QuotaIndicatorRules::Input input;
    if (context_) input.context = context_();
    input.subscription = dashboards_.subscriptionUsage();
    input.rateLimit = store_->latestRateLimit();
    // Read once, so that the metrics and the help text describe the same moment.
    const Date now = now_();
    std::vector<QuotaIndicatorRules::Metric> metrics = QuotaIndicatorRules::metrics(input, now);
    const QString help = metrics.empty()
                             ? QString::fromUtf8(QuotaIndicatorRules::placeholderHelp)
                             : qs(QuotaIndicatorRules::helpText(input, now, [this](std::int64_t value) {
                                   return integers_->text(value);
                               }));
    // Done before the early return, because the help text can change while the metrics stay equal.
    if (toolTip() != help) setToolTip(help);
    // An empty accessible name marks the first pass. Without that test, a first result with no
    // metrics would equal the initial empty list and the placeholder would never get its spoken
    // name.
    if (metrics == metrics_ && !accessibleName().isEmpty()) return;
    // Must come before the loop, since items reads the member and would otherwise speak the
    // previous metrics.
    metrics_ = std::move(metrics);
    QStringList spoken;
    for (const Item& item : items())
        spoken << item.text;
    setAccessibleName(QStringLiteral("Usage: ") + spoken.join(QStringLiteral(", ")));
    // The horizontal policy is fixed, so the widget gets a new width only when the layout asks for
    // the size hint again.
    updateGeometry();
    update();
}

QColor QuotaIndicator::metricColour(const QuotaIndicatorRules::Metric& metric) const {
    // Monochrome overrides the tone, so even a danger metric is drawn in the secondary colour.
    if (monochrome_) return TextColours::secondary(*this);
    switch (metric.tone) {
    case QuotaFormat::Tone::accent:
        return TextColours::resolved(palette_.accent);
    case QuotaFormat::Tone::usageBar:
        return TextColours::resolved(AppTheme::usageBar());
    case QuotaFormat::Tone::attention:
        return TextColours::resolved(palette_.attention);
    case QuotaFormat::Tone::danger:
        return TextColours::resolved(palette_.danger);
    case QuotaFormat::Tone::secondary:
        break;
    }
    return TextColours::secondary(*this);
}

std::vector<QuotaIndicator::Item> QuotaIndicator::items() const {
    // The result is never empty: without metrics it holds one placeholder, so the row keeps a
    // width and something to read out.
    if (metrics_.empty())
        return {{QuotaIndicatorRules::placeholderIcon,
                 QString::fromUtf8(QuotaIndicatorRules::placeholderText), TextColours::secondary(*this)}};
    std::vector<Item> items;
    for (const QuotaIndicatorRules::Metric& metric : metrics_)
        items.push_back({metric.icon, qs(metric.text), metricColour(metric)});
    return items;
}

QSize QuotaIndicator::sizeHint() const {
    const QFontMetrics metrics(TextStyles::font(TextStyle::caption));
    const int icon = TextStyles::pixels(TextStyle::caption);
    int width = 0;
    for (const Item& item : items()) {
        // Spacing goes between items and not before the first. With icons of 12, a spacing of 8
        // and texts 20 and 30 wide, the row takes 35, then 8 and 45 more, 88 in all.
        if (width > 0) width += metricSpacing;
        width += icon + quotaIconGap + metrics.horizontalAdvance(item.text);
    }
    return {width, std::max(metrics.height(), icon)};
}

void QuotaIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours are resolved while painting and not stored, so a repaint is enough; the size does
    // not depend on them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) update();
}

void QuotaIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = TextStyles::font(TextStyle::caption);
    const QFontMetrics metrics(font);
    painter.setFont(font);
    const int icon = TextStyles::pixels(TextStyle::caption);
    // A widget 120 wide with a row of 88 starts at 32. When there is too little room the start
    // stays at 0 and the end of the row is cut off.
    int x = std::max(0, width() - sizeHint().width()); // the row keeps to the trailing end
    for (const Item& item : items()) {
        painter.drawPixmap(x, (height() - icon) / 2,
                           SymbolIcons::tinted(item.icon, icon, item.colour, devicePixelRatioF()));
        // These advances repeat the sums in sizeHint; a gap changed in one place alone would shift
        // or clip the row.
        x += icon + quotaIconGap;
        const int textWidth = metrics.horizontalAdvance(item.text);
        painter.setPen(item.colour);
        painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, item.text);
        x += textWidth + metricSpacing;
    }
}

} // namespace morvane
