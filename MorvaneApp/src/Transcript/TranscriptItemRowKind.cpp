#include "Transcript/TranscriptItemRowKind.h"

#include <QFont>

#include "Transcript/TranscriptRowMeasure.h"
#include "TranscriptRows/TranscriptRows.h"

namespace morvane {

namespace {

// The lock notes of the calls an item shows.
LockLines ownLockLines(const TranscriptItem& item, const LockLines& all) {
    LockLines own;
    if (all.empty()) return own;
    auto take = [&](const std::shared_ptr<const ToolCall>& call) {
        if (!call) return;
        if (const auto found = all.find(call->toolCallID); found != all.end()) own.insert(*found);
    };
    if (const auto* tool = item.as<TranscriptItem::Tool>()) take(tool->call);
    if (const auto* group = item.as<TranscriptItem::ToolGroup>())
        for (const TranscriptToolEntry& entry : group->calls)
            take(entry.call);
    return own;
}

std::vector<std::optional<std::string>> summaryLinesOf(const TranscriptItem& item,
                                                       const ToolCallDisplay::SummaryLineSource* lines) {
    std::vector<std::optional<std::string>> shown;
    if (!lines) return shown;
    if (const auto* tool = item.as<TranscriptItem::Tool>()) {
        if (tool->call) shown.push_back(lines->bashBlockLine(tool->call->toolCallID));
    } else if (const auto* group = item.as<TranscriptItem::ToolGroup>()) {
        if (!group->calls.empty())
            shown.push_back(lines->bashBlockLine(group->calls.front().call->toolCallID));
        if (auto family = lines->toolFamilyLines(group->signature))
            for (std::string& line : *family)
                shown.push_back(std::move(line));
    }
    return shown;
}

const TranscriptItemRow* itemRow(const TranscriptListRow& row) {
    return row.valueAs<TranscriptItemRow>();
}

} // namespace

std::vector<TranscriptListRow> transcriptListRows(std::span<const TranscriptItem> items,
                                                  const TranscriptRowActions& actions,
                                                  const TranscriptRowSurroundings& surroundings,
                                                  const LockLines& lockLines,
                                                  const ToolCallDisplay::SummaryLineSource* lines) {
    const auto shared = std::make_shared<const TranscriptRowSurroundings>(surroundings);
    std::vector<TranscriptListRow> rows;
    rows.reserve(items.size());
    for (const TranscriptItem& item : items)
        rows.push_back(TranscriptListRow::of(item.id(), TranscriptItemRowKind::name,
                                             TranscriptItemRow{TranscriptRowInput{item, actions}, shared,
                                                               ownLockLines(item, lockLines),
                                                               summaryLinesOf(item, lines)}));
    return rows;
}

TranscriptItemRowKind::TranscriptItemRowKind(TranscriptRowEnvironment environment)
    : environment_(std::move(environment)),
      heights_({heightCacheEntries, 0}, [](const HeightKey&, const Height&) { return std::size_t(1); }) {}

TranscriptItemRowKind::~TranscriptItemRowKind() = default;

int TranscriptItemRowKind::measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) {
    const TranscriptItemRow* value = itemRow(row);
    if (!value || width <= 0) return 0;
    const HeightKey key{row.id, width};
    std::string signature = TranscriptRowView::stateSignature(value->input.item, state);
    if (const auto kept = heights_.find(key)) {
        const bool sameContent = kept->payload == row.payload ||
                                 (kept->payload && row.payload && kept->payload->equals(*row.payload));
        if (sameContent && kept->state == signature) return kept->height;
    }
    ++measured_;
    // The common rows measure from their text; the rest by binding the view.
    if (const std::optional<int> fast = fastTranscriptRowHeight(*value, state, width, &environment_)) {
        heights_.insert(key, Height{row.payload, std::move(signature), *fast});
        return *fast;
    }
    if (!measurer_) {
        measurer_ = std::make_unique<TranscriptRowView>(environment_);
        // Answers heights with the same views the list shows. It is shown, but never on
        // screen: the layouts of a widget never shown take its parts for hidden ones.
        measurer_->setAttribute(Qt::WA_DontShowOnScreen);
        // Nor does it keep the application running once its last window is closed.
        measurer_->setAttribute(Qt::WA_QuitOnClose, false);
        // Measures in the list's font: the rows inherit it, but this view has no parent to
        // inherit it from, and when the application's font changes it may be told last.
        if (listFont_) measurer_->setFont(*listFont_);
        measurer_->show();
    }
    ++measureBinds_;
    measurer_->bind(*value, state);
    const int height = measurer_->settledHeight(width);
    measurer_->unbind();
    heights_.insert(key, Height{row.payload, std::move(signature), height});
    return height;
}

QWidget* TranscriptItemRowKind::createWidget(QWidget* parent) {
    return new TranscriptRowView(environment_, parent);
}

void TranscriptItemRowKind::bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) {
    const TranscriptItemRow* value = itemRow(row);
    if (!value) return;
    ++binds_;
    static_cast<TranscriptRowView&>(widget).bind(*value, std::move(state));
}

QString transcriptRowAccessibleName(const TranscriptItem& item) {
    // A screen reader reads the name whole: a long answer is cut to its opening.
    constexpr qsizetype longest = 200;
    const auto clipped = [](const std::string& text) {
        return QString::fromStdString(text).simplified().left(longest);
    };
    if (const auto* event = item.as<TranscriptItem::Event>()) {
        // The bubble's own label holds the text, but a screen reader moving by rows hears the
        // row's name first: it says whose words these are, as the other rows do.
        if (const auto* user = event->event->kind.payloadIf<kind::UserText>())
            return QStringLiteral("You: ") + clipped(user->text);
        const auto line = eventLine(*event->event);
        return line ? clipped(*line) : QString();
    }
    if (const auto* answer = item.as<TranscriptItem::Assistant>())
        return QStringLiteral("Answer: ") + clipped(answer->text);
    if (const auto* thinking = item.as<TranscriptItem::Thinking>())
        return QStringLiteral("Thinking: ") + clipped(thinking->text);
    if (const auto* tool = item.as<TranscriptItem::Tool>())
        return QStringLiteral("Tool call: ") + clipped(tool->call ? tool->call->name : std::string());
    if (const auto* group = item.as<TranscriptItem::ToolGroup>())
        return QStringLiteral("%1 tool calls").arg(group->calls.size());
    if (const auto* tokens = item.as<TranscriptItem::ThinkingTokens>())
        return QStringLiteral("Thinking: %1 tokens").arg(tokens->totalTokens);
    return {};
}

QString TranscriptItemRowKind::accessibleName(const TranscriptListRow& row) const {
    const TranscriptItemRow* value = itemRow(row);
    return value ? transcriptRowAccessibleName(value->input.item) : QString();
}

void TranscriptItemRowKind::unbind(QWidget& widget) {
    static_cast<TranscriptRowView&>(widget).unbind();
}

void TranscriptItemRowKind::listFontChanged(const QFont& font) {
    // The rows draw in their own text styles, but a new font is the user's new text size:
    // nothing measured before holds.
    heights_.clear();
    listFont_ = std::make_unique<QFont>(font);
    if (measurer_) measurer_->setFont(font);
}

} // namespace morvane
