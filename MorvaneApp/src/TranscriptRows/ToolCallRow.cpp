/*
 * Builds, fills, measures and paints the transcript row of one tool call. The constructor creates
 * the fixed parts once; bind then stores the input and runs refreshHeader, refreshLocks and
 * refreshResult, which show, hide and fill those parts from input_, hasOutput_ and expanded_. A
 * left click on the header goes through toggle to setExpanded, which refills the result part and
 * signals the change. When a rebind of the same call changes its summary line, a timer fades the
 * header's text in. collapsedHeight works out a collapsed row's height from the input alone, so
 * its sums must follow the header's layout and visibility rules.
 */
#include "TranscriptRows/ToolCallRow.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "Markdown/InlineMarkdownLabel.h"
#include "Markdown/MarkdownText.h"
#include "Theme/ThemeQt.h"
#include "TranscriptRows/LockLineRow.h"
#include "TranscriptRows/RowPieces.h"
#include "TranscriptRows/SkipToolCallButton.h"
#include "TranscriptRows/TruncatedOutputNote.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A store with no lines yet.
struct NoSummaryLines final : ToolCallDisplay::SummaryLineSource {
    std::optional<std::string> bashBlockLine(const std::string&) const override { return std::nullopt; }
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t) const override {
        return std::nullopt;
    }
};

// The header takes taps over its whole rectangle; its buttons keep their own.
class HeaderArea : public QWidget {
public:
    HeaderArea(QWidget* parent, std::function<void()> tapped) : QWidget(parent), tapped_(std::move(tapped)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acts on release, and only inside the rectangle, so a press dragged off the header and
        // let go elsewhere toggles nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tapped_();
    }

private:
    std::function<void()> tapped_;
};

// The header's parts and the row's margins, for the row and for `collapsedHeight`.
constexpr int rowIconColumn = 16, iconSize = 13;
constexpr int rowChevronColumn = 12, chevronSize = 10;
constexpr int rowSpinnerDiameter = 12, pendingSpinnerDiameter = 10;

// A standalone row needs room inside the card that paintEvent draws; a grouped row has no card and
// gets 2 pixels above and below. collapsedHeight adds these same margins.
QMargins columnMargins(bool standalone) {
    return standalone ? QMargins(10, 7, 10, 7) : QMargins(0, 2, 0, 2);
}
QFont rowLabelFont() {
    QFont medium = QApplication::font();
    medium.setWeight(QFont::Medium);
    return medium;
}
QFont detailFont() {
    return TextStyles::monospaced(TextStyles::points(TextStyle::caption));
}

// Used when the input has no summary source, so headerText can take a reference either way.
const NoSummaryLines noSummaryLines;

// Both refreshHeader and collapsedHeight get their header here, so the measured row and the shown
// row agree on its kind and text.
ToolCallDisplay::HeaderText headerOf(const ToolCallRowInput& input) {
    return ToolCallDisplay::headerText(*input.call, input.place, input.settings,
                                       input.summaryLines ? *input.summaryLines : noSummaryLines,
                                       input.worktreeRoot);
}

const std::vector<NoteLock>& lockLinesOf(const ToolCallRowInput& input) {
    return input.lockLines ? LockLineStyle::linesFor(*input.lockLines, input.call->toolCallID,
                                                     input.settings.showLockEvents)
                           : LockLineStyle::linesFor({}, {}, false);
}

} // namespace

