/*
 * Builds a closable card for a run of tool calls. Inputs, settings and model lines are turned into
 * a head by headOf(), and build() draws that head and, while the card is open, one row for each
 * listed call. Changes of inputs or settings go through render(), which can track the store.
 * Clicks go through changeState(), which stores the new view state, draws again and then tells
 * listeners. collapsedHeight() works out a closed card's height without widgets, so its margins,
 * spacings and fonts must stay in step with build(), lineRow() and trailingControls().
 */
#include "GroupCards/ToolGroupRow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <functional>

#include "Foundation/UserDefaults.h"
#include "GroupCards/GroupCardParts.h"
#include "Markdown/InlineMarkdownLabel.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "TranscriptRows/ToolCallRow.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// A flat control of a symbol and a text in one colour.
class PlainTextButton : public QAbstractButton {
public:
    // An empty symbol means a control of text alone. The horizontal policy lets the control fill
    // its row, so the whole width takes the click, while the height stays that of sizeHint().
    PlainTextButton(std::string_view symbol, const QString& text, const QFont& font, const QColor& colour,
                    QMargins insets, QWidget* parent)
        : QAbstractButton(parent), symbol_(symbol), font_(font), colour_(colour), insets_(insets) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font_);
        // The 30 is a flat allowance for the symbol and its gap, added even without a symbol. With
        // a font 16 pixels high, paintEvent() uses 14 + 6 = 20 of it.
        return {metrics.horizontalAdvance(text()) + 30 + insets_.left() + insets_.right(),
                metrics.height() + insets_.top() + insets_.bottom()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFontMetrics metrics(font_);
        const QRect area = rect().marginsRemoved(insets_);
        int x = area.left();
        if (!symbol_.empty()) {
            // Two pixels less than the text's height, and drawn one pixel down, so the symbol sits
            // centred on the line.
            const int side = metrics.height() - 2;
            painter.drawPixmap(QRect(x, area.top() + 1, side, side),
                               SymbolIcons::tinted(symbol_, side, colour_, devicePixelRatioF()));
            x += side + 6;
        }
        painter.setFont(font_);
        painter.setPen(colour_);
        // drawText() takes the baseline, not the top, hence the ascent.
        painter.drawText(x, area.top() + metrics.ascent(), text());
    }

private:
    std::string symbol_;
    QFont font_;
    QColor colour_;
    QMargins insets_;
};

// The head's layout, shared by the card and its measure.
constexpr int headMargin = 10;
constexpr int groupHeadSpacing = 7;
constexpr int lineSpacing = 9;
constexpr int lineIconColumn = 16;
constexpr int trailingGap = 6;
constexpr int controlsSpacing = 6;
// Given to the label in lineRow() and to the measure in collapsedHeight(). A limit changed for one
// alone would make a list reserve the wrong height.
constexpr int lineMaxLines = 2;
constexpr auto lineElision = InlineMarkdownLabel::Elision::middle;

QFont lineFont() {
    return TextStyles::font(TextStyle::callout);
}
int lineIconPoints() {
    return int(TextStyles::points(TextStyle::caption));
}
int caption2Points() {
    return int(TextStyles::points(TextStyle::caption2));
}
QFont groupCountFont() {
    return TextStyles::font(TextStyles::points(TextStyle::caption2), QFont::DemiBold);
}

QColor accentOf(const AppPalette& palette) {
    // Resolved for the appearance at the time of the call. Widgets keep the colour they were
    // given, so a new appearance shows at the next build.
    return qColor(palette.accent.resolved(isDarkAppearance()));
}

