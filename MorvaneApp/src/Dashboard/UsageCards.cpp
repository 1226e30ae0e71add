/*
 * Builds the dashboard's usage cards on a shared base that holds the header, clock, palette and
 * refresh cycle. A derived constructor calls `start`, which sets up a tracked reader and a timer;
 * both call `refresh`, which redraws the header icon and hands the current time to the derived
 * `render`. Each `render` asks UsageCardRules what to show, then updates rows in place if the
 * shape is unchanged, or clears the content layout and builds it anew. An empty content layout
 * thus forces a rebuild, which palette changes rely on.
 */
#include "Dashboard/UsageCards.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "Composer/KnownProviders.h"
#include "Dashboard/DashboardCard.h"
#include "Dashboard/UsageWindowRow.h"
#include "Foundation/QtText.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {
namespace {

constexpr int usageCardPadding = 16;
constexpr int usageCardSpacing = 12;
constexpr int usageCardRowSpacing = 14;
constexpr int usageCardSymbolGap = 6;

// The colour is baked into the pixmap, so a label made here doesn't follow a later palette; the
// card has to make a new one.
QLabel* usageSymbolLabel(std::string_view symbol, TextStyle size, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    const int side = TextStyles::pixels(size);
    label->setPixmap(SymbolIcons::tinted(symbol, side, colour, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

QLabel* usageCardText(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    return label;
}

// The stack has no parent yet: the caller must add it to a layout, which then owns it.
QVBoxLayout* usageRowStack(int spacing) {
    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

// A layout item doesn't own its widget, so the widget is deleted separately. Nested layouts are
// emptied before they are deleted themselves. Deletion is immediate, so pointers to these widgets
// are invalid afterwards.
void deleteUsageLayoutItems(QLayout& layout) {
    while (QLayoutItem* item = layout.takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        // A nested layout is its own item.
        if (QLayout* inner = item->layout()) deleteUsageLayoutItems(*inner);
        delete item;
    }
}

// Walks depth first in layout order, so the rows come out as they are shown. Items without a
// widget give a null cast and are skipped.
void collectUsageRows(const QLayout& layout, std::vector<UsageWindowRow*>& rows) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        if (auto* row = qobject_cast<UsageWindowRow*>(item->widget())) rows.push_back(row);
        if (item->layout()) collectUsageRows(*item->layout(), rows);
    }
}

} // namespace

UsageCard::UsageCard(std::shared_ptr<AppStoreState> state, const QString& title, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), now_([] { return Date::now(); }) {
    palette_ = AppPalette::make(ColorVisionMode::standard, false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new DashboardCard(12, this);
    outer->addWidget(card);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(usageCardPadding, usageCardPadding, usageCardPadding, usageCardPadding);
    layout->setSpacing(usageCardSpacing);
    // Keeps the header and content at the top when `setMatchHeight` makes the card taller than
    // they need.
    layout->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(usageCardSymbolGap);
    headerIcon_ = new QLabel(card);
    header->addWidget(headerIcon_, 0, Qt::AlignVCenter);
    title_ = usageCardText(title, TextStyle::headline, card);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    layout->addLayout(header);

    // Whatever `render` makes goes in here, apart from the header, so clearing it leaves the icon
    // and title alone.
    content_ = usageRowStack(0);
    layout->addLayout(content_);
    setAccessibleName(title);
}

UsageCard::~UsageCard() {
    // Both callbacks use this card, so they end before its members do.
    timer_.reset();
    reader_.reset();
}

// Called from the derived constructors, not the base one: `refresh` reaches the derived `render`,
// which can't be called while the base is still being built.
void UsageCard::start() {
    reader_ = std::make_unique<TrackedReader>(state_->mainExecutor(), [this] { refresh(); });
    timer_ = AnimationTimer::shared().every(refreshInterval, [this] { refresh(); });
}

// For use after a source of `render` has been replaced. Before `start` there is nothing to renew.
void UsageCard::readAgain() {
    if (reader_) reader_ = std::make_unique<TrackedReader>(state_->mainExecutor(), [this] { refresh(); });
}

// The icon is tinted again each time, as its colour is fixed in the pixmap. The clock is read
// once, so one pass works with a single time.
void UsageCard::refresh() {
    const int side = TextStyles::pixels(TextStyle::headline);
    headerIcon_->setPixmap(SymbolIcons::tinted("gauge.with.dots.needle.67percent", side,
                                               TextColours::secondary(*this),
                                               headerIcon_->devicePixelRatioF()));
    headerIcon_->setFixedSize(side, side);
    render(now_());
}

QString UsageCard::title() const {
    return title_->text();
}

void UsageCard::setMatchHeight(double height) {
    // Negative heights count as 0. Fractions round up, so 120.2 asks for 121 and the card never
    // ends shorter than the height given.
    height = std::max(height, 0.0);
    if (height == matchHeight_) return;
    matchHeight_ = height;
    setMinimumHeight(static_cast<int>(std::ceil(height)));
}

void UsageCard::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    // Cleared first, because `render` leaves content of the same shape in place and the old
    // colours would stay.
    clearContent();
    if (reader_) refresh();
}

// `now` must be callable, as `refresh` calls it without a check.
void UsageCard::setClock(std::function<Date()> now) {
    now_ = std::move(now);
    if (reader_) refresh();
}

// Collected from the layout at each call. The pointers hold only until the content is next
// cleared.
std::vector<UsageWindowRow*> UsageCard::rows() const {
    std::vector<UsageWindowRow*> rows;
    collectUsageRows(*content_, rows);
    return rows;
}

void UsageCard::clearContent() {
    deleteUsageLayoutItems(*content_);
}

// Palette events can arrive before `start`; without a reader they are ignored here, as no content
// has been made yet.
void UsageCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours are resolved for the appearance when the content is made: a new appearance
    // makes it again. The application's new palette reaches the card as a change of its own,
    // once the card's palette is the new one; the application's notice may come before that.
    if (reader_ &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)) {
        clearContent();
        refresh();
    }
}

