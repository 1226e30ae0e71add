/*
 * Shows a small button that sums up the provider feeds, and a popover that lists the active
 * incidents. A tracked reader runs one render pass, which sets the button's icon, text and colours
 * and, while a popover is open, rebuilds its contents from the same feeds. Clicks, the hover timer
 * and the loss of the last watched provider open or close the popover through one method; a
 * dismissal by the window system arrives as a Hide event in the event filter instead. Both routes
 * keep the showing flag in step with what is on screen.
 */
#include "Indicators/StatusFeedIndicator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <utility>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/PopoverFrame.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"

namespace morvane {

namespace {

using StatusIndicatorRules::Tone;

// The text is shown literally: QLabel's default would detect markup in a feed's title and render
// it as rich text.
QLabel* statusPlainLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    return label;
}

// The pixmap is tinted at the parent's device pixel ratio, while the label stays at side logical
// pixels, so it keeps its size in the row on a high-density screen.
QLabel* statusSymbolLabel(std::string_view symbol, int side, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(SymbolIcons::tinted(symbol, side, colour, parent->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

// An incident's title that opens the vendor's page; only http and https leave the application.
class StatusIncidentLink final : public QLabel {
public:
    StatusIncidentLink(const QString& title, QUrl url, QWidget* parent)
        : QLabel(title, parent), url_(std::move(url)) {
        setTextFormat(Qt::PlainText);
        setCursor(Qt::PointingHandCursor);
        QFont font = this->font();
        font.setUnderline(true);
        setFont(font);
        setAccessibleName(title);
    }

protected:
    // Opens on release, and only if the pointer is still over the label, so a press can be called
    // off by dragging away from it.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            isOpenableLink(url_))
            UrlOpener::shared().open(url_);
        QLabel::mouseReleaseEvent(event);
    }

private:
    QUrl url_;
};

} // namespace

StatusFeedIndicator::StatusFeedIndicator(std::shared_ptr<AppStoreState> store, Dashboards& dashboards,
                                         const AppPalette& palette, bool monochrome, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), dashboards_(dashboards), palette_(palette),
      monochrome_(monochrome) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pill_ = new QToolButton(this);
    pill_->setObjectName(QStringLiteral("statusPill"));
    pill_->setAutoRaise(true);
    pill_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    pill_->setFont(TextStyles::font(TextStyle::caption));
    // A click on the pill leaves the keyboard focus where the user was typing.
    pill_->setFocusPolicy(Qt::NoFocus);
    pill_->installEventFilter(this);
    layout->addWidget(pill_);
    connect(pill_, &QToolButton::clicked, this, [this] { setShowingPopover(!showingPopover_); });
    // Made last, because render needs the pill to exist.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// The reader and the hover wait go first, so that neither calls back into a half-destroyed widget.
// The filter comes off before the delete, since deleting a visible popover hides it, and
// eventFilter would then take it for a dismissal and schedule a second deletion.
StatusFeedIndicator::~StatusFeedIndicator() {
    reader_.reset();
    hoverTask_.reset();
    if (popover_) {
        popover_->removeEventFilter(this);
        delete popover_;
    }
}

QColor StatusFeedIndicator::toneColour(Tone tone) const {
    switch (tone) {
    case Tone::attention:
        return TextColours::resolved(palette_.attention);
    case Tone::success:
        return TextColours::resolved(palette_.success);
    case Tone::secondary:
        break;
    }
    return TextColours::secondary(*this);
}

void StatusFeedIndicator::setAppPalette(const AppPalette& palette) {
    // An unchanged palette returns early, which spares an open popover a needless rebuild.
    if (palette == palette_) return;
    palette_ = palette;
    render();
}

void StatusFeedIndicator::render() {
    const std::vector<StatusFeed>& feeds = dashboards_.statusFeeds();
    const bool watched = !store_->enabledStatusProviders().empty();
    pill_->setVisible(watched);
    // The pill anchors the popover, so the popover must not stay up once the pill is hidden.
    if (!watched) setShowingPopover(false);
    const StatusIndicatorRules::Pill shown = StatusIndicatorRules::pill(feeds, monochrome_);
    const QColor colour = toneColour(shown.tone);
    const int side = TextStyles::pixels(TextStyle::caption);
    pill_->setIconSize(QSize(side, side));
    pill_->setIcon(QIcon(SymbolIcons::tinted(shown.symbol, side, colour, devicePixelRatioF())));
    pill_->setText(qs(shown.text));
    pill_->setAccessibleName(qs(shown.text));
    QPalette colours = pill_->palette();
    colours.setColor(QPalette::ButtonText, colour);
    colours.setColor(QPalette::WindowText, colour);
    // This palette change is delivered to the pill and not to this widget, so changeEvent does not
    // call render again.
    pill_->setPalette(colours);
    if (!popover_) return;
    // The open frame is refilled in place and keeps its position while the feeds change beneath
    // it.
    rebuildPopover();
    popover_->adjustSize();
}

void StatusFeedIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The pill's colours are set on it, so another appearance reaches it only through here.
    if (pill_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        render();
}

// Serves two watched objects, the pill for hovering and the popover for dismissal, and passes
// their events on through the base class.
bool StatusFeedIndicator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pill_) {
        if (event->type() == QEvent::Enter) setHovering(true);
        if (event->type() == QEvent::Leave) setHovering(false);
        // A pill hidden under the pointer counts as left, which also cancels a hover wait still
        // running.
        if (event->type() == QEvent::Hide) setHovering(false);
    }
    // setShowingPopover clears the flag before it closes the frame, so a Hide that finds the flag
    // still set was not started there.
    if (watched == popover_ && event->type() == QEvent::Hide && showingPopover_) {
        showingPopover_ = false;
        // The frame is still delivering this event, so it is only scheduled for deletion; the
        // member is cleared at once, so that render no longer touches it.
        std::exchange(popover_, nullptr)->deleteLater();
    }
    return QWidget::eventFilter(watched, event);
}