// A path's style: the caption's monospaced face in the secondary colour. Setting a format's
// font costs more than the rest of a line's measure, so the format is made again only when the
// face or the colour changes (the application's font, the appearance).
const QTextCharFormat& pathFormat() {
    struct Made {
        QFont font;
        QColor colour;
        QTextCharFormat format;
    };
    // Never destroyed: a font must not outlive the application's font database.
    static auto* made = new Made;
    // Font and colour are looked up at each call because they are what the kept format is compared
    // against.
    const QFont font = TextStyles::monospaced(TextStyles::points(TextStyle::caption));
    const QColor colour = TextColours::secondary();
    if (!made->format.isValid() || font != made->font || colour != made->colour) {
        made->format = QTextCharFormat();
        made->format.setFont(font);
        made->format.setForeground(colour);
        made->font = font;
        made->colour = colour;
    }
    // A later call may rewrite the object behind this reference, so a caller that keeps the format
    // must copy it, as styledPiece() does.
    return made->format;
}

// A file line's text with its paths in the caption's monospaced face.
MarkdownPiece styledPiece(const ToolGroup::StyledLine& styled) {
    MarkdownPiece piece;
    for (const ToolGroup::StyledRun& run : styled.runs) {
        const QString part = qString(run.text);
        if (run.style == ToolGroup::StyledRun::Style::path) {
            QTextLayout::FormatRange range;
            // Taken before the part is appended, so it is the part's own offset. "Read " followed
            // by the path "a.cpp" gives start 5 and length 5. Both count QString units, not the
            // bytes of run.text, since format ranges are in those units.
            range.start = int(piece.text.size());
            range.length = int(part.size());
            range.format = pathFormat();
            piece.formats.push_back(range);
        }
        piece.text += part;
    }
    return piece;
}

// A ready line: a file line with its paths in the caption's monospaced face, any other line
// drawn with its inline markdown.
void showLine(InlineMarkdownLabel& label, const std::string& line) {
    // The choice between markdown and styled runs must match linePiece(), or the measured text
    // would differ from the drawn one.
    const ToolGroup::StyledLine styled = ToolGroup::styledLine(line);
    if (styled.markdown) return label.setMarkdown(styled.markdownText);
    MarkdownPiece piece = styledPiece(styled);
    label.setStyledText(piece.text, std::move(piece.formats));
}

// What a ready line's label holds, without the label.
MarkdownPiece linePiece(const std::string& line) {
    const ToolGroup::StyledLine styled = ToolGroup::styledLine(line);
    MarkdownPiece piece = styled.markdown ? InlineMarkdownLabel::markdownPiece(styled.markdownText,
                                                                               lineFont(), isDarkAppearance())
                                          : styledPiece(styled);
    InlineMarkdownLabel::fitToLines(piece, lineMaxLines);
    return piece;
}

// A stand-in for a widget in a measuring layout: the sizes its widget item would report. A
// height for width is worked out once per width, as the widget's item caches it: the box asks
// for it twice (as the height and as the least height) each time it measures.
class MeasuredItem : public QLayoutItem {
public:
    // Without a heightForWidth function the item reports a fixed size and the layout goes by its
    // hint, as for the icon and the trailing controls.
    MeasuredItem(QSize hint, QSize minimum, bool expanding, std::function<int(int)> heightForWidth = {})
        : hint_(hint), minimum_(minimum), expanding_(expanding), heightForWidth_(std::move(heightForWidth)) {}
    QSize sizeHint() const override { return hint_; }
    QSize minimumSize() const override { return minimum_; }
    QSize maximumSize() const override { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }
    Qt::Orientations expandingDirections() const override {
        return expanding_ ? Qt::Horizontal : Qt::Orientations();
    }
    // A box layout leaves out items that call themselves empty, together with the spacing around
    // them.
    bool isEmpty() const override { return false; }
    void setGeometry(const QRect& rect) override { geometry_ = rect; }
    QRect geometry() const override { return geometry_; }
    bool hasHeightForWidth() const override { return bool(heightForWidth_); }
    int heightForWidth(int width) const override {
        // Starts at -1, which is no real width, so the first question is worked out. Ask this only
        // when hasHeightForWidth() is true: calling an empty std::function throws.
        if (width != askedWidth_) {
            askedWidth_ = width;
            height_ = heightForWidth_(width);
        }
        return height_;
    }

private:
    QSize hint_;
    QSize minimum_;
    bool expanding_;
    std::function<int(int)> heightForWidth_;
    QRect geometry_;
    mutable int askedWidth_ = -1;
    mutable int height_ = 0;
};

} // namespace

