/*
 * Draws an agent event as one row: `EventRowView::bind` asks `EventRows::eventRow` which kind of
 * row the event needs, `show` creates or reuses the child for that kind, and the child's own
 * setter fills it. The child on display is kept in `current_`, which also answers for the height.
 * The icon-and-text rows share `iconTextRow` for their layout, set their text and colours anew on
 * each bind, and measure themselves with `measuredHeight`. `ThinkingRow` stands apart, since
 * `EventRowView` has no slot for it.
 */
#include "TranscriptRows/EventRowViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Markdown/MarkdownText.h"
#include "TranscriptRows/RowPieces.h"
#include "TranscriptRows/StatusRowViews.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Uses only the margins and spacing of `spec`. The column, icon size and line limit go into the
// labels' constructors, so a caller must take them from the same spec or the measured height no
// longer matches the row. The layout is returned so that a caller can append more widgets.
QHBoxLayout* iconTextRow(QWidget* owner, SymbolLabel* icon, ClampedLabel* text,
                         const SymbolTextLayout& spec) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(spec.margins);
    row->setSpacing(spec.spacing);
    // Top alignment keeps the symbol beside the first line when the text wraps onto several.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return row;
}

} // namespace

// The secondary tone takes its colour from the widget, while the other tones come from the
// palette.
QColor eventToneColour(EventRows::Tone tone, const AppPalette& palette, const QWidget& widget) {
    using Tone = EventRows::Tone;
    switch (tone) {
    case Tone::secondary:
        return TextColours::secondary(widget);
    case Tone::paused:
        return TextColours::resolved(palette.paused);
    case Tone::attention:
        return TextColours::resolved(palette.attention);
    case Tone::success:
        return TextColours::resolved(palette.success);
    case Tone::danger:
        return TextColours::resolved(palette.danger);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new tone lacks a case.
    return TextColours::secondary(widget);
}

// Static, so a text can be measured in the row's font without building a row.
QFont StatusLabelRow::textFont() {
    return TextStyles::font(TextStyle::callout);
}

StatusLabelRow::StatusLabelRow(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(layoutSpec.column, layoutSpec.iconSize, this)),
      text_(new ClampedLabel(layoutSpec.maxLines, this)) {
    iconTextRow(this, icon_, text_, layoutSpec);
    text_->setFont(textFont());
}

void StatusLabelRow::bind(const EventRows::StatusLabel& label, const AppPalette& palette) {
    const QColor colour = eventToneColour(label.tone, palette, *this);
    icon_->setSymbol(label.symbol, colour);
    // Set on every bind because the row is reused: a danger label lifts the limit to 0, and the
    // next label of another tone has to get its 3 lines back.
    text_->setMaxLines(layoutFor(label.tone).maxLines);
    text_->setText(rowText(label.text));
    TextColours::setTextColour(*text_, colour);
}

QString StatusLabelRow::text() const {
    return text_->text();
}
QString StatusLabelRow::symbol() const {
    return icon_->symbol();
}
// Goes through the layout, which adds the margins and takes the taller of icon and text.
int StatusLabelRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

QFont ThinkingRow::textFont() {
    QFont italic = TextStyles::font(TextStyle::callout);
    italic.setItalic(true);
    return italic;
}

ThinkingRow::ThinkingRow(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(layoutSpec.column, layoutSpec.iconSize, this)),
      text_(new ClampedLabel(layoutSpec.maxLines, this)) {
    iconTextRow(this, icon_, text_, layoutSpec);
    text_->setFont(textFont());
}

// A passage without a value hides the row and empties its text. `text()` and `heightForWidth()`
// rely on that hidden flag, so visibility has to be set on every bind, also to bring a reused row
// back.
void ThinkingRow::bind(const std::string& thinking) {
    const std::optional<std::string> text = EventRows::thinkingText(thinking);
    setVisible(text.has_value());
    text_->setText(text ? rowText(*text) : QString());
    TextColours::setTextColour(*text_, TextColours::secondary(*this));
    icon_->setSymbol("sparkles", TextColours::tertiary(*this));
}

QString ThinkingRow::text() const {
    // `isHidden` reads the row's own flag, so the answer is right even while the parent is not on
    // screen, where `isVisible` would be false.
    return isHidden() ? QString() : text_->text();
}
int ThinkingRow::heightForWidth(int width) const {
    return isHidden() ? 0 : measuredHeight(*this, width);
}

void ThinkingRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(TextColours::quaternary(*this));
    // The bar is 2 pixels wide and stops 1 pixel short of the top and bottom: a row 40 high gets a
    // bar 38 high. It fits in the 10-pixel left margin of `layoutSpec`, clear of the symbol.
    p.drawRoundedRect(QRectF(0, 1, 2, height() - 2), 1, 1);
}

