/*
 * Builds the card of one subagent call, the stream it opens onto, and the placeholder lines for
 * items without a maker. The card holds the state and the stream follows it: a tap or the reveal
 * control goes through changeState, which renders, and an open card then binds its stream with the
 * new count. With a maker the card keeps one stream and the stream keeps its rows, so both take
 * what they keep out of the layout before clearing it; without one, stream and lines are made new.
 * closedHeight mirrors the head made in build and must change with it.
 */
#include "GroupCards/SubagentCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/Text.h"
#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// The note under a report that was cut at the output cap.
QString truncatedNote(std::size_t elided) {
    // Both numbers are written for the default locale. The elided size counts in powers of 1000
    // with one decimal, so 1500 reads as 1.5 kB where the decimal mark is a point. The
    // two-argument arg fills both places in one pass.
    const QLocale locale;
    return QStringLiteral("Long output — showing the first %1 characters (%2 more not rendered)")
        .arg(locale.toString(qulonglong(TranscriptDisplay::outputCap)),
             locale.formattedDataSize(qint64(elided), 1, QLocale::DataSizeSIFormat));
}

// The head's layout, shared by the card and its measure.
constexpr QMargins subagentHeadMargins{12, 10, 12, 10};
constexpr int subagentHeadSpacing = 6;
constexpr int titleRowSpacing = 10;
constexpr int subagentIconColumn = 18;
constexpr int subagentChipGap = 6; // besides the row's spacing
constexpr int closedTaskLines = 2;

int iconPoints() {
    return int(TextStyles::points(TextStyle::body));
}
QFont subagentTitleFont() {
    return TextStyles::font(TextStyles::points(TextStyle::body), QFont::DemiBold);
}
QFont taskFont() {
    return TextStyles::font(TextStyle::callout);
}
int subagentChevronPoints() {
    return int(TextStyles::points(TextStyle::caption2));
}
int subagentChevronColumn() {
    return subagentChevronPoints() + 2;
}

struct Title {
    QString text;
    QList<QTextLayout::FormatRange> formats;
};

// "Subagent", and the subagent's kind after it in the secondary colour.
Title titleOf(const ToolCall& call) {
    // The range is measured before the suffix is appended, so it starts where the plain title
    // ends. For the kind "explorer" the suffix has 3 + 8 = 11 characters, and the range starts at
    // 8, the length of "Subagent", and covers 11.
    Title title{QStringLiteral("Subagent"), {}};
    if (std::optional<std::string> kind = Subagent::type(call)) {
        const QString suffix = QStringLiteral(" · ") + qString(*kind);
        QTextLayout::FormatRange range;
        range.start = int(title.text.size());
        range.length = int(suffix.size());
        range.format.setForeground(TextColours::secondary());
        title.formats.push_back(range);
        title.text += suffix;
    }
    return title;
}

// Gives "Hello" for "Hello\nmore". Without a line break find answers npos and substr takes the
// whole text. The parameter does not hide the namespace of the same name, since a name before ::
// is looked up among namespaces and types.
std::string firstLine(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    return trimmed.substr(0, trimmed.find('\n'));
}

} // namespace

std::pair<std::string, std::string> childPlaceholder(const TranscriptItem& item) {
    if (const auto* answer = item.as<TranscriptItem::Assistant>())
        return {"ellipsis.bubble", firstLine(answer->text)};
    if (const auto* thinking = item.as<TranscriptItem::Thinking>())
        return {"brain", firstLine(thinking->text)};
    if (const auto* tool = item.as<TranscriptItem::Tool>()) {
        std::vector<std::string> lines = HeuristicSummary::toolGroupLines({*tool->call}, std::nullopt);
        return {"wrench.and.screwdriver", lines.empty() ? tool->call->name : lines.front()};
    }
    if (const auto* group = item.as<TranscriptItem::ToolGroup>())
        return {"square.stack.3d.up", std::to_string(group->calls.size()) + " tool calls"};
    if (item.is<TranscriptItem::ThinkingTokens>()) return {"brain", "Thinking"};
    return {"info.circle", item.id()};
}