ToolGroupRow::ToolGroupRow(const AppPalette& palette, QWidget* parent)
    : WorkCardFrame(parent), palette_(palette) {
    setTint(palette.accent);
    setBorderOpacity(0.14);
    // No margins here, so the dividers between calls reach the card's sides. The head and the
    // buttons bring their own insets.
    contentLayout()->setContentsMargins(0, 0, 0, 0);
    contentLayout()->setSpacing(0);
    setObjectName(QStringLiteral("ToolGroupRow"));
}

ToolGroupRow::~ToolGroupRow() = default;

bool ToolGroupRow::hasHeightForWidth() const {
    return contentLayout()->hasHeightForWidth();
}

int ToolGroupRow::heightForWidth(int width) const {
    // A box layout has no useful height for a width when none of its items depends on the width,
    // so the plain hint's height is used then.
    return contentLayout()->hasHeightForWidth() ? contentLayout()->totalHeightForWidth(width)
                                                : contentLayout()->totalSizeHint().height();
}

void ToolGroupRow::setEnvironment(UserDefaults* defaults,
                                  std::shared_ptr<const ToolGroup::ModelLines> modelLines,
                                  std::shared_ptr<MainExecutor> executor) {
    // Drops the earlier connection first. Setting the same defaults twice would otherwise connect
    // twice and draw the card twice for each change.
    if (defaults_) disconnect(defaults_, nullptr, this, nullptr);
    defaults_ = defaults;
    modelLines_ = std::move(modelLines);
    executor_ = std::move(executor);
    if (defaults_) {
        connect(defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            const std::string name = key.toStdString();
            // These are the settings that make the card draw itself again; a change of another key
            // is passed over.
            if (name == ToolGroup::summarizeToolCallsKey || name == ToolGroup::toolSummaryScopeKey ||
                name == ToolGroup::showLockEventsKey)
                refresh();
        });
    }
    refresh();
}

void ToolGroupRow::bind(ToolGroupRowInputs inputs) {
    inputs_ = std::move(inputs);
    refresh();
}

// For an owner that puts back a kept state. Unlike changeState() it emits nothing, so the owner
// does not hear its own change come back.
void ToolGroupRow::setViewState(ViewState state) {
    if (state == state_) return;
    state_ = state;
    renderNow();
}

void ToolGroupRow::changeState(ViewState state) {
    if (state == state_) return;
    // The order matters: build() reads state_, and listeners of the signal should find a head and
    // rows that already match the new state.
    state_ = state;
    renderNow();
    Q_EMIT viewStateChanged();
}

void ToolGroupRow::refresh() {
    render();
}

void ToolGroupRow::render() {
    if (executor_) {
        // The tracked render runs now and again after the store's lines it read change.
        reader_.reset();
        // The old reader was let go above, before the new one is made. A bare assignment would run
        // the new reader's first render while the old one still existed.
        reader_ = std::make_unique<TrackedReader>(executor_, [this] { renderNow(); });
    } else {
        renderNow();
    }
}

void ToolGroupRow::renderNow() {
    build();
    showGroupCardLayout(contentLayout());
}

// Static, so a list can work out a head without making a card. The context points into `inputs`
// and `modelLines`, which must therefore live until the call returns. Without settings the context
// keeps its defaults.
ToolGroup::Head ToolGroupRow::headOf(const ToolGroupRowInputs& inputs, const SettingsStore* settings,
                                     const ToolGroup::ModelLines* modelLines) {
    ToolGroup::Context context;
    if (settings) context.settings = ToolGroup::Settings::read(*settings);
    context.inSubagent = inputs.inSubagent;
    context.root = inputs.worktreeRoot;
    context.modelLines = modelLines;
    context.lockLines = &inputs.lockLines;
    return ToolGroup::head(inputs.entries, context);
}