QuotaCard::QuotaCard(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, const QString& title,
                     QWidget* parent)
    : UsageCard(std::move(state), title, parent), dashboards_(dashboards) {
    start();
}

void QuotaCard::setKnownProviders(std::shared_ptr<KnownProviders> providers) {
    providers_ = std::move(providers);
    // `render` reads the providers, so it has to run again with the new ones. Null is allowed and
    // counts as not signed out.
    readAgain();
}

void QuotaCard::render(Date now) {
    using Kind = UsageCardRules::QuotaCardContent::Kind;
    // Stays false while there are no providers, no statuses or no entry for this backend, so the
    // card reports signed out only on an actual status.
    bool signedOut = false;
    if (providers_)
        if (const auto& statuses = providers_->statuses())
            for (const ProviderStatus& status : *statuses)
                if (status.backend == BackendID::claudeCode) signedOut = !status.authenticated;
    UsageCardRules::QuotaCardContent next =
        UsageCardRules::quotaCard(dashboards_.subscriptionUsage(), state().latestRateLimit(), now, signedOut);
    // For rows only the kind and number must match: two rows with new figures are updated, while
    // going from two to three rebuilds. Other kinds must be equal in full, since their text and
    // symbol aren't updated in place.
    const bool sameShape = content()->count() > 0 && next.kind == shown_.kind &&
                           next.rows.size() == shown_.rows.size() &&
                           (next.kind == Kind::rows || next == shown_);
    if (sameShape && next.kind == Kind::rows) {
        // Only the figures moved: the rows take them in place.
        std::vector<UsageWindowRow*> views = rows();
        // Rows whose figures are unchanged are left alone, which avoids needless work on each
        // timer tick.
        for (std::size_t i = 0; i < views.size() && i < next.rows.size(); ++i)
            if (views[i]->row() != next.rows[i]) views[i]->setRow(next.rows[i], appPalette());
        shown_ = std::move(next);
        return;
    }
    if (sameShape) return;
    clearContent();
    // The label was deleted with the content, so the pointer must not outlive it.
    message_ = nullptr;
    shown_ = std::move(next);
    QWidget* owner = content()->parentWidget();
    switch (shown_.kind) {
    case Kind::rows: {
        // Even with no row to show the stack stays, empty under the header.
        QVBoxLayout* stack = usageRowStack(usageCardRowSpacing);
        for (const UsageCardRules::Row& row : shown_.rows) {
            auto* view = new UsageWindowRow(owner);
            view->setRow(row, appPalette());
            stack->addWidget(view);
        }
        // The stack counts as one item even when it holds no rows, so the next pass finds content
        // and doesn't rebuild.
        content()->addLayout(stack);
        break;
    }
    case Kind::waiting:
        message_ = usageCardText(qs(shown_.text), TextStyle::callout, owner);
        message_->setWordWrap(true);
        TextColours::setTextColour(*message_, TextColours::secondary(*this));
        content()->addWidget(message_);
        break;
    case Kind::status: {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(usageCardSymbolGap);
        line->addWidget(usageSymbolLabel(shown_.symbol, TextStyle::callout,
                                         usageToneColour(shown_.tone, appPalette(), *this), owner),
                        0, Qt::AlignVCenter);
        message_ = usageCardText(qs(shown_.text), TextStyle::callout, owner);
        // The sign-in hint is a sentence: in a narrow card it wraps rather than runs out of it.
        message_->setWordWrap(true);
        TextColours::setTextColour(*message_, TextColours::secondary(*this));
        // The stretch gives the message the width left beside the symbol, which is the width it
        // wraps to.
        line->addWidget(message_, 1, Qt::AlignVCenter);
        content()->addLayout(line);
        break;
    }
    }
}

CodexUsageCard::CodexUsageCard(std::shared_ptr<AppStoreState> state, const QString& title, QWidget* parent)
    : UsageCard(std::move(state), title, parent) {
    start();
}

void CodexUsageCard::render(Date now) {
    std::optional<UsageCardRules::Row> next = UsageCardRules::codexCard(state().codexUsage(), now);
    // The shape here is just whether there is a row. Value to value updates in place, none to none
    // changes nothing, and a switch either way rebuilds.
    if (content()->count() > 0 && next.has_value() == shown_.has_value()) {
        // `front()` has a row to return because each build below adds exactly one, placeholder
        // included.
        if (next && next != shown_) rows().front()->setRow(*next, appPalette());
        shown_ = std::move(next);
        return;
    }
    clearContent();
    note_ = nullptr;
    shown_ = std::move(next);
    QWidget* owner = content()->parentWidget();
    QVBoxLayout* stack = usageRowStack(usageCardRowSpacing);
    auto* view = new UsageWindowRow(owner);
    stack->addWidget(view);
    // The note exists only beside the placeholder; with real figures `note_` stays null.
    if (shown_) {
        view->setRow(*shown_, appPalette());
    } else {
        view->setPlaceholder({UsageCardRules::codexPlaceholderLabel, "calendar"});
        note_ =
            usageCardText(QString::fromUtf8(UsageCardRules::codexPlaceholderNote), TextStyle::caption, owner);
        note_->setWordWrap(true);
        TextColours::setTextColour(*note_, TextColours::secondary(*this));
        stack->addWidget(note_);
    }
    content()->addLayout(stack);
}

} // namespace morvane