// The literal 16 and 12 equal the defaults of `SymbolTextLayout`, and the limit of 2 lines is
// given to both the label and the spec, so change them together.
ResolvedByRow::ResolvedByRow(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(16, 12, this)), text_(new ClampedLabel(2, this)),
      fingerprint_(new QLabel(this)) {
    auto* row = iconTextRow(this, icon_, text_, SymbolTextLayout{.maxLines = 2});
    text_->setFont(TextStyles::font(TextStyle::callout));
    // A responder is a short name; the fingerprint follows it on the same line.
    text_->setWordWrap(false);
    // With a maximum policy the text grows no wider than its hint, despite its stretch factor. The
    // fingerprint therefore stays next to the name, and the stretch at the end takes the spare
    // width.
    text_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
    // A `QLabel` guesses the format by default; plain text shows any markup characters literally.
    fingerprint_->setTextFormat(Qt::PlainText);
    fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fingerprint_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::callout)));
    row->addSpacing(6);
    row->addWidget(fingerprint_, 0, Qt::AlignTop);
    row->addStretch(1);
}

void ResolvedByRow::bind(const EventRows::ResolvedBy& resolved) {
    icon_->setSymbol("arrow.right.circle", TextColours::secondary(*this));
    text_->setText(QStringLiteral("Resolved by ") + rowText(resolved.name));
    TextColours::setTextColour(*text_, TextColours::secondary(*this));
    // Without a fingerprint the label is hidden as well as emptied, so a reused row shows nothing
    // of the previous one and `text()` leaves out the separator.
    fingerprint_->setVisible(resolved.fingerprint.has_value());
    fingerprint_->setText(resolved.fingerprint ? rowText(*resolved.fingerprint) : QString());
    TextColours::setTextColour(*fingerprint_, TextColours::tertiary(*this));
}

// Joins what is shown with two spaces: the name "Kim" and the fingerprint "a1b2" give "Resolved by
// Kim", two spaces, then "a1b2".
QString ResolvedByRow::text() const {
    if (fingerprint_->isHidden()) return text_->text();
    return text_->text() + QStringLiteral("  ") + fingerprint_->text();
}
int ResolvedByRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

QFont ToolResultRow::textFont() {
    return TextStyles::monospaced(TextStyles::points(TextStyle::caption));
}

ToolResultRow::ToolResultRow(QWidget* parent)
    : QWidget(parent), icon_(new SymbolLabel(layoutSpec.column, layoutSpec.iconSize, this)),
      text_(new ClampedLabel(layoutSpec.maxLines, this)) {
    iconTextRow(this, icon_, text_, layoutSpec);
    text_->setFont(textFont());
}

void ToolResultRow::bind(const EventRows::ToolResultLine& line, const AppPalette& palette) {
    // An error puts icon and text in the danger colour; otherwise the icon is one step fainter
    // than the text, tertiary against secondary.
    const QColor colour = line.error ? TextColours::resolved(palette.danger) : TextColours::tertiary(*this);
    icon_->setSymbol(line.symbol, colour);
    text_->setText(rowText(line.text));
    TextColours::setTextColour(*text_, line.error ? TextColours::resolved(palette.danger)
                                                  : TextColours::secondary(*this));
}