std::optional<int> ToolGroupRow::collapsedHeight(const ToolGroup::Head& head, int width) {
    // Each of these adds something to the head that the sums below leave out: a purpose row, a
    // button for more lines, a spinner. A head without lines is refused too, so the size minus one
    // further down cannot wrap around.
    if (head.purpose || head.displayed.empty() || head.seeMoreCount(false) > 0 || head.running)
        return std::nullopt;
    for (const ToolGroup::Line& line : head.displayed)
        if (line.isPending()) return std::nullopt;
    // Fills in whatever the style leaves open from the application's font, as a widget does with a
    // font it is given.
    const QFont font = lineFont().resolve(QApplication::font());
    const QSize icon = SymbolGlyph::sizeFor(lineIconColumn, lineIconPoints());
    // The trailing controls of the first line: the call count and the chevron.
    const QFontMetrics countMetrics(groupCountFont().resolve(QApplication::font()));
    // Bounds of the drawn text in a large rectangle, the way a plain QLabel arrives at its size,
    // rather than the advance of the digits.
    const QRect count = countMetrics.boundingRect(0, 0, 2000, 2000, Qt::AlignLeft | Qt::TextExpandTabs,
                                                  QString::number(qulonglong(head.callCount)));
    const QSize chevron = SymbolGlyph::sizeFor(caption2Points() + 2, caption2Points());
    // A lock's glyph, before the count, is the chevron's size.
    const int lock = ToolGroup::lockSymbol(head.lock) ? chevron.width() + controlsSpacing : 0;
    // Lock, count and chevron side by side. With a chevron 12 wide and a count 8 wide, a card with
    // a lock needs 12 + 6 + 8 + 6 + 12 = 44, and one without needs 8 + 6 + 12 = 26.
    const QSize controls(lock + count.width() + controlsSpacing + chevron.width(),
                         std::max(count.height(), chevron.height()));
    const int lineWidth = width - 2 * headMargin;
    // The parts no text changes: the margins above and below, and the gaps between lines. Three
    // lines give 2 * 10 + 7 * 2 = 34, to which each line's height is added.
    int height = 2 * headMargin + groupHeadSpacing * int(head.displayed.size() - 1);
    for (std::size_t i = 0; i < head.displayed.size(); ++i) {
        const MarkdownPiece piece = linePiece(head.displayed[i].text);
        // The line's own layout shares the width out as the card's does.
        auto rowHeight = [&](int hint, int* hintsWidth) {
            QHBoxLayout row;
            row.setContentsMargins(0, 0, 0, 0);
            row.setSpacing(lineSpacing);
            // The layout owns its items and deletes them at the end of the lambda, so the
            // references to `piece` and `font` held by the text's item do not outlive their
            // targets.
            row.addItem(new MeasuredItem(icon, {0, 0}, false));
            // A box measuring its height for a width asks an item that has one for that alone,
            // never for its hint's height: laying the line out at its hint's width would be wasted.
            row.addItem(new MeasuredItem({std::max(hint, InlineMarkdownLabel::minimumWidth()), 0},
                                         {InlineMarkdownLabel::minimumWidth(), 0}, true, [&](int at) {
                                             return InlineMarkdownLabel::heightFor(piece, font, at,
                                                                                   lineMaxLines, lineElision);
                                         }));
            // Item 1 is the text, which takes the spare width, as the stretch given to it in
            // lineRow() does.
            row.setStretch(1, 1);
            // The heads measured here have no purpose, so the trailing controls stand on the first
            // line.
            if (i == 0) {
                row.addSpacing(trailingGap);
                row.addItem(new MeasuredItem(controls, {lock + count.width() + controlsSpacing, 0}, false));
            }
            if (hintsWidth) *hintsWidth = row.sizeHint().width();
            return row.heightForWidth(lineWidth);
        };
        // While the widest hint the text can ask for fits, the text takes whatever the other parts
        // leave, whatever its hint: working that hint out would shape the text once more.
        int hintsWidth = 0;
        const int widest = rowHeight(InlineMarkdownLabel::widestHint, &hintsWidth);
        // A card 400 wide leaves 380 for a line. If the row's hint with the widest text is at most
        // 380, the height already found stands; if it is more, the row is measured again with the
        // text's real hint.
        height += hintsWidth <= lineWidth
                      ? widest
                      : rowHeight(InlineMarkdownLabel::widthHintFor(piece, font), nullptr);
    }
    return height;
}

