/*
 * Puts the lock banner into the transcript list as a row: row packs a wait and its deadlock flag
 * into a Value, and measure and bind unpack it into a banner's setWait. Height and display thus
 * come from the same widget code.
 */
#include "SessionDetailView/LockContentionBannerRowKind.h"

#include <utility>

namespace morvane {

TranscriptListRow LockContentionBannerRowKind::row(LockContentionBanner::LockWaitInfo wait, bool deadlocked) {
    return TranscriptListRow::of(rowID, name, Value{std::move(wait), deadlocked});
}

LockContentionBannerRowKind::LockContentionBannerRowKind(AppPalette palette,
                                                         LockContentionBanner::ReleaseHolder onReleaseHolder)
    : palette_(std::move(palette)), onReleaseHolder_(std::move(onReleaseHolder)) {}

LockContentionBannerRowKind::~LockContentionBannerRowKind() = default;

int LockContentionBannerRowKind::measure(const TranscriptListRow& row, int width, const TranscriptRowState&) {
    const Value* value = row.valueAs<Value>();
    // A row with another payload, or a list with no width yet, measures 0.
    if (!value || width <= 0) return 0;
    // Made on the first measure and reused, without parent or release callback, since it only
    // answers heights.
    if (!measurer_) measurer_ = std::make_unique<LockContentionBanner>(palette_, nullptr);
    measurer_->setWait(value->wait, value->deadlocked);
    return measurer_->heightForWidth(width);
}

QWidget* LockContentionBannerRowKind::createWidget(QWidget* parent) {
    return new LockContentionBanner(palette_, onReleaseHolder_, parent);
}

void LockContentionBannerRowKind::bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState) {
    if (const Value* value = row.valueAs<Value>())
        static_cast<LockContentionBanner&>(widget).setWait(value->wait, value->deadlocked);
}

} // namespace morvane