// The parts belong to their Qt parents, so the raw pointers need no deletion. Lock line rows are
// the exception to building up front: refreshLocks adds them as needed. input_.call is null until
// the first bind.
ToolCallRow::ToolCallRow(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    column_ = new QVBoxLayout(this);
    column_->setSpacing(6);

    headerRow_ = new HeaderArea(this, [this] { toggle(); });
    auto* header = new QHBoxLayout(headerRow_);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    icon_ = new SymbolLabel(rowIconColumn, iconSize, headerRow_);
    pending_ = new QWidget(headerRow_);
    {
        auto* placeholder = new QHBoxLayout(pending_);
        placeholder->setContentsMargins(0, 0, 0, 0);
        placeholder->setSpacing(6);
        placeholder->addWidget(new SkeletonBar(pending_));
        placeholder->addWidget(new BusySpinner(pendingSpinnerDiameter, {}, pending_));
    }
    summary_ = new InlineMarkdownLabel(headerRow_);
    summary_->setTextFont(font());
    summary_->setMaxLines(1, InlineMarkdownLabel::Elision::middle);
    label_ = new QLabel(headerRow_);
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(rowLabelFont());
    label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    detail_ = new ElidedLineLabel(Qt::ElideMiddle, headerRow_, true);
    detail_->setFont(detailFont());
    skip_ = new SkipToolCallButton(headerRow_);
    spinner_ = new BusySpinner(rowSpinnerDiameter, {}, headerRow_);
    chevron_ = new SymbolLabel(rowChevronColumn, chevronSize, headerRow_);
    // The text part fades as one when the summary line changes.
    text_ = new QWidget(headerRow_);
    auto* text = new QHBoxLayout(text_);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(6);
    // These four were created under headerRow_, before text_ existed. Under text_ they share its
    // opacity effect, while the icon, skip button, spinner and chevron stay outside it and keep
    // full strength during a fade.
    for (QWidget* part : {pending_, static_cast<QWidget*>(summary_), static_cast<QWidget*>(label_),
                          static_cast<QWidget*>(detail_)})
        part->setParent(text_);
    text->addWidget(pending_);
    // The summary and the detail take the spare width and shorten in the middle; the label keeps
    // its own width.
    text->addWidget(summary_, 1);
    text->addWidget(label_);
    text->addWidget(detail_, 1);
    text->addStretch(0);
    header->addWidget(icon_);
    header->addWidget(text_, 1);
    header->addWidget(skip_);
    header->addWidget(spinner_);
    header->addWidget(chevron_);
    column_->addWidget(headerRow_);

    locks_ = new QWidget(this);
    lockColumn_ = new QVBoxLayout(locks_);
    lockColumn_->setContentsMargins(0, 0, 0, 0);
    lockColumn_->setSpacing(2);
    column_->addWidget(locks_);

    divider_ = new QFrame(this);
    divider_->setFixedHeight(1);
    // The line is nothing but its filled background, coloured through the Window role in
    // refreshResult.
    divider_->setAutoFillBackground(true);
    column_->addWidget(divider_);

    result_ = new QWidget(this);
    auto* resultRow = new QHBoxLayout(result_);
    resultRow->setContentsMargins(0, 0, 0, 0);
    resultRow->setSpacing(8);
    resultIcon_ = new SymbolLabel(15, 10, result_);
    resultRow->addWidget(resultIcon_, 0, Qt::AlignTop);
    auto* resultColumn = new QVBoxLayout;
    resultColumn->setSpacing(4);
    resultMarkdown_ = new MarkdownText(result_, resultMarkdownPoints);
    resultLabel_ = new ClampedLabel(0, result_);
    resultLabel_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    resultLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    note_ = new TruncatedOutputNote(result_);
    resultColumn->addWidget(resultMarkdown_);
    resultColumn->addWidget(resultLabel_);
    resultColumn->addWidget(note_);
    resultRow->addLayout(resultColumn, 1);
    column_->addWidget(result_);
}

// Defined here because the header only forward-declares TimerHandle, and destroying the unique_ptr
// in fade_ needs the complete type.
ToolCallRow::~ToolCallRow() = default;

namespace {

// Reduces a header to the part whose change is worth a fade. Labels and search sentences both give
// none, so a change between them, or in their text, compares equal; pending to ready, or one ready
// text to another, does not.
std::optional<ToolCallDisplay::SummaryLine> summaryLineOf(const ToolCallDisplay::HeaderText& header) {
    using Kind = ToolCallDisplay::HeaderText::Kind;
    if (header.kind == Kind::pending) return ToolCallDisplay::SummaryLine::pending({});
    if (header.kind == Kind::summary) return ToolCallDisplay::SummaryLine::ready(header.text);
    return std::nullopt;
}

constexpr int rowFadeMilliseconds = 200;
constexpr int fadeFrameMilliseconds = 16;

} // namespace