void ToolGroupRow::build() {
    // Must come first: lineRow() and trailingControls() read head_ and state_ rather than taking
    // all they show as arguments.
    head_ = headOf(inputs_, defaults_ ? &defaults_->store() : nullptr, modelLines_.get());

    // The call rows are kept for the next render; everything else is drawn afresh.
    for (ToolCallRow* row : callRows_)
        contentLayout()->removeWidget(row);
    // With the call rows taken out, what is cleared is the old head, dividers and buttons. They
    // are handed to retired_ because this may run inside a click on one of them, or inside the old
    // head's event filter, so they must outlast that event.
    clearGroupCardLayout(contentLayout(), retired_);
    headArea_ = new QWidget(this);
    headArea_->setObjectName(QStringLiteral("head"));
    // A plain widget has no click signal, so eventFilter() watches for the tap. The head area is
    // new at each build and needs the filter again each time.
    headArea_->installEventFilter(this);
    headArea_->setCursor(Qt::PointingHandCursor);
    auto* head = new QVBoxLayout(headArea_);
    head->setContentsMargins(headMargin, headMargin, headMargin, headMargin);
    head->setSpacing(groupHeadSpacing);
    const QColor accent = accentOf(palette_);

    if (head_.purpose) {
        auto* purpose = new QWidget(headArea_);
        auto* row = new QHBoxLayout(purpose);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        auto* icon = new SymbolGlyph("person.2", 18, int(TextStyles::points(TextStyle::body)), purpose);
        icon->setColour(accent);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new LineLimitedText(purpose);
        text->setObjectName(QStringLiteral("purpose"));
        text->setTextFont(TextStyles::font(TextStyles::points(TextStyle::body), QFont::DemiBold));
        text->setMaxLines(2);
        text->setText(qString(ToolGroup::purposeText(*head_.purpose)));
        row->addWidget(text, 1);
        row->addSpacing(6);
        row->addWidget(trailingControls(), 0, Qt::AlignTop);
        head->addWidget(purpose);
    }
    for (std::size_t i = 0; i < head_.displayed.size(); ++i)
        head->addWidget(lineRow(head_.displayed[i], i == 0 && !head_.purpose));
    if (std::size_t more = head_.seeMoreCount(state_.expanded); more > 0) {
        // The left inset of 25 is lineIconColumn plus lineSpacing, 16 + 9, so the text starts
        // under the text of the lines above.
        auto* seeMore =
            new PlainTextButton({}, qString(ToolGroup::seeMoreText(more)),
                                TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium),
                                accent, QMargins(25, 0, 0, 0), headArea_);
        seeMore->setObjectName(QStringLiteral("seeMore"));
        connect(seeMore, &QAbstractButton::clicked, this, [this] {
            // Seeing more lines opens the whole card, calls included. The row count and open calls
            // are read at the time of the click and carried over.
            changeState({true, state_.shownRows, state_.openCalls});
        });
        head->addWidget(seeMore);
    }
    contentLayout()->addWidget(headArea_);

    // Zero while closed and during the loop below, so callRows() is empty for a closed card and
    // callExpanded() has no index it accepts.
    listed_ = 0;
    if (!state_.expanded) {
        // The rows left the layout but are still children of the card, so without hiding they
        // would stay visible over it.
        for (ToolCallRow* row : callRows_)
            row->hide();
        return;
    }
    const std::size_t total = inputs_.entries.size();
    const std::size_t shown = RevealMore::shownCount(total, state_.shownRows);
    // One input serves all rows: the shared parts are set here and the three fields of a call are
    // overwritten in each pass.
    ToolCallRowInput input;
    input.worktreeRoot = inputs_.worktreeRoot;
    input.place = {.inGroup = true, .inSubagent = inputs_.inSubagent};
    if (defaults_) input.settings = TranscriptDisplay::storedSettings(defaults_->store());
    input.lockLines = &inputs_.lockLines;
    input.palette = palette_;
    // Binding may change whether a row is open. While this is set, callExpanded() does not take
    // such a change for the user's and leaves openCalls alone.
    bindingRows_ = true;
    for (std::size_t i = 0; i < shown; ++i) {
        contentLayout()->addWidget(new TintedDivider(palette_.accent, 0.14, this));
        // The pool grows when the index reaches its end and never shrinks or changes order. Row i
        // therefore stands for entry i for good, which is what lets the connection, made once,
        // capture i.
        if (i == callRows_.size()) {
            auto* made = new ToolCallRow(this);
            connect(made, &ToolCallRow::expandedChanged, this,
                    [this, i](bool expanded) { callExpanded(i, expanded); });
            callRows_.push_back(made);
        }
        const TranscriptToolEntry& entry = inputs_.entries[i];
        ToolCallRow* row = callRows_[i];
        input.call = entry.call;
        input.result = entry.result;
        input.finished = entry.finished;
        row->bind(input);
        // Looked up by the call's id, not its position, so a call stays open when entries shift.
        // Done after bind(), when the row already holds this call. Entries must have a call, as it
        // is read without a check.
        row->setExpanded(state_.openCalls.contains(entry.call->toolCallID));
        contentLayout()->addWidget(row);
    }
    bindingRows_ = false;
    listed_ = shown;
    // Rows left from a longer list are hidden and kept. A card that had 60 rows and now lists 12
    // hides rows 12 to 59.
    for (std::size_t i = shown; i < callRows_.size(); ++i)
        callRows_[i]->hide();
    if (shown < total) {
        contentLayout()->addWidget(new TintedDivider(palette_.accent, 0.14, this));
        // Counts what is still unlisted: of 100 calls with 40 shown, the button stands for 60. A
        // click raises shownRows by one step.
        auto* reveal = new RevealMoreButton(total - shown, "call", accent, this);
        reveal->setInsets(QMargins(12, 8, 12, 8));
        reveal->setObjectName(QStringLiteral("revealMore"));
        connect(reveal, &QAbstractButton::clicked, this, [this] {
            changeState({true, state_.shownRows + ToolGroup::rowStep, state_.openCalls});
        });
        contentLayout()->addWidget(reveal);
    }
    contentLayout()->addWidget(new TintedDivider(palette_.accent, 0.14, this));
    auto* collapse =
        new PlainTextButton("chevron.up", QStringLiteral("Collapse"),
                            TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium), accent,
                            QMargins(12, 8, 12, 8), this);
    collapse->setObjectName(QStringLiteral("collapse"));
    connect(collapse, &QAbstractButton::clicked, this, [this] {
        // Row count and open calls are kept, so opening the card again brings back the same list.
        changeState({false, state_.shownRows, state_.openCalls});
    });
    contentLayout()->addWidget(collapse);
}