// --- SubagentActivityStream ---

SubagentActivityStream::SubagentActivityStream(std::span<const TranscriptItem> children,
                                               std::optional<std::string> fallbackReport, std::size_t shown,
                                               QWidget* parent)
    : SubagentActivityStream(SubagentChildRowMaker{}, parent) {
    // Bound here at once, since an owner without a maker makes a new stream for each render; the
    // other constructor leaves the stream empty until its first bind.
    bind(children, std::move(fallbackReport), shown);
}

SubagentActivityStream::SubagentActivityStream(SubagentChildRowMaker maker, QWidget* parent)
    : QWidget(parent), maker_(std::move(maker)) {
    setObjectName(QStringLiteral("SubagentActivityStream"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The layout installs itself on the widget, which owns it. bind casts layout() back to this
    // type and the height methods use it without a test, so it must be set here and stay a
    // QVBoxLayout.
    new QVBoxLayout(this);
}

void SubagentActivityStream::bind(std::span<const TranscriptItem> children,
                                  std::optional<std::string> fallbackReport, std::size_t shown) {
    shown_ = shown;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Rows the maker made leave the layout first, so that the clearing below does not retire them;
    // they stay children of the stream.
    for (QWidget* row : made_)
        column->removeWidget(row);
    clearGroupCardLayout(column, retired_);
    listed_.clear();
    const std::size_t listed = children.empty() ? 0 : RevealMore::shownCount(children.size(), shown_);
    // Rows past the listed ones are kept but hidden: with 5 made and 3 listed, places 3 and 4 wait
    // for a later bind. Without children listed is 0, and all the kept rows are hidden.
    for (std::size_t i = listed; i < made_.size(); ++i)
        made_[i]->hide();
    if (children.empty()) {
        column->setContentsMargins(12, 10, 12, 10);
        column->setSpacing(6);
        // With neither items nor a report the margins go too, so that the empty stream takes no
        // room.
        if (!fallbackReport) {
            column->setContentsMargins(0, 0, 0, 0);
            return;
        }
        const TranscriptDisplay::CappedOutput capped = TranscriptDisplay::cappedOutput(*fallbackReport);
        auto* report = new LineLimitedText(this);
        report->setObjectName(QStringLiteral("report"));
        report->setTextFont(TextStyles::font(TextStyle::callout));
        report->setText(qString(capped.text));
        column->addWidget(report);
        if (capped.elided > 0) {
            auto* note = new LineLimitedText(this);
            note->setObjectName(QStringLiteral("truncatedNote"));
            note->setTextFont(TextStyles::font(TextStyle::caption2));
            note->setColour(TextColours::tertiary());
            note->setText(truncatedNote(capped.elided));
            column->addWidget(note);
        }
        showGroupCardLayout(column);
        return;
    }
    column->setContentsMargins(12, 6, 12, 6);
    column->setSpacing(2);
    const QColor orchestra = qColor(AppTheme::orchestra().resolved(isDarkAppearance()));
    for (std::size_t i = 0; i < listed; ++i) {
        QWidget* row = nullptr;
        if (maker_) {
            QWidget* reused = i < made_.size() ? made_[i] : nullptr;
            row = maker_(children[i], reused, this);
            // The loop fills the places in order, so i is at most made_.size(). With A and B kept
            // and three items, a maker that answers A, C and D leaves A in place, retires B for C
            // and appends D.
            if (i == made_.size()) {
                made_.push_back(row);
            } else if (row != reused) {
                if (reused) retired_.retire(reused);
                made_[i] = row;
            }
        } else {
            auto [symbol, text] = childPlaceholder(children[i]);
            auto* line = new PlaceholderLine(symbol, qString(text), orchestra, this);
            line->layout()->setContentsMargins(0, 3, 0, 3);
            row = line;
        }
        // Set on each bind, because a reused row may now show another item.
        row->setProperty("itemID", qString(children[i].id()));
        column->addWidget(row);
        listed_.push_back(row);
    }
    if (listed < children.size()) {
        column->addSpacing(4);
        auto* reveal = new RevealMoreButton(children.size() - listed, "step", orchestra, this);
        reveal->setObjectName(QStringLiteral("revealMore"));
        // With 40 of 100 listed the button is given the 60 left over, and with a step of 40 a
        // click asks for 80. shown_ is read at the click and stays as it is until the owner binds
        // again.
        connect(reveal, &QAbstractButton::clicked, this,
                [this] { Q_EMIT shownChanged(shown_ + RevealMore::step); });
        column->addWidget(reveal);
    }
    showGroupCardLayout(column);
}

bool SubagentActivityStream::hasHeightForWidth() const {
    return layout()->hasHeightForWidth();
}

int SubagentActivityStream::heightForWidth(int width) const {
    // A layout whose height does not depend on its width has no useful answer to
    // totalHeightForWidth, so the height of its hint is used.
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                         : layout()->totalSizeHint().height();
}

// --- SubagentCard ---

SubagentCard::SubagentCard(const AppPalette& palette, QWidget* parent)
    : GroupCardSurface(0.08, 0.22, parent), palette_(palette) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setObjectName(QStringLiteral("SubagentCard"));
}

void SubagentCard::setChildRowMaker(SubagentChildRowMaker maker) {
    // The kept stream holds its own copy of the old maker, so a new maker needs a new stream,
    // which build makes when the card is open.
    maker_ = std::move(maker);
    if (stream_) {
        layout_->removeWidget(stream_);
        stream_->hide();
        stream_->setParent(nullptr);
        retired_.retire(stream_);
        stream_ = nullptr;
    }
    render();
}

std::vector<QWidget*> SubagentCard::childRows() const {
    return shownStream_ ? shownStream_->childRows() : std::vector<QWidget*>{};
}

void SubagentCard::bind(SubagentCardInputs inputs) {
    inputs_ = std::move(inputs);
    setTint(inputs_.accent);
    render();
}

void SubagentCard::setViewState(ViewState state) {
    if (state == state_) return;
    state_ = state;
    render();
}

// Used for changes made in the card; setViewState does the same without the signal. The emit
// follows the render, so a listener finds the new rows.
void SubagentCard::changeState(ViewState state) {
    if (state == state_) return;
    state_ = state;
    render();
    Q_EMIT viewStateChanged();
}

SubagentRunState SubagentCard::state() const {
    return Subagent::runState(inputs_.result.get());
}

bool SubagentCard::expandable() const {
    return Subagent::expandable(inputs_.result.get(), inputs_.children.size());
}

bool SubagentCard::isOpen(const ToolResult* result, std::size_t childCount, ViewState state) {
    return state.expanded && Subagent::expandable(result, childCount);
}

std::optional<int> SubagentCard::closedHeight(const ToolCall& call, const ToolResult* result,
                                              std::size_t childCount, int width) {
    const int inner = width - subagentHeadMargins.left() - subagentHeadMargins.right();
    const QSize icon = SymbolGlyph::sizeFor(subagentIconColumn, iconPoints());
    const QSize chip = SubagentStatusChip::sizeFor(Subagent::runState(result));
    const bool chevron = Subagent::expandable(result, childCount);
    const QSize chevronSize =
        chevron ? SymbolGlyph::sizeFor(subagentChevronColumn(), subagentChevronPoints()) : QSize(0, 0);
    // Beside the glyph, the chip and the chevron, which keep their sizes, the title takes the
    // rest of the row; narrower than its least width, the layout squeezes them all.
    const int titleWidth = inner - icon.width() - titleRowSpacing - titleRowSpacing - subagentChipGap -
                           chip.width() - (chevron ? titleRowSpacing + chevronSize.width() : 0);
    if (titleWidth < LineLimitedText::leastWidth) return std::nullopt;
    const Title title = titleOf(call);
    const int titleHeight =
        LineLimitedText::heightFor(title.text, title.formats, subagentTitleFont(), 1, titleWidth);
    const int row = std::max({icon.height(), titleHeight, chip.height(), chevronSize.height()});
    const int task = LineLimitedText::heightFor(qString(Subagent::taskLabel(call)), {}, taskFont(),
                                                closedTaskLines, inner);
    // The margins and the gap come to 10 + 6 + 10 = 26, besides the title row and the task, which
    // spans the whole inner width.
    return subagentHeadMargins.top() + row + subagentHeadSpacing + task + subagentHeadMargins.bottom();
}

void SubagentCard::render() {
    build();
    showGroupCardLayout(layout_);
}

void SubagentCard::build() {
    // Out of the layout first, or the clearing would retire the stream that stream_ still points
    // to.
    if (stream_) layout_->removeWidget(stream_);
    clearGroupCardLayout(layout_, retired_);
    shownStream_ = nullptr;
    // A card whose maker is set before the first bind comes here without a call and stays empty.
    if (!inputs_.call) return;
    const bool open = isOpen(inputs_.result.get(), inputs_.children.size(), state_);
    const QColor accent = qColor(inputs_.accent.resolved(isDarkAppearance()));

    headArea_ = new QWidget(this);
    headArea_->setObjectName(QStringLiteral("head"));
    headArea_->installEventFilter(this);
    auto* head = new QVBoxLayout(headArea_);
    head->setContentsMargins(subagentHeadMargins);
    head->setSpacing(subagentHeadSpacing);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(titleRowSpacing);
    auto* icon = new SymbolGlyph("person.2.fill", subagentIconColumn, iconPoints(), headArea_);
    icon->setColour(accent);
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    auto* title = new LineLimitedText(headArea_);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFont(subagentTitleFont());
    title->setMaxLines(1);
    Title titleText = titleOf(*inputs_.call);
    title->setText(titleText.text, std::move(titleText.formats));
    titleRow->addWidget(title, 1);
    titleRow->addSpacing(subagentChipGap);
    titleRow->addWidget(new SubagentStatusChip(palette_, state(), headArea_), 0, Qt::AlignVCenter);
    if (expandable()) {
        auto* chevron = new SymbolGlyph(open ? "chevron.up" : "chevron.down", subagentChevronColumn(),
                                        subagentChevronPoints(), headArea_);
        chevron->setObjectName(QStringLiteral("chevron"));
        chevron->setColour(TextColours::secondary());
        titleRow->addWidget(chevron, 0, Qt::AlignVCenter);
        headArea_->setCursor(Qt::PointingHandCursor);
    }
    head->addLayout(titleRow);

    auto* task = new LineLimitedText(headArea_);
    task->setObjectName(QStringLiteral("task"));
    task->setTextFont(taskFont());
    // The closed limit is the one closedHeight measures with, so both take it from
    // closedTaskLines.
    task->setMaxLines(open ? 0 : closedTaskLines);
    task->setText(qString(Subagent::taskLabel(*inputs_.call)));
    head->addWidget(task);
    layout_->addWidget(headArea_);

    if (!open) {
        // The stream is still a child of the card though no longer in its layout; left visible it
        // would stay painted where it last stood.
        if (stream_) stream_->hide();
        return;
    }
    layout_->addWidget(new TintedDivider(inputs_.accent, 0.20, this));
    if (maker_) {
        if (!stream_) {
            stream_ = new SubagentActivityStream(maker_, this);
            connect(stream_, &SubagentActivityStream::shownChanged, this, [this](std::size_t shown) {
                changeState({state_.expanded, shown});
            });
        }
        stream_->bind(inputs_.children, Subagent::report(inputs_.result.get()), state_.shown);
        shownStream_ = stream_;
    } else {
        shownStream_ = new SubagentActivityStream(inputs_.children, Subagent::report(inputs_.result.get()),
                                                  state_.shown, this);
        connect(shownStream_, &SubagentActivityStream::shownChanged, this, [this](std::size_t shown) {
            changeState({state_.expanded, shown});
        });
    }
    layout_->addWidget(shownStream_);
}

bool SubagentCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == headArea_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && expandable()) {
            // A stream that closes forgets how far it was revealed.
            changeState({!state_.expanded, RevealMore::step});
            return true;
        }
    }
    return GroupCardSurface::eventFilter(watched, event);
}

} // namespace morvane
