/*
 * Carries the progress text through the transcript list: row() packs it as a row's payload, and
 * measure() and bind() take it out again through textOf() and hand it to a WorkingIndicator.
 * Measuring uses a kept indicator of its own, so the height comes from the same layout as the line
 * on screen.
 */
#include "SessionDetailView/WorkingLineRowKind.h"

#include "MorvaneAppRules/TranscriptScrollRules.h"
#include "SessionDetailView/WorkingIndicator.h"

namespace morvane {

namespace {

const std::string* textOf(const TranscriptListRow& row) {
    return row.valueAs<std::string>();
}

} // namespace

TranscriptListRow WorkingLineRowKind::row(std::string text) {
    return TranscriptListRow::of(std::string(TranscriptScroll::workingIndicatorID), name, std::move(text));
}

WorkingLineRowKind::WorkingLineRowKind(AnimatedEllipsis::WallClock clock) : clock_(std::move(clock)) {}

WorkingLineRowKind::~WorkingLineRowKind() = default;

int WorkingLineRowKind::measure(const TranscriptListRow& row, int width, const TranscriptRowState&) {
    const std::string* text = textOf(row);
    // A payload that is no string, or a list without width, takes no height.
    if (!text || width <= 0) return 0;
    if (!measurer_) measurer_ = std::make_unique<WorkingIndicator>(nullptr, clock_);
    measurer_->setText(*text);
    return measurer_->sizeHint().height();
}

QWidget* WorkingLineRowKind::createWidget(QWidget* parent) {
    return new WorkingIndicator(parent, clock_);
}

void WorkingLineRowKind::bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState) {
    // The cast relies on the list passing a widget that createWidget() made.
    if (const std::string* text = textOf(row)) static_cast<WorkingIndicator&>(widget).setText(*text);
}

} // namespace morvane
