/*
 * Builds the card's head and one row per subagent, and works out the height of the card with its
 * rows closed from the entries alone. bind, setViewState, setChildRowMaker, a tap on a row and a
 * stream's reveal control lead to render, which replaces the content from inputs_ and state_. With
 * a maker the activity streams are carried over from one render to the next, so build lifts them
 * out before it clears the old rows. closedHeight repeats the arithmetic of the layouts in build
 * and agentRow, so a change to one needs the same change in the other.
 */
#include "GroupCards/OrchestrationCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "GroupCards/SubagentCard.h"
#include "MorvaneAppRules/OrchestrationRules.h"
#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// The layouts of the head and of a subagent's row, shared by the card and its measure.
constexpr QMargins headMargins{12, 10, 12, 10};
constexpr int headSpacing = 10;
constexpr int headIconColumn = 18;
constexpr int headTextsSpacing = 1;
constexpr int chipGap = 6; // besides the head's spacing
constexpr QMargins rowMargins{12, 8, 12, 8};
constexpr int rowSpacing = 9;
constexpr int rowGlyphColumn = 16;
constexpr int chevronGap = 6; // besides the row's spacing

int headIconPoints() {
    return int(TextStyles::points(TextStyle::body));
}
QFont titleFont() {
    return TextStyles::font(TextStyles::points(TextStyle::body), QFont::DemiBold);
}
QFont countFont() {
    return TextStyles::font(TextStyle::caption);
}
QFont labelFont() {
    return TextStyles::font(TextStyle::callout);
}
int chevronPoints() {
    return int(TextStyles::points(TextStyle::caption2));
}
int chevronColumn() {
    return chevronPoints() + 2;
}

} // namespace

OrchestrationCard::OrchestrationCard(const AppPalette& palette, QWidget* parent)
    : GroupCardSurface(0.08, 0.22, parent), palette_(palette) {
    layout_ = new QVBoxLayout(this);
    // The head and the rows bring their own margins, so the dividers run the card's full width.
    // closedHeight counts on this: it adds no outer margin and no gap between the parts.
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setObjectName(QStringLiteral("OrchestrationCard"));
}

void OrchestrationCard::setChildRowMaker(OrchestrationChildRowMaker maker) {
    maker_ = std::move(maker);
    // Rows made by the old maker are not handed to the new one.
    for (auto& [id, stream] : streams_) {
        stream->hide();
        stream->setParent(nullptr);
        retired_.retire(stream);
    }
    streams_.clear();
    render();
}

std::vector<QWidget*> OrchestrationCard::childRows(const std::string& toolCallID) const {
    // Looks in shownStreams_, not streams_, since the latter also keeps the hidden streams of rows
    // that were closed again.
    auto it = shownStreams_.find(toolCallID);
    return it == shownStreams_.end() ? std::vector<QWidget*>{} : it->second->childRows();
}

// state_ is left alone, so a row stays open across a bind as long as its tool call keeps its id,
// and the state of a call that drops out is still there if it returns.
void OrchestrationCard::bind(OrchestrationCardInputs inputs) {
    inputs_ = std::move(inputs);
    setTint(inputs_.accent);
    render();
}

// Sets the state silently: viewStateChanged is emitted by changeRow alone, so an owner that hands
// back the state it was just told of starts no loop.
void OrchestrationCard::setViewState(ViewState state) {
    if (state == state_) return;
    state_ = std::move(state);
    render();
}

// The path of a change made in the card. The emit comes last, when the new rows stand, so a
// listener may ask for rowHead or childRows at once.
void OrchestrationCard::changeRow(const std::string& id, RowState state) {
    state_[id] = state;
    render();
    Q_EMIT viewStateChanged();
}

QWidget* OrchestrationCard::rowHead(const std::string& toolCallID) const {
    auto it = rowHeads_.find(toolCallID);
    return it == rowHeads_.end() ? nullptr : it->second;
}

void OrchestrationCard::render() {
    build();
    showGroupCardLayout(layout_);
}