QString ToolResultRow::text() const {
    return text_->text();
}
QString ToolResultRow::symbol() const {
    return icon_->symbol();
}
int ToolResultRow::heightForWidth(int width) const {
    return measuredHeight(*this, width);
}

// Starts without rows. Each kind is built the first time an event needs it and then kept as a
// child of this view.
EventRowView::EventRowView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
}

// The 0 means no line limit. The 4-pixel margins above and below are part of the label's height.
PlainUserMessageRow::PlainUserMessageRow(QWidget* parent) : ClampedLabel(0, parent) {
    setFont(TextStyles::font(15));
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(0, 4, 0, 4);
}

// Takes the slot by reference so that a newly built row is stored in the member and found again
// next time. Once one row is shown the others are hidden, and hidden widgets take no space in the
// layout.
template <class Row> Row* EventRowView::show(Row*& slot) {
    if (!slot) {
        slot = new Row(this);
        layout()->addWidget(slot);
    }
    // This list and the one in `bind` must name every row slot. A slot left out would stay visible
    // under the row of the next event.
    for (QWidget* row :
         std::initializer_list<QWidget*>{label_, resolved_, result_, auth_, vm_, stall_, text_, answer_})
        if (row && row != slot) row->hide();
    slot->show();
    current_ = slot;
    return slot;
}

bool EventRowView::bind(const AgentEvent& event, const AppPalette& palette,
                        const std::set<std::string>& resolvedStalls, const EventRowActions& actions) {
    const std::optional<EventRows::EventRow> row = EventRows::eventRow(event, resolvedStalls);
    // The children are hidden, not deleted, so a later event can reuse them. With `current_` null
    // the height becomes 0.
    if (!row) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{label_, resolved_, result_, auth_, vm_, stall_, text_, answer_})
            if (w) w->hide();
        current_ = nullptr;
        updateGeometry();
        return false;
    }
    // The branch is chosen at compile time from the variant's alternative. The chain ends without
    // an else, so a new alternative needs its own branch here: without one it would compile and
    // leave the previous row in place.
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, EventRows::StatusLabel>) {
                show(label_)->bind(value, palette);
            } else if constexpr (std::is_same_v<T, EventRows::ResolvedBy>) {
                show(resolved_)->bind(value);
            } else if constexpr (std::is_same_v<T, EventRows::ToolResultLine>) {
                show(result_)->bind(value, palette);
            } else if constexpr (std::is_same_v<T, EventRows::AuthFailure>) {
                show(auth_)->bind(palette, value.rawMessage, actions.onLogin);
            } else if constexpr (std::is_same_v<T, EventRows::VMMonitorNote>) {
                show(vm_)->bind(palette, value.text, value.icon, actions.onOpenVMMonitor);
            } else if constexpr (std::is_same_v<T, EventRows::ProcessStall>) {
                // Both stay empty when the host cannot resolve stalls, and `ProcessStallRow`
                // decides from that whether to offer its buttons.
                std::function<void()> kill, dismiss;
                if (actions.onResolveStall) {
                    // Copies the callback and the id, because `row` ends with this call while the
                    // buttons may be clicked much later. The flag is true to kill and false to
                    // keep waiting.
                    kill = [resolve = actions.onResolveStall, id = value.stallID] { resolve(id, true); };
                    dismiss = [resolve = actions.onResolveStall, id = value.stallID] { resolve(id, false); };
                }
                show(stall_)->bind(palette, value.text, value.pidCount, value.resolved, kill, dismiss);
            } else if constexpr (std::is_same_v<T, EventRows::UserMessage>) {
                show(text_)->setText(rowText(value.text));
            } else if constexpr (std::is_same_v<T, EventRows::AssistantAnswer>) {
                show(answer_)->setMarkdown(value.text);
            }
        },
        *row);
    // The new row may differ in height, so the parent layout has to ask again.
    updateGeometry();
    return true;
}

// Asks only the row on display; the hidden ones from earlier events do not count.
int EventRowView::heightForWidth(int width) const {
    return current_ ? current_->heightForWidth(width) : 0;
}

} // namespace morvane