void ToolGroupRow::callExpanded(std::size_t index, bool expanded) {
    // Ignores changes made by build() itself and rows beyond those listed, whose index might lie
    // past the end of the entries.
    if (bindingRows_ || index >= listed_) return;
    const std::string& id = inputs_.entries[index].call->toolCallID;
    // Already recorded, so nothing is news and no signal goes out.
    if (expanded == state_.openCalls.contains(id)) return;
    if (expanded)
        state_.openCalls.insert(id);
    else
        state_.openCalls.erase(id);
    // The row opened itself; only its state is news.
    Q_EMIT viewStateChanged();
}

std::vector<ToolCallRow*> ToolGroupRow::callRows() const {
    // The pool may be longer than the list, so its hidden tail is cut off: 12 listed rows of a
    // pool of 60 give the first 12.
    return {callRows_.begin(), callRows_.begin() + std::ptrdiff_t(listed_)};
}

// Must be called after headArea_ is made, since the row becomes its child and goes with it.
// Spacing, column width, fonts and line limit are the ones collapsedHeight() adds up.
QWidget* ToolGroupRow::lineRow(const ToolGroup::Line& line, bool withTrailing) {
    auto* widget = new QWidget(headArea_);
    widget->setObjectName(QStringLiteral("summaryLine"));
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(lineSpacing);
    auto* icon = new SymbolGlyph(ToolGroup::lineIcon(line.text), lineIconColumn, lineIconPoints(), widget);
    icon->setObjectName(QStringLiteral("lineIcon"));
    icon->setColour(accentOf(palette_));
    row->addWidget(icon, 0, Qt::AlignTop);
    // No text yet, so a placeholder takes its place. Its height is not known to collapsedHeight(),
    // which gives no answer for such a head.
    if (line.isPending()) {
        row->addWidget(new PendingLinePlaceholder(widget), 1, Qt::AlignVCenter);
    } else {
        auto* text = new InlineMarkdownLabel(widget);
        text->setObjectName(QStringLiteral("lineText"));
        text->setTextFont(lineFont());
        text->setColour(TextColours::primary());
        text->setMaxLines(lineMaxLines, lineElision);
        showLine(*text, line.text);
        row->addWidget(text, 1);
    }
    if (withTrailing) {
        row->addSpacing(trailingGap);
        row->addWidget(trailingControls(), 0, Qt::AlignTop);
    }
    return widget;
}