// The order matters: the kept streams are lifted out, the old widgets cleared, the head and the
// rows made, and last the streams without a row dropped, which can be told once rowHeads_ is full.
void OrchestrationCard::build() {
    // The kept streams leave the rows about to be retired.
    for (auto& [id, stream] : streams_) {
        if (QWidget* holder = stream->parentWidget(); holder && holder->layout())
            holder->layout()->removeWidget(stream);
        stream->hide();
        // As a child of the card the stream outlives its old row; left inside the row it would be
        // destroyed with it, and streams_ would keep a dangling pointer.
        stream->setParent(this);
    }
    clearGroupCardLayout(layout_, retired_);
    rowHeads_.clear();
    shownStreams_.clear();
    const Orchestration::Summary summary = Orchestration::summary(inputs_.entries);

    auto* head = new QWidget(this);
    head->setObjectName(QStringLiteral("head"));
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(headMargins);
    row->setSpacing(headSpacing);
    auto* icon = new SymbolGlyph("rectangle.3.group.fill", headIconColumn, headIconPoints(), head);
    icon->setColour(qColor(inputs_.accent.resolved(isDarkAppearance())));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(headTextsSpacing);
    auto* title = new LineLimitedText(head);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFont(titleFont());
    title->setMaxLines(1);
    title->setText(qString(Orchestration::title));
    texts->addWidget(title);
    auto* count = new LineLimitedText(head);
    count->setObjectName(QStringLiteral("count"));
    count->setTextFont(countFont());
    count->setColour(TextColours::secondary());
    count->setMaxLines(1);
    count->setText(qString(Orchestration::countText(summary)));
    texts->addWidget(count);
    row->addLayout(texts, 1);
    row->addSpacing(chipGap);
    row->addWidget(new SubagentStatusChip(palette_, summary.overall, head), 0, Qt::AlignTop);
    layout_->addWidget(head);

    for (const TranscriptToolEntry& entry : inputs_.entries) {
        layout_->addWidget(new TintedDivider(inputs_.accent, 0.18, this));
        layout_->addWidget(agentRow(entry));
    }
    // A call no longer in the card takes its stream's rows with it.
    for (auto it = streams_.begin(); it != streams_.end();) {
        // rowHeads_ has an entry for each call drawn above, open or closed, so a closed row keeps
        // its hidden stream while a vanished call loses it. erase answers the next iterator, hence
        // no step forward after it.
        if (rowHeads_.count(it->first)) {
            ++it;
            continue;
        }
        it->second->setParent(nullptr);
        retired_.retire(it->second);
        it = streams_.erase(it);
    }
}

QWidget* OrchestrationCard::agentRow(const TranscriptToolEntry& entry) {
    const std::string id = entry.call->toolCallID;
    // A call with no entry in state_ gets the default, closed with one step shown. Reading with at
    // rather than [] adds no entry for it, so drawing a row leaves viewState as it was.
    const RowState rowState = state_.count(id) ? state_.at(id) : RowState{};
    const bool expandable = Subagent::expandable(entry.result.get(), entry.children.size());
    const bool open = isRowOpen(entry, rowState);

    auto* widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("agentRow"));
    widget->setProperty("toolCallID", qString(id));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* head = new QWidget(widget);
    head->setObjectName(QStringLiteral("rowHead"));
    head->setProperty("toolCallID", qString(id));
    head->installEventFilter(this);
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(rowMargins);
    row->setSpacing(rowSpacing);
    row->addWidget(
        new SubagentStatusGlyph(palette_, Subagent::runState(entry.result.get()), rowGlyphColumn, head), 0,
        Qt::AlignVCenter);
    auto* label = new LineLimitedText(head);
    label->setObjectName(QStringLiteral("label"));
    label->setTextFont(labelFont());
    label->setMaxLines(1);
    label->setText(qString(Orchestration::agentLabel(*entry.call)));
    row->addWidget(label, 1);
    if (expandable) {
        row->addSpacing(chevronGap);
        auto* chevron =
            new SymbolGlyph(open ? "chevron.up" : "chevron.down", chevronColumn(), chevronPoints(), head);
        chevron->setObjectName(QStringLiteral("chevron"));
        chevron->setColour(TextColours::secondary());
        row->addWidget(chevron, 0, Qt::AlignVCenter);
        head->setCursor(Qt::PointingHandCursor);
    }
    column->addWidget(head);
    rowHeads_[id] = head;

    if (!open) return widget;
    SubagentActivityStream* stream = nullptr;
    if (maker_) {
        SubagentActivityStream*& kept = streams_[id];
        if (!kept) {
            kept = new SubagentActivityStream(
                [this, id](const TranscriptItem& item, QWidget* reused, QWidget* parent) {
                    // Reads maker_ at the time of the call. That holds because setChildRowMaker
                    // drops the kept streams before it renders with another maker or with none.
                    return maker_(id, item, reused, parent);
                },
                this);
            connect(kept, &SubagentActivityStream::shownChanged, this, [this, id](std::size_t shown) {
                // A stream that asks for more belongs to an open row, so expanded is true. The new
                // count comes back through render to bind: from 40 shown, a step of 40 makes this
                // {true, 80}.
                changeRow(id, {true, shown});
            });
        }
        stream = kept;
        stream->bind(entry.children, Subagent::report(entry.result.get()), rowState.shown);
        shownStreams_[id] = stream;
    } else {
        stream = new SubagentActivityStream(entry.children, Subagent::report(entry.result.get()),
                                            rowState.shown, widget);
        connect(stream, &SubagentActivityStream::shownChanged, this, [this, id](std::size_t shown) {
            changeRow(id, {true, shown});
        });
        shownStreams_[id] = stream;
    }
    column->addWidget(stream);
    stream->show(); // a kept stream was hidden while it waited

    return widget;
}

