#pragma once

// The lock contention banner as the transcript list's row after the working line, so that it
// is laid out, followed and scrolled to like the rows above it. Its row has the id
// "morvane.lock-banner" and the wait with its deadlock flag as its payload.

#include <memory>

#include "SessionDetailView/LockContentionBanner.h"
#include "TranscriptList/TranscriptRowKind.h"

namespace morvane {

class LockContentionBannerRowKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "lockBanner";
    static constexpr const char* rowID = "morvane.lock-banner";

    struct Value {
        LockContentionBanner::LockWaitInfo wait;
        bool deadlocked = false;
        bool operator==(const Value&) const = default;
    };
    static TranscriptListRow row(LockContentionBanner::LockWaitInfo wait, bool deadlocked);

    LockContentionBannerRowKind(AppPalette palette, LockContentionBanner::ReleaseHolder onReleaseHolder);
    ~LockContentionBannerRowKind() override;

    int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) override;
    QWidget* createWidget(QWidget* parent) override;
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override;

private:
    AppPalette palette_;
    LockContentionBanner::ReleaseHolder onReleaseHolder_;
    // One banner never shown, answering the row's height for a wait.
    std::unique_ptr<LockContentionBanner> measurer_;
};

} // namespace morvane