// Restarts from fully transparent, even when a fade is already running: the effect is reused, the
// elapsed time goes back to 0 and the new timer handle replaces the old one.
void ToolCallRow::startFade() {
    if (!fadeEffect_) {
        fadeEffect_ = new QGraphicsOpacityEffect(text_);
        text_->setGraphicsEffect(fadeEffect_);
    }
    fadeElapsed_ = 0;
    fadeEffect_->setOpacity(0);
    fade_ = AnimationTimer::shared().every(std::chrono::milliseconds(fadeFrameMilliseconds), [this] {
        // Time is counted in ticks, not read from a clock, so late ticks lengthen the fade. The
        // 13th tick reaches 208 of 200 ms and ends it.
        fadeElapsed_ += fadeFrameMilliseconds;
        const double t = std::min(1.0, fadeElapsed_ / double(rowFadeMilliseconds));
        // Slow at both ends, with the halves meeting at 0.5. After 4 ticks t is 64 / 200 = 0.32
        // and the opacity 2 * 0.32 * 0.32, about 0.20; after 7 ticks t is 0.56 and the opacity
        // about 0.61.
        const double eased = t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
        if (t >= 1) {
            stopFade();
            return;
        }
        fadeEffect_->setOpacity(eased);
    });
}

// The timer goes first, so that no later tick reaches the deleted effect. Clearing the pointer
// makes the next startFade create a new one. Calling this with no fade running is harmless.
void ToolCallRow::stopFade() {
    fade_.reset();
    if (fadeEffect_) {
        text_->setGraphicsEffect(nullptr); // deletes the effect
        fadeEffect_ = nullptr;
    }
}

void ToolCallRow::bind(const ToolCallRowInput& input) {
    // This and previousLine must be read before input_ and header_ are overwritten below. On the
    // first bind input_.call is null, so the row counts as showing another call.
    const bool sameCall = input_.call && input.call && input_.call->toolCallID == input.call->toolCallID;
    const std::optional<ToolCallDisplay::SummaryLine> previousLine = summaryLineOf(header_);
    input_ = input;
    if (!sameCall) {
        expanded_ = false;
        skip_->bind(input_.palette, input_.onSkip);
    } else {
        // The same button keeps its pressed state; only its action and colours may change.
        if (!skip_->skipped()) skip_->bind(input_.palette, input_.onSkip);
    }
    hasOutput_ = ToolCallDisplay::hasOutput(input_.result.get());
    // A call that lost its output closes too. Collapsing inside bind does not emit
    // expandedChanged; setExpanded is what emits it.
    if (!hasOutput_) expanded_ = false;
    column_->setContentsMargins(columnMargins(!input_.place.inGroup));
    refreshHeader();
    // Runs after refreshHeader, which sets the new header_ to compare. A recycled row drops any
    // running fade, so the new call does not appear half transparent. An unchanged line leaves a
    // running fade to finish.
    if (!sameCall)
        stopFade();
    else if (summaryLineOf(header_) != previousLine)
        startFade();
    refreshLocks();
    refreshResult();
    updateGeometry();
    update();
}