void StatusFeedIndicator::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    // Each change cancels the wait of the one before; leaving never closes an open popover.
    hoverTask_.reset();
    if (!hovering) return;
    // Leaving after 300 ms drops the handle and nothing opens; coming back starts another full 450
    // ms.
    hoverTask_ = AnimationTimer::shared().after(std::chrono::milliseconds(hoverDelayMilliseconds), [this] {
        if (hovering_) setShowingPopover(true);
    });
}

// The single switch for opening and closing by program. Asking for the present state does nothing,
// so a hover that ends its wait over an already open popover does not make a second one.
void StatusFeedIndicator::setShowingPopover(bool showing) {
    if (showing == showingPopover_) return;
    showingPopover_ = showing;
    if (!showing) {
        closePopoverFrame(popover_, this);
        return;
    }
    popover_ = makePopoverFrame(QStringLiteral("statusPopover"));
    rebuildPopover();
    popover_->adjustSize();
    // The popover's top left corner meets the pill's bottom left corner, in screen coordinates
    // because the frame is a window of its own.
    popover_->move(pill_->mapToGlobal(QPoint(0, pill_->height())));
    popover_->show();
    // The system's dismissal (a click elsewhere, Escape) closes it as a click on the pill does.
    popover_->installEventFilter(this);
}

// Needs an open popover. Old children and the old layout are deleted at once, since a widget that
// still has a layout does not accept a new one.
void StatusFeedIndicator::rebuildPopover() {
    for (QWidget* child : popover_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
    delete popover_->layout();
    const std::vector<StatusFeed>& feeds = dashboards_.statusFeeds();

    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    popover_->setFixedWidth(popoverWidth);
    // The width left between the 18-pixel margins: 340 - 36 = 304. Fixing the wrapped labels to it
    // lets their heights be worked out for adjustSize.
    const int inner = popoverWidth - 36;

    const StatusIndicatorRules::PopoverHeader header = StatusIndicatorRules::popoverHeader(feeds);
    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(8);
    headerRow->addWidget(statusSymbolLabel(header.symbol, TextStyles::pixels(TextStyle::title3),
                                           toneColour(header.tone), popover_));
    QLabel* title = statusPlainLabel(qs(header.title), TextStyle::headline, popover_);
    title->setObjectName(QStringLiteral("statusPopoverTitle"));
    headerRow->addWidget(title, 1);
    column->addLayout(headerRow);

    const std::vector<StatusFeed> active = StatusIndicatorRules::activeFeeds(feeds);
    if (active.empty()) {
        QLabel* line =
            statusPlainLabel(qs(StatusIndicatorRules::quietLine(feeds)), TextStyle::callout, popover_);
        line->setObjectName(QStringLiteral("statusPopoverLine"));
        line->setWordWrap(true);
        TextColours::setTextColour(*line, TextColours::secondary(*this));
        column->addWidget(line);
        return;
    }
    // The gaps show what belongs together: 18 pixels between providers, 8 between a provider's
    // name and its incidents, 3 between an incident's title and its details.
    auto* groups = new QVBoxLayout;
    groups->setSpacing(18);
    column->addLayout(groups);
    // The wording is worked out once per rebuild, so a relative time in an open popover stands
    // still until the next render.
    const auto relative = [](Date date) { return relativeTimeText(date); };
    for (const StatusFeed& feed : active) {
        auto* group = new QVBoxLayout;
        group->setSpacing(8);
        QLabel* name = statusPlainLabel(qs(status_provider::displayName(feed.provider)),
                                        TextStyle::subheadline, popover_);
        QFont semibold = name->font();
        semibold.setWeight(QFont::DemiBold);
        name->setFont(semibold);
        TextColours::setTextColour(*name, TextColours::secondary(*this));
        group->addWidget(name);
        for (const StatusIncident& incident : feed.activeIncidents()) {
            auto* block = new QVBoxLayout;
            block->setSpacing(3);
            QLabel* heading =
                incident.url ? new StatusIncidentLink(qs(incident.title), QUrl(qs(*incident.url)), popover_)
                             : statusPlainLabel(qs(incident.title), TextStyle::callout, popover_);
            heading->setObjectName(incident.url ? QStringLiteral("statusIncidentLink")
                                                : QStringLiteral("statusIncidentTitle"));
            if (incident.url) {
                // This font replaces the one the link's constructor underlined, so the underline
                // has to be set again.
                QFont font = TextStyles::font(TextStyle::callout);
                font.setUnderline(true);
                heading->setFont(font);
                TextColours::setTextColour(*heading, TextColours::resolved(palette_.accent));
            }
            heading->setWordWrap(true);
            heading->setFixedWidth(inner);
            block->addWidget(heading);
            QLabel* meta = statusPlainLabel(qs(StatusIndicatorRules::metaLine(incident, relative)),
                                            TextStyle::caption, popover_);
            meta->setObjectName(QStringLiteral("statusIncidentMeta"));
            meta->setWordWrap(true);
            meta->setFixedWidth(inner);
            TextColours::setTextColour(*meta, TextColours::secondary(*this));
            block->addWidget(meta);
            group->addLayout(block);
        }
        groups->addLayout(group);
    }
}

} // namespace morvane