bool OrchestrationCard::isRowOpen(const TranscriptToolEntry& entry, RowState state) {
    return state.expanded && Subagent::expandable(entry.result.get(), entry.children.size());
}

std::optional<int> OrchestrationCard::closedHeight(std::span<const TranscriptToolEntry> entries, int width) {
    // The head: the glyph, the title over the count, the chip. The texts take what the glyph,
    // the chip and the gaps leave; narrower than their least width, the layout squeezes them all.
    const Orchestration::Summary summary = Orchestration::summary(entries);
    const QSize icon = SymbolGlyph::sizeFor(headIconColumn, headIconPoints());
    const QSize chip = SubagentStatusChip::sizeFor(summary.overall);
    // The fixed parts take 12 + 12 of margins, 10 + 10 of spacing and 6 of chip gap, 50 in all. At
    // a width of 400 the texts get 350 less the glyph and the chip.
    const int textsWidth = width - headMargins.left() - headMargins.right() - icon.width() - headSpacing -
                           headSpacing - chipGap - chip.width();
    if (textsWidth < LineLimitedText::leastWidth) return std::nullopt;
    const int texts =
        LineLimitedText::heightFor(qString(Orchestration::title), {}, titleFont(), 1, textsWidth) +
        headTextsSpacing +
        LineLimitedText::heightFor(qString(Orchestration::countText(summary)), {}, countFont(), 1,
                                   textsWidth);
    int height = headMargins.top() + std::max({icon.height(), texts, chip.height()}) + headMargins.bottom();

    // Each subagent's row under its divider: its state glyph, its label, a chevron when it opens.
    const QFont label = labelFont();
    const int chevron = SymbolGlyph::sizeFor(chevronColumn(), chevronPoints()).height();
    for (const TranscriptToolEntry& entry : entries) {
        const bool expandable = Subagent::expandable(entry.result.get(), entry.children.size());
        // Without a chevron the fixed parts take 24 + 16 + 9 = 49, so a width of 400 leaves the
        // label 351. A chevron takes a further 9 + 6 and its column.
        const int labelWidth = width - rowMargins.left() - rowMargins.right() - rowGlyphColumn - rowSpacing -
                               (expandable ? rowSpacing + chevronGap + chevronColumn() : 0);
        if (labelWidth < LineLimitedText::leastWidth) return std::nullopt;
        const int glyph =
            SubagentStatusGlyph::heightFor(Subagent::runState(entry.result.get()), rowGlyphColumn);
        const int text = LineLimitedText::heightFor(qString(Orchestration::agentLabel(*entry.call)), {},
                                                    label, 1, labelWidth);
        const int row = std::max({glyph, text, expandable ? chevron : 0});
        height += TintedDivider::thickness + rowMargins.top() + row + rowMargins.bottom();
    }
    return height;
}

bool OrchestrationCard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        for (const auto& [id, head] : rowHeads_) {
            if (head != watched) continue;
            const TranscriptToolEntry* entry = nullptr;
            for (const TranscriptToolEntry& e : inputs_.entries)
                if (e.call->toolCallID == id) entry = &e;
            if (!entry || !Subagent::expandable(entry->result.get(), entry->children.size())) return false;
            const bool expanded = state_.count(id) && state_.at(id).expanded;
            // A row's stream starts afresh each time it opens.
            const std::string key = id;
            // id is a reference into rowHeads_, which the render started here clears, hence the
            // copy in key. The loop's iterator is gone by then as well, so the method must return
            // at once.
            changeRow(key, {!expanded, RevealMore::step});
            return true;
        }
    }
    return GroupCardSurface::eventFilter(watched, event);
}

} // namespace morvane