// Needs input_ and hasOutput_ to be up to date, as the chevron and the hand cursor depend on
// hasOutput_. Each part is shown or hidden explicitly, because a recycled row may still carry the
// last call's state.
void ToolCallRow::refreshHeader() {
    const ToolCall& call = *input_.call;
    header_ = headerOf(input_);
    icon_->setSymbol(ToolCallDisplay::toolIcon(call.name), TextColours::resolved(input_.palette.accent));
    using Kind = ToolCallDisplay::HeaderText::Kind;
    pending_->setVisible(header_.kind == Kind::pending);
    const bool line = header_.kind == Kind::summary || header_.kind == Kind::search;
    summary_->setVisible(line);
    // A summary line is inline markdown; a search sentence is plain text.
    if (header_.kind == Kind::summary)
        summary_->setMarkdown(header_.text);
    else if (line)
        summary_->setStyledText(rowText(header_.text));
    summary_->setColour(qColor(AppTheme::primaryText().resolved(isDarkAppearance())));
    label_->setVisible(header_.kind == Kind::label);
    label_->setText(header_.kind == Kind::label ? rowText(header_.text) : QString());
    TextColours::setTextColour(*label_, qColor(AppTheme::primaryText().resolved(isDarkAppearance())));
    // An empty detail is there but draws nothing.
    const bool detail = header_.kind == Kind::label && header_.detail && !header_.detail->empty();
    detail_->setVisible(detail);
    detail_->setText(detail ? rowText(*header_.detail) : QString());
    detail_->setColour(TextColours::secondary(*this));
    // Offered only while the call runs and an action was given; collapsedHeight tests the same two
    // conditions.
    skip_->setVisible(!input_.finished && static_cast<bool>(input_.onSkip));
    spinner_->setVisible(!input_.finished);
    chevron_->setVisible(hasOutput_);
    chevron_->setSymbol("chevron.right", TextColours::tertiary(*this));
    chevron_->setRotation(expanded_ ? 90 : 0);
    headerRow_->setCursor(hasOutput_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The pool of rows grows but never shrinks. Going from 3 locks to 1 rebinds the first row and
// hides the other two, which keep their old text; lockLineTexts therefore skips hidden rows.
void ToolCallRow::refreshLocks() {
    const std::vector<NoteLock>& locks = lockLinesOf(input_);
    while (lockRows_.size() < locks.size()) {
        lockRows_.push_back(new LockLineRow(locks_));
        lockColumn_->addWidget(lockRows_.back());
    }
    for (std::size_t i = 0; i < lockRows_.size(); ++i) {
        lockRows_[i]->setVisible(i < locks.size());
        if (i < locks.size()) lockRows_[i]->bind(locks[i]);
    }
    locks_->setVisible(!locks.empty());
}

void ToolCallRow::refreshResult() {
    const std::optional<std::string> output = ToolCallDisplay::outputText(input_.result.get());
    const bool open = expanded_ && output.has_value();
    divider_->setVisible(open);
    result_->setVisible(open);
    if (!open) {
        // A closed row lets go of its output text, and resetting body_ keeps an old error or
        // markdown flag from outliving it. Opening the row again fills everything from input_.
        body_ = {};
        resultLabel_->clear();
        resultMarkdown_->setMarkdown({});
        note_->bind(0);
        return;
    }
    QPalette dividerPalette = divider_->palette();
    dividerPalette.setColor(QPalette::Window, TextColours::withOpacity(input_.palette.accent, 0.14));
    divider_->setPalette(dividerPalette);
    body_ = ToolCallDisplay::resultBody(*output, input_.result && input_.result->isError);
    const QColor iconColour =
        body_.errorStyle ? TextColours::resolved(input_.palette.danger) : TextColours::tertiary(*this);
    resultIcon_->setSymbol(body_.icon, iconColour);
    // Fenced output that is no error reads as the agent wrote it: code blocks with their copy
    // buttons. An error stays one plain text, so that nothing in it is hidden as markup.
    resultMarkdown_->setVisible(body_.asMarkdown);
    resultLabel_->setVisible(!body_.asMarkdown);
    // The unused one of the two views is emptied, so it holds no text from an earlier result.
    resultMarkdown_->setMarkdown(body_.asMarkdown ? body_.text : std::string());
    resultLabel_->setText(body_.asMarkdown ? QString() : rowText(body_.text));
    TextColours::setTextColour(*resultLabel_, body_.errorStyle ? TextColours::resolved(input_.palette.danger)
                                                               : TextColours::secondary(*this));
    note_->bind(body_.elided);
}

void ToolCallRow::toggle() {
    if (!hasOutput_) return;
    setExpanded(!expanded_);
}

// Turns the chevron directly instead of refreshing the whole header, since nothing else there
// depends on expanded_. The signal comes last, so a listener that measures the row already gets
// its new height.
void ToolCallRow::setExpanded(bool expanded) {
    if (!hasOutput_ || expanded == expanded_) return;
    expanded_ = expanded;
    chevron_->setRotation(expanded_ ? 90 : 0);
    refreshResult();
    updateGeometry();
    Q_EMIT expandedChanged(expanded_);
}

// Hidden lock, divider and result parts take no room or spacing in the column, so a collapsed row
// is its header plus margins. Any change to the header's fonts, sizes or visibility rules has to
// be repeated here.
std::optional<int> ToolCallRow::collapsedHeight(const ToolCallRowInput& input) {
    using Kind = ToolCallDisplay::HeaderText::Kind;
    const ToolCallDisplay::HeaderText header = headerOf(input);
    // A summary line lays out as inline markdown, and the skip button and lock lines are
    // widgets of their own: only the row itself measures those.
    if (header.kind == Kind::summary || header.kind == Kind::search) return std::nullopt;
    if (!input.finished && input.onSkip) return std::nullopt;
    if (!lockLinesOf(input).empty()) return std::nullopt;
    // Every part is one line high whatever the width: the header is as high as its highest.
    int height = SymbolLabel::heightFor(iconSize);
    if (header.kind == Kind::pending) {
        height = std::max({height, SkeletonBar::height, pendingSpinnerDiameter});
    } else {
        // As a plain label without word wrap measures its text.
        const QRect text =
            QFontMetrics(rowLabelFont())
                .boundingRect(0, 0, 2000, 2000, Qt::AlignLeft | Qt::TextExpandTabs, rowText(header.text));
        height = std::max(height, text.height());
        // An empty detail is skipped because refreshHeader hides it. The font is resolved against
        // the application's, which fills in the attributes detailFont leaves unset.
        if (header.detail && !header.detail->empty())
            height = std::max(height, QFontMetrics(detailFont().resolve(QApplication::font())).height());
    }
    // The spinner and chevron count under the same conditions that make refreshHeader show them.
    if (!input.finished) height = std::max(height, rowSpinnerDiameter);
    if (ToolCallDisplay::hasOutput(input.result.get()))
        height = std::max(height, SymbolLabel::heightFor(chevronSize));
    const QMargins margins = columnMargins(!input.place.inGroup);
    // A header 20 high gives 20 + 7 + 7 = 34 for a standalone row and 20 + 2 + 2 = 24 in a group.
    return height + margins.top() + margins.bottom();
}

int ToolCallRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

void ToolCallRow::paintEvent(QPaintEvent*) {
    if (input_.place.inGroup) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel outline inside the widget and on whole pixels: in a
    // row 100 wide the edges lie at 0.5 and 99.5, so the pen covers 0 to 1 and 99 to 100.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(TextColours::withOpacity(input_.palette.accent, 0.14), 1));
    p.setBrush(TextColours::withOpacity(input_.palette.accent, 0.06));
    p.drawRoundedRect(shape, 8, 8);
}

QString ToolCallRow::headerText() const {
    return rowText(header_.text);
}

QString ToolCallRow::detailText() const {
    // isHidden tells whether the part itself was hidden. isVisible would also be false while the
    // row or a parent is not on screen, which would make a row that is only being measured look
    // empty. The other accessors below use it for the same reason.
    return detail_->isHidden() ? QString() : detail_->text();
}

QString ToolCallRow::toolSymbol() const {
    return icon_->symbol();
}

bool ToolCallRow::showsSkipButton() const {
    return !skip_->isHidden();
}

bool ToolCallRow::showsSpinner() const {
    return !spinner_->isHidden();
}

bool ToolCallRow::showsChevron() const {
    return !chevron_->isHidden();
}

QStringList ToolCallRow::lockLineTexts() const {
    QStringList texts;
    if (locks_->isHidden()) return texts;
    for (const LockLineRow* row : lockRows_)
        if (!row->isHidden()) texts << row->label().text();
    return texts;
}

QString ToolCallRow::resultText() const {
    if (result_->isHidden()) return {};
    if (!body_.asMarkdown) return resultLabel_->text();
    QStringList blocks;
    for (int i = 0; i < resultMarkdown_->blockCount(); ++i)
        blocks << resultMarkdown_->blockText(i);
    return blocks.join(QLatin1Char('\n'));
}

MarkdownText* ToolCallRow::resultMarkdown() const {
    return expanded_ && body_.asMarkdown ? resultMarkdown_ : nullptr;
}

QString ToolCallRow::summaryShownText() const {
    return summary_->isHidden() ? QString() : summary_->shownText();
}

QString ToolCallRow::resultSymbol() const {
    return result_->isHidden() ? QString() : resultIcon_->symbol();
}

QString ToolCallRow::truncationNote() const {
    return result_->isHidden() ? QString() : note_->text();
}

} // namespace morvane