QWidget* ToolGroupRow::trailingControls() {
    auto* controls = new QWidget(headArea_);
    controls->setObjectName(QStringLiteral("trailingControls"));
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(controlsSpacing);
    const int caption2 = caption2Points();
    if (std::optional<std::string_view> lock = ToolGroup::lockSymbol(head_.lock)) {
        auto* glyph = new SymbolGlyph(*lock, caption2 + 2, caption2, controls);
        glyph->setObjectName(QStringLiteral("lockIcon"));
        glyph->setColour(TextColours::tertiary());
        row->addWidget(glyph);
    }
    auto* count = new QLabel(QString::number(qulonglong(head_.callCount)), controls);
    count->setObjectName(QStringLiteral("callCount"));
    count->setTextFormat(Qt::PlainText);
    count->setFont(groupCountFont());
    // Changes the text colour alone in a copy of the label's palette; the other roles stay as they
    // were.
    QPalette countPalette = count->palette();
    countPalette.setColor(QPalette::WindowText, TextColours::secondary());
    count->setPalette(countPalette);
    row->addWidget(count);
    if (head_.running) {
        // 16 * 0.7 is 11.2, cut to 11 pixels.
        auto* spinner = new BusySpinner(int(16 * 0.7), {}, controls);
        row->addWidget(spinner);
    }
    auto* chevron = new SymbolGlyph("chevron.right", caption2 + 2, caption2, controls);
    chevron->setObjectName(QStringLiteral("chevron"));
    chevron->setColour(TextColours::tertiary());
    // Set at creation, because the chevron is made anew whenever the card opens or closes.
    chevron->setTurned(state_.expanded);
    row->addWidget(chevron);
    return controls;
}

bool ToolGroupRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == headArea_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Counts as a tap when the left button is let go inside the head, so dragging off it
        // before letting go cancels.
        if (mouse->button() == Qt::LeftButton && headArea_->rect().contains(mouse->position().toPoint())) {
            changeState({!state_.expanded, state_.shownRows, state_.openCalls});
            // By now changeState() has built another head and headArea_ no longer is `watched`, so
            // nothing may follow that relies on the old one. True ends the event here.
            return true;
        }
    }
    return WorkCardFrame::eventFilter(watched, event);
}

} // namespace morvane
